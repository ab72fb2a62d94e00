// The core services seam: base defaults, replacement and the way back.
#include "gamelink/base/core_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gamelink/base/core_services_test_support.h"
#include "gamelink/base/time.h"

namespace cg::client::base {
namespace {

using testing::CoreServiceRecorder;
using testing::ScopedCoreServices;

TEST(CoreServices, BaseDefaultsAreMuteExceptTheClockAndUuids) {
    ScopedCoreServices scope(baseCoreServices());
    coreLog(2, "f.cpp", "fn", 1, "dropped %d", 1);  // nothing to see, nothing to crash
    coreReportError(7, 1, 2, "dropped");
    CoreCloudConfig config;
    // A value other than the default 0, so that a provider resetting the struct would show.
    config.udpEnableRate = 9;
    EXPECT_FALSE(coreGlobalCloudConfig(&config));
    EXPECT_EQ(config.udpEnableRate, 9u) << "left untouched";
    EXPECT_FALSE(coreGlobalCloudConfig(nullptr));
    EXPECT_FALSE(coreH265Supported());

    // The client clock itself (its base belongs to the time tests).
    const int64_t before = time_us();
    const int64_t now = coreTimeUs();
    EXPECT_GE(now, before);
    // Together with the line above this brackets the reading: not earlier than `before` and not
    // later than a time_us() taken afterwards.
    EXPECT_LT(now, time_us() + 1);
    // One byte more than the 32 digits. The zero left at index 32 ends the text, since the UUID
    // call fills only 0..31.
    char a[33] = {};
    char b[33] = {};
    ASSERT_EQ(coreUuid(a), 0);
    ASSERT_EQ(coreUuid(b), 0);
    EXPECT_EQ(std::strlen(a), 32u);
    EXPECT_STRNE(a, b);
    EXPECT_EQ(coreUuid(nullptr), -1);
}

// Fills three slots and leaves the others null, then checks both sides of the scope: inside it the
// replacements and defaults answer, after it the earlier pointers are back.
TEST(CoreServices, ReplacedSlotsAnswerUntilTheScopeEndsAndNullMeansTheDefault) {
    const CoreServices before = coreServices();
    {
        CoreServices s;
        // The lambdas capture nothing, which lets them convert to the plain function pointers the
        // table holds.
        s.clockUs = [] { return int64_t{5123456}; };
        s.globalCloudConfig = [](CoreCloudConfig* out) {
            out->mctpTcpEnableRate = 1;
            out->reconnectEnable = true;
            return true;
        };
        s.h265Supported = [] { return true; };
        ScopedCoreServices scope(s);
        EXPECT_EQ(coreTimeUs(), 5123456);
        EXPECT_EQ(coreTimeMs(), 5123);
        CoreCloudConfig config;
        ASSERT_TRUE(coreGlobalCloudConfig(&config));
        EXPECT_EQ(config.mctpTcpEnableRate, 1u);
        EXPECT_TRUE(config.reconnectEnable);
        EXPECT_TRUE(coreH265Supported());
        // The slots left null took the base defaults.
        EXPECT_EQ(coreServices().log, baseCoreServices().log);
        EXPECT_EQ(coreServices().uuid, baseCoreServices().uuid);
    }
    // Function pointers are compared here, because calling the clock twice would give different
    // values even when the right function is back.
    EXPECT_EQ(coreServices().clockUs, before.clockUs);
    EXPECT_EQ(coreServices().h265Supported, before.h265Supported);
}

// Two recorders overlap, and each must see just what passed while it was the newest. The outer one
// gets the line before and the line after the inner block, the inner one gets the report.
TEST(CoreServices, RecordersSeeFormattedLinesAndReportsAndNest) {
    CoreServiceRecorder outer;
    CORE_LOG(4, "cg::fn", "value %d of %s", 3, "x");
    {
        CoreServiceRecorder inner;
        // The sub-code goes in twice, as its own argument and as a format argument, so the checks
        // below cover both the number passed through and the formatted text.
        coreReportError(7, 60504, -2007, "disconnect error, %d-%d", -2007, 104);
        ASSERT_EQ(inner.reports().size(), 1u);
        EXPECT_EQ(inner.reports()[0].text, "disconnect error, -2007-104");
        EXPECT_EQ(inner.reports()[0].subCode, -2007);
    }
    // The inner recorder's destructor has put the outer one back as the current recorder, so this
    // line lands in the outer list.
    coreLog(2, "f", "g", 0, "after");
    const auto lines = outer.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_EQ(lines[0].function, "cg::fn");
    EXPECT_EQ(lines[0].text, "value 3 of x");
    // CORE_LOG passes __FILE__, whose leading folders depend on how the build names the source, so
    // only the file name is looked for.
    EXPECT_NE(lines[0].file.find("core_services_test.cpp"), std::string::npos);
    EXPECT_EQ(lines[1].text, "after");
    EXPECT_TRUE(outer.reports().empty()) << "the inner recorder took the report";
}

}  // namespace
}  // namespace cg::client::base
