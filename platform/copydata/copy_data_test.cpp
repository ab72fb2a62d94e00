/*
 * Exercises message windows end to end, on real sockets, lock files and folders: a
 * CopyDataReceiver opens a title, sendCopyData or a raw datagram goes to it, and the result of the
 * next receive is checked. Raw sends go around the sender's own checks, so that the receiver's can
 * be seen at work. The message folder follows from environment variables, which belong to the
 * whole process, so tests that change them cannot run beside others in one process. Where a child
 * process holds a socket, it reports the socket ready before the parent sends.
 */
#include "platform/copydata/copy_data.h"

#include "platform/testing/other_user_test_support.h"
#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

namespace {

using morva::platform::copyDataFolder;
using morva::platform::CopyDataMessage;
using morva::platform::CopyDataReceiver;
using morva::platform::CopyDataSend;
using morva::platform::copyDataSocketPath;
using morva::platform::kMaxCopyDataBytes;
using morva::platform::sendCopyData;
using morva::platform::testing::OtherUserProcess;
using morva::platform::testing::ScopedVariable;
using morva::platform::testing::SharedTempFolder;
using morva::platform::testing::TempTree;

// A title no other test run uses at the same time.
std::string uniqueTitle(const char* what) {
    // The process id keeps parallel runs apart; within one run it is `what` that must differ from
    // test to test.
    return std::string("copydata-test-") + what + "-" + std::to_string(getpid());
}

// Waits (generously) until a datagram is readable.
bool waitReadable(const CopyDataReceiver& receiver) {
    // The limit is 30 seconds, so a datagram that never comes fails the test instead of hanging
    // it. A timeout (0) and a poll error (-1) both give false.
    pollfd p{receiver.descriptor(), POLLIN, 0};
    return poll(&p, 1, 30000) == 1;
}

// A timeout comes back as kNone, the same as an empty queue. Where nothing is expected, the tests
// call receive() directly, since this would sit out the full 30 seconds.
CopyDataReceiver::Result receiveOne(CopyDataReceiver& receiver, CopyDataMessage& message) {
    if (!waitReadable(receiver)) return CopyDataReceiver::Result::kNone;
    return receiver.receive(message);
}

// Builds the address for bind or sendto. `length` counts the family field, the path and its
// terminating NUL, which the zeroed struct supplies; path and NUL together must fit sun_path (108
// bytes on Linux).
sockaddr_un addressOf(const std::string& path, socklen_t* length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof(address.sun_path) - 1));
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return address;
}

// Sends raw bytes to a socket path, as any process that can reach it
// could; 0 or the errno of the failure.
int sendRaw(const std::string& path, const std::string& bytes) {
    socklen_t length;
    sockaddr_un address = addressOf(path, &length);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    ssize_t sent =
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address), length);
    // The error is taken before close(), which may overwrite errno. A datagram goes out whole or
    // not at all, so a count other than the full size means that sendto failed.
    const int error = sent == static_cast<ssize_t>(bytes.size()) ? 0 : errno;
    close(fd);
    return error;
}

// Points the message folder at `base` (through $TMPDIR) for one test.
struct MessageFolder {
    // $XDG_RUNTIME_DIR is looked at before $TMPDIR, so `base` counts only while the former is out
    // of the way; hence the two variables are held together.
    explicit MessageFolder(const std::string& base) : tmp("TMPDIR", base.c_str()) {}
    ScopedVariable runtime{"XDG_RUNTIME_DIR", nullptr};
    ScopedVariable tmp;
};

