/*
 * Fills the core services table with free functions that forward to the report, time, cloud
 * configuration, video decoder and uuid providers, with small adapters where a value or a message
 * has to be converted on the way.
 */
#include "gamelink/core_wiring.h"

#include <algorithm>
#include <cstdint>

#include "gamelink/base/time.h"
#include "gamelink/base/uuid.h"
#include "gamelink/cloudconfig/cloud_config.h"
#include "gamelink/report/events/report.h"
#include "gamelink/report/report_log.h"
#include "gamelink/video/video_decoder.h"

namespace cg::client {

namespace {

// The HEVC type of the front end's hardware query.
constexpr int kVideoTypeHevc = 2;

// The message travels as the argument of "%s", so a '%' inside it is printed as text rather than
// read as a conversion.
void logLine(int level, const char* file, const char* function, int line, const char* message) {
    ::report_log(level, file, function, line, "%s", message);
}

void reportError(int module, int code, int subCode, const char* message) {
    ::report_error(module, code, subCode, "%s", message);
}

// Negative rates become 0 before the cast, which would otherwise turn -1 into 4294967295.
unsigned rate(int32_t value) { return static_cast<unsigned>(std::max<int32_t>(value, 0)); }

// With no manager or no global configuration it returns false and leaves *out untouched.
bool globalCloudConfig(base::CoreCloudConfig* out) {
    auto manager = config::CloudConfigManager::getInstance();
    auto global = manager ? manager->getGlobalCloudConfig() : nullptr;
    if (!global) return false;
    out->udpEnableRate = rate(global->getUdpEnableRate());
    out->multiEnableRate = rate(global->getMultiEnableRate());
    out->mctpTcpEnableRate = rate(global->getMctpTcpEnableRate());
    out->reconnectEnable = global->isReconnectEnable();
    return true;
}

bool h265Supported() { return ::video_decoder_hw_support(kVideoTypeHevc) != 0; }

}  // namespace

base::CoreServices productionCoreServices() {
    base::CoreServices s;
    s.log = &logLine;
    s.reportError = &reportError;
    s.clockUs = &::time_us;
    s.globalCloudConfig = &globalCloudConfig;
    s.h265Supported = &h265Supported;
    s.uuid = &::uuid_get;
    return s;
}

void installProductionCoreServices() { base::setCoreServices(productionCoreServices()); }

}  // namespace cg::client
