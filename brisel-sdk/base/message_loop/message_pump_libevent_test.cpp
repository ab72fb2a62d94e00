/*
 * Exercises descriptor watching on real local sockets with a message loop that uses the libevent
 * pump. The tests register watches, let the loop run until idle and compare the watcher's log,
 * where R and W stand for read and write notices in the order they came. Controllers are declared
 * after the loop and the sockets, so they are destroyed first and end their watches while both
 * still exist.
 */
#include "brisel-sdk/base/message_loop/message_pump_libevent.h"

#include "brisel-sdk/base/message_loop/message_loop.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

namespace Lite {
namespace {

// A connected pair of local stream sockets; both ends are writable at once,
// and the reading end becomes readable after `makeReadable`.
struct SocketPair {
    int fds[2] = {-1, -1};
    // Non-blocking, so that the drain loop in the read notice ends with an error on an empty
    // socket instead of hanging.
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
    ~SocketPair() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    void makeReadable() { ASSERT_EQ(write(fds[1], "x", 1), 1); }
};

struct RecordingWatcher : MessagePumpLibevent::Watcher {
    std::string log;
    std::function<void()> onWrite;
    void OnFileCanReadWithoutBlocking(int fd) override {
        log += "R";
        char buf[16];
        // Data left unread would make a persistent read watch fire again on every poll, and the
        // loop would not become idle.
        while (read(fd, buf, sizeof(buf)) > 0) {
        }
    }
    void OnFileCanWriteWithoutBlocking(int fd) override {
        log += "W";
        if (onWrite) onWrite();
    }
};

// Runs the loop until it is idle: the ready descriptors are served first.
void runUntilIdle(MessageLoop& loop) {
    // The pump reaches idle work only in a pass whose poll handled no event, so a wake-up that
    // cuts one poll short does not make it skip the sockets.
    loop.PostTask([&loop] { loop.QuitWhenIdle(); });
    loop.Run();
}

TEST(MessagePumpLibeventTest, ReadableAndWritableGetsTheWriteNoticeFirst) {
    MessageLoop loop(MessageLoop::kTypeLibevent);
    SocketPair pair;
    pair.makeReadable();
    RecordingWatcher watcher;
    MessagePumpLibevent::FdWatchController controller;
    // Both directions are ready before the loop starts, so libevent reports them in one callback
    // and the order comes from OnLibeventNotification.
    ASSERT_TRUE(loop.libeventPump()->WatchFileDescriptor(
        pair.fds[0], false, MessagePumpLibevent::WATCH_READ_WRITE, &controller, &watcher));
    runUntilIdle(loop);
    EXPECT_EQ(watcher.log, "WR");
}

TEST(MessagePumpLibeventTest, WatchingAgainThroughOneControllerWidensTheInterest) {
    MessageLoop loop(MessageLoop::kTypeLibevent);
    SocketPair pair;
    RecordingWatcher watcher;
    MessagePumpLibevent::FdWatchController controller;
    MessagePumpLibevent* pump = loop.libeventPump();
    // One-shot watches: a persistent write watch on a writable socket would
    // keep the loop busy for good.
    ASSERT_TRUE(pump->WatchFileDescriptor(pair.fds[0], false, MessagePumpLibevent::WATCH_READ, &controller,
                                          &watcher));
    ASSERT_TRUE(pump->WatchFileDescriptor(pair.fds[0], false, MessagePumpLibevent::WATCH_WRITE, &controller,
                                          &watcher));
    pair.makeReadable();
    runUntilIdle(loop);
    EXPECT_EQ(watcher.log, "WR");

    // A persistent read watch fires for each new datum until it is stopped.
    watcher.log.clear();
    // The fired one-shot event still belongs to the controller. Without this stop its write
    // interest would merge into the persistent watch below, and the writable socket would keep the
    // loop from going idle.
    ASSERT_TRUE(controller.StopWatchingFileDescriptor());
    ASSERT_TRUE(
        pump->WatchFileDescriptor(pair.fds[0], true, MessagePumpLibevent::WATCH_READ, &controller, &watcher));
    for (int i = 0; i < 3; ++i) {
        pair.makeReadable();
        runUntilIdle(loop);
    }
    EXPECT_EQ(watcher.log, "RRR");

    EXPECT_TRUE(controller.StopWatchingFileDescriptor());
    EXPECT_FALSE(controller.isWatching());
    pair.makeReadable();
    runUntilIdle(loop);
    EXPECT_EQ(watcher.log, "RRR");
}

TEST(MessagePumpLibeventTest, ControllerWatchingAnotherDescriptorIsRefused) {
    MessageLoop loop(MessageLoop::kTypeLibevent);
    SocketPair a, b;
    RecordingWatcher watcher;
    MessagePumpLibevent::FdWatchController controller;
    MessagePumpLibevent* pump = loop.libeventPump();
    ASSERT_TRUE(
        pump->WatchFileDescriptor(a.fds[0], true, MessagePumpLibevent::WATCH_READ, &controller, &watcher));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(
        pump->WatchFileDescriptor(b.fds[0], true, MessagePumpLibevent::WATCH_READ, &controller, &watcher));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR:FDs don't match"), std::string::npos);
    EXPECT_FALSE(controller.isWatching());
    // A refusal also removes the old watch, so neither socket may produce a notice: not a, which
    // was watched before, nor b, which was refused.
    a.makeReadable();
    b.makeReadable();
    runUntilIdle(loop);
    EXPECT_EQ(watcher.log, "");
}

TEST(MessagePumpLibeventTest, WriteNoticeThatEndsTheWatchSuppressesTheReadNotice) {
    struct Case {
        const char* name;
        bool destroyController;  // else stop watching
    };
    // The two cases reach different guards: stopping clears m_watcher, which the read half tests,
    // while destroying sets the flag on the notification's stack.
    const Case cases[] = {{"stop watching", false}, {"destroy controller", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageLoop loop(MessageLoop::kTypeLibevent);
        SocketPair pair;
        pair.makeReadable();
        RecordingWatcher watcher;
        auto controller = std::make_unique<MessagePumpLibevent::FdWatchController>();
        watcher.onWrite = [&] {
            // What a socket does when the peer's close shows up as writable.
            if (c.destroyController) {
                controller.reset();
            } else {
                controller->StopWatchingFileDescriptor();
            }
        };
        ASSERT_TRUE(loop.libeventPump()->WatchFileDescriptor(
            pair.fds[0], true, MessagePumpLibevent::WATCH_READ_WRITE, controller.get(), &watcher));
        runUntilIdle(loop);
        EXPECT_EQ(watcher.log, "W");
    }
}

}  // namespace
}  // namespace Lite