TEST(CopyData, MessageArrivesWithItsCodeAndBytes) {
    const std::string title = uniqueTitle("message");
    CopyDataReceiver receiver;
    ASSERT_TRUE(receiver.open(title));
    // The payloads are the edges of what is allowed: none at all, a NUL in the middle (the length
    // must be carried, not found by strlen), and exactly kMaxCopyDataBytes.
    struct Case {
        uint32_t dwData;
        std::string bytes;
    } cases[] = {{10000, ""},
                 {0x01020304, "task-42"},
                 {0xFFFFFFFF, std::string("a\0b", 3)},
                 {7, std::string(kMaxCopyDataBytes, 'x')}};
    for (const Case& c : cases) {
        // Each message is read before the next is sent, so the queue never holds more than one and
        // cannot be what fails a send.
        ASSERT_EQ(sendCopyData(title, c.dwData, c.bytes.data(), c.bytes.size()), CopyDataSend::kSent);
        CopyDataMessage message;
        ASSERT_EQ(receiveOne(receiver, message), CopyDataReceiver::Result::kMessage) << c.dwData;
        EXPECT_EQ(message.dwData, c.dwData);
        EXPECT_EQ(message.bytes, c.bytes);
        EXPECT_EQ(message.senderPid, getpid());
    }
}

TEST(CopyData, CodeIsLittleEndianOnTheWire) {
    const std::string title = uniqueTitle("wire");
    CopyDataReceiver receiver;
    ASSERT_TRUE(receiver.open(title));
    // The bytes 10 27 00 00 read from the low end are 0x10 + 0x27 * 256 = 16 + 9984 = 10000. The
    // explicit length of 6 is needed because the literal holds NULs.
    ASSERT_EQ(sendRaw(copyDataSocketPath(title), std::string("\x10\x27\x00\x00hi", 6)), 0);
    CopyDataMessage message;
    ASSERT_EQ(receiveOne(receiver, message), CopyDataReceiver::Result::kMessage);
    EXPECT_EQ(message.dwData, 10000u);
    EXPECT_EQ(message.bytes, "hi");
}

TEST(CopyData, NoWindowMeansNothingSent) {
    EXPECT_EQ(sendCopyData(uniqueTitle("nobody"), 10000, nullptr, 0), CopyDataSend::kNoWindow);
    // 200 bytes is over kMaxCopyDataNameBytes (72). A title that can have no window is reported
    // like one whose window is not open, not as a failure.
    EXPECT_EQ(sendCopyData(std::string(200, 't'), 10000, nullptr, 0), CopyDataSend::kNoWindow);
    EXPECT_EQ(sendCopyData("", 10000, nullptr, 0), CopyDataSend::kNoWindow);
    CopyDataReceiver tooLong;
    EXPECT_FALSE(tooLong.open(std::string(200, 't')));
}

TEST(CopyData, OversizedOrShortDatagramsAreRefused) {
    const std::string title = uniqueTitle("bounds");
    CopyDataReceiver receiver;
    ASSERT_TRUE(receiver.open(title));
    std::string tooBig(kMaxCopyDataBytes + 1, 'x');
    // One byte over the bound is turned down on the sender's side; the kNone at the end of the
    // test depends on nothing having been queued here.
    EXPECT_EQ(sendCopyData(title, 1, tooBig.data(), tooBig.size()), CopyDataSend::kFailed);
    // The sizes are 3 bytes, one short of the u32 header, and 65541, one more than header and
    // largest payload together (4 + 65536).
    for (const std::string& raw : {std::string("abc"), std::string(4 + kMaxCopyDataBytes + 1, 'y')}) {
        ASSERT_EQ(sendRaw(copyDataSocketPath(title), raw), 0);
        CopyDataMessage message;
        EXPECT_EQ(receiveOne(receiver, message), CopyDataReceiver::Result::kRefused) << raw.size();
    }
    CopyDataMessage none;
    // A refused datagram is used up by the receive that refused it: no remainder of the oversized
    // one may turn up as a further message.
    EXPECT_EQ(receiver.receive(none), CopyDataReceiver::Result::kNone);
}

