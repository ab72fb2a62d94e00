#pragma once

// The process-wide cloud configuration: one global configuration (named
// lists of resolutions, frame rates and bitrate limits, feature rates and
// thresholds) and one configuration per game (which named lists apply to
// it, and its network requirements per region), pulled from the service's
// cloud configuration endpoint.
//
// Before any pull every list getter gives the built-in list of its kind
// (1920x1080; 60, 30; the four bitrate limits of builtin_lists.h), the
// rates are 0 and the switches off. A list name that a document does not
// hold falls back to the list named "resolution_default", "fps_default" or
// "bitrate_default", then to the built-in list.
//
// Threads: any thread may call anything; pulls may overlap (each value ends
// as whichever pull wrote it last). Objects handed out live as long as the
// manager, which lives until the process ends.

#include "gamelink/cloudconfig/cloud_config_types.h"
#include "gamelink/gamelink_export.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cg {
namespace client {
namespace config {

class IGlobalCloudConfig {
public:
    virtual ~IGlobalCloudConfig() = default;
    // Copies of the list of that name (see above for the fallbacks).
    virtual std::vector<Resolution> getResolutionList(const std::string& name) = 0;
    virtual std::vector<uint32_t> getFramerateList(const std::string& name) = 0;
    virtual std::vector<BitrateLimit> getBitrateLimitList(const std::string& name) = 0;
    virtual bool isReconnectEnable() = 0;
    virtual int32_t getUdpEnableRate() = 0;
    virtual int32_t getMultiEnableRate() = 0;
    virtual int32_t getMctpTcpEnableRate() = 0;
    virtual int32_t getAdaptFpsRate() = 0;
    virtual int32_t getValidFpsRate() = 0;
    virtual std::string getGameLowestFps() = 0;
    virtual int32_t getCpuPerfLogThreshold() = 0;
};

class IGameCloudConfig {
public:
    virtual ~IGameCloudConfig() = default;
    // The game's requirement for the region (null: the "default" entry);
    // 0 when the game's document gives none. minBandwidth is the least
    // download in units of 2^20 bit/s (a network test's bit/s figure is
    // compared with it times 1048576); maxLatency the most latency in ms.
    virtual uint32_t minBandwidth(const char* region) = 0;
    virtual uint32_t maxLatency(const char* region) = 0;
    // The global lists named for this game (its default lists until the
    // global document names others).
    virtual std::vector<Resolution> getResolutionList() = 0;
    virtual std::vector<uint32_t> getFramerateList() = 0;
    virtual std::vector<BitrateLimit> getBitrateLimitList() = 0;
};

class ICloudConfigManager {
public:
    virtual ~ICloudConfigManager() = default;
    // Fetches "game-config-global" and applies it; true when it was a JSON
    // object. A failed fetch or a bad text changes nothing.
    virtual bool pullGlobalGameCloudConfig() = 0;
    // Fetches "game-config-<gameId>" and keeps it as the game's document;
    // false for a null id, an empty reply or a text that is not JSON (the
    // earlier document stays).
    virtual bool pullGameSpecifiedConfig(const char* gameId) = 0;
    // Never empty.
    virtual std::shared_ptr<IGlobalCloudConfig> getGlobalCloudConfig() = 0;
    // The game's configuration, made on first use; empty for a null id.
    virtual std::shared_ptr<IGameCloudConfig> getGameCloudConfig(const char* gameId) = 0;
};

class GAMELINK_API CloudConfigManager {
public:
    // The one manager, made on first call.
    static std::shared_ptr<ICloudConfigManager> getInstance();
};

}  // namespace config
}  // namespace client
}  // namespace cg
