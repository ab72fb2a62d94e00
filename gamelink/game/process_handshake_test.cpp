// The session's handshake against the fake game server: the states and
// notices of the encrypted, plain and switched-off paths, the frames the
// server sees (what is encrypted and what is not), the round-trip probe,
// and the server's malformed answers with the codes they give.

#include "gamelink/base/gamelink_errors.h"
#include "gamelink/game/process_impl.h"
#include "gamelink/game/streaming_session_test_support.h"
#include "tests/peers/game_server/game_server_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cg::client::game {
namespace {

using game_server::Bytes;
using game_server::ClientFrame;
using game_server::HandshakeScript;
using testing::ServiceRecorder;
using testing::StreamingSession;

constexpr int kWaitMs = StreamingSession::kWaitMs;

// Offsets are counted from the start of the whole frame, while the bytes passed in begin after its
// 16-byte header, so offset 18 reads body bytes 2 and 3, low byte first. A body that is too short
// makes at() throw, which fails the test instead of reading past the end.
uint16_t u16(const Bytes& b, size_t frameOffset) {
    const size_t o = frameOffset - 16;
    return static_cast<uint16_t>(b.at(o) | (b.at(o + 1) << 8));
}
// The low half comes first. The high half is widened before the shift, so a top bit that is set
// does not land in the sign of an int.
uint32_t u32(const Bytes& b, size_t frameOffset) {
    return u16(b, frameOffset) | (static_cast<uint32_t>(u16(b, frameOffset + 2)) << 16);
}
// The round-trip stamp is big-endian, unlike the fields read by u16 and u32: each step moves the
// earlier bytes up by eight bits, so the first byte ends as the highest.
int64_t bigEndian64(const Bytes& b, size_t frameOffset) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | b.at(frameOffset - 16 + i);
    return static_cast<int64_t>(v);
}

