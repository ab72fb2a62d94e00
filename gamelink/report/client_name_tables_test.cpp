// What the client core's load-time tables give their readers: the client
// clock's default time base and the signed-report settings.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "gamelink/base/time.h"
#include "gamelink/report/client_name_tables.h"
#include "outside/configvault/storage.h"
#include "platform/testing/temp_tree.h"

namespace cg::client {
namespace {

int64_t wallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

TEST(ClientNameTables, ClientClockFollowsTheWallClockFromLoad) {
    // Generous: the two clocks are read one after the other.
    EXPECT_NEAR(static_cast<double>(time_ms()), static_cast<double>(wallClockMs()), 5000.0);
}

TEST(ClientNameTables, SignedReportEndpointAndConstantAreSettings) {
    morva::platform::testing::TempTree dir;
    const std::string empty = dir.path("empty.ini");
    dir.write("empty.ini", "");
    ASSERT_TRUE(sys::config::StorageFactory::load(empty.c_str()));
    EXPECT_EQ(zdReportEndpoint(), kZdReportUrlDefault);
    EXPECT_EQ(zdReportSignText(), kZdReportSignTextDefault);
    EXPECT_EQ(std::string(kZdReportSignTextDefault).size(), 19u);

    const std::string set = dir.path("set.ini");
    dir.write("set.ini",
              "[zdreport]\nurl = http://127.0.0.1:8080/release/datareport\nsign_text = 0123456789abcdefghi\n");
    ASSERT_TRUE(sys::config::StorageFactory::load(set.c_str()));
    EXPECT_EQ(zdReportEndpoint(), "http://127.0.0.1:8080/release/datareport");
    EXPECT_EQ(zdReportSignText(), "0123456789abcdefghi");
}

}  // namespace
}  // namespace cg::client
