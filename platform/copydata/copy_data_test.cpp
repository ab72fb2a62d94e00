#include "platform/copydata/copy_data.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using morva::platform::CopyDataMessage;
using morva::platform::CopyDataReceiver;
using morva::platform::CopyDataSend;
using morva::platform::copyDataSocketName;
using morva::platform::kMaxCopyDataBytes;
using morva::platform::sendCopyData;

// A title no other test run uses at the same time.
std::string uniqueTitle(const char* what) {
    return std::string("copydata-test-") + what + "-" + std::to_string(getpid());
}

// Waits (generously) until a datagram is readable.
bool waitReadable(const CopyDataReceiver& receiver) {
    pollfd p{receiver.descriptor(), POLLIN, 0};
    return poll(&p, 1, 30000) == 1;
}

CopyDataReceiver::Result receiveOne(CopyDataReceiver& receiver, CopyDataMessage& message) {
    if (!waitReadable(receiver)) return CopyDataReceiver::Result::kNone;
    return receiver.receive(message);
}

// Sends raw bytes to the name of `title`, as a process of any user could.
bool sendRaw(const std::string& title, uid_t uid, const std::string& bytes) {
    std::string name = copyDataSocketName(title, uid);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ssize_t sent = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                          static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size()));
    close(fd);
    return sent == static_cast<ssize_t>(bytes.size());
}

TEST(CopyData, MessageArrivesWithItsCodeAndBytes) {
    const std::string title = uniqueTitle("message");
    CopyDataReceiver receiver;
    ASSERT_TRUE(receiver.open(title));
    struct Case {
        uint32_t dwData;
        std::string bytes;
    } cases[] = {{10000, ""},
                 {0x01020304, "task-42"},
                 {0xFFFFFFFF, std::string("a\0b", 3)},
                 {7, std::string(kMaxCopyDataBytes, 'x')}};
    for (const Case& c : cases) {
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
    ASSERT_TRUE(sendRaw(title, geteuid(), std::string("\x10\x27\x00\x00hi", 6)));
    CopyDataMessage message;
    ASSERT_EQ(receiveOne(receiver, message), CopyDataReceiver::Result::kMessage);
    EXPECT_EQ(message.dwData, 10000u);
    EXPECT_EQ(message.bytes, "hi");
}

TEST(CopyData, NoWindowMeansNothingSent) {
    EXPECT_EQ(sendCopyData(uniqueTitle("nobody"), 10000, nullptr, 0), CopyDataSend::kNoWindow);
    EXPECT_EQ(sendCopyData(std::string(200, 't'), 10000, nullptr, 0), CopyDataSend::kNoWindow);
}

TEST(CopyData, OversizedOrShortDatagramsAreRefused) {
    const std::string title = uniqueTitle("bounds");
    CopyDataReceiver receiver;
    ASSERT_TRUE(receiver.open(title));
    std::string tooBig(kMaxCopyDataBytes + 1, 'x');
    EXPECT_EQ(sendCopyData(title, 1, tooBig.data(), tooBig.size()), CopyDataSend::kFailed);
    for (const std::string& raw : {std::string("abc"), std::string(4 + kMaxCopyDataBytes + 1, 'y')}) {
        ASSERT_TRUE(sendRaw(title, geteuid(), raw));
        CopyDataMessage message;
        EXPECT_EQ(receiveOne(receiver, message), CopyDataReceiver::Result::kRefused) << raw.size();
    }
    CopyDataMessage none;
    EXPECT_EQ(receiver.receive(none), CopyDataReceiver::Result::kNone);
}

TEST(CopyData, OneWindowHoldsATitle) {
    const std::string title = uniqueTitle("taken");
    CopyDataReceiver first;
    CopyDataReceiver second;
    ASSERT_TRUE(first.open(title));
    EXPECT_FALSE(second.open(title));
    first.close();
    EXPECT_TRUE(second.open(title));
}

// A title is found only on its own desktop (login session): two runs with
// their own runtime folders each hold "the" window of one title.
TEST(CopyData, AWindowIsFoundOnlyOnItsOwnDesktop) {
    const char* saved = getenv("XDG_RUNTIME_DIR");
    const std::string before = saved ? saved : "";
    const std::string title = uniqueTitle("desktop");
    setenv("XDG_RUNTIME_DIR", "/run/user/desktop-a", 1);
    CopyDataReceiver onA;
    ASSERT_TRUE(onA.open(title));
    setenv("XDG_RUNTIME_DIR", "/run/user/desktop-b", 1);
    EXPECT_EQ(sendCopyData(title, 10000, nullptr, 0), CopyDataSend::kNoWindow);
    CopyDataReceiver onB;
    EXPECT_TRUE(onB.open(title));
    setenv("XDG_RUNTIME_DIR", "/run/user/desktop-a", 1);
    EXPECT_EQ(sendCopyData(title, 7, "a", 1), CopyDataSend::kSent);
    CopyDataMessage message;
    ASSERT_EQ(receiveOne(onA, message), CopyDataReceiver::Result::kMessage);
    EXPECT_EQ(message.dwData, 7u);
    if (saved)
        setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

TEST(CopyData, AnotherUsersDatagramIsIgnored) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    const std::string title = uniqueTitle("user");
    CopyDataReceiver receiver;
    ASSERT_TRUE(receiver.open(title));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another user aims at this user's name on purpose.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        _exit(sendRaw(title, 0, std::string("\x10\x27\x00\x00", 4)) ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    CopyDataMessage message;
    EXPECT_EQ(receiveOne(receiver, message), CopyDataReceiver::Result::kRefused);
    ASSERT_EQ(sendCopyData(title, 10000, nullptr, 0), CopyDataSend::kSent);
    EXPECT_EQ(receiveOne(receiver, message), CopyDataReceiver::Result::kMessage);
}

}  // namespace