// The mask 0x6 has bits 1 and 2 set, which fits what goes encrypted in these tests: kind 1
// (keyboard) and kind 2 (mouse), while kind 3 (control) stays plain.
TEST(ProcessHandshake, EncryptedHandshakeReachesTheGameAndEncryptsOnlyMaskedKinds) {
    ServiceRecorder services;
    StreamingSession s;
    s.args.launchText = "0123456789";
    s.args.launchMode = 2;
    s.args.launchParam = 0x10203;
    // The upload and the latency are wider than their fields in the begin frame, so the checks
    // below can show which bits survive: 0x1234567890 becomes 0x34567890 and 0x10021 becomes
    // 0x0021. They are set before the start because the begin frame is built during it.
    s.process.setNetTestResult(5000000, 0x1234567890, 0x10021);
    ASSERT_TRUE(s.start());
    // The first five are idle, connecting, connected, authorising and authorised, raised by open
    // and the transport events. The handshake adds the rest, and 14 is the running game.
    EXPECT_EQ((std::vector<int>{0, 2, 3, 4, 5, 6, 7, 8, 13, 14}), s.owner.states());
    const auto begin = s.owner.events("begin").at(0);
    EXPECT_EQ((std::vector<int>{7, 0, 0}), begin.values);
    EXPECT_EQ("", begin.text);
    EXPECT_TRUE(s.owner.events("encrypt").empty()) << "a settled negotiation raises no encrypt notice";
    EXPECT_EQ(kProcessStateGameRunning, s.process.getState());
    EXPECT_EQ(0x6u, s.process.kindMask());

    // What the server saw, in order: shake, algorithm request, key, capability, begin.
    const std::vector<ClientFrame> shake = s.server.framesOf(10);
    ASSERT_EQ(1u, shake.size());
    EXPECT_EQ(36u, shake[0].plain.size());
    EXPECT_EQ(1u, u32(shake[0].plain, 16));
    EXPECT_EQ(0x12345678u, u32(shake[0].plain, 20));
    EXPECT_EQ(0x87654321u, u32(shake[0].plain, 32));
    const auto algorithmRequest = s.server.framesOf(5, 1);
    ASSERT_EQ(1u, algorithmRequest.size());
    // Header and tail take 24 bytes together, so a total of 28 leaves 4 for the payload.
    EXPECT_EQ(4u, algorithmRequest[0].payload.size()) << "total 28";
    const auto key = s.server.framesOf(5, 2);
    ASSERT_EQ(1u, key.size());
    // With a packed key of 256 bytes the payload is 262 and the whole frame 286, which is 256 +
    // 30.
    EXPECT_EQ(256u + 6, key[0].payload.size()) << "total = packed length + 30";
    EXPECT_EQ(16u, s.server.aesKeyText().size());

    const auto capability = s.server.framesOf(3, 6);
    ASSERT_EQ(1u, capability.size());
    EXPECT_FALSE(capability[0].encrypted) << "control is not in the mask";
    EXPECT_EQ(20, u16(capability[0].plain, 18));
    // Just the lowest bit is compared, so further codec bits may be set without failing the test.
    EXPECT_EQ(1u, u32(capability[0].plain, 20) & 1u) << "H.264 always";
    EXPECT_EQ(60, u16(capability[0].plain, 24));
    EXPECT_EQ(60, u16(capability[0].plain, 26));

    const auto beginFrame = s.server.framesOf(3, 2);
    ASSERT_EQ(1u, beginFrame.size());
    const Bytes& b = beginFrame[0].plain;
    ASSERT_EQ(4148u - 24, b.size());
    // The field at 18 counts what follows the first four body bytes: 4148 - 24 = 4124 in the body,
    // less 4 gives 4120. The capability's 20 and the round-trip request's 8 are read from the same
    // place.
    EXPECT_EQ(4120, u16(b, 18));
    EXPECT_EQ(1, u16(b, 20)) << "H.264";
    EXPECT_EQ(1920, u16(b, 22));
    EXPECT_EQ(1080, u16(b, 24));
    EXPECT_EQ(60, u16(b, 26));
    EXPECT_EQ(3, u16(b, 28)) << "session mode 2 is 3 on the wire";
    EXPECT_EQ(0, u16(b, 30)) << "written for mode 3 only";
    EXPECT_EQ(0x34567890u, u32(b, 32)) << "low 32 bits of the upload";
    // Launch modes 1 and 2 carry the launch bit rate in place of the caller's
    // parameter: the measured 5 Mbit/s at the default bandwidth ratio of 0.8,
    // no game limit to cap it.
    EXPECT_EQ(4000000u, u32(b, 36));
    EXPECT_EQ(0x0021, u16(b, 40)) << "low 16 bits of the latency";
    EXPECT_EQ(10, u16(b, 42));
    // Body byte 28 is frame offset 44, right after the text's length at 42. Ten characters fill 44
    // to 53, so the zero checked next, at 54, ends the text.
    EXPECT_EQ("0123456789", std::string(b.begin() + 28, b.begin() + 38));
    EXPECT_EQ(0, b[54 - 16]);

    // A keyboard frame goes encrypted (header and tail plain: the server's
    // splitter checked them), a focus frame plain.
    const size_t before = s.server.framesOf(1).size();
    ASSERT_TRUE(s.process.sendKeyboardKey(0, 0x41, 1, 1, 5));
    ASSERT_TRUE(s.process.sendFocusIn(0));
    // The wait names the focus frame alone: it is sent after the key, so the test counts on the
    // key frame having arrived before it.
    ASSERT_TRUE(s.server.waitForFrames(3, 5, 1, kWaitMs));
    const auto keys = s.server.framesOf(1);
    ASSERT_EQ(before + 1, keys.size());
    const ClientFrame& k = keys.back();
    EXPECT_TRUE(k.encrypted);
    EXPECT_NE(k.payload, k.plain);
    // Byte 4 carries the action (the call's fourth argument) and byte 6 the key code 0x41. The
    // last argument, 5, does not show up in these bytes.
    const Bytes expectedKey = {2, 0, 12, 0x57, 1, 0, 0x41, 0, 1, 0, 0, 0};
    EXPECT_EQ(expectedKey, k.plain);
    const auto focus = s.server.framesOf(3, 5);
    ASSERT_EQ(1u, focus.size());
    EXPECT_FALSE(focus[0].encrypted);
    EXPECT_EQ(focus[0].payload, focus[0].plain);
    EXPECT_FALSE(s.server.malformed());
}

TEST(ProcessHandshake, RoundTripRequestsComeEveryPeriodAndTheEchoSetsTheTime) {
    HandshakeScript script;
    // The server's echo is shifted by five seconds, so the time computed from it cannot be
    // confused with the tiny real round trip to a local server.
    script.rttEchoShiftMs = 5000;
    StreamingSession s;
    ASSERT_TRUE(s.start(script));
    // Four requests give three gaps to compare; the first request has no predecessor.
    ASSERT_TRUE(s.server.waitForFrames(3, 3, 4, kWaitMs));
    const auto rtts = s.server.framesOf(3, 3);
    for (size_t i = 0; i < rtts.size(); ++i) {
        EXPECT_EQ(8, u16(rtts[i].plain, 18));
        if (i == 0) continue;
        // The probe waits a whole period between requests (never less; a
        // busy machine may make it more).
        const int64_t gap = bigEndian64(rtts[i].plain, 20) - bigEndian64(rtts[i - 1].plain, 20);
        EXPECT_GE(gap, ProcessImpl::kRttPeriodMs - 2) << "request " << i;
    }
    ASSERT_TRUE(testing::waitUntil([&] { return s.process.roundTripMs() >= 5000; }, kWaitMs))
        << "the echo's stamp, read big-endian, gives now - stamp";
    // The upper bound leaves room for the real trip on top of the 5000 ms shift, and would catch a
    // stamp read in the wrong byte order.
    EXPECT_LT(s.process.roundTripMs(), 5000 + kWaitMs);
}

