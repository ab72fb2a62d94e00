#include "platform/process/child_spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/child_descriptors_test_support.h"
#include "platform/testing/temp_tree.h"

extern char** environ;

namespace morva::platform {
namespace {

using testing::readDescriptorReport;
using testing::StrayDescriptors;
using testing::TempTree;
using testing::unexpectedDescriptors;

int memfd(const char* name) { return memfd_create(name, MFD_CLOEXEC); }

class ChildSpawnTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_report = m_tree.path("report");
        setenv(testing::kDescriptorReportVariable, m_report.c_str(), 1);
    }
    void TearDown() override { unsetenv(testing::kDescriptorReportVariable); }

    // Runs the lister with `descriptors` to its end; its report, empty when
    // it did not start or failed.
    std::map<int, std::string> run(const ChildDescriptors& descriptors, int* spawnError = nullptr,
                                   const char* path = DESCRIPTOR_LISTER,
                                   ProgramLookup lookup = ProgramLookup::kExactPath) {
        std::remove(m_report.c_str());
        std::string program = path;
        char* argv[] = {program.data(), nullptr};
        pid_t pid = -1;
        const int error = spawnChild(&pid, path, argv, environ, descriptors, lookup);
        if (spawnError != nullptr) *spawnError = error;
        if (error != 0) return {};
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
        return readDescriptorReport(m_report);
    }

    TempTree m_tree;
    std::string m_report;
};