TEST(CopyData, OneWindowHoldsATitleUntilItsHolderEnds) {
    const std::string title = uniqueTitle("taken");
    CopyDataReceiver first;
    CopyDataReceiver second;
    ASSERT_TRUE(first.open(title));
    // Both receivers live in this process. An flock belongs to the open file description, not to
    // the process, so a second open of the lock file still conflicts.
    EXPECT_FALSE(second.open(title));
    first.close();
    EXPECT_TRUE(second.open(title));
    second.close();

    // A holder that dies leaves its socket behind: senders find no window,
    // and the next window takes the name over.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The receiver is made after the fork, so the child alone holds the lock; a descriptor
        // shared with the parent would keep the flock alive after the child's death.
        CopyDataReceiver held;
        const char answer = held.open(title) ? 1 : 0;
        // The byte tells the parent that the open is over, so its own attempt on the title cannot
        // come first. The child leaves through _exit to stay out of the parent's test run.
        if (write(ready[1], &answer, 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 1);
    EXPECT_FALSE(first.open(title)) << "the other process holds it";
    // SIGKILL lets no destructor run: the kernel drops the lock with the child's descriptors, but
    // the socket file stays in the folder.
    kill(child, SIGKILL);
    // Waiting for the child makes sure that its descriptors are closed, and the lock with them,
    // before the name is tried again.
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    struct stat left;
    ASSERT_EQ(lstat(copyDataSocketPath(title).c_str(), &left), 0) << "the dead holder's socket is there";
    EXPECT_EQ(sendCopyData(title, 1, "x", 1), CopyDataSend::kNoWindow);
    ASSERT_TRUE(first.open(title));
    ASSERT_EQ(sendCopyData(title, 2, "y", 1), CopyDataSend::kSent);
    CopyDataMessage message;
    ASSERT_EQ(receiveOne(first, message), CopyDataReceiver::Result::kMessage);
    EXPECT_EQ(message.dwData, 2u);
    first.close();
    EXPECT_NE(lstat(copyDataSocketPath(title).c_str(), &left), 0) << "a window that closes takes its socket";
}

// A title never names a file outside the folder, and two titles never the same file.
TEST(CopyData, TitlesStayInTheFolderAndApart) {
    const std::string tag = std::to_string(getpid());
    // The second and third titles would meet if "%" were left alone: "a/b" becomes "a%2Fb", which
    // the third already spells. With "%" escaped too, the third becomes "a%252Fb". The first
    // becomes "%2E.%2Fup", with no slash and no leading dot.
    const std::string titles[] = {"../up-" + tag,         "a/b-" + tag,     "a%2Fb-" + tag,
                                  "line\r\nbreak-" + tag, ".hidden-" + tag, "MORVA\xE4\xBA\x91-" + tag};
    CopyDataReceiver windows[std::size(titles)];
    for (size_t i = 0; i < std::size(titles); ++i) {
        const std::string path = copyDataSocketPath(titles[i]);
        // Cutting at the last slash gives the folder only if the name itself has none; an
        // unescaped "/" would leave a longer prefix.
        EXPECT_EQ(path.substr(0, path.rfind('/')), copyDataFolder()) << titles[i];
        EXPECT_NE(path[path.rfind('/') + 1], '.') << titles[i];
        // The windows stay open together, so two titles that shared a name would fail here, on the
        // lock the earlier one holds.
        ASSERT_TRUE(windows[i].open(titles[i])) << titles[i];
    }
    for (size_t i = 0; i < std::size(titles); ++i) {
        // The index travels as dwData, which shows that the message reached the window of its own
        // title and not a neighbour's.
        ASSERT_EQ(sendCopyData(titles[i], static_cast<uint32_t>(i), nullptr, 0), CopyDataSend::kSent);
        CopyDataMessage message;
        ASSERT_EQ(receiveOne(windows[i], message), CopyDataReceiver::Result::kMessage) << titles[i];
        EXPECT_EQ(message.dwData, i) << titles[i];
    }
}

// A title is found only on its own desktop (login session): two runs with
// their own runtime folders each hold "the" window of one title.
TEST(CopyData, AWindowIsFoundOnlyOnItsOwnDesktop) {
    TempTree tree;
    tree.mkdir("desktop-a");
    tree.mkdir("desktop-b");
    // Stands before the setenv calls because they overwrite the variable that it holds for the
    // length of the test.
    MessageFolder restoreAfter(tree.root());
    const std::string title = uniqueTitle("desktop");
    setenv("XDG_RUNTIME_DIR", tree.path("desktop-a").c_str(), 1);
    CopyDataReceiver onA;
    ASSERT_TRUE(onA.open(title));
    setenv("XDG_RUNTIME_DIR", tree.path("desktop-b").c_str(), 1);
    // The window on A is still open, but the sender works out its folder from the environment at
    // the time of the call and so looks in B.
    EXPECT_EQ(sendCopyData(title, 10000, nullptr, 0), CopyDataSend::kNoWindow);
    CopyDataReceiver onB;
    EXPECT_TRUE(onB.open(title));
    setenv("XDG_RUNTIME_DIR", tree.path("desktop-a").c_str(), 1);
    EXPECT_EQ(sendCopyData(title, 7, "a", 1), CopyDataSend::kSent);
    CopyDataMessage message;
    // onA is still bound where it was opened, although the variable has pointed elsewhere in
    // between.
    ASSERT_EQ(receiveOne(onA, message), CopyDataReceiver::Result::kMessage);
    EXPECT_EQ(message.dwData, 7u);
    struct stat folder;
    ASSERT_EQ(lstat(copyDataFolder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

// The folder is used only while it is the user's own real folder, mode 0700.
TEST(CopyData, AFolderThatIsNotPrivateIsRefused) {
    TempTree tree;
    MessageFolder use(tree.path("base"));
    tree.mkdir("base");
    tree.mkdir("elsewhere");
    // The link's target would pass every check by itself, so the refusal can come only from the
    // link.
    chmod(tree.path("elsewhere").c_str(), 0700);
    const std::string folder = copyDataFolder();
    const std::string title = uniqueTitle("refused");
    // Root can play another user's folder by handing it over.
    const bool root = geteuid() == 0;
    const struct {
        const char* what;
        std::function<void()> plant;
        std::string reason;  // what the window's and the sender's failure say
    } cases[] = {
        {"a link to a private folder",
         [&] { tree.link(folder.substr(tree.root().size() + 1), tree.path("elsewhere")); },
         "the message folder " + folder + " is a symbolic link"},
        {"a folder others may write",
         [&] {
             mkdir(folder.c_str(), 0700);
             // mkdir's mode is cut by the umask (0733 under 022 gives 0711), so chmod sets the
             // exact mode that the expected text names.
             chmod(folder.c_str(), 0733);
         },
         "the message folder " + folder + " has mode 0733, not 0700"},
        {"a file", [&] { tree.write(folder.substr(tree.root().size() + 1), ""); },
         "the message folder " + folder + " is not a folder"},
        {"another user's folder",
         [&] {
             mkdir(folder.c_str(), 0700);
             if (root) {
                 EXPECT_EQ(chown(folder.c_str(), 65534, 65534), 0);
             }
         },
         "the message folder " + folder + " belongs to uid 65534, not to this user (uid 0)"},
    };
    for (const auto& c : cases) {
        // Without root the folder cannot be given away, so this case is left out. It is picked by
        // its reason text, which must keep the words "belongs to".
        if (!root && c.reason.find("belongs to") != std::string::npos) continue;
        SCOPED_TRACE(c.what);
        // Each case plants its own object at the same path, so what the one before left has to go
        // first.
        morva::platform::testing::removeAll(folder);
        c.plant();
        CopyDataReceiver receiver;
        EXPECT_FALSE(receiver.open(title));
        EXPECT_EQ(receiver.failure(), c.reason);
        std::string failure;
        EXPECT_EQ(sendCopyData(title, 1, "x", 1, &failure), CopyDataSend::kFailed);
        EXPECT_EQ(failure, c.reason);
    }
    // Nothing was created through the link either. The title has no characters to escape, so it is
    // the socket's name as it stands.
    EXPECT_EQ(access(tree.path("elsewhere/" + title + ".sock").c_str(), F_OK), -1);
    // The user's own folder that others could read or enter but not write
    // holds nothing of theirs: either side narrows it and goes on.
    for (const mode_t wide : {0755, 0711, 0750}) {
        SCOPED_TRACE(wide);
        for (const bool sender : {false, true}) {
            // Made wide afresh for each side, because whichever ran first would leave it at 0700
            // and the other would have nothing to narrow.
            morva::platform::testing::removeAll(folder);
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(chmod(folder.c_str(), wide), 0);
            // Starts non-empty to show that a send that does not end in kFailed empties the text,
            // even when it finds no window.
            std::string failure = "stale";
            if (sender) {
                EXPECT_EQ(sendCopyData(title, 1, "x", 1, &failure), CopyDataSend::kNoWindow);
            } else {
                CopyDataReceiver narrowed;
                EXPECT_TRUE(narrowed.open(title));
                failure = narrowed.failure();
            }
            EXPECT_EQ(failure, "");
            struct stat info;
            ASSERT_EQ(lstat(folder.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0700u) << (sender ? "sender" : "window");
        }
    }
    // Made afresh, whatever the umask, it is private.
    morva::platform::testing::removeAll(folder);
    // Under this umask mkdir with 0700 alone would give 0500, which is not the mode the folder
    // check asks for.
    const mode_t old = umask(0277);
    CopyDataReceiver receiver;
    EXPECT_TRUE(receiver.open(title));
    EXPECT_EQ(receiver.failure(), "");
    umask(old);
    std::string failure = "stale";
    EXPECT_EQ(sendCopyData(title, 1, "x", 1, &failure), CopyDataSend::kSent);
    EXPECT_EQ(failure, "");
    // A second window of the title says who holds it.
    CopyDataReceiver second;
    EXPECT_FALSE(second.open(title));
    EXPECT_EQ(second.failure(), "another window holds the name " + title);
}

// Tests run as root play the other user in a child; without root no
// process of another user can be made, and the test says so.
class CopyDataOtherUserTest : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so the bodies can use m_shared without a
    // null check.
    void SetUp() override {
        if (!morva::platform::testing::canActAsOtherUser())
            GTEST_SKIP() << "not root: no process of another user can be made here; "
                            "AFolderThatIsNotPrivateIsRefused covers the folder checks";
        m_shared = std::make_unique<SharedTempFolder>();
    }
    // The base folder that both users' message folders lie in; AnotherUsersDatagramIsRefused
    // builds the other user's path from it.
    std::unique_ptr<SharedTempFolder> m_shared;
};

TEST_F(CopyDataOtherUserTest, AnotherUserCannotTakeANameFirst) {
    const std::string title = uniqueTitle("first");
    // Both paths are worked out here, before the child starts, because in the child they would
    // carry the other user's id.
    const std::string victimSocket = copyDataSocketPath(title);
    const std::string victimFolder = copyDataFolder();
    // The other user makes this user's folder first and binds the title in it.
    OtherUserProcess squatter([&](OtherUserProcess& self) {
        if (mkdir(victimFolder.c_str(), 0700) != 0) return 3;
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        socklen_t length;
        sockaddr_un address = addressOf(victimSocket, &length);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return 4;
        // With the socket and its folder open to everyone, file permissions would not stop a
        // message; what must stop it is the sender's check of the folder.
        chmod(victimSocket.c_str(), 0777);
        chmod(victimFolder.c_str(), 0777);
        self.signal();
        if (self.wait() < 0) return 5;
        // An empty queue (EAGAIN) is the success here and gives 0. The other exit codes tell which
        // step failed: 3 the folder, 4 the bind, 5 the wait, 6 a message that got through.
        char buffer[64];
        // Anything this user's sender let through is queued by now.
        return recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) < 0 && errno == EAGAIN ? 0 : 6;
    });
    ASSERT_TRUE(squatter.started());
    ASSERT_EQ(squatter.wait(), 1) << "the squatter did not get ready";
    CopyDataReceiver receiver;
    EXPECT_FALSE(receiver.open(title));
    // kFailed and not kNoWindow: a refused folder must not look to the caller like a window that
    // is merely closed.
    EXPECT_EQ(sendCopyData(title, 1, "record", 6), CopyDataSend::kFailed);
    // Sent only after the attempt above, so the squatter looks at its queue when a message would
    // already be in it.
    squatter.signal();
    EXPECT_EQ(squatter.join(), 0) << "the other user received a message";
}

TEST_F(CopyDataOtherUserTest, AnotherUserCanNeitherBindInTheFolderNorReachAWindow) {
    const std::string title = uniqueTitle("reach");
    CopyDataReceiver receiver;
    ASSERT_TRUE(receiver.open(title));
    const std::string socketPath = copyDataSocketPath(title);
    const std::string folder = copyDataFolder();
    OtherUserProcess intruder([&](OtherUserProcess&) {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        socklen_t length;
        sockaddr_un address = addressOf(folder + "/other-" + title + ".sock", &length);
        // The error must be EACCES: failing for another reason, such as a missing folder, would
        // say nothing about the folder's protection.
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 || errno != EACCES) return 3;
        if (open((folder + "/" + title + ".lock").c_str(), O_RDWR | O_CREAT, 0666) >= 0 || errno != EACCES)
            return 4;
        if (sendRaw(socketPath, std::string("\x10\x27\x00\x00", 4)) != EACCES) return 5;
        return 0;
    });
    ASSERT_TRUE(intruder.started());
    EXPECT_EQ(intruder.join(), 0);
    CopyDataMessage message;
    EXPECT_EQ(receiver.receive(message), CopyDataReceiver::Result::kNone);
    // The window must still work after the attempts; this also shows that the kNone above came
    // from an empty queue and not from a broken receiver.
    ASSERT_EQ(sendCopyData(title, 10000, nullptr, 0), CopyDataSend::kSent);
    EXPECT_EQ(receiveOne(receiver, message), CopyDataReceiver::Result::kMessage);
}

// Root reaches every folder: the window still drops what another user sends.
TEST_F(CopyDataOtherUserTest, AnotherUsersDatagramIsRefused) {
    const std::string title = uniqueTitle("user");
    OtherUserProcess window([&](OtherUserProcess& self) {
        // Here the roles are turned round: the window runs as the other user, and the parent, as
        // root, is the foreign sender.
        CopyDataReceiver receiver;
        if (!receiver.open(title)) return 3;
        self.signal();
        if (self.wait() < 0) return 4;
        CopyDataMessage message;
        if (receiveOne(receiver, message) != CopyDataReceiver::Result::kRefused) return 5;
        return 0;
    });
    ASSERT_TRUE(window.started());
    ASSERT_EQ(window.wait(), 1);
    // Spelled out by hand because copyDataFolder() in this process gives the folder of its own
    // user.
    const std::string otherFolder =
        m_shared->path() + "/morva-copydata-" + std::to_string(morva::platform::testing::kOtherUserId);
    // The send itself must succeed, since the kernel lets root into the folder; the datagram is
    // dropped only when the window reads it.
    ASSERT_EQ(sendRaw(otherFolder + "/" + title + ".sock", std::string("\x10\x27\x00\x00", 4)), 0);
    window.signal();
    EXPECT_EQ(window.join(), 0);
}

}  // namespace
