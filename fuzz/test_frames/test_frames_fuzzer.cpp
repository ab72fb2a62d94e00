// The test agent's side of the harness link: the bytes, cut into WebSocket
// messages at the places the input's first byte picks, go through the frame
// reader, and every whole frame through the agent's handlers (each handler's
// parse of its message), as the main thread handles them.

#include "morvacommon/autotest/test_auto.h"
#include "morvacommon/autotest/test_frames.h"

#include "signkit/user.h"

#include <QApplication>

#include <cstdint>
#include <string>
#include <unistd.h>
#include <cstdlib>
#include <vector>

namespace {

// Takes every code without a network.
class QuietAccount : public cg::client::user::IUser {
public:
    bool reserved1() override { return false; }
    bool login(const char* code) override { return code != nullptr && code[0] != 'x'; }
    bool reserved2(int, int) override { return false; }
    bool reserved3() override { return false; }
    void logout() override {}
    void cancel() override {}
    int accountType() override { return cg::client::user::USER_ACCOUNT_TEST; }
    const char* reservedString1() override { return ""; }
    const char* sessionKey() override { return ""; }
    const char* morvaToken() override { return ""; }
    const char* openId() override { return ""; }
    const char* userId() override { return ""; }
    const char* reservedString2() override { return ""; }
    const char* gender() override { return ""; }
    const char* headUrl() override { return ""; }
    const char* nickname() override { return ""; }
    void setApiBase(const char*) override {}
    void setCallback(cg::client::user::IUserCallback*) override {}
    void setAppName(const char*) override {}
};

TestAuto* agent() {
    static QuietAccount account;
    static TestAuto* made = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "test_frames_fuzzer";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        TestAuto::Options options;
        options.account = [] { return static_cast<cg::client::user::IUser*>(&account); };
        options.programFolder = "/nonexistent";
        options.eventWindowTitle = "test-frames-fuzzer-" + std::to_string(getpid());
        return new TestAuto(options);
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    TestAuto* handler = agent();
    const size_t step = 1 + data[0] % 16;
    cg::client::test::TestFrameReader reader;
    std::vector<cg::client::test::TestFrame> frames;
    for (size_t at = 1; at < size; at += step) {
        const size_t length = at + step <= size ? step : size - at;
        if (reader.append(data + at, length, frames) != cg::client::test::TestFrameReader::Result::kOk) break;
    }
    for (const auto& frame : frames) handler->handleFrame(frame.type, frame.payload);
    return 0;
}
