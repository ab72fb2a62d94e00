// The event window under Xvfb with real copy-data datagrams, also one from
// another user.

#include "morvacommon/autotest/test_event_receiver_window.h"

#include "morvacommon/autotest/test_auto.h"
#include "morvacommon/widgets/custom/qt_test_support.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

namespace {

using morva::platform::CopyDataSend;
using morva::platform::sendCopyData;

bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The datagram as a process of user `uid` sends it to this user's window.
bool sendAs(uid_t uid, const std::string& text) {
    const uid_t owner = geteuid();
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
        const std::string name = morva::platform::copyDataSocketName(TestEventReceiverWindow::kTitle, owner);
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        std::string datagram(4, '\0');
        datagram += text;
        const ssize_t sent =
            sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size()));
        _exit(sent == static_cast<ssize_t>(datagram.size()) ? 0 : 4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class TestEventReceiverWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NE(cg::ui::custom::testing::xvfbApplication(), nullptr); }
};

TEST_F(TestEventReceiverWindowTest, TextOfALocalToolBecomesTheTaskId) {
    TestAuto agent;
    struct Case {
        const char* what;
        std::string bytes;
        std::string taskId;
    };
    const Case cases[] = {
        {"a task id", "task-7", "task-7"},
        {"no bytes clear it", "", ""},
        {"bad UTF-8 is replaced", std::string("a\xC3(b\xFF", 5), "a\xEF\xBF\xBD(b\xEF\xBF\xBD"},
        {"the code is not looked at", "task-8", "task-8"},
    };
    uint32_t code = 0;
    for (const Case& c : cases) {
        agent.handleEventData(QStringLiteral("before"));
        ASSERT_EQ(sendCopyData(TestEventReceiverWindow::kTitle, code++, c.bytes.data(), c.bytes.size()),
                  CopyDataSend::kSent)
            << c.what;
        ASSERT_TRUE(pumpUntil([&] { return agent.taskId() != "before"; })) << c.what;
        EXPECT_EQ(agent.taskId(), c.taskId) << c.what;
    }
}

TEST_F(TestEventReceiverWindowTest, AnotherUsersMessageIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    TestEventReceiverWindow window;
    ASSERT_TRUE(window.isReceiving());
    std::vector<QString> texts;
    QObject::connect(&window, &TestEventReceiverWindow::eventData, [&](QString t) { texts.push_back(t); });
    ASSERT_TRUE(sendAs(65534, "intruder"));
    // The own user's message behind it shows the other was read and dropped.
    ASSERT_EQ(sendCopyData(TestEventReceiverWindow::kTitle, 0, "mine", 4), CopyDataSend::kSent);
    ASSERT_TRUE(pumpUntil([&] { return !texts.empty(); }));
    QCoreApplication::processEvents();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].toStdString(), "mine");
}

}  // namespace
