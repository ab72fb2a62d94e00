#pragma once

// Hands out one GameLocalConfigImpl per game id while anyone holds it. The
// object keeps its game's file (and the file's lock) open for as long as it
// lives; when the last holder lets go it stores its document and closes the
// file, and the next request for the game reads the file again. So a session
// that has ended leaves no descriptor behind, and another process may take
// the game's file in between. The map is guarded by the state's mutex, held
// while a new object opens and reads its file and while an old one stores and
// closes it: a request never finds the file still held by an object on its
// way out.

#include "gamelink/localconfig/game_local_config_impl.h"
#include "gamelink/localconfig/local_config.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace cg {
namespace client {
namespace config {

class LocalConfigManagerImpl : public ILocalConfigManager {
public:
    LocalConfigManagerImpl();
    bool init() override { return true; }
    std::shared_ptr<IGameLocalConfig> getGameLocalConfig(const char* gameId) override;

private:
    struct Entry {
        std::weak_ptr<GameLocalConfigImpl> object;
    };
    // Shared with the objects' deleters, so it outlives the manager while
    // an object is still held.
    struct State {
        std::mutex mutex;                   // guards games
        std::condition_variable destroyed;  // an entry left games
        // An entry stays until its object has been destroyed.
        std::unordered_map<std::string, Entry> games;
    };
    std::shared_ptr<State> m_state;
};

}  // namespace config
}  // namespace client
}  // namespace cg
