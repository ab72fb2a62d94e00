#pragma once

// The settings of one game as the player's dialogs see them: the
// resolutions and frame rates the user may choose from (the graphics
// card's modes joined with the game's cloud list), the stored preferred
// values kept inside those lists, and the other settings of the game's
// local file, forwarded.
//
// Threads: any thread may call. Objects live until the process ends.

#include "gamelink/cloudconfig/cloud_config_types.h"
#include "gamelink/gamelink_export.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace cg {
namespace client {

using config::Resolution;

class IGameSettingsController {
public:
    virtual ~IGameSettingsController() = default;
    // Rebuilds both lists from the current cloud configuration and moves a
    // preferred value that left its list to the list's first entry.
    virtual void refresh() = 0;
    virtual void setWindowMode(int32_t mode) = 0;
    virtual int32_t getWindowMode() = 0;
    virtual void setAdaptiveVideo(bool on) = 0;
    virtual bool getAdaptiveVideo() = 0;
    virtual void setPreferredResolution(Resolution resolution) = 0;
    virtual Resolution getPreferredResolution() = 0;
    virtual void setPreferredFrameRate(uint32_t fps) = 0;
    virtual uint32_t getPreferredFrameRate() = 0;
    virtual void setShowTips(bool on) = 0;
    virtual bool getShowTips() = 0;
    virtual Resolution getRecommendedResolution() = 0;
    virtual uint32_t getRecommendedFrameRate() = 0;
    // Copies adaptive video, the preferred resolution and frame rate to the
    // last full-screen values.
    virtual void saveLastFullScreenSettings() = 0;
    virtual bool getLastFullScreenAdaptiveVideo() = 0;
    virtual Resolution getLastFullScreenResolution() = 0;
    virtual uint32_t getLastFullScreenFrameRate() = 0;
    // Copies of the offered lists, greatest first.
    virtual std::vector<Resolution> getResolutionList() = 0;
    virtual std::vector<uint32_t> getFramerateList() = 0;
    virtual void reserved() = 0;
    virtual uint32_t getLastMouseSensitiveFactor() = 0;
    virtual void setLastMouseSensitiveFactor(uint32_t factor) = 0;
};

class ISettingsControllerManager {
public:
    virtual ~ISettingsControllerManager() = default;
    // Does nothing.
    virtual bool init() = 0;
    // The game's controller, made on first request; empty for a null id.
    virtual std::shared_ptr<IGameSettingsController> getGameSettingsController(const char* gameId) = 0;
};

class GAMELINK_API SettingsControllerManager {
public:
    // The one manager, made on first call.
    static std::shared_ptr<ISettingsControllerManager> getInstance();
};

// The graphics card's modes with adjacent duplicates removed, in the order
// the card gives them (logged).
GAMELINK_API std::vector<Resolution> getGraphicCardSupportedResolutions();

}  // namespace client
}  // namespace cg