TEST(ProcessHandshake, PlainPathsGoStraightToCapability) {
    // The setting skips state 6 as well as 7, since no algorithm is asked for, and raises no
    // report. The other two cases do ask, reach state 6, and report that no encryption came of it
    // before going on to 8.
    const struct {
        const char* name;
        std::string settings;
        uint16_t algorithm;
        uint32_t mask, wanted;
        std::vector<int> states;
        bool noEncryptionReport;
    } cases[] = {
        {"switched off by setting", "encrypt_off = true\n", 2, 6, 1, {0, 2, 3, 4, 5, 8, 13, 14}, false},
        {"server offers none", "", 1, 6, 1, {0, 2, 3, 4, 5, 6, 8, 13, 14}, true},
        {"mask and word zero", "", 2, 0, 0, {0, 2, 3, 4, 5, 6, 8, 13, 14}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the report counts start from zero, and declared before the
        // session, so it is destroyed after it.
        ServiceRecorder services;
        HandshakeScript script;
        script.algorithm = c.algorithm;
        script.mask = c.mask;
        script.wanted = c.wanted;
        StreamingSession s;
        ASSERT_TRUE(s.start(script, c.settings));
        EXPECT_EQ(c.states, s.owner.states());
        // In the first two cases the script offers mask 6, yet the session must keep 0: a mask
        // counts only once a key is settled.
        EXPECT_EQ(0u, s.process.kindMask());
        EXPECT_EQ(c.noEncryptionReport ? 1 : 0, services.countReports(kProcessNoEncryption));
        const auto encrypt = s.owner.events("encrypt");
        ASSERT_EQ(c.noEncryptionReport ? 1u : 0u, encrypt.size());
        if (c.noEncryptionReport) {
            EXPECT_EQ((std::vector<int>{7, kProcessNoEncryption, 0}), encrypt[0].values);
            EXPECT_EQ("init algorithnm failed.", encrypt[0].text);
        }
        EXPECT_TRUE(s.server.framesOf(5, 2).empty()) << "no key sent";
        ASSERT_TRUE(s.process.sendKeyboardKey(0, 0x41, 0, 3, 0));
        ASSERT_TRUE(s.server.waitForFrames(1, -1, 1, kWaitMs));
        EXPECT_FALSE(s.server.framesOf(1)[0].encrypted);
        EXPECT_EQ(3, s.server.framesOf(1)[0].plain[4]) << "key up";
    }
}

TEST(ProcessHandshake, MalformedAnswersGiveTheirCodesAndStopTheHandshake) {
    using Reply = HandshakeScript::KeyReply;
    const struct {
        const char* name;
        // Each change spoils one thing in an otherwise good script, so the code and the state can
        // be traced to that fault.
        std::function<void(HandshakeScript&)> change;
        int code;  // 0: no report; the shake failure is only logged
        // 5 means that the algorithm was not yet asked for, 6 that its answer was refused, and 7
        // that the key step had begun. The two bad key lengths end in 7 although no key goes out,
        // because the state is set before the sending.
        int lastState;
    } cases[] = {
        {"bad shake tag", [](HandshakeScript& h) { h.shakeBody[6] = 'X'; }, 0, 5},
        {"short algorithm body", [](HandshakeScript& h) { h.algorithmBodyLength = 11; },
         kProcessAlgorithmShort, 6},
        {"unknown algorithm", [](HandshakeScript& h) { h.algorithm = 0; }, kProcessAlgorithmUnknown, 6},
        {"algorithm above 2", [](HandshakeScript& h) { h.algorithm = 3; }, kProcessAlgorithmUnsupported, 6},
        {"key length 30", [](HandshakeScript& h) { h.keyLength = 30; }, kProcessKeySendFailed, 7},
        {"key length beyond the RSA block", [](HandshakeScript& h) { h.keyLength = 300; },
         kProcessKeySendFailed, 7},
        {"key reply with a wrong digest", [](HandshakeScript& h) { h.keyReply = Reply::kBadDigest; },
         kProcessKeyCheckFailed, 7},
        {"key blob beyond its body", [](HandshakeScript& h) { h.keyReply = Reply::kBlobBeyondBody; },
         kProcessKeyMessageShort, 7},
        {"oversized key blob", [](HandshakeScript& h) { h.keyReply = Reply::kOversizedBlob; },
         kProcessKeyDecryptFailed, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRecorder services;
        HandshakeScript script;
        c.change(script);
        StreamingSession s;
        // The last argument must keep start from waiting for the running game, which none of these
        // scripts reaches.
        ASSERT_TRUE(s.start(script, "", false));
        if (c.code != 0) {
            ASSERT_TRUE(services.waitForReport(c.code, kWaitMs));
            ASSERT_TRUE(s.owner.waitFor("encrypt"));
            const auto encrypt = s.owner.events("encrypt");
            EXPECT_EQ((std::vector<int>{7, c.code, 0}), encrypt[0].values);
        } else {
            // This case raises neither a report nor a notice, so the log line is what the test can
            // wait for.
            ASSERT_TRUE(testing::waitUntil(
                [&] { return services.countLines("parse control hand shake failed", kLogWarning) == 1; },
                kWaitMs));
            EXPECT_EQ(1, services.countLines("parse control message type 1, length 12, failed", kLogWarning));
            EXPECT_TRUE(s.server.framesOf(5).empty()) << "no algorithm request";
        }
        // setState stores the state before it tells the owner, so the stored value and the last
        // notice must agree.
        EXPECT_EQ(c.lastState, s.process.getState());
        EXPECT_EQ(c.lastState, s.owner.states().back());
        EXPECT_TRUE(s.server.framesOf(3, 6).empty()) << "no capability after a failure";
        EXPECT_FALSE(s.process.negotiated());
    }
}

TEST(ProcessHandshake, LateMalformedMessagesLeaveTheRunningSessionAlive) {
    ServiceRecorder services;
    StreamingSession s;
    ASSERT_TRUE(s.start());
    using game_server::bodyFrame;
    s.server.send(bodyFrame(5, 1, Bytes(11, 2)));                // short algorithm body
    // The first two bytes give a blob length of 16, low byte first, but only three bytes follow.
    s.server.send(bodyFrame(5, 2, Bytes{0x10, 0x00, 1, 2, 3}));  // blob beyond its body
    s.server.send(bodyFrame(5, 2, Bytes{0x01}));                 // key body below 2
    s.server.send(bodyFrame(5, 9, Bytes(4, 0)));                 // unknown crypto sub-type
    s.server.send(bodyFrame(3, 1, Bytes(12, 'x')));              // a shake once negotiated: ignored
    s.server.send(bodyFrame(3, 9, Bytes(11, 0)));                // capability too short: ignored
    ASSERT_TRUE(services.waitForReport(kProcessKeyMessageShort, kWaitMs));
    EXPECT_TRUE(services.waitForReport(kProcessAlgorithmShort, kWaitMs));
    // This message was sent after both bad key messages, so once its warning is logged they have
    // been handled and their reports can be counted exactly: one for the blob beyond its body, one
    // for the one-byte body.
    ASSERT_TRUE(testing::waitUntil(
        [&] { return services.countLines("unknown crypto message type 9, length 4", kLogWarning) == 1; },
        kWaitMs));
    EXPECT_EQ(2, services.countReports(kProcessKeyMessageShort));
    EXPECT_EQ(0, services.countLines("parse control hand shake failed"));
    EXPECT_EQ(1u, s.owner.events("begin").size()) << "the short capability started nothing";

    // Round trips go on, and the keys still hold.
    const size_t rtts = s.server.framesOf(3, 3).size();
    // Two more than already seen, so at least one request is made after the count was taken, even
    // if another was on its way.
    ASSERT_TRUE(s.server.waitForFrames(3, 3, rtts + 2, kWaitMs));
    EXPECT_EQ(kProcessStateGameRunning, s.process.getState());
    // Mouse events are in the mask, so a wheel event that the server can still decrypt shows that
    // the bad key messages did not replace the session's key.
    ASSERT_TRUE(s.process.sendMouseWheel(0, 120, 5, 5, 10, 10));
    ASSERT_TRUE(s.server.waitForFrames(2, -1, 1, kWaitMs));
    const ClientFrame mouse = s.server.framesOf(2).back();
    EXPECT_TRUE(mouse.encrypted);
    EXPECT_EQ(4, mouse.plain[4]) << "wheel event, decrypted with the negotiated key";
}

}  // namespace
}  // namespace cg::client::game
