/*
 * Events are turned into parameter text on the caller's thread and sent by one report thread.
 * lumeta_report builds the text and pushes it on a queue; lumeta_report_thread takes events off in
 * order, sends each and ends once the module is closed and the queue is empty. LumetaState holds
 * what the threads share, with a mutex for each group of fields, so that a slow send does not hold
 * up a caller who is queueing. lumeta_report_init has to come first: events reported while closed
 * are dropped, and common headers set before it are cleared, though a game id set earlier is kept.
 */
#include "gamelink/report/events/lumeta_report.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "outside/lumeta/lumeta_client.h"
#include "outside/lumeta/lumeta_pipeline.h"
#include "outside/lumeta/lumeta_print.h"
#include "gamelink/report/events/report_impl.h"
#include "gamelink/report/report_log.h"
#include "gamelink/report/services/report_facts.h"
#include "gamelink/report/services/report_services.h"
#include "outside/configvault/storage.h"

namespace {

using cg::client::report::ReportFacts;
using cg::client::report::reportFacts;
namespace services = cg::client::report::services;

constexpr const char* kSource = "cg/client/report/lumeta_report";
constexpr int kPrintLevel = 5;
// Upper bound of one idle wait, not a sending delay: a queued event or the closing notifies the
// thread at once.
constexpr auto kIdleWait = std::chrono::milliseconds(1000);

// Owns copies of both texts, since the caller's pointers may be gone by the time the event is
// sent.
struct Event {
    std::string name;
    std::string parameters;
};

// lifecycleMutex is taken before any of the others, and no two of the others are held together.
// Keep it so, or threads may deadlock.
struct LumetaState {
    std::mutex lifecycleMutex;  // serialises init and uninit; guards thread
    std::thread thread;

    std::mutex queueMutex;  // guards initialized and queue
    std::condition_variable queueCond;
    bool initialized = false;
    std::deque<Event> queue;

    std::mutex gameIdMutex;  // guards gameId
    std::string gameId;

