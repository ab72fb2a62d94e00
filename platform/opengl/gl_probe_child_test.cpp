#include "platform/opengl/gl_probe_child.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/opengl/gl_probe.h"
#include "platform/testing/child_descriptors_test_support.h"

namespace morva::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLongBudgetMs = 60000;  // a probe that reaches it has waited it out: a fault

// Whether this process still has a child, running or a zombie.
bool anyChildLeft() {
    int status = 0;
    const pid_t rc = ::waitpid(-1, &status, WNOHANG);
    return !(rc < 0 && errno == ECHILD);
}

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The helper makes the same context the probe makes in this process, and
// answers with the same text (this machine has Mesa; without a driver both
// are "").
TEST(GlProbeChild, AnswersAsTheProbeInThisProcess) {
    const std::string inChild = probeOpenGlInChild(GL_PROBE_HELPER, kLongBudgetMs);
    EXPECT_FALSE(anyChildLeft());
    const std::string here = probeOpenGl();
    EXPECT_EQ(inChild, here);
    if (here.empty()) GTEST_SKIP() << "no EGL driver on this machine: only the empty texts compared";
}

TEST(GlProbeChild, AHelperThatCannotStartGivesNoText) {
    for (const std::string path : {"", "/nonexistent/morva_gl_probe", "/dev/null"}) {
        EXPECT_EQ(probeOpenGlInChild(path, kLongBudgetMs), "") << path;
        EXPECT_FALSE(anyChildLeft()) << path;
    }
}

// What a helper that goes wrong gives, and that none is left behind: a
// helper that keeps its output open past the budget is killed at the
// budget, one that writes past the size bound at once.
TEST(GlProbeChild, AHelperThatGoesWrongGivesNoTextAndIsReaped) {
    constexpr int kShortBudgetMs = 300;
    const struct {
        const char* mode;
        int budgetMs;
        const char* text;
    } cases[] = {
        {"answer", kLongBudgetMs, "OpenGL 9.9"},
        {"fails", kLongBudgetMs, ""},
        {"long", kLongBudgetMs, ""},
        {"binary", kLongBudgetMs, ""},
        {"endless", kLongBudgetMs, ""},
        {"silent", kShortBudgetMs, ""},
        {"closed", kShortBudgetMs, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(setenv("MORVA_GL_PROBE_STAND_IN", c.mode, 1), 0);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(probeOpenGlInChild(GL_PROBE_STAND_IN, c.budgetMs), c.text);
        const long long tookMs = msSince(start);
        EXPECT_FALSE(anyChildLeft());
        if (c.budgetMs == kShortBudgetMs)
            EXPECT_GE(tookMs, kShortBudgetMs) << "gave up before its budget";
        else
            EXPECT_LT(tookMs, kLongBudgetMs / 2) << "waited for its budget";
    }
    unsetenv("MORVA_GL_PROBE_STAND_IN");
}

// The helper holds /dev/null as its input, the pipe as its output and this
// process's standard error, and nothing else of this process's (which holds
// stray descriptors without close-on-exec); the pipe is not left open here.
TEST(GlProbeChild, TheHelperGetsTheStandardStreamsOnly) {
    testing::ChildDescriptorCheck check("stray.log");
    ASSERT_TRUE(check.ready());
    const auto before = testing::ownDescriptors();
    EXPECT_EQ(probeOpenGlInChild(DESCRIPTOR_LISTER, kLongBudgetMs), "");  // the lister prints nothing
    EXPECT_EQ(testing::ownDescriptors(), before);
    const auto report = check.report();
    ASSERT_FALSE(report.empty()) << "the lister did not report";
    EXPECT_EQ(testing::unexpectedDescriptors(report, 0), "");
    EXPECT_EQ(report.count(0) ? report.at(0) : "", "/dev/null");
    EXPECT_EQ(report.count(1) ? report.at(1).rfind("pipe:", 0) : std::string::npos, 0u);
    EXPECT_EQ(report.count(2) ? report.at(2) : "", before.at(2));
}

}  // namespace
}  // namespace morva::platform
