#pragma once

// Per-game local settings: the user's video and input preferences of one
// game, kept in "config.dat" in that game's folder. Every setter, and every
// getter that has to write its default, rewrites the file at once; the
// document in memory is the truth while the process runs (the file is read
// only when the game's object is made).
//
// Getters return the stored value, or write and return the default when
// the value is missing or of another type: ShowTips true, WindowMode 0,
// AdaptiveVideo true, the preferred and recommended frame rates and
// resolutions 0 and 0 x 0, CodecTypeVideo 1, DecodeTypeVideo 0,
// ResolutionTipExposed false, LastFullScreenAdaptiveVideo true,
// LastFullScreenResolution 0 x 0, LastFullScreenFrameRate 0,
// LastMouseSensitiveFactor 100. getShowGameTips gives false without
// writing. Setters return true when the file was written; the value is kept
// in memory either way.
//
// Threads: any thread may call; each operation runs as one step under the
// object's lock. An object lives while anyone holds it; the next request
// after the last holder let go reads the file again (a value the file could
// not take is then lost).

#include "gamelink/cloudconfig/cloud_config_types.h"
#include "gamelink/gamelink_export.h"

#include <cstdint>
#include <memory>

namespace cg {
namespace client {
namespace config {

class IGameLocalConfig {
public:
    virtual ~IGameLocalConfig() = default;
    virtual bool setShowTips(bool value) = 0;
    virtual bool getShowTips() = 0;
    virtual bool setWindowMode(int32_t value) = 0;
    virtual int32_t getWindowMode() = 0;
    virtual bool setAdaptiveVideo(bool value) = 0;
    virtual bool getAdaptiveVideo() = 0;
    virtual bool setPreferredFrameRate(uint32_t value) = 0;
    virtual uint32_t getPreferredFrameRate() = 0;
    virtual bool setPreferredResolution(Resolution value) = 0;
    virtual Resolution getPreferredResolution() = 0;
    virtual bool setRecommendedFrameRate(uint32_t value) = 0;
    virtual uint32_t getRecommendedFrameRate() = 0;
    virtual bool setRecommendedResolution(Resolution value) = 0;
    virtual Resolution getRecommendedResolution() = 0;
    virtual bool setCodecTypeVideo(uint32_t value) = 0;
    virtual uint32_t getCodecTypeVideo() = 0;
    virtual bool setDecodeTypeVideo(uint32_t value) = 0;
    virtual uint32_t getDecodeTypeVideo() = 0;
    virtual bool setResolutionTipExposed(bool value) = 0;
    virtual bool getResolutionTipExposed() = 0;
    virtual bool setLastFullScreenAdaptiveVideo(bool value) = 0;
    virtual bool getLastFullScreenAdaptiveVideo() = 0;
    virtual bool setLastFullScreenResolution(Resolution value) = 0;
    virtual Resolution getLastFullScreenResolution() = 0;
    virtual bool setLastFullScreenFrameRate(uint32_t value) = 0;
    virtual uint32_t getLastFullScreenFrameRate() = 0;
    virtual bool setLastMouseSensitiveFactor(uint32_t value) = 0;
    virtual uint32_t getLastMouseSensitiveFactor() = 0;
    virtual bool setShowGameTips(bool value) = 0;
    virtual bool getShowGameTips() = 0;
};

class ILocalConfigManager {
public:
    virtual ~ILocalConfigManager() = default;
    // Does nothing.
    virtual bool init() = 0;
    // The game's settings: the object held elsewhere, or a new one that
    // opens and reads the file; empty for a null id.
    virtual std::shared_ptr<IGameLocalConfig> getGameLocalConfig(const char* gameId) = 0;
};

class GAMELINK_API LocalConfigManager {
public:
    // The one manager, made on first call.
    static std::shared_ptr<ILocalConfigManager> getInstance();
};

}  // namespace config
}  // namespace client
}  // namespace cg