    std::mutex headerMutex;  // guards headers
    std::map<std::string, std::string> headers;
};

// Never destroyed: the report thread, or a report made while the process
// exits, may still use it.
LumetaState& state() {
    static LumetaState* s = new LumetaState;
    return *s;
}

// The collector's diagnostics go to the client core's log: failures as
// warnings, lifecycle lines as info, details as trace.
void printToLog(int level, const char* text) {
    // A failed event (level 3) thus becomes a warning, kPrintLevel (5) info and a sent event (6)
    // trace.
    const int logLevel = level <= 3 ? REPORT_LOG_WARNING : level <= 5 ? REPORT_LOG_INFO : REPORT_LOG_TRACE;
    // The text goes through "%s", so a percent sign in it is not read as a format.
    services::log(logLevel, kSource, "lumeta_print", __LINE__, "%s", text);
}

// Works on a copy of the collector's current settings and overwrites only the fields whose key is
// found, then hands the whole set back in one call.
void readCollectorSettings() {
    using cg::sys::config::StorageFactory;
    struct Setting {
        const char* key;
        // A pointer to member lets one loop fill a different field for each key.
        std::string LumetaSettings::*field;
    };
    static const Setting kSettings[] = {
        {"lumeta:app_key", &LumetaSettings::applicationKey},
        {"lumeta:package_key", &LumetaSettings::packageKey},
        {"lumeta:wrapped_package_key", &LumetaSettings::wrappedPackageKey},
        {"lumeta:event_host", &LumetaSettings::eventHost},
        {"lumeta:strategy_host", &LumetaSettings::strategyHost},
        {"lumeta:port", &LumetaSettings::port},
    };
    LumetaSettings settings = lumeta_settings();
    for (const Setting& setting : kSettings)
        StorageFactory::instance()->getString(setting.key, &(settings.*setting.field));
    lumeta_configure(settings);
}

// Starts with "&", so text must already hold a first pair. Key "h&k" with value "v 1%" appends
// "&h%26k=v+1%25".
void appendPair(std::string& text, const char* key, const std::string& value) {
    text += '&';
    text += lumeta::urlEncode(key);
    text += '=';
    text += lumeta::urlEncode(value);
}

// Runs on the reporting thread, so an event carries the facts, game id and headers of the moment
// it was reported, not of the moment it is sent.
std::string parameterText(const char* callerText) {
    ReportFacts& facts = reportFacts();
    LumetaState& s = state();
    std::string gameId;
    {
        std::lock_guard<std::mutex> lock(s.gameIdMutex);
        gameId = s.gameId;
    }
    // Read once because it is used twice: "morva_net_type" and A33 must describe the same state
    // even if the network changes meanwhile. The same holds for the user id and the CPU name.
    const int32_t netType = facts.getNetType();
    const std::string userId = facts.getUserId();
    const std::string cpu = facts.getCpu();

    std::string text = "lumeta_report_version=1";
    appendPair(text, "morva_version_number", facts.getVersionNumber());
    appendPair(text, "morva_device_id", facts.getDeviceId());
    appendPair(text, "morva_open_id", facts.getOpenId());
    appendPair(text, "morva_user_id", userId);
    appendPair(text, "morva_process", facts.getProcessId());
    appendPair(text, "morva_net_type", std::to_string(netType));
    appendPair(text, "morva_game_id", gameId);
    {
        std::lock_guard<std::mutex> lock(s.headerMutex);
        for (const auto& [key, value] : s.headers) appendPair(text, key.c_str(), value);
    }
    appendPair(text, "A1", userId);
    appendPair(text, "A12", facts.getLocale());
    appendPair(text, "A14", std::to_string(facts.getRomSize()));
    // Bytes to MiB: 17179869184 gives 16384.
    appendPair(text, "A15", std::to_string(facts.getMemory() / 1024 / 1024));
    appendPair(text, "A16", cpu);
    appendPair(
        text, "A17",
        std::to_string(facts.getMaxResolutionWidth()) + "*" + std::to_string(facts.getMaxResolutionHeight()));
    appendPair(text, "A33", netType == 2 ? "ethernet" : netType == 3 ? "wifi" : "unknown");
    appendPair(text, "A53", std::to_string(static_cast<uint32_t>(facts.getCpuMhz())));
    appendPair(text, "A54", std::to_string(facts.getCpuCount()));
    appendPair(text, "A55", cpu);
    // "x=1" and "&x=1" both end up as "&x=1"; null and "" add nothing, not even a separator.
    if (callerText != nullptr && callerText[0] != '\0') {
        if (callerText[0] != '&') text += '&';
        text += callerText;
    }
    return text;
}

void lumeta_report_thread() {
    const std::string channel = reportFacts().getVersionChannel();
    // Starting the collector here keeps lumeta_report_init from waiting for it.
    lumeta_init(channel.c_str());
    LumetaState& s = state();
    for (;;) {
        Event event;
        {
            std::unique_lock<std::mutex> lock(s.queueMutex);
            while (s.queue.empty() && s.initialized) s.queueCond.wait_for(lock, kIdleWait);
            // With an empty queue the wait ends only when initialized is false. A closed module
            // with events left skips this line and goes on sending.
            if (s.queue.empty()) break;  // closed, and everything sent
            event = std::move(s.queue.front());
            s.queue.pop_front();
        }
        // Once the collector has stopped, the remaining events are taken off and dropped, so the
        // queue still empties and the closing can finish.
        if (lumeta_is_stopped()) continue;
        std::unique_ptr<lumeta::RequestPackage> request =
            lumeta_build_event(event.name.c_str(), event.parameters.c_str());
        // Sent without queueMutex, so callers can queue meanwhile. A null answer is logged as a
        // failure and the event is not queued again.
        std::unique_ptr<lumeta::ResponsePackage> answer = lumeta_send(request.get());
        if (answer)
            lumeta_print(6, "[lumeta]%s event report success! CMD:%d result:%d", event.name.c_str(),
                         answer->command, answer->result);
        else
            lumeta_print(3, "[lumeta]%s event report failure!", event.name.c_str());
    }
    lumeta_stop();
}

}  // namespace

namespace cg {
namespace client {
namespace report {

IReport* LumetaReport::instance() { return ReportImpl::instance(); }

}  // namespace report
}  // namespace client
}  // namespace cg

