/*
 * Checks the shared memory block through its public calls: bounds of copying, moving of views,
 * sharing by name, attach and detach, and inheritance by a real child process. Each test uses its
 * own block name, because create() reuses a memory file of the same name that is still open in
 * this process. Contents are read straight from the view's address, so the checks do not depend on
 * copyFrom() alone.
 */
#include "launcher/common/mv_shared_mem.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

extern char** environ;

namespace {

using MORVA::Common::MVSharedMem;

// Takes an explicit count because the bytes in a view carry no terminator. The view must be valid.
std::string viewText(const MVSharedMem::MappedView& view, size_t count) {
    return std::string(static_cast<const char*>(view.address()), count);
}

TEST(MVSharedMem, CopyFromStaysInsideTheView) {
    MVSharedMem memory;
    ASSERT_TRUE(memory.create("copy-bounds", 16));
    MVSharedMem::MappedView view = memory.map();
    ASSERT_TRUE(view.isValid());
    // 20 bytes with its terminator, more than the 16 of the view, so the 17-byte case has real
    // bytes it could copy and must fail on the view's bound alone.
    const char source[] = "0123456789abcdefXYZ";
    struct Case {
        unsigned count;
        unsigned offset;
        bool copies;
    } cases[] = {
        {16, 0, true},            // exactly the size
        {17, 0, false},           // one byte more
        {4, 12, true},            // ends at the last byte
        {4, 13, false},           // one past the end
        {1, 0xFFFFFFFFu, false},  // offset + count wraps around to 0
        {0xFFFFFFFFu, 2, false},  // count + offset wraps around
        {0, 0, false},            // nothing to copy
    };
    for (const Case& c : cases) {
        // Refilled for each case so that a stray write shows up. For {4, 12} the result is twelve
        // dots followed by "0123".
        std::memset(view.address(), '.', 16);
        view.copyFrom(source, c.count, c.offset);
        std::string expected(16, '.');
        if (c.copies) expected.replace(c.offset, c.count, source, c.count);
        EXPECT_EQ(viewText(view, 16), expected) << c.count << "@" << c.offset;
    }
    view.copyFrom(nullptr, 1, 0);
    EXPECT_EQ(viewText(view, 1), ".");
}

TEST(MVSharedMem, ViewIsHandedOverNotCopied) {
    MVSharedMem memory;
    ASSERT_TRUE(memory.create("hand-over", 8));
    MVSharedMem::MappedView first = memory.map();
    first.copyFrom("abc", 3, 0);
    MVSharedMem::MappedView second = std::move(first);
    // Reading the moved-from view is intended: the move constructor promises to leave it empty.
    EXPECT_FALSE(first.isValid());
    EXPECT_FALSE(static_cast<bool>(first));
    ASSERT_TRUE(second.isValid());
    EXPECT_EQ(second.size(), 8u);
    EXPECT_EQ(viewText(second, 3), "abc");  // still mapped after first went
}

TEST(MVSharedMem, SameNameMapsTheSameMemory) {
    MVSharedMem a;
    MVSharedMem b;
    ASSERT_TRUE(a.create("same-name", 32));
    ASSERT_TRUE(b.create("same-name", 32));
    // The second create() reopens the file, so each object has a descriptor of its own to close.
    EXPECT_NE(a.handle(), b.handle());
    MVSharedMem::MappedView viewA = a.map();
    MVSharedMem::MappedView viewB = b.map();
    viewA.copyFrom("shared", 6, 10);
    EXPECT_EQ(std::string(static_cast<const char*>(viewB.address()) + 10, 6), "shared");
    EXPECT_EQ(b.name(), "same-name");
}

TEST(MVSharedMem, AttachedHandleHasNoSizeSoNothingIsCopied) {
    MVSharedMem owner;
    ASSERT_TRUE(owner.create("attach", 64));
    MVSharedMem other;
    // dup() gives the second object its own descriptor, and the owner keeps the original. The copy
    // also starts without FD_CLOEXEC, which is why F_GETFD gives 0 below.
    other.attach(dup(owner.handle()));
    MVSharedMem::MappedView view = other.map();
    ASSERT_TRUE(view.isValid());
    EXPECT_EQ(view.size(), 0u);
    view.copyFrom("x", 1, 0);
    // The temporary view lives until the end of this statement. A new memory file reads as zeros,
    // so a zero here shows that the "x" was not written.
    EXPECT_EQ(*static_cast<const char*>(owner.map().address()), '\0');
    int fd = other.handle();
    other.detach();
    EXPECT_EQ(other.handle(), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "detach left it open";
    close(fd);
}

TEST(MVSharedMem, ChildReadsTheDataThroughItsInheritedDescriptor) {
    MVSharedMem memory;
    ASSERT_TRUE(memory.create("inherited", 11));
    // The view is unmapped at the end of this statement; the bytes stay in the memory file, which
    // the descriptor keeps alive.
    memory.map().copyFrom("hello child", 11, 0);
    int out[2];
    // Close-on-exec keeps both pipe ends from the child, except for the copy that adddup2 places
    // on its standard output.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The child opens the descriptor number it inherited, nothing else.
    std::string path = "/proc/self/fd/" + std::to_string(memory.handle());
    char* argv[] = {const_cast<char*>("/bin/cat"), const_cast<char*>(path.c_str()), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, "/bin/cat", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or read() would never report the end
    // of the data.
    close(out[1]);
    std::string read;
    char buffer[64];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof(buffer))) > 0) read.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // Waits only after the pipe is drained, so the child cannot be stuck writing while the parent
    // waits.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read, "hello child");
}

TEST(MVSharedMem, NoHandleGivesAnEmptyView) {
    MVSharedMem memory;
    EXPECT_FALSE(memory.map().isValid());
    ASSERT_TRUE(memory.create("closed", 4));
    // The size 4 is still remembered here; the missing handle alone makes map() return an empty
    // view.
    memory.close();
    EXPECT_FALSE(memory.map().isValid());
}

}  // namespace
