#include "gamelink/localconfig/local_config_manager_impl.h"

namespace cg {
namespace client {
namespace config {

std::shared_ptr<ILocalConfigManager> LocalConfigManager::getInstance() {
    static const std::shared_ptr<ILocalConfigManager> manager = std::make_shared<LocalConfigManagerImpl>();
    return manager;
}

LocalConfigManagerImpl::LocalConfigManagerImpl() : m_state(std::make_shared<State>()) {}

std::shared_ptr<IGameLocalConfig> LocalConfigManagerImpl::getGameLocalConfig(const char* gameId) {
    if (!gameId) return nullptr;
    const std::string id = gameId;
    std::unique_lock<std::mutex> lock(m_state->mutex);
    for (;;) {
        auto it = m_state->games.find(id);
        if (it == m_state->games.end()) break;
        if (auto live = it->second.object.lock()) return live;
        // The last holder has just let go: the old object is about to
        // store and close the file; the new one opens it after that.
        m_state->destroyed.wait(lock);
    }
    std::shared_ptr<State> state = m_state;
    std::shared_ptr<GameLocalConfigImpl> object(new GameLocalConfigImpl(id),
                                                [state, id](GameLocalConfigImpl* p) {
                                                    std::lock_guard<std::mutex> guard(state->mutex);
                                                    delete p;
                                                    state->games.erase(id);
                                                    state->destroyed.notify_all();
                                                });
    m_state->games[id].object = object;
    return object;
}

}  // namespace config
}  // namespace client
}  // namespace cg
