// The event window under Xvfb with real copy-data datagrams, also one from
// another user.

#include "morvacommon/autotest/test_event_receiver_window.h"

#include "morvacommon/autotest/test_auto.h"
#include "morvacommon/widgets/custom/qt_test_support.h"
#include "platform/testing/other_user_test_support.h"
#include "platform/testing/temp_tree.h"
#include "tests/support/log_capture.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace {

using morva::platform::CopyDataSend;
using morva::platform::sendCopyData;

// Runs the event loop until done() holds, or returns false on timeout. The window's notifier fires
// only from this loop, so a plain sleep would never see a message. done() is tested first, so a
// condition already met costs no turn.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// What a process of another user gets when it sends a text to this user's
// window: 0 when the datagram left, else the errno of the refusal.
int sendAsAnotherUser(const std::string& text) {
    // Worked out before the other process starts, so it is this user's path that gets addressed.
    const std::string path = morva::platform::copyDataSocketPath(TestEventReceiverWindow::kTitle);
    morva::platform::testing::OtherUserProcess other([&](morva::platform::testing::OtherUserProcess&) {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // 200 is neither 0 nor EACCES, so an unusable path fails the caller's check. The >= leaves
        // room for the closing NUL, already there from the zeroed address.
        if (path.empty() || path.size() >= sizeof(address.sun_path)) return 200;
        std::memcpy(address.sun_path, path.data(), path.size());
        std::string datagram(4, '\0');
        datagram += text;
        // The address length covers the path's bytes and one NUL, not the whole sockaddr_un.
        const ssize_t sent =
            sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1));
        return sent == static_cast<ssize_t>(datagram.size()) ? 0 : errno;
    });
    return other.join();
}

class TestEventReceiverWindowTest : public ::testing::Test {
protected:
    // Widgets need an application object before the first one is built.
    static void SetUpTestSuite() { ASSERT_NE(cg::ui::custom::testing::xvfbApplication(), nullptr); }
};

TEST_F(TestEventReceiverWindowTest, TextOfALocalToolBecomesTheTaskId) {
    TestAuto agent;
    struct Case {
        const char* what;
        std::string bytes;
        std::string taskId;
    };
    // In the third case 0xC3 opens a two-byte sequence that '(' cannot continue, and 0xFF is never
    // valid UTF-8, so each becomes EF BF BD while '(' and 'b' survive.
    const Case cases[] = {
        {"a task id", "task-7", "task-7"},
        {"no bytes clear it", "", ""},
        {"bad UTF-8 is replaced", std::string("a\xC3(b\xFF", 5), "a\xEF\xBF\xBD(b\xEF\xBF\xBD"},
        {"the code is not looked at", "task-8", "task-8"},
    };
    // Grows with each send, so the four cases carry codes 0 to 3 and the text must come through
    // under each.
    uint32_t code = 0;
    for (const Case& c : cases) {
        // A known id that no case sends, so the wait below ends only when the message has landed,
        // the empty one included.
        agent.handleEventData(QStringLiteral("before"));
        ASSERT_EQ(sendCopyData(TestEventReceiverWindow::kTitle, code++, c.bytes.data(), c.bytes.size()),
                  CopyDataSend::kSent)
            << c.what;
        ASSERT_TRUE(pumpUntil([&] { return agent.taskId() != "before"; })) << c.what;
        EXPECT_EQ(agent.taskId(), c.taskId) << c.what;
    }
}

// A window that cannot take messages says why: the title held by another
// window, or a message folder that is refused.
TEST_F(TestEventReceiverWindowTest, AWindowThatCannotReceiveLogsWhy) {
    morva::platform::testing::TempTree tree;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    // Copied, since setenv may invalidate what getenv returned.
    const std::string oldRuntime = runtime != nullptr ? runtime : "";
    // Set before copyDataFolder() is asked, so the folder lies in the temporary tree and the chmod
    // below does not touch the real one.
    setenv("XDG_RUNTIME_DIR", tree.root().c_str(), 1);
    const std::string title = "receiver-test-" + std::to_string(getpid());
    const std::string folder = morva::platform::copyDataFolder();
    struct Case {
        const char* what;
        bool holdTitle;
        mode_t folderMode;  // 0: as the first window makes it
        std::string logged;
    };
    const Case cases[] = {
        {"the title held", true, 0,
         "TestEventReceiverWindow cannot receive: another window holds the name " + title},
        {"a folder others may write", false, 0733,
         "TestEventReceiverWindow cannot receive: the message folder " + folder + " has mode 0733, not 0700"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::LogCapture log;
        // Declared outside the branch so the holder still owns the title while the second window
        // tries to bind it.
        std::unique_ptr<TestEventReceiverWindow> holder;
        if (c.holdTitle) {
            holder = std::make_unique<TestEventReceiverWindow>(title);
            ASSERT_TRUE(holder->isReceiving());
        } else {
            // The folder may already exist from the case before, so the result is ignored; chmod
            // then sets the exact mode, which umask could trim in mkdir.
            mkdir(folder.c_str(), 0700);
            ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        }
        TestEventReceiverWindow window(title);
        EXPECT_FALSE(window.isReceiving());
        EXPECT_EQ(log.count(c.logged), 1u) << c.logged;
        EXPECT_FALSE(log.has("the title is taken"));
        // Back to the mode the receiver accepts, so a later case is not refused for this one's
        // folder.
        chmod(folder.c_str(), 0700);
    }
    if (runtime != nullptr)
        setenv("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(TestEventReceiverWindowTest, AnotherUsersMessageNeverArrives) {
    if (!morva::platform::testing::canActAsOtherUser())
        GTEST_SKIP() << "not root: no process of another user can be made here";
    TestEventReceiverWindow window;
    ASSERT_TRUE(window.isReceiving());
    std::vector<QString> texts;
    QObject::connect(&window, &TestEventReceiverWindow::eventData, [&](QString t) { texts.push_back(t); });
    // The window's folder is closed to other users: the datagram never leaves.
    EXPECT_EQ(sendAsAnotherUser("intruder"), EACCES);
    // The own user's message is the one that arrives.
    ASSERT_EQ(sendCopyData(TestEventReceiverWindow::kTitle, 0, "mine", 4), CopyDataSend::kSent);
    ASSERT_TRUE(pumpUntil([&] { return !texts.empty(); }));
    // One more turn gives a second message the chance to show before the count is checked.
    QCoreApplication::processEvents();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].toStdString(), "mine");
}

}  // namespace
