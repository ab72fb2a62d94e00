// Drives libgamelink.so through its exported names only, as the player and
// the sign-in library do: the library must carry everything behind them.
#include "gamelink/base/time.h"
#include "gamelink/base/version.h"
#include "gamelink/env/info.h"
#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/report/events/report.h"
#include "gamelink/report/report_log.h"
#include "gamelink/report/zdreport/zd_report.h"
#include "gamelink/user/user_internal.h"
#include "gamelink/util/byteorder.h"
#include "gamelink/util/md5.h"
#include "gamelink/util/string.h"
#include "gamelink/util/uuid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "outside/configvault/storage.h"
#include "outside/statsrelay/statsrelay.h"
#include "tests/support/spool_reader.h"

namespace {

std::string g_lastMessage;
int rememberLine(int, const char*, int, const char*, const char* message) {
    g_lastMessage = message;
    return 0;
}

TEST(GamelinkShared, FlatInterfaceAndUserStringsWorkThroughTheSharedLibrary) {
    report_set_log_hook(rememberLine);
    char out[40];
    EXPECT_EQ(md5_buffer("abc", 3, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_buffer("abc", 3, out, 10), -1);
    EXPECT_EQ(g_lastMessage, "param is invalid");
    report_set_log_hook(nullptr);

    char uuid[33] = {0};
    EXPECT_EQ(uuid_get(uuid), 0);
    EXPECT_EQ(std::strlen(uuid), 32u);

    uint8_t wire[4];
    byteorder_u32_l2n(wire, 0x0a0b0c0d);
    EXPECT_EQ(wire[0], 0x0a);

    time_base_ns_set(1700000000000LL * 1000000);
    EXPECT_GE(time_ms(), 1700000000000LL);
    version_number_set("1.0.0.7");
    EXPECT_STREQ(version_number_get(), "1.0.0.7");

    std::wstring wide = cg::client::util::string_utf8_to_unicode("\xe4\xba\x91");
    EXPECT_EQ(cg::client::util::string_unicode_to_utf8(wide), "\xe4\xba\x91");

    cg::client::user_internal::IUserInternal* user =
        cg::client::user_internal::UserInternalFactory::instance();
    user->setUserInfo("", "open", "user", "key", "token", "", "", "", "", "pay", 2);
    EXPECT_STREQ(user->getMorvaToken(), "token");
    cg::client::user_internal::UserInternalFactory::instance()->reset();
    EXPECT_STREQ(user->getMorvaToken(), "");
}

// The library wires the report modules to the machine facts at load: an
// error report carries the device id of InfoFactory in the reporter's header.
TEST(GamelinkShared, ErrorReportCarriesTheDeviceIdOfTheMachineFacts) {
    char pattern[] = "/tmp/gamelink_shared_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // The fallback device id is kept under the config folder: the test's own.
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir.c_str(), 1), 0);
    const std::string settings = dir + "/configvault.ini";
    {
        // Log uploads go to a loopback port nothing listens on.
        std::ofstream out(settings);
        out << "[log]\nupload_url = http://127.0.0.1:1\n";
    }
    ASSERT_TRUE(cg::sys::config::StorageFactory::load(settings.c_str()));
    const std::string spool = dir + "/statsrelay.spool";
    statsrelay::setSpoolPath(spool);

    cg::client::env::IInfo* info = cg::client::env::InfoFactory::instance();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info, cg::client::env::InfoFactory::instance());
    const std::string deviceId = info->getDeviceId();
    ASSERT_EQ(deviceId.size(), 32u);
    EXPECT_NE(cg::client::report::LumetaReport::instance(), nullptr);
    EXPECT_NE(cg::client::report::ZdReport::instance(), nullptr);

    report_error(1, 2, 3, "before init");  // sends nothing
    ASSERT_EQ(report_init("pc"), 0);
    report_error(7, 60601, 0, "after %s", "init");
    report_uninit();
    statsrelay::setSpoolPath("");

    int errors = 0;
    for (const nlohmann::json& line : test_support::readSpool(spool)) {
        ASSERT_FALSE(line.is_discarded());
        if (line["call"] != "CfVaultErrRpt") continue;
        ++errors;
        EXPECT_EQ(line["message"], "after init");
        EXPECT_EQ(line["header"]["device_id"], deviceId);
        EXPECT_EQ(line["header"]["process_id"], info->getProcessId());
    }
    EXPECT_EQ(errors, 1);
    std::filesystem::remove_all(dir);
}

}  // namespace
