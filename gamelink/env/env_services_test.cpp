// The facts' services go through the core services seam.
#include "gamelink/env/env_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gamelink/base/core_services_test_support.h"

namespace cg::client::env {
namespace {

using base::testing::CoreServiceRecorder;
using base::testing::ScopedCoreServices;

TEST(EnvServices, LinesAndReportsReachTheSeam) {
    // Has to exist before the calls below, since it collects what they send.
    CoreServiceRecorder recorder;
    envLog(kLogInfo, "cg::client::env::fn", "cpu %d", 8);
    envReportError(3, 20002, 1, "dwm is %s", "disabled");

    const auto lines = recorder.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, kLogInfo);
    EXPECT_EQ(lines[0].file, kInfoLogSource);
    EXPECT_EQ(lines[0].function, "cg::client::env::fn");
    // The text arrives already formatted, with no arguments left to fill in.
    EXPECT_EQ(lines[0].text, "cpu 8");
    const auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].module, 3);
    EXPECT_EQ(reports[0].code, 20002);
    EXPECT_EQ(reports[0].subCode, 1);
    EXPECT_EQ(reports[0].text, "dwm is disabled");
}

TEST(EnvServices, ClockAndUuidAreTheSeams) {
    base::CoreServices s;
    // Microseconds: divided by 1000 with the rest dropped, this gives the 1700000000123 ms
    // expected below.
    s.clockUs = [] { return int64_t{1700000000123456}; };
    s.uuid = [](char* out) {
        // Writes 32 characters and no terminator, so the string below ends only because the buffer
        // starts zeroed.
        std::memset(out, 'a', 32);
        return 0;
    };
    ScopedCoreServices scope(s);
    EXPECT_EQ(envTimeMs(), 1700000000123LL);
    char id[33] = {};
    ASSERT_EQ(envUuid(id), 0);
    EXPECT_EQ(std::string(id), std::string(32, 'a'));
    // The stub would write through the null pointer, so the refusal has to come before the slot is
    // called.
    EXPECT_EQ(envUuid(nullptr), -1);
}

}  // namespace
}  // namespace cg::client::env
