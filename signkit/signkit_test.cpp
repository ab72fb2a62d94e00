// The account factory, the placeholder, the process id and the user strings
// of the accounts' shared base. What the base writes into the player's
// settings store is checked against the player's own reader in
// tests/e2e/signkit_settings/.
#include "signkit/user.h"
#include "signkit/user_impl_dummy.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

namespace cg::client::user {
namespace {

// The factory keeps its state for the whole process, so its whole story is
// one test, in order: nothing chosen, then the test account, then the
// types that select nothing.
TEST(UserFactoryTest, GivesThePlaceholderUntilAnAccountIsChosenAndIgnoresUnknownTypes) {
    IUser* placeholder = UserFactory::instance(USER_ACCOUNT_CURRENT);
    ASSERT_NE(placeholder, nullptr);
    EXPECT_FALSE(placeholder->login("any-code"));
    EXPECT_EQ(placeholder->accountType(), USER_ACCOUNT_CURRENT);
    EXPECT_EQ(placeholder->openId(), nullptr);
    EXPECT_STREQ(placeholder->userId(), "");
    EXPECT_STREQ(placeholder->sessionKey(), "");
    EXPECT_EQ(UserFactory::instance(USER_ACCOUNT_CURRENT), placeholder);

    IUser* test = UserFactory::instance(USER_ACCOUNT_TEST);
    ASSERT_NE(test, nullptr);
    EXPECT_NE(test, placeholder);
    EXPECT_EQ(test->accountType(), USER_ACCOUNT_TEST);
    EXPECT_EQ(UserFactory::instance(USER_ACCOUNT_CURRENT), test);
    EXPECT_EQ(UserFactory::instance(USER_ACCOUNT_TEST), test);

    for (int type : {1, 3, 99, 101, -1}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(UserFactory::instance(static_cast<_USER_ACCOUNT_TYPE>(type)), nullptr);
        EXPECT_EQ(UserFactory::instance(USER_ACCOUNT_CURRENT), test);
    }

    IUser* zk = UserFactory::instance(USER_ACCOUNT_ZK_OPENSDK);
    ASSERT_NE(zk, nullptr);
    EXPECT_EQ(zk->accountType(), USER_ACCOUNT_ZK_OPENSDK);
    EXPECT_EQ(UserFactory::instance(USER_ACCOUNT_CURRENT), zk);
    EXPECT_EQ(UserFactory::instance(USER_ACCOUNT_ZK_OPENSDK), zk);
    EXPECT_EQ(UserFactory::instance(USER_ACCOUNT_TEST), test);
}

TEST(UserProcessIdTest, IsOneTextOf32LowerCaseHexDigitsEvenWhenThreadsRaceOnTheFirstCall) {
    // Nothing else in this program asks for the id, so these threads make
    // the first calls.
    constexpr int kThreads = 8;
    std::vector<std::string> seen(kThreads);
    std::vector<const char*> addresses(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            addresses[i] = user_process_id();
            seen[i] = addresses[i];
        });
    }
    for (std::thread& thread : threads) thread.join();

    const std::string id = user_process_id();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id)
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << id;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(seen[i], id);
        EXPECT_EQ(addresses[i], user_process_id());
    }
}

// An account whose strings a test sets as a sign-in would.
class SignedInAccount : public UserImplDummy {
public:
    void signIn() {
        corekit::CCGCritSecLock<> lock(m_lock);
        m_userId = "u-1";
        m_sessionKey = "sk-1";
        m_morvaToken = "launch-token";
        m_gender = "f";
        m_headUrl = "https://img/head.png";
        m_nickname = "nick";
    }
};

TEST(UserImplInfoTest, ClearUserInfoSignsEveryUserStringOutTheLaunchTokenToo) {
    SignedInAccount account;
    account.setApiBase("http://api");
    account.signIn();
    ASSERT_STREQ(account.morvaToken(), "launch-token");

    account.clearUserInfo();
    for (const char* text :
         {account.userId(), account.sessionKey(), account.morvaToken(), account.gender(), account.headUrl(),
          account.nickname(), account.reservedString1(), account.reservedString2()}) {
        EXPECT_STREQ(text, "");
    }
}

TEST(UserImplInfoTest, GettersCopyTheTextSoALaterChangeLeavesAHeldTextIntact) {
    SignedInAccount account;
    account.signIn();
    const char* held = account.sessionKey();
    const std::string before = held;
    account.clearUserInfo();
    EXPECT_EQ(std::string(held), before);  // this thread has not asked sessionKey() again
    EXPECT_STREQ(account.sessionKey(), "");
}

}  // namespace
}  // namespace cg::client::user