// The parent holds a pipe, a socket pair, shared memory and a file, none of
// them close-on-exec; the child sees none of them, only what it is handed,
// in the order handed, whether the parent's copy is close-on-exec or not.
TEST_F(ChildSpawnTest, AChildHoldsTheStandardStreamsAndWhatItIsHandedOnly) {
    StrayDescriptors strays(m_tree.path("stray.log"));
    ASSERT_TRUE(strays.made());
    const int block = memfd("handed_block");
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_GE(block, 0);
    struct Case {
        const char* name;
        std::vector<int> handed;
        std::vector<std::string> targets;  // what the child finds at 3, 4, ...
    } cases[] = {
        {"nothing handed", {}, {}},
        {"a close-on-exec memory file", {block}, {"/memfd:handed_block (deleted)"}},
        {"a stray one among two",
         {pipeFds[1], strays.fds()[4]},
         {"pipe:", "/memfd:stray_shared_memory (deleted)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildDescriptors descriptors(c.handed);
        ASSERT_EQ(descriptors.error(), 0);
        const auto report = run(descriptors);
        ASSERT_FALSE(report.empty()) << "the lister did not report";
        EXPECT_EQ(unexpectedDescriptors(report, c.handed.size()), "");
        for (size_t i = 0; i < c.targets.size(); ++i) {
            const int number = ChildDescriptors::childDescriptor(i);
            ASSERT_EQ(report.count(number), 1u) << number;
            EXPECT_EQ(report.at(number).rfind(c.targets[i], 0), 0u) << number << " " << report.at(number);
        }
    }
    // The parent's copies are untouched by the child's moves.
    EXPECT_NE(fcntl(block, F_GETFD) & FD_CLOEXEC, 0);
    close(block);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// Handed descriptors that sit on each other's child numbers arrive crossed
// over, not overwritten; one on its own number stays. Three memory files a,
// b, c lie inside the child numbers of a full list (3 to 18); the list puts
// each where another one lies, or on its own place, and fills the rest
// with d (a number above all of them).
TEST_F(ChildSpawnTest, DescriptorsOnEachOthersNumbersArriveWhereTheyBelong) {
    const int made[4] = {memfd("a"), memfd("b"), memfd("c"), memfd("d")};
    const int a = fcntl(made[0], F_DUPFD_CLOEXEC, 12);
    const int b = fcntl(made[1], F_DUPFD_CLOEXEC, 12);
    const int c = fcntl(made[2], F_DUPFD_CLOEXEC, 12);
    const int d = fcntl(made[3], F_DUPFD_CLOEXEC, 100);
    const int end = ChildDescriptors::childDescriptor(kMaxHandedDescriptors);
    ASSERT_TRUE(a > 3 && b > 3 && c > 3 && a < end && b < end && c < end && d >= end)
        << a << " " << b << " " << c << " " << d;
    const std::map<int, std::string> names = {{a, "a"}, {b, "b"}, {c, "c"}, {d, "d"}};
    struct Case {
        const char* name;
        std::map<int, int> at;  // child number -> what it gets; d elsewhere
    } cases[] = {
        {"each on the next one's number", {{a, b}, {b, c}, {c, a}}},
        {"two swapped, one on its own", {{a, b}, {b, a}, {c, c}}},
        {"all on their own numbers", {{a, a}, {b, b}, {c, c}}},
        {"one handed three times", {{a, b}, {b, b}, {c, b}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<int> handed(kMaxHandedDescriptors, d);
        for (const auto& [number, fd] : k.at)
            handed[static_cast<size_t>(number - kFirstHandedDescriptor)] = fd;
        ChildDescriptors descriptors(handed);
        ASSERT_EQ(descriptors.error(), 0);
        const auto report = run(descriptors);
        ASSERT_FALSE(report.empty());
        EXPECT_EQ(unexpectedDescriptors(report, handed.size()), "");
        for (size_t i = 0; i < handed.size(); ++i) {
            const int number = ChildDescriptors::childDescriptor(i);
            EXPECT_EQ(report.count(number) ? report.at(number) : "",
                      "/memfd:" + names.at(handed[i]) + " (deleted)")
                << number;
        }
    }
    for (int fd : {a, b, c, d}) {
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);
    }
    for (int fd : made) close(fd);
}

TEST_F(ChildSpawnTest, ABadListOfDescriptorsStartsNothing) {
    const int block = memfd("block");
    ASSERT_GE(block, 0);
    struct Case {
        const char* name;
        std::vector<int> handed;
    } cases[] = {
        {"a negative descriptor", {block, -1}},
        {"more than the bound", std::vector<int>(kMaxHandedDescriptors + 1, block)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildDescriptors descriptors(c.handed);
        EXPECT_EQ(descriptors.error(), EINVAL);
        int error = 0;
        EXPECT_TRUE(run(descriptors, &error).empty());
        EXPECT_EQ(error, EINVAL);
        EXPECT_NE(access(m_report.c_str(), F_OK), 0);
    }
    // The bound itself is allowed.
    ChildDescriptors most(std::vector<int>(kMaxHandedDescriptors, block));
    EXPECT_EQ(most.error(), 0);
    EXPECT_EQ(unexpectedDescriptors(run(most), kMaxHandedDescriptors), "");
    close(block);
}

// A child's standard streams are its parent's, /dev/null or a descriptor
// put in their place; what a stream is given is taken before any handed
// descriptor covers its number in the child, and nothing else comes along.
TEST_F(ChildSpawnTest, StandardStreamsAreWhatTheChildIsGiven) {
    const auto own = testing::ownDescriptors();
    ASSERT_EQ(own.count(0) + own.count(1) + own.count(2), 3u);
    const int out = memfd("out");
    const int handed = memfd("handed");
    // A stream's source on the number the last handed descriptor takes.
    const int early = memfd("early");
    ASSERT_TRUE(out >= 0 && handed >= 0 && early >= kFirstHandedDescriptor);
    ASSERT_LT(early, ChildDescriptors::childDescriptor(kMaxHandedDescriptors));
    const std::vector<int> coveringEarly(static_cast<size_t>(early - kFirstHandedDescriptor + 1), handed);
    const std::string null = "/dev/null";
    struct Case {
        const char* name;
        StandardStreams streams;
        std::vector<int> handed;
        std::string at[3];  // what the child finds at 0, 1, 2
    } cases[] = {
        {"the parent's", {}, {}, {own.at(0), own.at(1), own.at(2)}},
        {"all /dev/null", {kNullStream, kNullStream, kNullStream}, {}, {null, null, null}},
        {"output to a file, no input",
         {kNullStream, out, kParentStream},
         {handed},
         {null, "/memfd:out (deleted)", own.at(2)}},
        {"a source that a handed one covers",
         {kParentStream, early, kNullStream},
         coveringEarly,
         {own.at(0), "/memfd:early (deleted)", null}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildDescriptors descriptors(c.handed, c.streams);
        ASSERT_EQ(descriptors.error(), 0);
        const auto report = run(descriptors);
        ASSERT_FALSE(report.empty()) << "the lister did not report";
        EXPECT_EQ(unexpectedDescriptors(report, c.handed.size()), "");
        for (int number = 0; number < 3; ++number)
            EXPECT_EQ(report.count(number) ? report.at(number) : "", c.at[number]) << number;
        for (size_t i = 0; i < c.handed.size(); ++i) {
            const int number = ChildDescriptors::childDescriptor(i);
            EXPECT_EQ(report.count(number) ? report.at(number) : "", "/memfd:handed (deleted)") << number;
        }
    }
    // One of the parent's streams in another's place, or a number that
    // means nothing, starts nothing.
    for (const StandardStreams& refused :
         {StandardStreams{1, kParentStream, kParentStream}, StandardStreams{kParentStream, 2, kParentStream},
          StandardStreams{kParentStream, kParentStream, -7}}) {
        ChildDescriptors descriptors({}, refused);
        EXPECT_EQ(descriptors.error(), EINVAL);
        int error = 0;
        EXPECT_TRUE(run(descriptors, &error).empty());
        EXPECT_EQ(error, EINVAL);
    }
    for (int fd : {out, handed, early}) close(fd);
}

TEST_F(ChildSpawnTest, AProgramNameIsLookedUpInPathOnlyWhenAsked) {
    const std::string lister = DESCRIPTOR_LISTER;
    const std::string folder = lister.substr(0, lister.rfind('/'));
    const std::string name = lister.substr(lister.rfind('/') + 1);
    const char* saved = getenv("PATH");
    const std::string oldPath = saved != nullptr ? saved : "";
    setenv("PATH", folder.c_str(), 1);
    ChildDescriptors none;
    int error = 0;
    const auto found = run(none, &error, name.c_str(), ProgramLookup::kSearchPath);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(unexpectedDescriptors(found, 0), "");
    EXPECT_FALSE(found.empty());
    run(none, &error, name.c_str(), ProgramLookup::kExactPath);
    EXPECT_EQ(error, ENOENT);
    setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace morva::platform
