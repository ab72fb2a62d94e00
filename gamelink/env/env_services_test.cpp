// The facts' services reach the client core's own log, clock and UUIDs.
#include "gamelink/env/env_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gamelink/base/time.h"
#include "gamelink/report/report_log.h"

namespace cg::client::env {
namespace {

std::vector<std::string> g_coreLines;
std::vector<std::string> g_hookLines;

int coreHook(int, const char*, int, const char* function, const char* message) {
    g_coreLines.push_back(std::string(function) + "|" + message);
    return 0;
}
void envHook(int, const char* function, const char* text) {
    g_hookLines.push_back(std::string(function) + "|" + text);
}

TEST(EnvServices, LinesReachTheCoreLogAndTheHookWhileItIsSet) {
    report_set_log_hook(coreHook);
    setEnvLogHook(envHook);
    envLog(kLogInfo, "cg::client::env::fn", "cpu %d", 8);
    envReportError(3, 20002, 1, "dwm is %s", "disabled");
    setEnvLogHook(nullptr);
    envLog(kLogError, "cg::client::env::fn", "after");
    report_set_log_hook(nullptr);

    EXPECT_EQ(g_coreLines,
              (std::vector<std::string>{"cg::client::env::fn|cpu 8", "cg::client::env::fn|after"}));
    EXPECT_EQ(g_hookLines,
              (std::vector<std::string>{
                  "cg::client::env::fn|cpu 8",
                  "cg::client::env::report_error|report_error(4, 3, 20002, 1): dwm is disabled"}));
}

TEST(EnvServices, ClockAndUuidAreTheCoreOnes) {
    time_base_ns_set(1700000000000LL * 1000000);
    EXPECT_GE(envTimeMs(), 1700000000000LL);
    EXPECT_LT(envTimeMs(), 1700000000000LL + 600000);

    char a[33] = {};
    char b[33] = {};
    ASSERT_EQ(envUuid(a), 0);
    ASSERT_EQ(envUuid(b), 0);
    EXPECT_EQ(std::strlen(a), 32u);
    EXPECT_STRNE(a, b);
    EXPECT_EQ(envUuid(nullptr), -1);
}

}  // namespace
}  // namespace cg::client::env
