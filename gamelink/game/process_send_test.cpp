// The session's senders as the game server receives them: the layout and
// total of every client message with its limits, and senders on several
// threads (one buffer each, the scratch buffer shared) that never mix their
// frames and that close waits for.

#include "gamelink/debug/xinput_gamepad.h"
#include "gamelink/game/client_messages.h"
#include "gamelink/game/process_impl.h"
#include "gamelink/game/streaming_session_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace cg::client::game {
namespace {

using game_server::Bytes;
using game_server::ClientFrame;
using testing::ServiceRecorder;
using testing::StreamingSession;

constexpr int kWaitMs = StreamingSession::kWaitMs;

// Builds the expected bytes by shifting, so the result does not depend on the host's byte order:
// 48000 is 0xBB80 and gives 80 BB 00 00.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Copies the float's bit pattern instead of converting its value: 0.5f is 0x3F000000 and gives 00
// 00 00 3F.
Bytes f32(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return le32(bits);
}
// Joins literal bytes and encoded fields, so that a table row can spell out a payload in wire
// order.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Client frames other than the round-trip requests, which run on their own.
std::vector<ClientFrame> inputFrames(StreamingSession& s) {
    // The filter drops types 5 and 10 and, within type 3, the subtypes 2, 3 and 6. Focus (1 and
    // 5), close (4), video mode (9) and clipboard (11) also have type 3 and must stay visible, so
    // a new message under a dropped number would go unseen by the table test.
    std::vector<ClientFrame> out;
    for (auto& f : s.server.frames())
        if (!(f.type == 3 && (f.subType() == 3 || f.subType() == 6 || f.subType() == 2)) && f.type != 10 &&
            f.type != 5)
            out.push_back(f);
    return out;
}

// Each row makes one call and compares the next frame at the server with the expected bytes. The
// rows share one session, and the close row comes first: it is just another message here and does
// not stop the later ones.
TEST(ProcessSend, EveryMessageHasItsLayoutTotalAndLimits) {
    // Declared before the session, so it is destroyed after it and still exists while the session
    // shuts down.
    ServiceRecorder services;
    StreamingSession s;
    // Encryption is switched off so the bytes arrive as built; each received frame is checked for
    // that below.
    ASSERT_TRUE(s.start(game_server::HandshakeScript(), "encrypt_off = true\n"));

    // The sample data is static so that the lambdas in the table can use it without capturing it.
    static const std::string clip2048(2048, 'c');
    // Each 32-bit unit travels as two 16-bit halves, high half first and each little-endian:
    // 0x00410042 becomes 41 00 42 00.
    static const std::vector<uint32_t> ime300(300, 0x00410042);
    // Three 4-byte fields and one data byte, the shortest packet that is sent. mic12 is the same
    // without the data byte and must be refused.
    static const Bytes mic13 = cat({{2, 0, 0, 0}, le32(48000), {1, 0, 0, 0}, {0x77}});
    static const Bytes mic12(mic13.begin(), mic13.begin() + 12);
    static const uint32_t ime2[2] = {0x00410042, 0x00000001};
    // The five buttons map to bits 0, 3, 4, 6 and 10, which is 1 + 8 + 16 + 64 + 1024 = 0x459.
    // Triggers 128 and 255 widen to 0x8080 and 0xFFFF, and on the wire they follow the four stick
    // values, although they precede them in this struct.
    static XINPUT_GAMEPAD pad{0x1000 | 0x8000 | 0x0100 | 0x0020 | 0x0001, 128, 255, -1, 2, -32768, 32767};

    const struct {
        const char* name;
        // Takes the interface, not the implementation, so every row calls through IProcess as an
        // outside caller would.
        std::function<bool(IProcess&)> send;
        // The expected return value. It does not by itself promise a frame: the mouse position row
        // returns true and sends nothing.
        bool ok;
        // Type 0 means that no frame may arrive. The total counts the whole frame, 24 bytes more
        // than the payload: close has 4 payload bytes and a total of 28, video mode 20 and 44.
        uint32_t type, total;
        Bytes start;  // the payload's first bytes (frame offset 16 on)
        // Part of a log line that must appear exactly once during the call; with nullptr the log
        // is not checked.
        const char* log;
    } cases[] = {
        {"close", [](IProcess& p) { return p.sendClose(); }, true, 3, 28, {4, 0, 0, 0}, "before sendclose 1"},
        {"focus out",
         [](IProcess& p) { return p.sendFocusOut(0); },
         true,
         3,
         32,
         {1, 0, 4, 0, 0, 0, 0, 0},
         nullptr},
        {"focus in",
         [](IProcess& p) { return p.sendFocusIn(0); },
         true,
         3,
         32,
         {5, 0, 4, 0, 0, 0, 0, 0},
         nullptr},
        {"clipboard", [](IProcess& p) { return p.sendClipboardData("abc", 3); }, true, 3, 39,
         cat({{11, 0, 11, 0}, le32(1), le32(3), {'a', 'b', 'c'}}), nullptr},
        {"clipboard at its limit", [](IProcess& p) { return p.sendClipboardData(clip2048.data(), 2048); },
         true, 3, 2084, cat({{11, 0, 0x08, 0x08}, le32(1), le32(2048), {'c'}}), nullptr},
        {"clipboard one past",
         [](IProcess& p) { return p.sendClipboardData(clip2048.data(), 2049); },
         false,
         0,
         0,
         {},
         "剪贴板数据长度:2049"},
        {"clipboard empty", [](IProcess& p) { return p.sendClipboardData("", 0); }, false, 0, 0, {}, nullptr},
        {"video mode",
         [](IProcess& p) { return p.sendGodSwitchGameVideo(1280, 720, 30); },
         true,
         3,
         44,
         {9, 0, 16, 0, 0x00, 0x05, 0xD0, 0x02, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         nullptr},
        {"video mode without fps",
         [](IProcess& p) { return p.sendGodSwitchGameVideo(1280, 720, 0); },
         false,
         0,
         0,
         {},
         nullptr},
        {"key down with modifiers 5",
         [](IProcess& p) { return p.sendKeyboardKey(9, 0x1B2, 3, 1, 5); },
         true,
         1,
         36,
         {2, 0, 12, 0x57, 1, 0, 0xB2, 0x01, 3, 0, 0, 0},
         nullptr},
        {"key up",
         [](IProcess& p) { return p.sendKeyboardKey(0, 0x41, 0, 0, 0xF); },
         true,
         1,
         36,
         {2, 0, 12, 0x77, 3, 0, 0x41, 0, 0, 0, 0, 0},
         nullptr},
        {"right button down", [](IProcess& p) { return p.sendMouseKey(0, 2, 1, 50, 25, 100, 100); }, true, 2,
         52, cat({{2, 0, 28, 0, 2, 3, 0, 0, 100, 0, 100, 0}, f32(0.5f), f32(0.25f), f32(0), f32(0)}),
         nullptr},
        {"middle button up",
         [](IProcess& p) { return p.sendMouseKey(0, 3, 0, 0, 0, 10, 10); },
         true,
         2,
         52,
         {2, 0, 28, 0, 3, 2},
         nullptr},
        {"unknown button",
         [](IProcess& p) { return p.sendMouseKey(0, 7, 1, 0, 0, 10, 10); },
         true,
         2,
         52,
         {2, 0, 28, 0, 2, 0},
         nullptr},
        {"move", [](IProcess& p) { return p.sendMouseMove(0, -3, 4, 10, 30, 40, 60); }, true, 2, 52,
         cat({{2, 0, 28, 0, 1, 0, 0, 0, 40, 0, 60, 0}, f32(0.25f), f32(0.5f), f32(-3), f32(4)}), nullptr},
        {"wheel",
         [](IProcess& p) { return p.sendMouseWheel(0, -120, 0, 0, 10, 10); },
         true,
         2,
         52,
         {2, 0, 28, 0, 4, 2, 0x88, 0xFF},
         nullptr},
        {"zero width and height", [](IProcess& p) { return p.sendMouseMove(0, 0, 0, 5, 5, 0, 0); }, true, 2,
         52, cat({{2, 0, 28, 0, 1, 0, 0, 0, 0, 0, 0, 0}, f32(0), f32(0)}), nullptr},
        {"controller plug",
         [](IProcess& p) { return p.sendGameControllerPlugin(3); },
         true,
         4,
         32,
         {1, 0, 4, 0, 0, 0, 3, 0},
         "send game controller 3 plugin"},
        {"controller unplug",
         [](IProcess& p) { return p.sendGameControllerUnplug(3); },
         true,
         4,
         32,
         {2, 0, 4, 0, 0, 0, 3, 0},
         "send game controller 3 unplug"},
        {"controller state", [](IProcess& p) { return p.sendGameControllerState(1, &pad); }, true, 4, 48,
         cat({{3, 0, 20, 0, 0, 0, 1, 0},
              le32(0x459),
              {0xFF, 0xFF, 2, 0, 0, 0x80, 0xFF, 0x7F, 0x80, 0x80, 0xFF, 0xFF}}),
         nullptr},
        {"controller state, negative index",
         [](IProcess& p) { return p.sendGameControllerState(-1, &pad); },
         false,
         0,
         0,
         {},
         nullptr},
        {"controller state, none",
         [](IProcess& p) { return p.sendGameControllerState(0, nullptr); },
         false,
         0,
         0,
         {},
         nullptr},
        {"ime text",
         [](IProcess& p) { return p.sendImeText(0, ime2, 2); },
         true,
         6,
         40,
         {1, 0, 12, 0, 0, 2, 0, 0, 0x41, 0, 0x42, 0, 0, 0, 1, 0},
         nullptr},
        {"ime text cut to 255",
         [](IProcess& p) { return p.sendImeText(0, ime300.data(), 300); },
         true,
         6,
         1052,
         {1, 0, 0, 4, 0, 255, 0, 0, 0x41, 0, 0x42, 0},
         "user input IME text length(300) exceeded the limit 256, truncated it."},
        {"ime text at its limit",
         [](IProcess& p) { return p.sendImeText(0, ime300.data(), 255); },
         true,
         6,
         1052,
         {1, 0, 0, 4, 0, 255},
         nullptr},
        {"ime text empty", [](IProcess& p) { return p.sendImeText(0, ime2, 0); }, false, 0, 0, {}, nullptr},
        {"microphone, one data byte",
         [](IProcess& p) { return p.sendMicrophoneEncodeData(mic13.data(), 13); }, true, 9, 41,
         cat({{1, 0, 1, 2}, le32(48000), {1, 0, 0, 0}, le32(1), {0x77}}), nullptr},
        {"microphone, header only",
         [](IProcess& p) { return p.sendMicrophoneEncodeData(mic12.data(), 12); },
         false,
         0,
         0,
         {},
         nullptr},
        {"microphone above the buffer",
         [](IProcess& p) { return p.sendMicrophoneEncodeData(mic13.data(), 1047553); },
         false,
         0,
         0,
         {},
         "音频数据大于缓冲区"},
        {"mouse position sends nothing",
         [](IProcess& p) { return p.sendMousePos(0, 1, 1, 10, 10); },
         true,
         0,
         0,
         {},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lines logged by earlier rows would otherwise add to this row's count.
        services.clear();
        // The number of frames so far is also the index of the next one. This works because the
        // calls are made one after another and inputFrames leaves out the session's own traffic.
        const size_t before = inputFrames(s).size();
        EXPECT_EQ(c.ok, c.send(s.process));
        if (c.log) {
            EXPECT_EQ(1, services.countLines(c.log)) << c.log;
        }
        // Waiting for a frame not to come would need an arbitrary delay. The focus frame acts as a
        // marker instead: a wrongly sent clipboard message would take its place and show subtype
        // 11 rather than 1.
        if (!c.ok || c.type == 0) {
            // Nothing may arrive: a focus frame after it must be the next.
            ASSERT_TRUE(s.process.sendFocusOut(0));
            ASSERT_TRUE(testing::waitUntil([&] { return inputFrames(s).size() > before; }, kWaitMs));
            EXPECT_EQ(3u, inputFrames(s)[before].type);
            EXPECT_EQ(1, inputFrames(s)[before].subType());
            continue;
        }
        ASSERT_TRUE(testing::waitUntil([&] { return inputFrames(s).size() > before; }, kWaitMs));
        // A copy is needed, because inputFrames returns a temporary vector that is gone after this
        // statement.
        const ClientFrame f = inputFrames(s)[before];
        EXPECT_EQ(c.type, f.type);
        EXPECT_EQ(c.total, f.payload.size() + 24);
        // Stops before the next line would form an iterator past the end of a short payload.
        ASSERT_GE(f.plain.size(), c.start.size());
        EXPECT_EQ(c.start, Bytes(f.plain.begin(), f.plain.begin() + c.start.size()));
        EXPECT_FALSE(f.encrypted);
    }
    EXPECT_FALSE(s.server.malformed());
}

TEST(ProcessSend, ControllerValuesMapAsTheWireNamesThem) {
    // Multiplying by 257 repeats the byte in both halves of the 16-bit result: 0 stays 0, 128
    // becomes 0x8080 and 255 reaches the full 65535.
    for (int t = 0; t < 256; ++t) EXPECT_EQ(t * 257, msg::wireTrigger(static_cast<uint8_t>(t))) << t;
    // One row per button, then two edge cases: 0x0400 has no wire bit and gives 0, and with all
    // bits set just the 14 known ones remain, 0x3FFF.
    const struct {
        uint16_t xinput;
        uint32_t wire;
    } buttons[] = {
        {0x1000, 1u << 0},  {0x2000, 1u << 1},  {0x4000, 1u << 2},  {0x8000, 1u << 3},
        {0x0100, 1u << 4},  {0x0200, 1u << 5},  {0x0020, 1u << 6},  {0x0010, 1u << 7},
        {0x0040, 1u << 8},  {0x0080, 1u << 9},  {0x0001, 1u << 10}, {0x0002, 1u << 11},
        {0x0004, 1u << 12}, {0x0008, 1u << 13}, {0x0400, 0},        {0xFFFF, 0x3FFF},
    };
    for (const auto& b : buttons)
        EXPECT_EQ(b.wire, msg::wireControllerButtons(b.xinput)) << std::hex << b.xinput;
    // Modes 2 and 3 change places on the wire, 1 stays, and the values outside that range, 0 and
    // 7, become 1.
    const uint16_t modes[][2] = {{1, 1}, {2, 3}, {3, 2}, {0, 1}, {7, 1}};
    for (const auto& m : modes) EXPECT_EQ(m[1], msg::wireLaunchMode(m[0])) << m[0];
}

TEST(ProcessSend, BeginCutsALaunchTextThatDoesNotFitAtACharacterStart) {
    // The 16 extra bytes reveal a write past the frame. Filling with 0xEE rather than 0 also shows
    // that the zeros expected below were really written.
    std::vector<uint8_t> f(msg::kBeginTotal + 16, 0xEE);
    msg::BeginParams p;
    p.codec = 2;
    p.launchMode = 3;
    // Wider than 16 bits on purpose: in mode 3 the bytes 45 and 23 are stored and the leading 1 is
    // lost.
    p.launchParam = 0x12345;
    // 4094 ASCII bytes, then a two-byte character that would end past 4095.
    p.launchText = std::string(4094, 'a') + "\xC3\xA9" + "zz";
    bool cut = false;
    ASSERT_EQ(msg::kBeginTotal, msg::buildBegin(f.data(), p, &cut));
    EXPECT_TRUE(cut);
    EXPECT_EQ(3, f[20]) << "H.265";
    EXPECT_EQ(2, f[28]) << "mode 3 is 2 on the wire";
    EXPECT_EQ(0x45, f[30]);
    EXPECT_EQ(0x23, f[31]) << "low 16 bits at 30 for mode 3";
    EXPECT_EQ(0, f[36]) << "and nothing at 36";
    EXPECT_EQ(4094, f[42] | (f[43] << 8));
    EXPECT_EQ(0, f[44 + 4094]) << "NUL after the text";
    EXPECT_EQ(0xEE, f[msg::kBeginTotal]) << "nothing written past the frame";
    // Exactly 4095 bytes fit. The flag is still true from the first call, so the check for false
    // also proves that buildBegin resets it.
    p.launchText = std::string(4095, 'b');
    ASSERT_EQ(msg::kBeginTotal, msg::buildBegin(f.data(), p, &cut));
    EXPECT_FALSE(cut);
    EXPECT_EQ(4095, f[42] | (f[43] << 8));
    // Even the longest text leaves room for its terminating NUL.
    EXPECT_EQ(0, f[44 + 4095]);
}

// Two keyboard senders and a mouse sender share buffer A, a controller
// sender has its own, the probe sends from its thread, and keyboard and
// mouse share the scratch buffer for encryption: every frame arrives whole
// and as sent.
TEST(ProcessSend, SendersOnManyThreadsNeverMixTheirFrames) {
    StreamingSession s;
    // Started without the encrypt_off setting, so keyboard and mouse frames pass through the
    // shared scratch buffer.
    ASSERT_TRUE(s.start());
    constexpr int kRounds = 150;
    std::vector<std::thread> threads;
    // Each keyboard thread has its own key, so the received frames can be counted per thread.
    for (int key : {0x41, 0x42}) {
        threads.emplace_back([&s, key] {
            for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(s.process.sendKeyboardKey(0, key, 0, 1, 0));
        });
    }
    threads.emplace_back([&s] {
        for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(s.process.sendMouseMove(0, 7, 7, 1, 1, 2, 2));
    });
    threads.emplace_back([&s] {
        XINPUT_GAMEPAD pad{0x1000, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(s.process.sendGameControllerState(2, &pad));
    });
    for (auto& t : threads) t.join();
    // Joining the threads shows that the sends have returned, not that the server has read the
    // frames, hence these waits. Type 1 needs twice the rounds because two threads send it.
    ASSERT_TRUE(s.server.waitForFrames(4, -1, kRounds, kWaitMs));
    ASSERT_TRUE(s.server.waitForFrames(1, -1, 2 * kRounds, kWaitMs));
    ASSERT_TRUE(s.server.waitForFrames(2, -1, kRounds, kWaitMs));
    EXPECT_FALSE(s.server.malformed());
    // Counting by the key's low byte exposes lost, repeated and mixed frames: each key must come
    // out at exactly 150, whatever order the threads ran in.
    std::map<int, int> keys;
    for (const auto& f : s.server.framesOf(1)) {
        ASSERT_TRUE(f.encrypted);
        ASSERT_EQ(12u, f.plain.size());
        ++keys[f.plain[6]];
    }
    EXPECT_EQ(kRounds, keys[0x41]);
    EXPECT_EQ(kRounds, keys[0x42]);
    // Position 1 of 2 gives 0.5 on both axes. All mouse frames are identical, so a single foreign
    // byte in any of them fails the comparison.
    const Bytes move = cat({{2, 0, 28, 0, 1, 0, 0, 0, 2, 0, 2, 0}, f32(0.5f), f32(0.5f), f32(7), f32(7)});
    for (const auto& f : s.server.framesOf(2)) ASSERT_EQ(move, f.plain);
    // The pad's 0x1000 is wire bit 0, so the button field's first byte is 1.
    for (const auto& f : s.server.framesOf(4)) ASSERT_EQ(1, f.plain[8]) << "button A";
}

TEST(ProcessSend, CloseWaitsForRunningSendersAndLaterSendsFail) {
    StreamingSession s;
    ASSERT_TRUE(s.start());
    std::atomic<bool> stop{false}, closed{false};
    std::atomic<int> sentAfterClose{0};
    std::vector<std::thread> threads;
    // The senders cover the different frame storages: buffer A twice, the controller and
    // microphone buffers, and the video mode's stack array, which has no buffer lock and relies on
    // the send gate alone.
    const std::vector<std::function<bool()>> senders = {
        [&] { return s.process.sendKeyboardKey(0, 0x41, 0, 1, 0); },
        [&] { return s.process.sendFocusIn(0); },
        [&] { return s.process.sendGameControllerPlugin(1); },
        [&] {
            // Twenty bytes exceed the 12-byte packet header, so the length checks let the packet
            // through.
            static const uint8_t packet[20] = {1};
            return s.process.sendMicrophoneEncodeData(packet, sizeof packet);
        },
        [&] { return s.process.sendGodSwitchGameVideo(640, 480, 30); },
    };
    for (const auto& send : senders) {
        threads.emplace_back([&, send] {
            // The round limit ends the threads even if stop is never set.
            for (int i = 0; i < 20000 && !stop.load(); ++i) {
                // Read before the send, not after: a send that began before close finished may
                // succeed, and reading the flag afterwards could count it as a late one.
                const bool after = closed.load();
                if (send() && after) ++sentAfterClose;
            }
        });
    }
    // Makes sure that frames are really flowing, so close meets running senders and not threads
    // that have yet to start.
    ASSERT_TRUE(s.server.waitForFrames(1, -1, 20, kWaitMs));
    s.process.close();
    // Set once close has returned, so a send that sees it began after the close and must fail.
    closed.store(true);
    stop.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, sentAfterClose.load());
    EXPECT_EQ(kProcessStateIdle, s.process.getState());
}

}  // namespace
}  // namespace cg::client::game
