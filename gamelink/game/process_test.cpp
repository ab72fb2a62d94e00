// The session object through IProcess: open's argument checks, its states
// and notices over every transport against the fake relay proxy and game
// server, connect and authorisation failures, close and reconn.

#include "gamelink/game/process.h"

#include "gamelink/base/gamelink_errors.h"
#include "gamelink/game/process_impl.h"
#include "gamelink/gamebase/game_test_support.h"
#include "tests/peers/game_server/fake_game_server.h"
#include "tests/peers/relay_proxy/fake_relay_proxy.h"
#include "tests/peers/relay_proxy/fake_stream_proxy.h"
#include "tests/support/loopback_ports.h"
#include "platform/testing/temp_tree.h"
#include "tests/support/process_resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cg::client::game {
namespace {

using game_server::Bytes;
using game_server::FakeGameServer;
using relay_proxy::FakeRelayProxy;
using relay_proxy::FakeStreamProxy;
using testing::ScopedSettings;
using testing::ServiceRecorder;
using testing::waitUntil;

// Drives one session at a time through open, connect, authorisation, close and reconn, and checks
// what its owner is told at each step. A case copies the fixture's valid arguments, changes what
// it needs, points the session at a fake proxy or a refusing port and passes an Owner as the
// callback. The session's notices pile up in the Owner under one mutex, and the test waits on its
// condition variable before it compares whole histories. Fakes, environment variables and scoped
// settings have to be in place before open, and the Owner has to outlive the session that holds
// its pointer. Waits last 20 s by default, so a missing event fails a case instead of hanging it.
constexpr int kWaitMs = 20000;

// The owner's side: records states and result notices.
class Owner : public ProcessCallback {
public:
    // One notice as it came: notice is the tag the callback passed to result(), such as "connect"
    // or "auth", and the tests look it up by that tag.
    struct Result {
        std::string notice;
        int module, code, subCode;
        std::string msg;
    };

    // The inner block releases the mutex before notify_all, so a woken waiter does not run
    // straight into a lock still held here.
    void onProcessState(int state) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_states.push_back(state);
        }
        m_changed.notify_all();
    }
    // The result callbacks differ only in the tag they pass on; result() does the locking, storing
    // and waking for them.
    void onProcessConnect(int m, int c, int s, const char* msg) override { result("connect", m, c, s, msg); }
    void onProcessDisconnect(int m, int c, int s, const char* msg) override {
        result("disconnect", m, c, s, msg);
    }
    // Appends, so several blocks become one byte run and a test does not depend on how the
    // transport split them.
    void onProcessRecv(const unsigned char* data, unsigned length) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.insert(m_received.end(), data, data + length);
        }
        m_changed.notify_all();
    }
    void onProcessAuth(int m, int c, int s, const char* msg) override { result("auth", m, c, s, msg); }
    void onProcessBegin(int m, int c, int s, const char* msg) override { result("begin", m, c, s, msg); }
    void onProcessEnd(int m, int c, int s, const char* msg) override { result("end", m, c, s, msg); }
    void onProcessDocDownload(int m, int c, int s, const char* msg) override {
        result("download", m, c, s, msg);
    }
    void onProcessDocUpload(int m, int c, int s, const char* msg) override { result("upload", m, c, s, msg); }
    // Callbacks with empty bodies leave no record, so nothing in Owner can wait for them.
    void onProcessAudioStreamIn(int, int, int, int, int, int, int, int) override {}
    void onProcessAudioStreamOut(int) override {}
    void onProcessAudioData(int, int, int, int, int, int, int, int, const void**, int*) override {}
    void onProcessVideoFrame(frame_info_t*, uint8_t**, int*) override {}
    void onProcessCursorVisibility(bool) override {}
    void onProcessCursorPos(float, float) override {}
    void onProcessGameControllerVibration(int, const uint16_t*) override {}
    void onProcessCgsInfo(int, int) override {}
    void onProcessEncrypt(int m, int c, int s, const char* msg) override { result("encrypt", m, c, s, msg); }
    void onProcessHardwareInfo(int, const void*, int) override {}
    void onProcessImeEnableStat(bool) override {}
    void onProcessImeCompositionPos(float, float, float) override {}
    void onProcessVideoLagging() override {}
    void onProcessCursorImageNew(const void*, int) override {}
    void onProcessCursorImageIndex(int) override {}
    void onProcessHiJackUrl(const void*, int) override {}
    void onProcessMicrophoneState(bool) override {}

    // Hands out a copy taken under the lock; the test can compare it at leisure while the session
    // goes on adding states.
    std::vector<int> states() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_states;
    }
    std::vector<Result> results() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_results;
    }
    // Searches the whole history, not just the latest state, so a state already passed counts and
    // there is no race with a fast session. For the same reason it cannot wait for a second visit
    // to a state. False means the time ran out.
    bool waitForState(int state, int timeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (int s : m_states)
                if (s == state) return true;
            return false;
        });
    }
    // Same rule as waitForState: a notice recorded before the call satisfies it at once.
    bool waitForResult(const std::string& notice, int timeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& r : m_results)
                if (r.notice == notice) return true;
            return false;
        });
    }
    // Waits for at least this many bytes; a test that wants the exact content compares received()
    // afterwards, which also shows surplus bytes that have arrived by then.
    bool waitForReceived(size_t bytes) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                  [&] { return m_received.size() >= bytes; });
    }
    Bytes received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    // Does not wait, so call waitForResult first unless the notice must already be there. Without
    // a match it returns notice "none" with module 0, code 0 and an empty message; a code of 0
    // alone therefore does not prove that the notice came, while the notice or module field does.
    Result first(const std::string& notice) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& r : m_results)
            if (r.notice == notice) return r;
        return {"none", 0, 0, 0, ""};
    }

