#pragma once

// Hands out one GameLocalConfigImpl per game id for the life of the
// process. The map is guarded by the manager's mutex, held while a new
// object opens and reads its file.

#include "gamelink/localconfig/game_local_config_impl.h"
#include "gamelink/localconfig/local_config.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace cg {
namespace client {
namespace config {

class LocalConfigManagerImpl : public ILocalConfigManager {
public:
    bool init() override { return true; }
    std::shared_ptr<IGameLocalConfig> getGameLocalConfig(const char* gameId) override;

private:
    std::mutex m_mutex;  // guards m_games
    std::unordered_map<std::string, std::shared_ptr<GameLocalConfigImpl>> m_games;
};

}  // namespace config
}  // namespace client
}  // namespace cg
