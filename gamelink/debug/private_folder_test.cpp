// Dump folders are made for this user alone and never through a link or a
// folder that someone else planted in a shared folder such as /tmp.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "gamelink/debug/debug_test_support.h"
#include "gamelink/debug/debugger_proto_stream.h"
#include "gamelink/debug/private_folder.h"

namespace cg::client::debug {
namespace {

using testing::TempDir;

// Used only by the case that runs as root, so it differs from the test's own uid 0.
constexpr uid_t kSomeoneElse = 65534;

// Uses lstat, so a link is reported itself and not its target. The mask drops the file type and
// keeps the permission, set-id and sticky bits; a missing path gives 0, which cannot pass for
// 0700.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A folder like /tmp: anyone may add entries.
struct SharedFolder {
    // Must stay first: members are initialized in declaration order, and both paths below are
    // built from it.
    TempDir dir;
    std::string shared = dir / "shared";
    std::string elsewhere = dir / "elsewhere";  // where a planted link points
    SharedFolder() {
        mkdir(shared.c_str(), 0700);
        // A separate chmod because the umask would cut the mode given to mkdir. Write permission
        // for others is what makes openPrivateFolder treat this folder as unguarded and check its
        // entries strictly.
        chmod(shared.c_str(), 01777);
        mkdir(elsewhere.c_str(), 0755);
    }
};

struct Case {
    const char* name;
    bool needsRoot;  // plants an entry of another user
    // Puts the entry in the way before the folder is opened.
    std::function<void(const SharedFolder&)> plant;
    const char* open;  // below the shared folder
    int error;         // 0: opens
};

TEST(PrivateFolder, PlantedEntriesInASharedFolderAreRefused) {
    const Case cases[] = {
        {"missing folders are made", false, [](const SharedFolder&) {}, "norvane/morva/client/dmp/run", 0},
        {"own closed folder is used", false,
         [](const SharedFolder& s) { mkdir((s.shared + "/norvane").c_str(), 0755); }, "norvane/dmp", 0},
        {"link is refused", false,
         [](const SharedFolder& s) { symlink(s.elsewhere.c_str(), (s.shared + "/norvane").c_str()); },
         "norvane/dmp", ELOOP},
        {"folder open to others is refused", false,
         [](const SharedFolder& s) {
             // Made narrow and then widened with chmod, since a umask of 022 would turn 0777 into
             // 0755, which is accepted.
             mkdir((s.shared + "/norvane").c_str(), 0700);
             chmod((s.shared + "/norvane").c_str(), 0777);
         },
         "norvane/dmp", EPERM},
        {"folder of someone else is refused", true,
         [](const SharedFolder& s) {
             // Mode 0755 is closed to writes by others, so only the foreign owner can cause the
             // refusal.
             mkdir((s.shared + "/norvane").c_str(), 0755);
             chown((s.shared + "/norvane").c_str(), kSomeoneElse, kSomeoneElse);
         },
         "norvane/dmp", EPERM},
        {"file in the way", false,
         [](const SharedFolder& s) {
             close(open((s.shared + "/norvane").c_str(), O_CREAT | O_WRONLY, 0600));
         },
         "norvane/dmp", ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a folder to another user needs root, so that case is passed over otherwise.
        if (c.needsRoot && geteuid() != 0) continue;
        // Fresh for each case, so an entry planted by one cannot affect the next.
        SharedFolder s;
        c.plant(s);
        const std::string target = s.shared + "/" + c.open;
        // Cleared so that an error left by the planting cannot pass for the expected one.
        errno = 0;
        const int fd = openPrivateFolder(target);
        if (c.error == 0) {
            ASSERT_GE(fd, 0) << strerror(errno);
            close(fd);
            // The last folder is new in both opening cases, so it is 0700 even where the one above
            // it was planted as 0755.
            EXPECT_EQ(modeOf(target), 0700u);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
            EXPECT_FALSE(testing::exists(target));
        }
        // A followed link would have made its dmp folder here.
        EXPECT_FALSE(testing::exists(s.elsewhere + "/dmp"));
    }
}

TEST(PrivateFolder, EveryFolderItMakesIsClosedToOthers) {
    TempDir dir;
    const std::string base = dir / "a";
    // The trailing slash yields an empty last part, which is skipped, so c is the final folder.
    const int fd = openPrivateFolder(base + "/b/c/");
    ASSERT_GE(fd, 0);
    close(fd);
    for (const std::string& made : {base, base + "/b", base + "/b/c"}) EXPECT_EQ(modeOf(made), 0700u) << made;
    EXPECT_EQ(openPrivateFolder(""), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(PrivateFolder, LinkInAFolderOnlyWeControlIsFollowed) {
    TempDir dir;  // ours alone, 0700
    const std::string real = dir / "real";
    mkdir(real.c_str(), 0700);
    // The same kind of link that is refused in a shared folder; here its parent is writable by its
    // owner only.
    ASSERT_EQ(symlink(real.c_str(), (dir / "link").c_str()), 0);
    const int fd = openPrivateFolder(dir / "link/run");
    ASSERT_GE(fd, 0);
    close(fd);
    // The new folder appears behind the link, which shows that it was followed.
    EXPECT_TRUE(testing::exists(real + "/run"));
}

TEST(PrivateFolder, DebuggerRefusesAPlantedFolderLinkAndAPlantedFileLink) {
    SharedFolder s;
    ASSERT_EQ(symlink(s.elsewhere.c_str(), (s.shared + "/norvane").c_str()), 0);
    IDebuggerProtoStream* d = DebuggerProtoStreamFactory::create();
    EXPECT_FALSE(d->enable((s.shared + "/norvane/dmp/").c_str()));

    // Inside a folder of our own, the dump file itself is never opened
    // through a link.
    const std::string own = s.shared + "/own";
    ASSERT_GE(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(symlink((s.elsewhere + "/stolen").c_str(), (own + "/proto_stream.morvadmp").c_str()), 0);
    EXPECT_FALSE(d->enable(own.c_str()));
    EXPECT_FALSE(d->isEnabled());
    DebuggerProtoStreamFactory::release(d);
    // A false return alone would not show that nothing was created, so both link targets are
    // checked as well.
    EXPECT_FALSE(testing::exists(s.elsewhere + "/dmp"));
    EXPECT_FALSE(testing::exists(s.elsewhere + "/stolen"));
}

TEST(PrivateFolder, DumpFileIsMadeForThisUserOnly) {
    TempDir dir;
    IDebuggerProtoStream* d = DebuggerProtoStreamFactory::create();
    ASSERT_TRUE(d->enable((dir / "run").c_str()));
    // Release disables the debugger first, so the file is complete before its mode is read.
    DebuggerProtoStreamFactory::release(d);
    EXPECT_EQ(modeOf(dir / "run"), 0700u);
    // The mask picks the group and other bits: 0600 gives 0 and passes, 0640 gives 040 and fails.
    EXPECT_EQ(modeOf(dir / "run/proto_stream.morvadmp") & 077, 0u);
}

}  // namespace
}  // namespace cg::client::debug
