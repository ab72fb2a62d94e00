#pragma once

// Analytics events of the client core: named events with key-value
// parameters, sent one by one to the analytics collector.
//
// Object callers use IReport (LumetaReport::instance), plain callers the
// lumeta_* functions. Both end in one queue (no bound) that the report
// thread drains: it starts the collector client when it begins, sends each
// event synchronously, writes one collector diagnostic per event and, when
// the module is closed, sends what is still queued before it ends. A failed
// event is lost.
//
// Every event's parameter text is, in this order: "lumeta_report_version=1";
// the version number, device id, open id, user id, process id, network type
// and game id as "morva_*" pairs; the common headers in key order; the
// machine pairs A1, A12, A14, A15, A16, A17, A33, A53, A54, A55; then the
// caller's parameters. Keys and values the module inserts are URL-encoded
// as the collector's own fields are (letters, digits and "*-._" stay, a
// space becomes "+", any other byte "%XX"), so a value holding "&" or "="
// cannot add or change parameters. A plain caller's parameter text is
// appended as given (after one "&" unless it begins with one).
//
// The collector's keys, hosts and port are settings of the storage,
// read at every lumeta_report_init (a key that is absent keeps the value the
// collector already has, by default the production value):
//   "lumeta:app_key", "lumeta:package_key", "lumeta:wrapped_package_key",
//   "lumeta:event_host", "lumeta:strategy_host", "lumeta:port".
// No key is ever logged.
//
// State: not initialised at load. lumeta_report_init opens the module and
// launches the report thread; lumeta_report_uninit stops taking events,
// waits until the thread has sent the queue and ended, and clears the
// common headers. A later lumeta_report_init works again (the collector's
// launch event goes only once per process).
//
// Threads: any thread may call everything here; events keep the order in
// which they were queued.

#include <cstdint>
#include <map>
#include <string>

#include "gamelink/gamelink_export.h"

namespace cg {
namespace client {
namespace report {

// The analytics event interface. The slot order is part of the interface;
// the object is never deleted by its callers.
class IReport {
public:
    // lumeta_report_init(serverTimeMs).
    virtual void init(int64_t serverTimeMs) = 0;
    virtual void setGameId(const std::string& gameId) = 0;
    // lumeta_set_common_header when both are non-empty.
    virtual void setCommonHeader(const std::string& key, const std::string& value) = 0;
    // The parameters joined as key=value with "&" between them, in key order.
    virtual void report(const std::string& event, const std::map<std::string, std::string>& parameters) = 0;
    // An event without parameters of its own.
    virtual void reportRaw(const std::string& event) = 0;
    // "EVENT_COMMON" with "morva_event_id", "morva_event_code" (decimal),
    // "morva_event_data" and "morva_event_ext".
    virtual void reportCommon(int eventId, int eventCode, const std::string& data,
                              const std::string& ext) = 0;
    // "EVENT_ERROR_CODE" with "module", "sub_module", "code", "sub_code"
    // (decimal) and "message".
    virtual void reportErrorCode(int module, int subModule, int code, int subCode,
                                 const std::string& message) = 0;
    // "EVENT_SYSINFO" with the "sys_*" facts of the machine.
    virtual void reportSysInfo() = 0;
    // One "EVENT_ROUTERINFO" per access point seen (in address order) with
    // "MAC" and the point's own properties; nothing without access points.
    virtual void reportRouterInfo() = 0;
    // lumeta_report_uninit().
    virtual void uninit() = 0;

protected:
    ~IReport() = default;
};

class GAMELINK_API LumetaReport {
public:
    // The process-wide object, built on first use; never null.
    static IReport* instance();
};

}  // namespace report
}  // namespace client
}  // namespace cg

extern "C" {

// Opens the module once while it is closed. A server time above 0 (ms)
// sets the client clock's base so that it reads that time now.
GAMELINK_API void lumeta_report_init(int64_t serverTimeMs);

// Queues one event; nothing unless the module is open and the event name is
// non-empty. parameters may be null.
GAMELINK_API void lumeta_report(const char* event, const char* parameters);

GAMELINK_API void lumeta_report_uninit();

// The game id every later event carries (null counts as "").
GAMELINK_API void lumeta_set_game_id(const char* gameId);

// Inserts or replaces a common header; nothing when the key is null or
// empty or the value is null.
GAMELINK_API void lumeta_set_common_header(const char* key, const char* value);

}  // extern "C"
