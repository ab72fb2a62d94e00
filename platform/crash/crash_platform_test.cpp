#include "platform/crash/fatal_signals.h"
#include "platform/crash/thread_suspend.h"
#include "platform/crash/tool_launch.h"
#include "platform/testing/child_descriptors_test_support.h"
#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace morva::platform::crash {
namespace {

void dummyHandler(int, siginfo_t*, void*) {}
void otherHandler(int, siginfo_t*, void*) {}

TEST(FatalSignals, InstallCheckAndRestore) {
    struct sigaction before;
    ASSERT_EQ(sigaction(SIGSEGV, nullptr, &before), 0);
    ASSERT_TRUE(installFatalHandlers(dummyHandler));
    EXPECT_TRUE(fatalHandlersIntact(dummyHandler));
    EXPECT_FALSE(fatalHandlersIntact(otherHandler));

    // Someone else takes SIGBUS: the check sees it, installing again mends
    // it, and the restore still gives back what was there before us.
    struct sigaction foreign;
    std::memset(&foreign, 0, sizeof(foreign));
    foreign.sa_sigaction = otherHandler;
    foreign.sa_flags = SA_SIGINFO;
    ASSERT_EQ(sigaction(SIGBUS, &foreign, nullptr), 0);
    EXPECT_FALSE(fatalHandlersIntact(dummyHandler));
    ASSERT_TRUE(installFatalHandlers(dummyHandler));
    EXPECT_TRUE(fatalHandlersIntact(dummyHandler));

    restoreFatalHandlers();
    struct sigaction after;
    ASSERT_EQ(sigaction(SIGSEGV, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &after), 0);
    EXPECT_NE(after.sa_sigaction, dummyHandler);
}

TEST(ThreadSuspend, ParksOtherThreadsUntilResumed) {
    ASSERT_TRUE(installSuspendHandler());
    std::atomic<uint64_t> counter{0};
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop.load()) counter.fetch_add(1);
    });
    while (counter.load() == 0) sched_yield();

    EXPECT_EQ(suspendOtherThreads(30000), 1);
    uint64_t parkedAt = counter.load();
    for (int i = 0; i < 1000; ++i) sched_yield();
    EXPECT_EQ(counter.load(), parkedAt) << "a parked thread ran on";

    resumeOtherThreads(30000);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (counter.load() == parkedAt && std::chrono::steady_clock::now() < deadline) sched_yield();
    EXPECT_GT(counter.load(), parkedAt) << "the thread was not let go";
    stop.store(true);
    worker.join();
}

// A thread that blocks the signal (as Mesa's worker threads do) would
// never park: it is not sent the signal, the suspension does not wait for
// it, and it goes on running while the others are parked.
TEST(ThreadSuspend, AThreadThatBlocksTheSignalIsNotWaitedFor) {
    ASSERT_TRUE(installSuspendHandler());
    std::atomic<uint64_t> parkable{0};
    std::atomic<uint64_t> blocking{0};
    std::atomic<bool> stop{false};
    std::atomic<int> pendingAfter{-1};
    std::thread worker([&] {
        while (!stop.load()) parkable.fetch_add(1);
    });
    std::thread blocker([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, suspendSignal());
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        while (!stop.load()) blocking.fetch_add(1);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        pendingAfter.store(sigismember(&pending, suspendSignal()));
    });
    while (parkable.load() == 0 || blocking.load() == 0) sched_yield();

    // A wait to the deadline would take all of it; half of it is a
    // generous bound on a busy machine for one that does not wait.
    constexpr int kDeadlineMs = 60000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(suspendOtherThreads(kDeadlineMs), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kDeadlineMs / 2))
        << "the suspension waited for the thread that blocks the signal";
    const uint64_t blockingAt = blocking.load();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (blocking.load() == blockingAt && std::chrono::steady_clock::now() < limit) sched_yield();
    EXPECT_GT(blocking.load(), blockingAt) << "the blocking thread was held up";
    resumeOtherThreads(30000);

    stop.store(true);
    worker.join();
    blocker.join();
    EXPECT_EQ(pendingAfter.load(), 0) << "the blocking thread was sent the signal";
}

TEST(ThreadSuspend, StraySignalDoesNothing) {
    ASSERT_TRUE(installSuspendHandler());
    raise(suspendSignal());  // no suspension in progress: returns at once
    SUCCEED();
}

TEST(ToolLaunch, Formatting) {
    struct Case {
        uint64_t value;
        int digits;
        const char* hex;
        const char* decimal;
    };
    const Case cases[] = {
        {0, 16, "0000000000000000", "0"},
        {0x7FFDEADBEEF0ULL, 16, "00007FFDEADBEEF0", "140728543735536"},
        {UINT64_MAX, 16, "FFFFFFFFFFFFFFFF", "18446744073709551615"},
        {0x1234, 2, "34", "4660"},
    };
    for (const Case& c : cases) {
        char out[32];
        EXPECT_EQ(formatHex(out, c.value, c.digits), static_cast<size_t>(c.digits));
        EXPECT_STREQ(out, c.hex);
        formatDecimal(out, c.value);
        EXPECT_STREQ(out, c.decimal);
    }
    char small[4];
    EXPECT_EQ(copyText(small, sizeof(small), "abcdef"), 3u);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(copyText(small, sizeof(small), nullptr), 0u);
    EXPECT_STREQ(small, "");
}

