#include "launcher/common/mv_app_singleton.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_tree.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace {

using MORVA::Common::MVAppSingleton;

// A lock folder of this test's own, so parallel tests and a launcher the
// user runs are not in the way.
class PrivateRuntimeFolder : public ::testing::Environment {
public:
    void SetUp() override { setenv("XDG_RUNTIME_DIR", m_folder.root().c_str(), 1); }

private:
    morva::platform::testing::TempTree m_folder;
};
const auto* const g_runtime = ::testing::AddGlobalTestEnvironment(new PrivateRuntimeFolder);

// The child's answer: 1 when its guard was valid, 0 when not, else failure.
int inChild(const std::function<bool()> body) {
    pid_t child = fork();
    if (child == 0) _exit(body() ? 1 : 0);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(MVAppSingleton, FirstHoldsTheGuardUntilDestroyed) {
    {
        MVAppSingleton first;
        ASSERT_TRUE(first.isValid());
        MVAppSingleton second;  // the same process
        EXPECT_FALSE(second.isValid());
        EXPECT_EQ(inChild([] { return MVAppSingleton().isValid(); }), 0) << "another launcher of the user";
        EXPECT_TRUE(first.isValid());
    }
    MVAppSingleton after;
    EXPECT_TRUE(after.isValid());
}

TEST(MVAppSingleton, AnotherUserHasAGuardOfTheirOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    MVAppSingleton mine;
    ASSERT_TRUE(mine.isValid());
    EXPECT_EQ(inChild([] {
                  unsetenv("XDG_RUNTIME_DIR");  // that user's session has its own
                  if (setgid(65534) != 0 || setuid(65534) != 0) return false;
                  return MVAppSingleton().isValid();
              }),
              1);
}

}  // namespace