extern "C" {

void lumeta_report_init(int64_t serverTimeMs) {
    LumetaState& s = state();
    std::lock_guard<std::mutex> lifecycle(s.lifecycleMutex);
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        if (s.initialized) return;
    }
    // A thread from an earlier opening that was closed from the thread
    // itself has ended, or ends once it has sent its queue.
    if (s.thread.joinable()) s.thread.join();
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        // Set only after the old thread was joined: its loop would otherwise see an open module
        // and never end, and the join would wait for ever.
        s.initialized = true;
    }
    {
        std::lock_guard<std::mutex> lock(s.headerMutex);
        s.headers.clear();
    }
    lumeta_set_print_level(kPrintLevel);
    lumeta_set_print_enabled(false);
    lumeta_set_print_sink(&printToLog);
    lumeta_set_clock(&services::timeMs);

    // A time whose nanoseconds do not fit 64 bits is ignored like one of 0.
    if (serverTimeMs > 0 && serverTimeMs <= std::numeric_limits<int64_t>::max() / 1000000) {
        lumeta_print(kPrintLevel, "[lumeta]lumeta_set_timebase %llu",
                     static_cast<unsigned long long>(serverTimeMs));
        // The limit is 9223372036854 ms; one more would overflow the product. 1700000000000 ms
        // becomes 1700000000000000000 ns.
        services::setTimeBaseNs(serverTimeMs * 1000000);
    }

    ReportFacts& facts = reportFacts();
    // These fields are a snapshot taken at the opening, unlike the facts in parameterText, which
    // are read for every event.
    LumetaClientFields fields;
    fields.deviceId = facts.getDeviceId();
    fields.manufacturer = facts.getManufacturer();
    fields.model = facts.getModel();
    fields.osText = facts.getOsVersion() + " " + std::to_string(facts.getOsBit()) + "bit";
    fields.productName = facts.getProductName();
    fields.version = facts.getVersionNumber();
    fields.productWord = "morva";
    fields.userId = facts.getUserId();
    lumeta_set_client_fields(fields);
    readCollectorSettings();

    // Started last, so that its lumeta_init finds the clock, fields and settings in place. Events
    // queued since initialized was set wait for it.
    s.thread = std::thread(&lumeta_report_thread);
}

void lumeta_report(const char* event, const char* parameters) {
    if (event == nullptr || event[0] == '\0') return;
    LumetaState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        // An early way out that saves building the text; the check that counts is the one made
        // with the push.
        if (!s.initialized) return;
    }
    // Built outside the queue's lock: the facts may take a while.
    Event queued{event, parameterText(parameters)};
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        // The module may have closed while the text was built. Without this check the event could
        // enter the queue after the thread had ended.
        if (!s.initialized) return;
        s.queue.push_back(std::move(queued));
    }
    s.queueCond.notify_one();
}

void lumeta_report_uninit() {
    LumetaState& s = state();
    std::lock_guard<std::mutex> lifecycle(s.lifecycleMutex);
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        if (!s.initialized) return;
        // Changed under queueMutex, so the thread cannot miss it between testing the flag and
        // starting to wait.
        s.initialized = false;
    }
    s.queueCond.notify_all();
    if (s.thread.joinable()) {
        // A thread cannot join itself. It stays joinable here, and the next lumeta_report_init
        // joins it.
        if (s.thread.get_id() == std::this_thread::get_id())
            services::log(REPORT_LOG_ERROR, kSource, "lumeta_report_uninit", __LINE__,
                          "called on the report thread, which ends by itself");
        else
            s.thread.join();
    }
    std::lock_guard<std::mutex> lock(s.headerMutex);
    s.headers.clear();
}

void lumeta_set_game_id(const char* gameId) {
    LumetaState& s = state();
    std::lock_guard<std::mutex> lock(s.gameIdMutex);
    s.gameId = gameId ? gameId : "";
}

void lumeta_set_common_header(const char* key, const char* value) {
    if (key == nullptr || key[0] == '\0' || value == nullptr) return;
    LumetaState& s = state();
    std::lock_guard<std::mutex> lock(s.headerMutex);
    // An empty value is stored here, whereas IReport::setCommonHeader passes on only non-empty
    // ones.
    s.headers[key] = value;
}

}  // extern "C"
