#pragma once

// The cloud configuration manager: pulls the global and per-game documents
// through the web API client and keeps one configuration object per game.
//
// Threads: the game map is guarded by the manager's mutex, held while a
// game's configuration is made; pulls run on the caller's thread and block
// on the web API call.

#include "gamelink/cloudconfig/cloud_config.h"
#include "gamelink/cloudconfig/game_cloud_config_impl.h"
#include "gamelink/cloudconfig/global_cloud_config_impl.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace cg {
namespace client {
namespace config {

class CloudConfigManagerImpl : public ICloudConfigManager {
public:
    // Access codes from the settings (cloud_config_settings.h).
    CloudConfigManagerImpl();
    CloudConfigManagerImpl(std::string cloudConfigAccessCode, std::string gameConfigAccessCode);

    bool pullGlobalGameCloudConfig() override;
    bool pullGameSpecifiedConfig(const char* gameId) override;
    std::shared_ptr<IGlobalCloudConfig> getGlobalCloudConfig() override { return m_global; }
    std::shared_ptr<IGameCloudConfig> getGameCloudConfig(const char* gameId) override;

    // The value stored under key, "" when either argument is null or the
    // request failed (logged).
    std::string RequestCloudConfig(const char* key, const char* accessCode);
    // The game's configuration, made and stored on first use; null for a
    // null id.
    std::shared_ptr<GameCloudConfigImpl> getOrCreateGameCloudConfig(const char* gameId);

private:
    const std::shared_ptr<GlobalCloudConfigImpl> m_global = std::make_shared<GlobalCloudConfigImpl>();
    const std::string m_cloudConfigAccessCode;
    const std::string m_gameConfigAccessCode;
    std::mutex m_mutex;  // guards m_games
    std::unordered_map<std::string, std::shared_ptr<GameCloudConfigImpl>> m_games;
};

}  // namespace config
}  // namespace client
}  // namespace cg
