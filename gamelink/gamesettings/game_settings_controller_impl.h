#pragma once

// One game's settings controller over its cloud configuration and its
// local settings file.
//
// The card's modes are read once, at construction, from the display-mode
// provider (the graphics card by default, tests pass their own). Every
// refresh renews the references to the game's cloud and local
// configuration and rebuilds both offered lists.
//
// Threads: the two references are replaced and copied under m_refMutex;
// each forwarding call goes through its own copy. Each offered list has a
// mutex of its own, held for its replacement and for the copy handed out.
// Construction runs inside the manager's lock and takes the cloud and local
// managers' locks inside it, never the reverse.

#include "gamelink/cloudconfig/cloud_config.h"
#include "gamelink/gamesettings/game_settings_controller.h"
#include "gamelink/localconfig/local_config.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cg {
namespace client {

// The display modes as the graphics card lists them (duplicates and order
// as they come).
using DisplayModeProvider = std::function<std::vector<Resolution>()>;

// The graphics card's modes (corekit's XRandR list).
std::vector<Resolution> graphicCardModes();

class GameSettingsControllerImpl : public IGameSettingsController {
public:
    GameSettingsControllerImpl(std::string gameId, std::shared_ptr<config::ICloudConfigManager> cloud,
                               std::shared_ptr<config::ILocalConfigManager> local,
                               const DisplayModeProvider& displayModes);

    void refresh() override;
    void setWindowMode(int32_t mode) override;
    int32_t getWindowMode() override;
    void setAdaptiveVideo(bool on) override;
    bool getAdaptiveVideo() override;
    void setPreferredResolution(Resolution resolution) override;
    Resolution getPreferredResolution() override;
    void setPreferredFrameRate(uint32_t fps) override;
    uint32_t getPreferredFrameRate() override;
    void setShowTips(bool on) override;
    bool getShowTips() override;
    Resolution getRecommendedResolution() override;
    uint32_t getRecommendedFrameRate() override;
    void saveLastFullScreenSettings() override;
    bool getLastFullScreenAdaptiveVideo() override;
    Resolution getLastFullScreenResolution() override;
    uint32_t getLastFullScreenFrameRate() override;
    std::vector<Resolution> getResolutionList() override;
    std::vector<uint32_t> getFramerateList() override;
    void reserved() override {}
    uint32_t getLastMouseSensitiveFactor() override;
    void setLastMouseSensitiveFactor(uint32_t factor) override;

private:
    void generateResolutionList();
    void generateFramerateList();
    std::shared_ptr<config::IGameLocalConfig> local();
    std::shared_ptr<config::IGameCloudConfig> cloud();

    const std::string m_gameId;
    const std::shared_ptr<config::ICloudConfigManager> m_cloudManager;
    const std::shared_ptr<config::ILocalConfigManager> m_localManager;
    std::vector<Resolution> m_cardModes;  // greatest first, set at construction

    std::mutex m_refMutex;  // guards m_localConfig and m_cloudConfig
    std::shared_ptr<config::IGameLocalConfig> m_localConfig;
    std::shared_ptr<config::IGameCloudConfig> m_cloudConfig;

    std::mutex m_resolutionMutex;
    std::vector<Resolution> m_resolutionList;
    std::mutex m_framerateMutex;
    std::vector<uint32_t> m_framerateList;
};

}  // namespace client
}  // namespace cg
