/*
 * Connects the launcher to the analytics client: init copies the collector settings, fills in the
 * client's identity fields, installs its log sink and clock, starts it and reports the launch.
 * Later reports go through send, which puts the common parameter text before the event's own pairs
 * and queues the result with the client. The settings, identity fields and clock bases live in
 * file-level variables: a mutex guards the settings, the clock bases are atomic, and the fields
 * belong to the main thread.
 */
#include "launcher/base/mv_sdk_manager.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "launcher/base/mv_config_data.h"
#include "launcher/base/mv_user_data_manager.h"
#include "launcher/common/device_info.h"
#include "launcher/common/mv_crypto.h"
#include "launcher/common/mv_logger.h"
#include "launcher/common/mv_version.h"
#include "outside/lumeta/lumeta_client.h"
#include "outside/lumeta/lumeta_print.h"

MV_DEFINE_SINGLETON(MVBASE_API, MORVA::Base::MVSdkManager);

namespace MORVA {
namespace Base {

namespace {

using Common::MVLogger;
using Common::MVLogLevel;

constexpr int kPrintLevel = 5;

// setCollectorSettings has no thread check, so it may run on another thread while init copies the
// settings.
std::mutex g_settingsLock;
MVCollectorSettings g_settings;  // guarded by g_settingsLock
LumetaClientFields g_fields;     // main thread only

// Event times continue from the wall-clock time at init by the steady
// clock's progress.
std::atomic<int64_t> g_timeBaseMs{0};
std::atomic<int64_t> g_steadyAtBaseMs{0};

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// With a wall-clock base of 1000000 taken at steady time 500, a steady reading of 2500 gives
// 1000000 + (2500 - 500) = 1002000. A change of the system clock after init therefore does not
// make event times jump.
int64_t eventClockMs() { return g_timeBaseMs.load() + (steadyMs() - g_steadyAtBaseMs.load()); }

void printToLog(int level, const char* text) {
    // Lower numbers are more severe: 3 and below become errors, while kPrintLevel (5) is logged as
    // information.
    MVLogger(level <= 3 ? MVLogLevel::Error : MVLogLevel::Info).Stream() << text;
}

const MVConfigData& configData() { return Common::MVSingletonBase<MVConfigData>::getInstance(); }
const MVUserDataManager& userData() { return Common::MVSingletonBase<MVUserDataManager>::getInstance(); }

std::string encoded(const std::string& value) { return Common::MVCrypto::EncodeURL(value); }

void send(const std::string& event, const std::string& ownPairs) {
    // The common text already ends in "&", so the own pairs must start with a name and not with
    // another "&".
    std::string text = MVSdkManager::commonParameterText() + ownPairs;
    lumeta_report_async(event.c_str(), text.c_str());
}

}  // namespace

// The ids are read from the user data at each call, not from g_fields, so an event picks up a
// changed user id even before updateUserId has run.
std::string MVSdkManager::commonParameterText() {
    const MVUserDataManager& user = userData();
    return "lumeta_report_version=1&morva_version_number=&morva_device_id=" +
           encoded(Common::DeviceInfo::getHardwareId()) + "&morva_open_id=" + encoded(user.openId()) +
           "&morva_user_id=" + encoded(user.userId()) + "&morva_process=&morva_net_type=&morva_game_id=&";
}

void MVSdkManager::setCollectorSettings(const MVCollectorSettings& settings) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    g_settings = settings;
}

void MVSdkManager::init() {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    // Starting from the client's present settings keeps the values of fields that are not
    // overwritten below.
    LumetaSettings settings = lumeta_settings();
    {
        std::lock_guard<std::mutex> lock(g_settingsLock);
        settings.eventHost = g_settings.eventHost;
        settings.strategyHost = g_settings.strategyHost;
        settings.port = g_settings.port;
        settings.wrappedPackageKey = g_settings.wrappedPackageKey;
        settings.receiveTimeoutMs = g_settings.receiveTimeoutMs;
    }
    lumeta_configure(settings);
    // The debugger output stays off; the client's lines go to our log.
    lumeta_set_print_sink(&printToLog);
    lumeta_set_print_enabled(false);
    lumeta_set_print_level(kPrintLevel);

    // The struct stays filled after init because updateUserId changes one field and then hands the
    // whole set to the client again.
    g_fields.deviceId = Common::DeviceInfo::getHardwareId();
    g_fields.userId = userData().userId();
    g_fields.osText = Common::MVVersionUtil::OSVersion().stringValue();
    g_fields.model = Common::DeviceInfo::getMachineModel();
    g_fields.manufacturer = Common::DeviceInfo::getMachineVender();
    g_fields.productName = "MORVA";
    g_fields.version = Common::MVVersionUtil::appVersion().stringValue();
    g_fields.productWord = "MORVA";
    lumeta_set_client_fields(g_fields);

    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    // Both bases are stored before the clock is installed; with zero bases eventClockMs would
    // return the bare steady time instead of a wall-clock time.
    g_steadyAtBaseMs.store(steadyMs());
    g_timeBaseMs.store(nowMs);
    lumeta_set_clock(&eventClockMs);
    lumeta_print(kPrintLevel, "[lumeta]lumeta_set_timebase %llu", static_cast<unsigned long long>(nowMs));

    // Called on the main thread before the first window: the client's own
    // launch event goes to the worker like every report, ahead of ours.
    lumeta_init_async(Common::MVVersionUtil::channelId().c_str());
    send("EVENT_LAUNCH_START", "specialvers=" + encoded(Common::MVVersionUtil::specialTags()));
}

void MVSdkManager::uninit() {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    lumeta_stop();
    MVLogger(MVLogLevel::Info).Stream() << "MVSdkManager::uninit: the analytics client has stopped";
}

void MVSdkManager::updateUserId(const std::string& userId) {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    g_fields.userId = userId;
    lumeta_set_client_fields(g_fields);
}

// The text is appended unchanged, so the caller must percent-encode its values; a raw "&" in one
// would start a new pair.
void MVSdkManager::reportEvent(const std::string& event, const std::string& text) {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    send(event, text);
}

void MVSdkManager::reportUpdateEvent(int code) {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    // std::to_string yields digits and perhaps a minus sign, so the code needs no
    // percent-encoding.
    send("EVENT_UPDATE", "error_code=" + std::to_string(code));
}

void MVSdkManager::reportLaunchGameEvent(int code) {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    send("EVENT_COMMON", "morva_event_id=" + std::to_string(kLaunchGameEventId) +
                             "&morva_event_code=" + std::to_string(code));
}

const std::string& MVSdkManager::featureVersion() const {
    // The getter returns a reference, so the string must outlive the call; the static is built
    // once, on first use.
    static const std::string version = "0";
    return version;
}

const std::string& MVSdkManager::deviceId() const { return Common::DeviceInfo::getHardwareId(); }
const std::string& MVSdkManager::payChannel() const { return configData().payChannel(); }
const std::string& MVSdkManager::authApiBase() const { return configData().authApiBase(); }
const std::string& MVSdkManager::gameApiBase() const { return configData().gameApiBase(); }
const std::string& MVSdkManager::gameTags() const { return configData().gameTags(); }

}  // namespace Base
}  // namespace MORVA
