/*
 * Lets a test steer the configuration through public fields, which the matching getters read at
 * each call. AdaptFrameRateController reads its values in its constructor, so a test has to set
 * them before creating one.
 */
#pragma once

// A global cloud configuration for tests: the rates and the lowest-fps text
// given, the other values empty.

#include <string>

#include "gamelink/cloudconfig/cloud_config.h"

namespace cg::client::game::testing {

class FakeGlobalConfig final : public cg::client::config::IGlobalCloudConfig {
public:
    // With 0 no device is selected and the controller stays off; 100 selects every first hex
    // digit.
    int32_t adaptFpsRate = 0;
    int32_t validFpsRate = 0;
    // Left empty, it makes lowestFps answer its default of 30.
    std::string gameLowestFps;
    int32_t cpuPerfLogThreshold = 0;

    // The argument is ignored, so each game gets the same empty lists.
    std::vector<cg::client::config::Resolution> getResolutionList(const std::string&) override { return {}; }
    std::vector<uint32_t> getFramerateList(const std::string&) override { return {}; }
    std::vector<cg::client::config::BitrateLimit> getBitrateLimitList(const std::string&) override {
        return {};
    }
    bool isReconnectEnable() override { return false; }
    int32_t getUdpEnableRate() override { return 0; }
    int32_t getMultiEnableRate() override { return 0; }
    int32_t getMctpTcpEnableRate() override { return 0; }
    int32_t getAdaptFpsRate() override { return adaptFpsRate; }
    int32_t getValidFpsRate() override { return validFpsRate; }
    std::string getGameLowestFps() override { return gameLowestFps; }
    int32_t getCpuPerfLogThreshold() override { return cpuPerfLogThreshold; }
};

}  // namespace cg::client::game::testing