private:
    // A null message is stored as "(null)", since building a std::string from a null pointer is
    // undefined, and so that null stays distinct from the empty message some tests expect.
    void result(const char* notice, int m, int c, int s, const char* msg) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_results.push_back({notice, m, c, s, msg ? msg : "(null)"});
        }
        m_changed.notify_all();
    }
    // Guards the three vectors below; m_changed is signalled after each addition to one of them,
    // and the waiters recheck their own condition.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_states;
    std::vector<Result> m_results;
    Bytes m_received;
};

// open's arguments, valid unless a case changes one.
struct OpenArgs {
    // The text members are borrowed pointers, so a string put here through c_str() has to live at
    // least until openOn returns.
    const char* deviceId = "device";
    const char* userId = "user";
    const char* sessionKey = "session-key";
    const char* threadId = "thread-1";
    const char* proxyAddress = "127.0.0.1";
    // Only a placeholder: the fixture's SetUp replaces it with the port that refuses connections.
    int proxyPort = 1;
    const char* gameServerAddress = "10.0.0.7";
    const char* option = "gid=42";
    const char* gameId = "game";
    int audioFlag = 1, audioChannels = 2, audioSampleRate = 48000, audioBitRate = 128000;
    int videoCodec = 1, width = 1920, height = 1080, fps = 60;
    int launchMode = 1, launchParam = 0, renderWindow = 0;
    const char* launchText = nullptr;

    // Spells out the long positional call in one place, so a case names just the field it changes.
    // It is const, so the same arguments can open again, and error may be null for tests that do
    // not look at it.
    bool openOn(IProcess& p, ProcessCallback* owner, cg::client::error::ErrorHelper* error) const {
        return p.open(deviceId, userId, sessionKey, threadId, proxyAddress, proxyPort, gameServerAddress,
                      option, gameId, audioFlag, audioChannels, audioSampleRate, audioBitRate, videoCodec,
                      width, height, fps, launchMode, launchParam, renderWindow, owner, launchText, error);
    }
};

// Changes the environment of the whole test process and overwrites an earlier value. It has to run
// before open; SetUp points it back at the refusing port for each test.
void setAbilityPort(int port) { setenv("NETRELAY_ABILITY_PORT", std::to_string(port).c_str(), 1); }

