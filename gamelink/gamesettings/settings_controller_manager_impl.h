#pragma once

// Hands out one GameSettingsControllerImpl per game id for the life of the
// process. The map is guarded by the manager's mutex, held while a new
// controller is made (which reads the card's modes and both
// configurations).

#include "gamelink/gamesettings/game_settings_controller.h"
#include "gamelink/gamesettings/game_settings_controller_impl.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace cg {
namespace client {

class SettingsControllerManagerImpl : public ISettingsControllerManager {
public:
    // The process-wide cloud and local configuration managers and the
    // graphics card's modes.
    SettingsControllerManagerImpl();
    SettingsControllerManagerImpl(std::shared_ptr<config::ICloudConfigManager> cloud,
                                  std::shared_ptr<config::ILocalConfigManager> local,
                                  DisplayModeProvider displayModes);

    bool init() override { return true; }
    std::shared_ptr<IGameSettingsController> getGameSettingsController(const char* gameId) override;

private:
    const std::shared_ptr<config::ICloudConfigManager> m_cloud;
    const std::shared_ptr<config::ILocalConfigManager> m_local;
    const DisplayModeProvider m_displayModes;
    std::mutex m_mutex;  // guards m_controllers
    std::unordered_map<std::string, std::shared_ptr<GameSettingsControllerImpl>> m_controllers;
};

}  // namespace client
}  // namespace cg
