// A host thread reads the user's strings while the library signs in and out
// on others: every text it copies is whole (empty, or one a sign-in set),
// and nothing it holds is freed under it. Meant for ASan here and for TSan
// by hand (the tsan preset).
#include "signkit/user_impl_test.h"

#include "signkit/user_event_codes.h"
#include "signkit/user_events_test_support.h"

#include "tests/peers/signin/fake_signin_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

namespace cg::client::user {
namespace {

TEST(UserReaderRaceTest, AReaderCopiesWholeTextsWhileAnotherThreadSignsInAndOut) {
    signin_peer::FakeSignInServer server;
    ASSERT_TRUE(server.start());
    testing::EventRecorder events;
    UserImplTest account;
    account.setApiBase(server.baseUrl().c_str());
    account.setCallback(&events);

    constexpr int kRounds = 20;
    std::set<std::string> keys{""};
    std::set<std::string> ids{""};
    for (int i = 0; i < kRounds; ++i) {
        const std::string n = std::to_string(i);
        // Long texts, so a torn or freed copy would show.
        const std::string key = "session-key-" + n + std::string(200, 'k');
        const std::string id = "user-" + n + std::string(100, 'u');
        server.addCode("code-" + n, {id, "g", "https://img/" + n, "nick-" + n, key});
        keys.insert(key);
        ids.insert(id);
    }

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const char* key = account.sessionKey();
            const char* id = account.userId();
            const std::string keyCopy = key;  // read after both calls: each text is this thread's own
            const std::string idCopy = id;
            if (keys.count(keyCopy) == 0 || ids.count(idCopy) == 0) ++torn;
            ++reads;
        }
    });

    for (int i = 0; i < kRounds; ++i) {
        const size_t seen = events.events().size();
        ASSERT_TRUE(account.login(("code-" + std::to_string(i)).c_str()));
        ASSERT_TRUE(events.waitFor(seen + 1));
        ASSERT_EQ(events.events().back(), (testing::UserEvent{kUserEventCodeLogin, kCodeLoginOk, 0}));
        account.logout();
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(events.events().size(), 2u * kRounds);
}

}  // namespace
}  // namespace cg::client::user