// Sends the object back to the factory that created it, instead of letting unique_ptr call delete
// on it.
struct ProcessDeleter {
    void operator()(IProcess* p) const { ProcessFactory::destroy(p); }
};
using ProcessPtr = std::unique_ptr<IProcess, ProcessDeleter>;

// The members outlive the test body, so a session held in a local ProcessPtr is destroyed before
// the owner whose pointer it was given.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing answers: the probe fails at once and a connect is refused.
        setAbilityPort(refusing.port());
        // With unchanged arguments open succeeds but the connect is refused; tests that need a
        // live session overwrite this port with a fake's.
        args.proxyPort = refusing.port();
    }

    ScopedSettings settings;
    ServiceRecorder services;
    test_support::RefusingPort refusing;
    OpenArgs args;
    Owner owner;
};

TEST_F(ProcessTest, OpenChecksEveryArgument) {
    const struct {
        const char* name;
        // Applied to a fresh copy of args, so one case's change does not leak into the next.
        std::function<void(OpenArgs&)> change;
        // Expected result of open. The limits are tested from both sides where the table has a
        // pair: width 7680 passes and 7681 fails, 16 channels pass and 17 fail, port 65535 passes
        // and 65536 fails.
        bool ok;
    } cases[] = {
        {"all valid", [](OpenArgs&) {}, true},
        {"largest picture", [](OpenArgs& a) { a.width = 7680, a.height = 4320; }, true},
        {"16 channels", [](OpenArgs& a) { a.audioChannels = 16; }, true},
        {"codec 0", [](OpenArgs& a) { a.videoCodec = 0; }, true},
        {"codec 2", [](OpenArgs& a) { a.videoCodec = 2; }, true},
        {"null launch text", [](OpenArgs& a) { a.launchText = nullptr; }, true},
        {"empty option", [](OpenArgs& a) { a.option = ""; }, true},
        {"highest port", [](OpenArgs& a) { a.proxyPort = 65535; }, true},
        {"width 7681", [](OpenArgs& a) { a.width = 7681; }, false},
        {"width 0", [](OpenArgs& a) { a.width = 0; }, false},
        {"height 4321", [](OpenArgs& a) { a.height = 4321; }, false},
        {"height -1", [](OpenArgs& a) { a.height = -1; }, false},
        {"17 channels", [](OpenArgs& a) { a.audioChannels = 17; }, false},
        {"0 channels", [](OpenArgs& a) { a.audioChannels = 0; }, false},
        {"fps 0", [](OpenArgs& a) { a.fps = 0; }, false},
        {"codec 5", [](OpenArgs& a) { a.videoCodec = 5; }, false},
        {"codec -1", [](OpenArgs& a) { a.videoCodec = -1; }, false},
        {"sample rate 0", [](OpenArgs& a) { a.audioSampleRate = 0; }, false},
        {"bit rate 0", [](OpenArgs& a) { a.audioBitRate = 0; }, false},
        {"empty device id", [](OpenArgs& a) { a.deviceId = ""; }, false},
        {"null user id", [](OpenArgs& a) { a.userId = nullptr; }, false},
        {"empty session key", [](OpenArgs& a) { a.sessionKey = ""; }, false},
        {"empty thread id", [](OpenArgs& a) { a.threadId = ""; }, false},
        {"empty game server", [](OpenArgs& a) { a.gameServerAddress = ""; }, false},
        {"empty game id", [](OpenArgs& a) { a.gameId = ""; }, false},
        {"null option", [](OpenArgs& a) { a.option = nullptr; }, false},
        {"empty proxy address", [](OpenArgs& a) { a.proxyAddress = ""; }, false},
        {"null proxy address", [](OpenArgs& a) { a.proxyAddress = nullptr; }, false},
        {"port 0", [](OpenArgs& a) { a.proxyPort = 0; }, false},
        {"port 65536", [](OpenArgs& a) { a.proxyPort = 65536; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops reports of earlier cases; otherwise the count of exactly one below would include
        // them.
        services.clear();
        OpenArgs a = args;
        c.change(a);
        ProcessPtr p(ProcessFactory::create());
        ASSERT_TRUE(p);
        cg::client::error::ErrorHelper error;
        EXPECT_EQ(c.ok, a.openOn(*p, &owner, &error));
        if (c.ok) {
            // A successful open also fills the helper, with code 0 and the text "no error".
            EXPECT_EQ(0, error.code);
            EXPECT_EQ("no error", error.msg);
        } else {
            EXPECT_EQ(7, error.module);
            EXPECT_EQ(kProcessInvalidParam, error.code);
            EXPECT_EQ("invalid param", error.msg);
            // A rejected open is reported once through the services as well as returned to the
            // caller.
            EXPECT_EQ(1, services.countReports(kProcessInvalidParam));
        }
        // Also runs after a rejected open, so close has to cope with a session that never started.
        p->close();
    }
}

TEST_F(ProcessTest, DirectConnectionSettingAcceptsAnEmptyProxy) {
    // The direct connection's HTTP request goes to a port that refuses it.
    ScopedSettings direct(
        "[game]\nconnect_cgs_directly = true\ncgs_http_port = " + std::to_string(refusing.port()) + "\n");
    // Keeps a proxy named in the environment from taking the HTTP request, which has to reach the
    // refusing port itself.
    unsetenv("http_proxy");
    OpenArgs a = args;
    // An empty address and port 0 each make open fail in OpenChecksEveryArgument; here the direct
    // connection setting lifts both checks.
    a.proxyAddress = "";
    a.proxyPort = 0;
    a.gameServerAddress = "127.0.0.1";
    ProcessPtr p(ProcessFactory::create());
    cg::client::error::ErrorHelper error;
    EXPECT_TRUE(a.openOn(*p, &owner, &error)) << error.msg;
    // Read without a wait: the failed request must have been told to the owner by the time open
    // returns.
    const Owner::Result connect = owner.first("connect");
    EXPECT_EQ(kProcessDirectConnectFailed, connect.code)
        << "told through onProcessConnect, not open's result";
    // Needed before the next open on the same object, because a session that is still open answers
    // true without checking its arguments.
    p->close();
    // The setting lets an empty proxy address through, but not a null one.
    a.proxyAddress = nullptr;
    EXPECT_FALSE(a.openOn(*p, &owner, &error));
    EXPECT_EQ(kProcessInvalidParam, error.code);
    p->close();
}

TEST_F(ProcessTest, CodecTwoRunsAsH265OnlyWhereTheProbeSaysSo) {
    for (bool h265 : {false, true}) {
        SCOPED_TRACE(h265);
        // In place before open, which picks the codec. With codec 2 requested, a probe of false
        // gives codec 1 and logs "h265 support:0"; a probe of true keeps 2 and logs "h265
        // support:1".
        testing::ScopedH265Probe probe(h265);
        ProcessImpl p;
        OpenArgs a = args;
        a.videoCodec = 2;
        ASSERT_TRUE(a.openOn(p, &owner, nullptr));
        EXPECT_EQ(h265 ? 2 : 1, p.videoCodec());
        EXPECT_EQ(1, services.countLines(h265 ? "h265 support:1" : "h265 support:0", kLogInfo));
        p.close();
        // Cleared after close, so the second pass counts only its own log line.
        services.clear();
    }
}

TEST_F(ProcessTest, SecondOpenReturnsTrueAndChangesNothing) {
    ProcessImpl p;
    ASSERT_TRUE(args.openOn(p, &owner, nullptr));
    OpenArgs other = args;
    other.threadId = "thread-2";
    // A width of 0 is rejected on a fresh session, so the true below shows that the second open
    // returns before the checks.
    other.width = 0;  // would fail the checks
    EXPECT_TRUE(other.openOn(p, &owner, nullptr));
    EXPECT_STREQ("thread-1", p.getThreadId());
    // Still the first call's width, not the 0 just passed.
    EXPECT_EQ(1920, p.width());
    p.close();
}

TEST_F(ProcessTest, ReconnBeforeOpenFails) {
    ProcessPtr p(ProcessFactory::create());
    EXPECT_FALSE(p->reconn());
    EXPECT_EQ(1, services.countLines("proto is nullptr", kLogError));
    // The thread id before open is an empty string and not null; EXPECT_STREQ tells the two apart.
    EXPECT_STREQ("", p->getThreadId());
}

TEST_F(ProcessTest, RefusedConnectIsToldThroughOnProcessConnect) {
    ProcessPtr p(ProcessFactory::create());
    ASSERT_TRUE(args.openOn(*p, &owner, nullptr));
    // Open returned true above although the connect fails; the failure arrives later as a notice,
    // so it has to be waited for.
    ASSERT_TRUE(owner.waitForResult("connect"));
    const Owner::Result r = owner.first("connect");
    EXPECT_EQ(7, r.module);
    EXPECT_EQ(kProcessConnectTimeout, r.code);
    // On Linux 111 is ECONNREFUSED. A refusal is thus told under the connect time-out code, with
    // the system error as sub-code, and the message joins the two as "-2003-111".
    EXPECT_EQ(111, r.subCode);
    EXPECT_EQ("connect time out, -2003-111", r.msg);
    // The report may come after the owner's notice, hence a wait and not a plain count.
    EXPECT_TRUE(services.waitForReport(kProcessConnectTimeout, kWaitMs));
    // The history stops at 2; the step to 3, which sessions that do connect show, is missing.
    EXPECT_EQ((std::vector<int>{0, 2}), owner.states());
    p->close();
}

// Every sender, as the owner calls it.
std::vector<std::pair<const char*, std::function<bool(IProcess&)>>> senders() {
    // Static because the returned lambdas use both arrays after this function has returned; a
    // static local also needs no capture.
    static const uint32_t units[2] = {0x41, 0x42};
    static const uint8_t packet[16] = {2};
    return {
        {"sendClose", [](IProcess& p) { return p.sendClose(); }},
        {"sendGameControllerPlugin", [](IProcess& p) { return p.sendGameControllerPlugin(0); }},
        {"sendGameControllerUnplug", [](IProcess& p) { return p.sendGameControllerUnplug(0); }},
        {"sendGameControllerState", [](IProcess& p) { return p.sendGameControllerState(0, nullptr); }},
        {"sendKeyboardKey", [](IProcess& p) { return p.sendKeyboardKey(0, 65, 0, 1, 0); }},
        {"sendClipboardData", [](IProcess& p) { return p.sendClipboardData("abc", 3); }},
        {"sendMouseKey", [](IProcess& p) { return p.sendMouseKey(0, 1, 1, 10, 10, 100, 100); }},
        {"sendMouseMove", [](IProcess& p) { return p.sendMouseMove(0, 1, 1, 10, 10, 100, 100); }},
        {"sendMousePos", [](IProcess& p) { return p.sendMousePos(0, 10, 10, 100, 100); }},
        {"sendMouseWheel", [](IProcess& p) { return p.sendMouseWheel(0, 120, 10, 10, 100, 100); }},
        {"sendFocusIn", [](IProcess& p) { return p.sendFocusIn(0); }},
        {"sendFocusOut", [](IProcess& p) { return p.sendFocusOut(0); }},
        {"sendImeText", [](IProcess& p) { return p.sendImeText(0, units, 2); }},
        {"sendFrameInfo", [](IProcess& p) { return p.sendFrameInfo(nullptr); }},
        {"sendGodSwitchGameVideo", [](IProcess& p) { return p.sendGodSwitchGameVideo(1280, 720, 30); }},
        {"sendMicrophoneEncodeData",
         [](IProcess& p) { return p.sendMicrophoneEncodeData(packet, sizeof packet); }},
    };
}

// ---- against the proxy and game server, over each transport ---------------------

struct TransportCase {
    // Becomes the suffix of the generated test name, so it has to be unique and made of characters
    // googletest accepts.
    const char* name;
    uint16_t abilityMask;
    GameCloudConfig config;
    // True sends the session to the FakeStreamProxy's port, while the ability probe still goes to
    // the FakeRelayProxy.
    bool stream;
};

class SessionOverEachTransport : public ProcessTest, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(SessionOverEachTransport, ReachesAuthorisedInOrderAndCloseLeavesNothingRunning) {
    const TransportCase& c = GetParam();
    FakeGameServer server;
    // A reserved control message: read and ignored, so the session stays
    // authorised (a capability here would start the game).
    const Bytes greeting = game_server::bodyFrame(3, 2, Bytes(12, 1));
    server.setGreeting(greeting);
    FakeRelayProxy proxy;
    proxy.ability.mask = c.abilityMask;
    proxy.backend = server.backend();
    FakeStreamProxy stream;
    if (c.stream) server.attach(stream);
    ASSERT_TRUE(proxy.start());
    if (c.stream) {
        ASSERT_TRUE(stream.start());
    }
    // Replaces the refusing port from SetUp, so this time the probe gets an answer carrying the
    // case's ability mask.
    setAbilityPort(proxy.port());
    testing::ScopedCloudConfig cloud(true, c.config);
    // Counted once the fakes are running, so their threads belong to the baseline and only what
    // the session adds can exceed it.
    const int threads = test_support::threadCount();

    ProcessPtr p(ProcessFactory::create());
    OpenArgs a = args;
    a.proxyPort = c.stream ? stream.port() : proxy.port();
    ASSERT_TRUE(a.openOn(*p, &owner, nullptr));
    ASSERT_TRUE(owner.waitForState(kProcessStateAuthorised));
    // Compares the full history, so a skipped, repeated or swapped state fails, which waiting for
    // the last one would not show.
    EXPECT_EQ((std::vector<int>{0, 2, 3, 4, 5}), owner.states());
    EXPECT_EQ(kProcessStateAuthorised, p->getState());
    const Owner::Result connect = owner.first("connect");
    EXPECT_EQ(7, connect.module);
    EXPECT_EQ(0, connect.code);
    EXPECT_EQ("", connect.msg);
    const Owner::Result auth = owner.first("auth");
    EXPECT_EQ(0, auth.code);
    EXPECT_EQ("", auth.msg);
    // Every block, before it is read: the proxy's reply too where the
    // session authorised itself.
    Bytes expected = c.stream ? Bytes() : Bytes{0xFC, 0xCF, 2, 0, 0, 0, 0, 0};
    // Appended one byte at a time: GCC 12 misreads the range insert into a
    // vector that may be empty as an overflow (-Wstringop-overflow).
    std::copy(greeting.begin(), greeting.end(), std::back_inserter(expected));
    // The expected bytes are the greeting, preceded by the eight-byte proxy reply when no stream
    // proxy is used. Waiting for the size first keeps the comparison from running on a
    // half-received block.
    ASSERT_TRUE(owner.waitForReceived(expected.size()));
    EXPECT_EQ(expected, owner.received());
    // The counterpart to the loop after close: the same call that works here has to return false
    // there.
    EXPECT_TRUE(p->sendMousePos(0, 1, 1, 10, 10));

    p->close();
    // Checked without a wait: close has to deliver both 22 and 0 before it returns.
    EXPECT_EQ((std::vector<int>{0, 2, 3, 4, 5, 22, 0}), owner.states());
    const Owner::Result disconnect = owner.first("disconnect");
    EXPECT_EQ(0, disconnect.code);
    EXPECT_EQ(kProcessStateIdle, p->getState());
    // Covers the null arguments in senders() too; on a closed session they have to yield false
    // like the others.
    for (const auto& s : senders()) EXPECT_FALSE(s.second(*p)) << s.first << " after close";
    // Polls because a thread may still be winding down, and accepts fewer than the baseline since
    // the fakes may drop threads of their own.
    EXPECT_TRUE(waitUntil([&] { return test_support::threadCount() <= threads; }, kWaitMs))
        << "threads left: " << test_support::threadCount() - threads;
}

INSTANTIATE_TEST_SUITE_P(Transports, SessionOverEachTransport,
                         ::testing::Values(TransportCase{"Tcp", 0x1, {0, 0, 0, false}, false},
                                           TransportCase{"Udp", 0x3, {1, 0, 0, false}, false},
                                           TransportCase{"MultiTcp", 0x5, {0, 1, 1, false}, true},
                                           TransportCase{"MultiNoTcp", 0x5, {0, 1, 0, false}, true}),
                         [](const ::testing::TestParamInfo<TransportCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ProcessTest, RefusedAuthorisationGivesItsCodeAndEndsTheTransport) {
    const struct {
        // The values sit at the edges of the three groups: 1 and 400 give the low code, 401 and
        // 19999 the middle one, 20000 and 65535 the high one.
        uint16_t result;
        int code;
    } cases[] = {
        {1, kProcessAuthLow},        {400, kProcessAuthLow},    {401, kProcessAuthMiddle},
        {19999, kProcessAuthMiddle}, {20000, kProcessAuthHigh}, {65535, kProcessAuthHigh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        // A fresh Owner per case, because first() would otherwise return an earlier case's notice.
        // It is declared before p and so destroyed after it.
        Owner seen;
        services.clear();
        FakeRelayProxy proxy;
        proxy.auth.kind = relay_proxy::AuthAnswer::Kind::kRefuse;
        proxy.auth.result = c.result;
        ASSERT_TRUE(proxy.start());
        ProcessPtr p(ProcessFactory::create());
        OpenArgs a = args;
        a.proxyPort = proxy.port();
        ASSERT_TRUE(a.openOn(*p, &seen, nullptr));
        ASSERT_TRUE(seen.waitForResult("auth"));
        const Owner::Result auth = seen.first("auth");
        EXPECT_EQ(c.code, auth.code);
        EXPECT_EQ(c.result, auth.subCode);
        // For result 401 the message reads "auth error, 401-0, ", with nothing after the last
        // comma.
        EXPECT_EQ("auth error, " + std::to_string(c.result) + "-0, ", auth.msg);
        EXPECT_EQ(1, services.countReports(c.code));
        // The auth notice can be seen before the transport has ended, so the history is compared
        // only once its closing state is in.
        ASSERT_TRUE(seen.waitForState(kProcessStateTransportClosed));
        EXPECT_EQ((std::vector<int>{0, 2, 3, 4, 22}), seen.states()) << "never authorised";
        p->close();
    }
}

TEST_F(ProcessTest, ReconnGoesThroughConnectAndAuthorisationAgain) {
    FakeGameServer server;
    server.setGreeting(game_server::bodyFrame(3, 9, Bytes(4, 1)));
    FakeRelayProxy proxy;
    proxy.backend = server.backend();
    ASSERT_TRUE(proxy.start());
    ProcessPtr p(ProcessFactory::create());
    OpenArgs a = args;
    a.proxyPort = proxy.port();
    ASSERT_TRUE(a.openOn(*p, &owner, nullptr));
    // Reconn is to start from a finished first round; otherwise the two rounds' states could not
    // be told apart in the history.
    ASSERT_TRUE(owner.waitForState(kProcessStateAuthorised));
    ASSERT_TRUE(p->reconn());
    // Waits for the count, since waitForState(kProcessStateAuthorised) would return at once on the
    // first round. Five states come from open and four from reconn, nine in total.
    ASSERT_TRUE(waitUntil([&] { return owner.states().size() >= 9; }, kWaitMs));
    // The second round runs 22, 3, 4, 5: it neither returns to 0 nor passes 2 again.
    EXPECT_EQ((std::vector<int>{0, 2, 3, 4, 5, 22, 3, 4, 5}), owner.states());
    // Two connections at the game server show that the session went through the proxy again, not
    // just through its own states.
    EXPECT_EQ(2, server.connectionCount());
    p->close();
}

TEST_F(ProcessTest, DestroyingAnOpenSessionLeavesNoThread) {
    FakeRelayProxy proxy;
    ASSERT_TRUE(proxy.start());
    const int threads = test_support::threadCount();
    ProcessPtr p(ProcessFactory::create());
    OpenArgs a = args;
    a.proxyPort = proxy.port();
    ASSERT_TRUE(a.openOn(*p, &owner, nullptr));
    ASSERT_TRUE(owner.waitForState(kProcessStateAuthorised));
    // No close beforehand: destroying the session alone has to end its threads.
    p.reset();
    EXPECT_TRUE(waitUntil([&] { return test_support::threadCount() <= threads; }, kWaitMs));
}

// Every road on which a session fails leaves the process holding no more
// descriptors than before it: sockets, the game's settings file and its
// lock included. Each case plays its own game, so its settings file is
// opened for the first time inside the count.
TEST_F(ProcessTest, FailedSessionsLeaveNoDescriptorBehind) {
    morva::platform::testing::TempTree data;
    const char* const oldData = std::getenv("XDG_DATA_HOME");
    // Copied because the later setenv may invalidate the text getenv returned; after that oldData
    // is only tested for null.
    const std::string keptData = oldData ? oldData : "";
    setenv("XDG_DATA_HOME", data.root().c_str(), 1);
    enum class Road { kRefusedConnect, kRefusedAuthorisation, kClosedMidHandshake, kStalledHandshake };
    const struct Case {
        const char* name;
        Road road;
        const char* notice;  // what tells that the session failed
        // Upper limit for the notice, not a fixed delay. The stalled case gets 16 s for the
        // session's own time-out plus the usual 20 s, 36 s altogether.
        int waitMs;
    } cases[] = {
        {"refused connect", Road::kRefusedConnect, "connect", kWaitMs},
        {"refused authorisation", Road::kRefusedAuthorisation, "auth", kWaitMs},
        {"closed mid-handshake", Road::kClosedMidHandshake, "disconnect", kWaitMs},
        // The session's own receive time-out (16 s) ends it; nothing shorter
        // can be set from outside.
        {"stalled handshake", Road::kStalledHandshake, "disconnect", GameProtocol::kRecvTimeoutMs + kWaitMs},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRelayProxy proxy;
        if (c.road == Road::kRefusedAuthorisation) {
            proxy.auth.kind = relay_proxy::AuthAnswer::Kind::kRefuse;
            proxy.auth.result = 401;
        } else if (c.road == Road::kClosedMidHandshake) {
            proxy.backend = relay_proxy::makeCloseBackend();
        } else if (c.road == Road::kStalledHandshake) {
            proxy.backend = relay_proxy::makeSilentBackend();
        }
        // For the refused connect the proxy is never started, and the session keeps the refusing
        // port from args.
        if (c.road != Road::kRefusedConnect) {
            ASSERT_TRUE(proxy.start());
        }
        const std::string game = "fd-road-" + std::to_string(n++);
        // Taken after the proxy has started, so its listening socket is part of the baseline and
        // is not mistaken for a leak.
        const int before = test_support::openDescriptorCount();
        {
            // Owner and session live in this inner block, so both are gone before the descriptors
            // are counted again.
            Owner seen;
            ProcessPtr p(ProcessFactory::create());
            OpenArgs a = args;
            // The string is declared outside the block and so outlives the session that was opened
            // with its text.
            a.gameId = game.c_str();
            if (c.road != Road::kRefusedConnect) a.proxyPort = proxy.port();
            ASSERT_TRUE(a.openOn(*p, &seen, nullptr));
            ASSERT_TRUE(seen.waitForResult(c.notice, c.waitMs));
            p->close();
        }
        // The peer's side of a connection may close a moment later.
        EXPECT_TRUE(waitUntil([&] { return test_support::openDescriptorCount() <= before; }, kWaitMs))
            << "descriptors left: " << test_support::openDescriptorCount() - before;
        proxy.stop();
    }
    // Puts the variable back as it was; if it did not exist before, it is removed and not left
    // behind empty.
    if (oldData)
        setenv("XDG_DATA_HOME", keptData.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace cg::client::game
