// corekit's log lines (its wide CG_LOG_INFOW among them) join the client
// core's report log while this library is loaded.

#include "gamelink/report/report_log.h"
#include "outside/corekit/log.h"

namespace {

void writeCorekitLine(int level, const char* line) {
    report_log(level, "corekit", "corekit::CG_LOG_INFOW", 0, "%s", line);
}

// Set when the library loads, taken back before it unloads: corekit stays
// loaded longer and must not call into unmapped code.
struct CorekitLogRoute {
    CorekitLogRoute() { corekit::SetLogWriter(writeCorekitLine); }
    ~CorekitLogRoute() { corekit::SetLogWriter(nullptr); }
} g_corekitLogRoute;

}  // namespace