TEST(ToolLaunch, ExecutableCheckWantsAnAbsolutePath) {
    char plain[] = "/tmp/crash_platform_test.XXXXXX";
    int fd = mkstemp(plain);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0644);
    close(fd);
    EXPECT_TRUE(isExecutableFile("/bin/sh"));
    EXPECT_FALSE(isExecutableFile("sh"));
    EXPECT_FALSE(isExecutableFile(plain));
    unlink(plain);
    EXPECT_FALSE(isExecutableFile("/no/such/tool"));
    EXPECT_FALSE(isExecutableFile(nullptr));
}

TEST(ToolLaunch, WaitSeesHandOffAndToolEnd) {
    ToolDescriptors descriptors;
    ASSERT_TRUE(descriptors.ready());
    struct Case {
        const char* script;
        ToolWaitResult expected;
    };
    // The shell sets the event the way the tool does: an 8-byte count, to
    // the number the tool finds it under. The second sets it only when
    // the process descriptor it was handed is a pidfd of the test.
    const Case cases[] = {
        {"exit 0", ToolWaitResult::kToolEnded},
        {"printf '\\001\\0\\0\\0\\0\\0\\0\\0' >&3", ToolWaitResult::kHandedOff},
        {"grep -q \"^Pid:[[:space:]]*$PPID\\$\" /proc/self/fdinfo/4 && printf '\\001\\0\\0\\0\\0\\0\\0\\0' "
         ">&3",
         ToolWaitResult::kHandedOff},
    };
    for (const Case& c : cases) {
        int event = createHandOffEvent();
        int self = openOwnProcessDescriptor();
        ASSERT_GE(event, 0);
        ASSERT_GE(self, 0);
        // Close-on-exec here: only the tool's start hands them on.
        EXPECT_NE(fcntl(event, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(fcntl(self, F_GETFD) & FD_CLOEXEC, 0);
        char sh[] = "/bin/sh";
        char dashC[] = "-c";
        char* argv[] = {sh, dashC, const_cast<char*>(c.script), nullptr};
        EXPECT_EQ(runToolAndWait(descriptors, argv, event, self), c.expected) << c.script;
        closeDescriptor(event);
        closeDescriptor(self);
        while (waitpid(-1, nullptr, 0) > 0) {
        }  // a handed-off tool is left running, as a crashed process leaves it
    }
    char missing[] = "/no/such/tool";
    char* argv[] = {missing, nullptr};
    EXPECT_EQ(runToolAndWait(descriptors, argv, -1, -1), ToolWaitResult::kNotStarted);
}

// The crashed process's other descriptors that are not close-on-exec stay
// with it: the tool holds the standard streams, the event at 3 and the
// process at 4.
TEST(ToolLaunch, TheToolHoldsTheStandardStreamsTheEventAndTheProcessOnly) {
    testing::TempTree tree;
    testing::StrayDescriptors strays(tree.path("player.log"));
    ASSERT_TRUE(strays.made());
    ToolDescriptors descriptors;
    ASSERT_TRUE(descriptors.ready());
    const std::string report = tree.path("report");
    setenv(testing::kDescriptorReportVariable, report.c_str(), 1);
    int event = createHandOffEvent();
    int self = openOwnProcessDescriptor();
    ASSERT_GE(event, 0);
    ASSERT_GE(self, 0);
    char lister[] = DESCRIPTOR_LISTER;
    char bugInfo[] = "/buginfo:";
    char* argv[] = {lister, bugInfo, nullptr};
    EXPECT_EQ(runToolAndWait(descriptors, argv, event, self), ToolWaitResult::kToolEnded);
    unsetenv(testing::kDescriptorReportVariable);
    const auto listed = testing::readDescriptorReport(report);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(testing::unexpectedDescriptors(listed, 2), "");
    EXPECT_EQ(listed.count(kToolEventDescriptor) ? listed.at(kToolEventDescriptor) : "",
              "anon_inode:[eventfd]");
    EXPECT_EQ(listed.count(kToolProcessDescriptor) ? listed.at(kToolProcessDescriptor) : "",
              "anon_inode:[pidfd]");
    closeDescriptor(event);
    closeDescriptor(self);
}

TEST(ToolLaunch, AHungToolIsGivenUpAtTheLimit) {
    ToolDescriptors descriptors;
    ASSERT_TRUE(descriptors.ready());
    // The tool reads a pipe nobody writes, handed to it in the process's
    // place: it hangs until the test closes the write end, which the tool
    // does not get.
    int hold[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    int event = createHandOffEvent();
    ASSERT_GE(event, 0);
    char sh[] = "/bin/sh";
    char dashC[] = "-c";
    char script[] = "read x <&4";
    char* argv[] = {sh, dashC, script, nullptr};
    EXPECT_EQ(runToolAndWait(descriptors, argv, event, hold[0], 200), ToolWaitResult::kTimedOut);
    close(hold[1]);
    close(hold[0]);
    closeDescriptor(event);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
}

}  // namespace
}  // namespace morva::platform::crash
