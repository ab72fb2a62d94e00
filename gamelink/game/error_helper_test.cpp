// The shared error record: its code text within the caller's 100 bytes,
// success, and its report.

#include "gamelink/game/error_helper.h"

#include "gamelink/base/core_services_test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

using cg::client::error::ErrorHelper;

// Compares ordinary and extreme records with their expected text. The INT_MIN record is the
// longest: 9 bytes for the three UTF-8 characters, 33 for the numbers and 4 for brackets and
// dashes make 46, below the limit of 100.
TEST(ErrorHelper, CodeTextFitsTheCallersBufferForEveryRecord) {
    struct Case {
        ErrorHelper record;
        const char* text;
    } cases[] = {
        {ErrorHelper{7, 60002, 0, "create game process failed."}, "错误码[7-60002-0]"},
        {ErrorHelper{}, "错误码[7-0-0]"},
        {ErrorHelper{INT_MIN, INT_MIN, INT_MIN, ""}, "错误码[-2147483648--2147483648--2147483648]"},
        {ErrorHelper{INT_MAX, -1, INT_MAX, ""}, "错误码[2147483647--1-2147483647]"},
    };
    for (const Case& c : cases) {
        // The bytes after the buffer show any write beyond it.
        char buffer[ErrorHelper::kCodeTextBytes + 8];
        std::memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(c.record.toCodeText(buffer), buffer);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_LT(std::strlen(buffer), static_cast<size_t>(ErrorHelper::kCodeTextBytes));
        // Bytes 100 to 107 must still hold the fill character.
        for (size_t i = ErrorHelper::kCodeTextBytes; i < sizeof(buffer); ++i) EXPECT_EQ(buffer[i], 'x');
    }
    EXPECT_EQ(ErrorHelper().toCodeText(nullptr), nullptr);
}

// Success depends on code alone, so a default record counts as success although its module is not
// 0.
TEST(ErrorHelper, GettersSuccessAndReport) {
    const ErrorHelper fresh;
    EXPECT_TRUE(fresh.isSuccess());
    EXPECT_EQ(fresh.getMsg(), "no error");
    ErrorHelper e{1, 3, 5, "init game window failed"};
    EXPECT_FALSE(e.isSuccess());
    EXPECT_EQ(e.getModule(), 1);
    EXPECT_EQ(e.getCode(), 3);
    EXPECT_EQ(e.getSubCode(), 5);
    EXPECT_EQ(e.getMsg(), "init game window failed");

    // Created before report runs, so that it is there to receive the report.
    cg::client::base::testing::CoreServiceRecorder recorder;
    // A message with a printf directive is reported as it is.
    ErrorHelper{7, 60001, 2, "create game manager failed. %s%n"}.report();
    const auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].module, 7);
    EXPECT_EQ(reports[0].code, 60001);
    EXPECT_EQ(reports[0].subCode, 2);
    // The directives come back unchanged because report passes msg as an argument to a fixed "%s"
    // format.
    EXPECT_EQ(reports[0].text, "create game manager failed. %s%n");
}

}  // namespace
