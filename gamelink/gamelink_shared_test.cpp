// Drives libgamelink.so through its exported names only, as the player and
// the sign-in library do: the library must carry everything behind them.
#include "gamelink/base/time.h"
#include "gamelink/base/version.h"
#include "gamelink/report/report_log.h"
#include "gamelink/user/user_internal.h"
#include "gamelink/util/byteorder.h"
#include "gamelink/util/md5.h"
#include "gamelink/util/string.h"
#include "gamelink/util/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

}  // namespace
