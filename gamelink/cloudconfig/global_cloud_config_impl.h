#pragma once

// The global cloud configuration: named lists and the scalar settings of
// the document "game-config-global".
//
// Threads: each kind of list has its own mutex, held for a lookup with its
// copy and for a replacement; the scalars are atomics and the lowest-fps
// text has a mutex of its own, so readers never see a half-written value
// while a pull applies a document.

#include "gamelink/cloudconfig/cloud_config.h"

#include <cpprest/json.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace cg {
namespace client {
namespace config {

class GlobalCloudConfigImpl : public IGlobalCloudConfig {
public:
    GlobalCloudConfigImpl() = default;

    // Applies a global document (an object): lists present in it replace
    // those of the same name, the scalars take its values (0 or "" when
    // absent), reconnect_enable keeps its value when absent.
    void parse(const web::json::value& object);

    std::vector<Resolution> getResolutionList(const std::string& name) override;
    std::vector<uint32_t> getFramerateList(const std::string& name) override;
    std::vector<BitrateLimit> getBitrateLimitList(const std::string& name) override;
    bool isReconnectEnable() override { return m_reconnectEnable.load(); }
    int32_t getUdpEnableRate() override { return m_udpEnableRate.load(); }
    int32_t getMultiEnableRate() override { return m_multiEnableRate.load(); }
    int32_t getMctpTcpEnableRate() override { return m_mctpTcpEnableRate.load(); }
    int32_t getAdaptFpsRate() override { return m_adaptFpsRate.load(); }
    int32_t getValidFpsRate() override { return m_validFpsRate.load(); }
    std::string getGameLowestFps() override;
    int32_t getCpuPerfLogThreshold() override { return m_cpuPerfLogThreshold.load(); }

private:
    void parseResolutionList(const web::json::value& object);
    void parseFramerateList(const web::json::value& object);
    void parseBitrateLimitList(const web::json::value& object);
    void parseIsReconnectEnable(const web::json::value& object);
    void parseUdpEnableRate(const web::json::value& object);
    void parseMultiEnableRate(const web::json::value& object);
    void parseMctpTcpEnableRate(const web::json::value& object);
    void parseAdaptFpsRate(const web::json::value& object);
    void parseValidFpsRate(const web::json::value& object);
    void parseCpuPerfLogThreshold(const web::json::value& object);
    void parseGameLowestFps(const web::json::value& object);

    std::mutex m_resolutionMutex;
    std::map<std::string, std::vector<Resolution>> m_resolutionLists;
    std::mutex m_framerateMutex;
    std::map<std::string, std::vector<uint32_t>> m_framerateLists;
    std::mutex m_bitrateMutex;
    std::map<std::string, std::vector<BitrateLimit>> m_bitrateLimitLists;

    std::atomic<bool> m_reconnectEnable{false};
    std::atomic<int32_t> m_udpEnableRate{0};
    std::atomic<int32_t> m_multiEnableRate{0};
    std::atomic<int32_t> m_mctpTcpEnableRate{0};
    std::atomic<int32_t> m_adaptFpsRate{0};
    std::atomic<int32_t> m_validFpsRate{0};
    std::atomic<int32_t> m_cpuPerfLogThreshold{0};
    std::mutex m_lowestFpsMutex;
    std::string m_gameLowestFps;
};

}  // namespace config
}  // namespace client
}  // namespace cg
