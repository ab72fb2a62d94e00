#pragma once

// Signed JSON reports: the machine description ("sysinfo"), one record per
// finished game ("gameinfo") and one per uploaded debug dump ("debuginfo"),
// posted one by one to the report service by the module's own thread.
//
// A body is one JSON object on one line whose values are all strings; while
// the module is initialised it begins with the common members "_type_",
// "morva_report_time" (local time), "morva_version_number",
// "morva_device_id", "morva_user_id", "morva_process" and "morva_net_type".
// Values are escaped as JSON strings need, so a quote, a backslash or a line
// break in a value keeps the body valid.
//
// Each report is signed when it is queued: ts is the process clock in whole
// seconds, sign the MD5 (32 lower-case hex digits) of ts ":" signing text
// ":" body, and the report goes to endpoint "?sign=" sign "&ts=" ts. The
// endpoint and the signing text are settings of the storage, read for each
// report: "zdreport:url" (default
// "http://report.morva.norvane.com/release/datareport") and
// "zdreport:sign_text" (a text shared with the service, never logged).
//
// State: not initialised at load. zd_report_init starts the thread;
// zd_report_uninit stops taking "debuginfo", lets the thread post everything
// still queued and joins it; the module can be initialised again. "sysinfo"
// and "gameinfo" are queued at any time (made before zd_report_init they
// lack the common members and wait for the thread). The queue holds at most
// kZdReportQueueLimit reports, before zd_report_init as after it; a report
// that finds it full is dropped (logged once until there is room again). A
// post that fails is logged and the report is lost.
//
// Threads: any thread may queue; the posts run on the module's thread.

#include <cstddef>
#include <cstdint>

#include "gamelink/gamelink_export.h"

constexpr size_t kZdReportQueueLimit = 128;

extern "C" {

// Once while not initialised: sets the flag and starts the thread.
GAMELINK_API void zd_report_init();
GAMELINK_API void zd_report_uninit();

GAMELINK_API void zd_report_sys_info();
// Refuses a null or empty game id or thread and a negative time with the
// log line "param is invalid".
GAMELINK_API void zd_report_game_info(const char* gameId, const char* thread, int64_t begin, int64_t end,
                                      int64_t total);
// Refuses any null or empty text with "param is invalid"; queued only while
// initialised (dropped otherwise).
GAMELINK_API void zd_report_debug_info(const char* gameId, const char* thread, const char* fileName,
                                       const char* fileHash);

}  // extern "C"

namespace cg {
namespace client {
namespace report {

// The signed-report interface: each operation is the zd_report_* function
// of the same name. The slot order is part of the interface; the object is
// never deleted by its callers.
class IZdReport {
public:
    virtual void init() = 0;
    virtual void uninit() = 0;
    virtual void reportSysInfo() = 0;
    virtual void reportGameInfo(const char* gameId, const char* thread, int64_t begin, int64_t end,
                                int64_t total) = 0;
    virtual void reportDebugInfo(const char* gameId, const char* thread, const char* fileName,
                                 const char* fileHash) = 0;

protected:
    ~IZdReport() = default;
};

class GAMELINK_API ZdReport {
public:
    // The process-wide object, built on first use; never null.
    static IZdReport* instance();
};

}  // namespace report
}  // namespace client
}  // namespace cg
