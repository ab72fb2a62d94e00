/*
 * Combines measured network figures, stored settings and a bitrate table into the settings of a
 * session. loadNetworkSettings first replaces the picture size and fps, then settles the effective
 * figures, and last derives the launch parameter from both, so these steps must keep their order.
 * A null storage or table is allowed and simply contributes nothing.
 */
#include "gamelink/measure/network_limits.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gamelink/cloudconfig/cloud_config.h"
#include "outside/configvault/storage.h"

namespace cg::client::game {

using cg::client::config::BitrateLimit;

// Negative figures become 0.
NetworkFigures netTestResult(int64_t download, int64_t upload, int64_t latency) {
    return NetworkFigures{std::max<int64_t>(download, 0), std::max<int64_t>(upload, 0),
                          std::max<int64_t>(latency, 0)};
}

namespace {

// A float scaled download as a signed 32-bit value: truncated toward zero,
// values beyond the range held at its ends (the conversion itself would be
// undefined there).
int32_t toInt32(float v) {
    // NaN fails both comparisons below and would otherwise reach the cast.
    if (std::isnan(v)) return 0;
    // The bound is 2^31 because a float can't represent 2^31 - 1.
    if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

}  // namespace

NetworkSettings loadNetworkSettings(cg::sys::config::IStorage* storage, const NetworkFigures& measured,
                                    int width, int height, int fps, int launchMode, int launchParam,
                                    const std::vector<BitrateLimit>* limits) {
    NetworkSettings s;
    s.width = width;
    s.height = height;
    s.fps = fps;
    s.launchParam = launchParam;

    auto overrideInt = [&](const char* key, int* value) {
        int v = 0;
        // A missing, zero or negative setting keeps the caller's value.
        if (storage && storage->getInt(key, &v) && v > 0) *value = v;
    };
    overrideInt("game:width", &s.width);
    overrideInt("game:height", &s.height);
    overrideInt("game:fps", &s.fps);

    int64_t testDownload = 0, testUpload = 0, testLatency = 0;
    if (storage) {
        storage->getInt64("game:net_test_download", &testDownload);
        storage->getInt64("game:net_test_upload", &testUpload);
        storage->getInt64("game:net_test_latency", &testLatency);
    }
    // All three must be positive; if one is missing, its 0 sends the whole set to the measured
    // figures. The override gets no ratio, cap or floor.
    if (testDownload > 0 && testUpload > 0 && testLatency > 0) {
        // A debug override: taken as it stands, low 32 bits.
        s.effective.download = static_cast<int32_t>(static_cast<uint32_t>(testDownload));
        s.effective.upload = static_cast<int32_t>(static_cast<uint32_t>(testUpload));
        s.effective.latency = static_cast<int32_t>(static_cast<uint32_t>(testLatency));
    } else {
        s.effective = measured;
        float ratio = kDefaultBandwidthRatio;
        int ratioSetting = 0;
        // A setting of 0 keeps the default ratio, and one above 100 counts as 100.
        if (storage && storage->getInt("game:bandwidth_ratio", &ratioSetting) && ratioSetting != 0)
            ratio = static_cast<float>(std::min(ratioSetting, 100)) / 100.0f;
        // Scaling comes before the cap, so the cap bounds the scaled figure: 10000 at a setting of
        // 50 gives 5000, which is then compared.
        s.effective.download = toInt32(static_cast<float>(s.effective.download) * ratio);
        if (s.effective.download > kMaxEffectiveDownload) s.effective.download = kMaxEffectiveDownload;
        if (s.effective.upload > kMaxEffectiveUpload) s.effective.upload = kMaxEffectiveUpload;
        if (s.effective.latency < kMinEffectiveLatency) s.effective.latency = kMinEffectiveLatency;
    }

    // Uses the size after its overrides. In other modes launchParam stays as the caller gave it.
    if (launchMode == 1 || launchMode == 2)
        s.launchParam = static_cast<int>(getBandwidthLimit(s.width, s.height, s.effective.download, limits));
    return s;
}

uint32_t getBandwidthLimit(int width, int height, int64_t download, const std::vector<BitrateLimit>* limits) {
    // Means no limit, and remains when the table is null or has no entry large enough for the
    // picture.
    uint32_t limit = 0xFFFFFFFFu;
    if (limits) {
        const uint32_t pixels = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
        const BitrateLimit* best = nullptr;
        // Finds the smallest entry that covers the picture. With entries of 921600 and 2073600
        // pixels, 1600 x 900 = 1440000 takes the second. Between equal entries the first one wins.
        for (const BitrateLimit& entry : *limits)
            if (entry.pixels >= pixels && (!best || entry.pixels < best->pixels)) best = &entry;
        if (best) limit = best->bitrate;
    }
    // Returns the smaller of limit and download: 8000 and 5000 give 5000. The range checks come
    // first, so a negative download is never compared as a huge unsigned number; outside the range
    // the limit alone decides.
    if (download >= 0 && download <= 0xFFFFFFFFll && limit >= static_cast<uint64_t>(download))
        return static_cast<uint32_t>(download);
    return limit;
}

std::optional<std::vector<BitrateLimit>> gameBitrateLimits(const char* gameId) {
    // An empty optional means there is no game configuration to ask, which differs from a
    // configuration whose list is empty.
    if (!gameId || !*gameId) return std::nullopt;
    auto game = cg::client::config::CloudConfigManager::getInstance()->getGameCloudConfig(gameId);
    if (!game) return std::nullopt;
    return game->getBitrateLimitList();
}

std::optional<int> qosCycleSetting(cg::sys::config::IStorage* storage, const char* key) {
    int v = 0;
    if (!storage || !storage->getInt(key, &v)) return std::nullopt;
    // A stored value below 1 becomes 16, while a missing one gives an empty optional, so the
    // caller can tell them apart.
    return v < 1 ? 16 : v;
}

}  // namespace cg::client::game
