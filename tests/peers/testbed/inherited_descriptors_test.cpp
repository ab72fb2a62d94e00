#include "tests/peers/testbed/inherited_descriptors.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/process/child_spawn.h"
#include "platform/testing/child_descriptors_test_support.h"
#include "platform/testing/temp_tree.h"

extern char** environ;

namespace testbed {
namespace {

// A child that sleeps until it is killed, started as `descriptors` says
// or, without them, inheriting everything that is not close-on-exec.
pid_t startSleeper(const morva::platform::ChildDescriptors* descriptors) {
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "120";
    char* argv[] = {sleepPath, seconds, nullptr};
    pid_t pid = -1;
    const int error = descriptors != nullptr
                          ? morva::platform::spawnChild(&pid, sleepPath, argv, environ, *descriptors)
                          : posix_spawn(&pid, sleepPath, nullptr, nullptr, argv, environ);
    return error == 0 ? pid : -1;
}

void stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::vector<std::string> targets(const std::vector<ForeignDescriptor>& found) {
    std::vector<std::string> out;
    for (const ForeignDescriptor& f : found) out.push_back(f.target);
    std::sort(out.begin(), out.end());
    return out;
}

// What the road reports of a player: every descriptor of the launcher's
// it holds by inheritance, named by its target; none for a child started
// with only the block, which is allowed; one handed that is not the block.
TEST(InheritedDescriptors, NameWhatTheChildSharesWithItsParentButTheBlock) {
    morva::platform::testing::TempTree tree;
    morva::platform::testing::StrayDescriptors strays(tree.path("launcher.log"));
    ASSERT_TRUE(strays.made());
    const int block = memfd_create("morva_security_data", MFD_CLOEXEC);
    const int other = memfd_create("other_memory", MFD_CLOEXEC);
    ASSERT_GE(block, 0);
    ASSERT_GE(other, 0);
    std::vector<std::string> strayTargets = strays.targets();
    std::sort(strayTargets.begin(), strayTargets.end());
    // Without kcmp an ordinary file is not told from one opened on its own.
    std::vector<std::string> strayTargetsByInode;
    for (const std::string& t : strayTargets)
        if (t.rfind(tree.root(), 0) != 0) strayTargetsByInode.push_back(t);

    const morva::platform::ChildDescriptors onlyBlock({block});
    const morva::platform::ChildDescriptors blockAndOther({block, other});
    struct Case {
        const char* name;
        DescriptorMatch match;
        const morva::platform::ChildDescriptors* descriptors;
        std::vector<std::string> expected;
    } cases[] = {
        // The test's own inheritable descriptors are among them too.
        {"inheriting everything", DescriptorMatch::kBest, nullptr, strayTargets},
        {"the block only", DescriptorMatch::kBest, &onlyBlock, {}},
        {"the block and other memory",
         DescriptorMatch::kBest,
         &blockAndOther,
         {"/memfd:other_memory (deleted)"}},
        {"by inode, inheriting everything", DescriptorMatch::kInode, nullptr, strayTargetsByInode},
        {"by inode, the block only", DescriptorMatch::kInode, &onlyBlock, {}},
        {"by inode, the block and other memory",
         DescriptorMatch::kInode,
         &blockAndOther,
         {"/memfd:other_memory (deleted)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = startSleeper(c.descriptors);
        ASSERT_GT(child, 0);
        std::vector<ForeignDescriptor> found;
        std::string why;
        const bool read = inheritedDescriptors(getpid(), child, found, why, c.match);
        stop(child);
        ASSERT_TRUE(read) << why;
        const std::vector<std::string> named = targets(found);
        if (c.descriptors == nullptr)
            EXPECT_TRUE(std::includes(named.begin(), named.end(), c.expected.begin(), c.expected.end()))
                << ::testing::PrintToString(named);
        else
            EXPECT_EQ(named, c.expected);
    }
    std::vector<ForeignDescriptor> found;
    std::string why;
    EXPECT_FALSE(inheritedDescriptors(getpid(), 999999999, found, why));
    EXPECT_NE(why.find("/proc/999999999/fd"), std::string::npos) << why;
    close(block);
    close(other);
}

}  // namespace
}  // namespace testbed
