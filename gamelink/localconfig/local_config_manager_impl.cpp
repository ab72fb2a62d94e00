#include "gamelink/localconfig/local_config_manager_impl.h"

namespace cg {
namespace client {
namespace config {

std::shared_ptr<ILocalConfigManager> LocalConfigManager::getInstance() {
    static const std::shared_ptr<ILocalConfigManager> manager = std::make_shared<LocalConfigManagerImpl>();
    return manager;
}

std::shared_ptr<IGameLocalConfig> LocalConfigManagerImpl::getGameLocalConfig(const char* gameId) {
    if (!gameId) return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::shared_ptr<GameLocalConfigImpl>& slot = m_games[gameId];
    if (!slot) slot = std::make_shared<GameLocalConfigImpl>(gameId);
    return slot;
}

}  // namespace config
}  // namespace client
}  // namespace cg
