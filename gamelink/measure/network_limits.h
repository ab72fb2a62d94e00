#pragma once

// The network figures a session works with: the owner's measured values,
// the local overrides of the settings storage, the effective download,
// upload and latency handed to the rate control, and the launch bit rate
// announced to the game server; beside them the QoS cycles the settings may
// override.
//
// Download and upload are bit rates in the unit of the cloud configuration's
// bit-rate limits (bits per second); latency is in the unit of the owner's
// network test (ms).
//
// Settings read (all optional): "game:width", "game:height", "game:fps",
// "game:bandwidth_ratio", "game:net_test_download", "game:net_test_upload",
// "game:net_test_latency", "QoS:AnalyzeCycle", "QoS:RptCycle".
//
// Threads: plain functions over their arguments; the storage is read only.

#include <cstdint>
#include <optional>
#include <vector>

#include "gamelink/cloudconfig/cloud_config_types.h"

namespace cg::sys::config {
class IStorage;
}

namespace cg::client::game {

struct NetworkFigures {
    int64_t download = 0;  // bit/s
    int64_t upload = 0;    // bit/s
    int64_t latency = 0;   // ms
};

// The caps and floors of the effective figures.
constexpr int64_t kMaxEffectiveDownload = 32'000'000;
constexpr int64_t kMaxEffectiveUpload = 8'000'000;
constexpr int64_t kMinEffectiveLatency = 3;
constexpr float kDefaultBandwidthRatio = 0.8f;

// What setNetTestResult keeps: each negative value becomes 0.
NetworkFigures netTestResult(int64_t download, int64_t upload, int64_t latency);

// Result of the network settings step of open.
struct NetworkSettings {
    int width = 0, height = 0, fps = 0;  // after the local overrides
    NetworkFigures effective;
    int launchParam = 0;  // the launch bit rate for launch modes 1 and 2, else as given
};

// `limits` is the game's bit-rate limit list, or null when the game has no
// cloud configuration.
NetworkSettings loadNetworkSettings(cg::sys::config::IStorage* storage, const NetworkFigures& measured,
                                    int width, int height, int fps, int launchMode, int launchParam,
                                    const std::vector<cg::client::config::BitrateLimit>* limits);

// The launch bit rate: the download when it lies in 0 .. 0xFFFFFFFF and the
// limit covers it, else the limit. The limit is the bitrate of the smallest
// entry whose pixel count covers width x height (among equal pixel counts
// the first in list order); 0xFFFFFFFF without such an entry or without a
// list. Taking the smallest covering entry, not the first one in list order,
// keeps a 1080p session off the 4K limit of a list that starts with 4K.
uint32_t getBandwidthLimit(int width, int height, int64_t download,
                           const std::vector<cg::client::config::BitrateLimit>* limits);

// The game's bit-rate limit list from the cloud configuration manager;
// nullopt when the game has no configuration (a null or empty id).
std::optional<std::vector<cg::client::config::BitrateLimit>> gameBitrateLimits(const char* gameId);

// A QoS cycle setting when present (a value below 1 becomes 16 ms); nullopt
// keeps the monitor's default.
std::optional<int> qosCycleSetting(cg::sys::config::IStorage* storage, const char* key);

}  // namespace cg::client::game
