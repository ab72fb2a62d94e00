/*
 * Runs the proc readers over small fixture trees with known figures, then over the live system.
 * The fixtures fix the exact arithmetic and the inputs that must give nullopt; the live test can
 * only check that figures exist and are plausible. Each fixture lies in a TempTree whose root is
 * handed to a FileTree.
 */
#include "platform/procstat/proc_stat.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_tree.h"

namespace morva::platform {
namespace {

// The first two cases differ in the command name only in kind: "(a (b) c)" would shift the fields
// if counting began at its first ')'. The cut one has 12 tokens after the parenthesis, one short
// of stime; the "-5" one has enough tokens but a sign in utime.
TEST(ProcStat, ProcessTimesCountFieldsFromTheLastParenthesis) {
    const struct {
        const char* name;
        const char* stat;
        std::optional<std::pair<uint64_t, uint64_t>> times;
    } cases[] = {
        {"plain name", "4242 (mvgame) S 1 4242 4242 0 -1 4194560 900 0 0 0 731 112 0 0 20 0 9 0 100 0 0\n",
         std::make_pair(731ULL, 112ULL)},
        {"name with spaces and parentheses", "77 (a (b) c) R 1 77 77 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 1 0 0\n",
         std::make_pair(5ULL, 6ULL)},
        {"cut short", "77 (x) R 1 77 77 0 -1 0 0 0 0 0 5\n", std::nullopt},
        {"not a number", "77 (x) R 1 77 77 0 -1 0 0 0 0 0 -5 6 0\n", std::nullopt},
        {"no parenthesis", "77 x R 1 77 77 0 -1 0 0 0 0 0 5 6 0 0\n", std::nullopt},
    };
    for (const auto& c : cases) {
        testing::TempTree tree;
        // The folder is 4242 even where the text begins with 77: the reader does not compare the
        // two.
        tree.write("proc/4242/stat", c.stat);
        const auto t = readProcessCpuTimes(FileTree(tree.root()), "4242");
        ASSERT_EQ(t.has_value(), c.times.has_value()) << c.name;
        // Both sides are empty here, as the assertion above has shown, so there is nothing to
        // dereference.
        if (!t) continue;
        EXPECT_EQ(t->userTicks, c.times->first) << c.name;
        EXPECT_EQ(t->kernelTicks, c.times->second) << c.name;
    }
}

TEST(ProcStat, SystemTimesHaveIdleInsideKernelTime) {
    testing::TempTree tree;
    tree.write("proc/stat",
               "cpu  100 5 40 1000 20 3 2 1 0 0\n"
               "cpu0 50 2 20 500 10 1 1 0 0 0\n"
               "cpu1 50 3 20 500 10 2 1 1 0 0\n"
               "intr 1 2 3\nctxt 99\n");
    const FileTree files(tree.root());
    const auto t = readSystemCpuTimes(files);
    ASSERT_TRUE(t.has_value());
    // Idle is 1000 + 20 and is counted again within kernel, so busy comes to (1065 + 106) - 1020 =
    // 151 ticks.
    EXPECT_EQ(t->idleTicks, 1020u);
    EXPECT_EQ(t->kernelTicks, 40u + 3 + 2 + 1020);
    EXPECT_EQ(t->userTicks, 100u + 5 + 1);
    EXPECT_EQ(readProcessorCount(files), 2);

    testing::TempTree old;  // four columns only
    old.write("proc/stat", "cpu  1 2 3 4\ncpu0 1 2 3 4\n");
    const auto o = readSystemCpuTimes(FileTree(old.root()));
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->idleTicks, 4u);
    // Missing columns count as zero: system 3 plus idle 4.
    EXPECT_EQ(o->kernelTicks, 7u);
    EXPECT_EQ(o->userTicks, 3u);

    testing::TempTree bad;
    bad.write("proc/stat", "cpu  1 x 3 4\n");
    // One bad column refuses the whole line, and without a "cpuN" line there is no processor count
    // either.
    EXPECT_FALSE(readSystemCpuTimes(FileTree(bad.root())).has_value());
    EXPECT_FALSE(readProcessorCount(FileTree(bad.root())).has_value());
}

TEST(ProcStat, ResidentSetAndDescriptors) {
    testing::TempTree tree;
    tree.write("proc/9/status", "Name:\tmvgame\nVmPeak:\t 9000 kB\nVmRSS:\t  20480 kB\nThreads:\t4\n");
    tree.write("proc/9/fd/0", "");
    tree.write("proc/9/fd/1", "");
    tree.write("proc/9/fd/7", "");
    tree.write("proc/10/status", "Name:\tkthread\n");  // kernel threads have no VmRSS
    const FileTree files(tree.root());
    EXPECT_EQ(readResidentBytes(files, "9"), 20480u * 1024);
    // Descriptors 0, 1 and 7 make three: entries are counted, whatever the highest number is.
    EXPECT_EQ(readOpenDescriptorCount(files, "9"), 3);
    // Three kinds of absence: a status without VmRSS, a process without an fd folder, and no
    // process folder at all.
    EXPECT_FALSE(readResidentBytes(files, "10").has_value());
    EXPECT_FALSE(readOpenDescriptorCount(files, "10").has_value());
    EXPECT_FALSE(readProcessCpuTimes(files, "11").has_value());
}

TEST(ProcStat, ReadsThisProcess) {
    const FileTree root;
    EXPECT_TRUE(readProcessCpuTimes(root).has_value());
    EXPECT_TRUE(readSystemCpuTimes(root).has_value());
    EXPECT_GE(readProcessorCount(root).value_or(0), 1);
    EXPECT_GT(readResidentBytes(root).value_or(0), 0u);
    EXPECT_GE(readOpenDescriptorCount(root).value_or(0), 3);  // stdin, stdout, stderr at least
    EXPECT_GT(ticksPerSecond(), 0);
}

}  // namespace
}  // namespace morva::platform
