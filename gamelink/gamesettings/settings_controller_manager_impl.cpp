/*
 * Creates the process-wide manager on first use and keeps one settings controller per game id,
 * made on the first request and shared by later ones.
 */
#include "gamelink/gamesettings/settings_controller_manager_impl.h"

namespace cg {
namespace client {

std::shared_ptr<ISettingsControllerManager> SettingsControllerManager::getInstance() {
    // Initialisation of a function-local static is thread-safe, so concurrent first calls get the
    // same manager.
    static const std::shared_ptr<ISettingsControllerManager> manager =
        std::make_shared<SettingsControllerManagerImpl>();
    return manager;
}

SettingsControllerManagerImpl::SettingsControllerManagerImpl()
    : SettingsControllerManagerImpl(config::CloudConfigManager::getInstance(),
                                    config::LocalConfigManager::getInstance(), graphicCardModes) {}

SettingsControllerManagerImpl::SettingsControllerManagerImpl(
    std::shared_ptr<config::ICloudConfigManager> cloud, std::shared_ptr<config::ILocalConfigManager> local,
    DisplayModeProvider displayModes)
    : m_cloud(std::move(cloud)), m_local(std::move(local)), m_displayModes(std::move(displayModes)) {}

std::shared_ptr<IGameSettingsController> SettingsControllerManagerImpl::getGameSettingsController(
    const char* gameId) {
    // Checked first because building the std::string key from a null pointer is undefined.
    if (!gameId) return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::shared_ptr<GameSettingsControllerImpl>& slot = m_controllers[gameId];
    // If the construction throws, the slot stays in the map empty, and the next request for this
    // id tries again.
    if (!slot) slot = std::make_shared<GameSettingsControllerImpl>(gameId, m_cloud, m_local, m_displayModes);
    return slot;
}

}  // namespace client
}  // namespace cg
