// With "log:debugview" off nothing is written locally; the setting is read
// until one read succeeds and then holds for the life of the process.

#include "gamelink/report/report_log.h"
#include "gamelink/report/report_log_test_support.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

TEST(ReportLogQuiet, NoLogFolderWhileDebugViewIsOff) {
    report_log_test::Sandbox sandbox("[log]\n");  // no debugview key: re-read every line
    test_support::LogCapture log;
    const std::string norvane = sandbox.root() + "/norvane";

    report_log(REPORT_LOG_ERROR, "q.cpp", "q", 1, "key absent");
    EXPECT_FALSE(std::filesystem::exists(norvane));

    sandbox.writeSettings("[log]\ndebugview = false\n");  // this read succeeds
    report_log(REPORT_LOG_ERROR, "q.cpp", "q", 2, "key false");
    EXPECT_FALSE(std::filesystem::exists(norvane));

    sandbox.writeSettings("[log]\ndebugview = true\n");  // no longer read
    report_log(REPORT_LOG_ERROR, "q.cpp", "q", 3, "key true, too late");
    EXPECT_FALSE(std::filesystem::exists(norvane));
    EXPECT_STREQ(report_file_path_name(), "");
    EXPECT_EQ(log.lines().size(), 3u);  // the hook hears every line all the same
}

}  // namespace
