/*
 * Checks the user record through the process-wide object, first field by field and then with
 * threads running against it. Both tests share that object, and the first expects it empty at the
 * start, so a test must end with reset. The threaded test compares the instances seen by eight
 * threads, then reads snapshots while the record is set and cleared.
 */
#include "gamelink/user/user_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using cg::client::user_internal::IUserInternal;
using cg::client::user_internal::UserInternal;
using cg::client::user_internal::UserInternalFactory;

// EXPECT_STREQ against "" also fails on a null pointer, so this checks that an unset text is a
// real empty string.
void expectEmpty(IUserInternal* user) {
    const char* texts[] = {user->getSpareText1(), user->getSessionKey(), user->getMorvaToken(),
                           user->getOpenId(),     user->getUserId(),     user->getSpareText6(),
                           user->getSpareText7(), user->getSpareText8(), user->getSpareText9(),
                           user->getPayChannel()};
    for (const char* text : texts) EXPECT_STREQ(text, "");
    EXPECT_EQ(user->getUserType(), 0);
}

TEST(UserInternal, EmptyUntilSetAndAfterReset) {
    UserInternal* user = UserInternalFactory::instance();
    expectEmpty(user);

    user->setUserInfo("s1", "open-id", "user-id", "session-key", "morva-token", "s6", "s7", "s8", "s9", "pay",
                      2);
    EXPECT_STREQ(user->getSpareText1(), "s1");
    EXPECT_STREQ(user->getOpenId(), "open-id");
    EXPECT_STREQ(user->getUserId(), "user-id");
    EXPECT_STREQ(user->getSessionKey(), "session-key");
    EXPECT_STREQ(user->getMorvaToken(), "morva-token");
    EXPECT_STREQ(user->getSpareText6(), "s6");
    EXPECT_STREQ(user->getSpareText7(), "s7");
    EXPECT_STREQ(user->getSpareText8(), "s8");
    EXPECT_STREQ(user->getSpareText9(), "s9");
    EXPECT_STREQ(user->getPayChannel(), "pay");
    EXPECT_EQ(user->getUserType(), 2);
    EXPECT_EQ(user->snapshot().sessionKey, "session-key");

    user->reset();
    expectEmpty(user);

    // Null arguments must read back as "", while the one real text among them is kept.
    user->setUserInfo(nullptr, "o", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      7);
    EXPECT_STREQ(user->getOpenId(), "o");
    EXPECT_STREQ(user->getUserId(), "");
    user->reset();
}

TEST(UserInternal, OneObjectForEveryThreadAndSnapshotsNeverTear) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes a slot of its own and the vector never
    // reallocates under them.
    std::vector<UserInternal*> seen(8, nullptr);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = UserInternalFactory::instance(); });
    for (auto& t : threads) t.join();
    for (UserInternal* p : seen) EXPECT_EQ(p, seen[0]);

    // A reader on its own thread while the player signs in and out.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            std::string id = seen[0]->snapshot().userId;
            // The writer stores 300 letters or nothing, so another length or content would mean a
            // half-replaced record. A failed ASSERT leaves just this lambda, which ends the
            // reader.
            ASSERT_TRUE(id.empty() || id == std::string(300, 'u')) << id.size();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        std::string id(300, 'u');
        seen[0]->setUserInfo("", "", id.c_str(), "", "", "", "", "", "", "", 2);
        seen[0]->reset();
    }
    // The reader loops until this is set, so it must come before join.
    done = true;
    reader.join();
}

}  // namespace
