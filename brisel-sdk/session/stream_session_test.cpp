/*
 * Drives a stream session without a network: its connections are fakes that record the bytes they
 * are sent and take state changes and incoming bytes from the tests. The usual path is
 * makeSession, open, connect(0) and delivery of a server handshake, after which the callback
 * reports the open; a test then sends or delivers frames and compares what the fakes and the
 * callback recorded. Connection events are injected on the input/output thread and followed by
 * drain before results are read. Tests that loop over cases close and reset the session and take a
 * new callback each turn, because opens, errors and bytes add up in the callback.
 */
#include "brisel-sdk/session/stream_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "brisel-sdk/base/brisel_sdk.h"
#include "brisel-sdk/log/log.h"
#include "brisel-sdk/session/session_test_support.h"
#include "tests/peers/relay_proxy/stream_frames.h"

namespace brisel {
namespace {

using relay_proxy::buildStreamHandshake;
using relay_proxy::parseStreamHandshake;
using relay_proxy::streamFrameLength;
using relay_proxy::StreamHandshake;
using test::drain;
using test::FakeConnection;
using test::RecordingCallback;
using test::runOnIo;
using test::waitFor;
using Bytes = std::vector<uint8_t>;

// A stream session whose connections are fakes, recorded in order of creation.
class FakeStreamSession : public StreamSession {
public:
    FakeStreamSession() : StreamSession(bufferPool(), timerPool()) {}

    // The fake is the same class for both transports, so the flag from the options is the only
    // trace of which one the session asked for.
    struct Made {
        std::shared_ptr<FakeConnection> connection;
        bool useTcp;
    };
    // Returns a copy made under the lock, so a test can walk it while createConnection appends on
    // another thread.
    std::vector<Made> made() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_made;
    }
    // Null while that connection has not been made, which the fixture's connect and deliver report
    // as a failure.
    std::shared_ptr<FakeConnection> connection(size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return i < m_made.size() ? m_made[i].connection : nullptr;
    }

protected:
    // Keeps the network out: the session gets a fake and the list keeps a second reference to it,
    // so a test can go on inspecting the connection. The order of calls gives the indices the
    // tests use, with 0 for the master.
    std::shared_ptr<Connection> createConnection(const ConnectionOptions& options) override {
        auto c = std::make_shared<FakeConnection>();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_made.push_back({c, options.useTcp});
        return c;
    }

private:
    std::mutex m_mutex;
    std::vector<Made> m_made;
};

// The client's side of the relay-proxy handshake: a fixed request; a reply is
// good when it is an authorisation reply with result 0.
class TestHandshake : public IHandshakeListener {
public:
    Bytes request = {0xFC, 0xCF, 1, 0, 0x30, 0, 0, 0, 0, 1, 0, 0, 127, 0, 0, 1};
    int getHandshakeReqLen(int) override { return static_cast<int>(request.size()); }
    // Copies the smaller of the two lengths, so a short buffer is not overrun: a 10-byte one gets
    // the first 10 of the 16 request bytes, and the call still returns 0.
    int fillHandshakeReq(int, int length, unsigned char* buffer) override {
        std::memcpy(buffer, request.data(), std::min<size_t>(static_cast<size_t>(length), request.size()));
        return 0;
    }
    // The length test comes first because bytes up to index 5 are read after it. Any mismatch
    // gives -2015, the code the refusal test expects to reach the user.
    int checkHandshakeRsp(const unsigned char* data, int length, int) override {
        if (length < 8 || data[0] != 0xFC || data[1] != 0xCF || data[2] != 2) return -2015;
        // The OR is zero only if both result bytes are: result 3 arrives as 0 and 3, gives 3 and
        // is refused.
        return (data[4] | data[5]) == 0 ? 0 : -2015;
    }
};

// The group number the server's handshake announces. Data frames in the tests count on from it,
// 700 for the first and 701 for the next.
constexpr uint16_t kServerInitGid = 700;

// The server's stream handshake carrying an authorisation reply.
Bytes serverHandshake(uint8_t version, uint16_t result = 0) {
    StreamHandshake hs;
    hs.hasInitGroup = true;
    hs.initGroup = kServerInitGid;
    // The result goes in high byte first at positions 4 and 5, where checkHandshakeRsp reads it.
    hs.payload = {0xFC, 0xCF, 2, 0, static_cast<uint8_t>(result >> 8), static_cast<uint8_t>(result), 0, 0};
    return buildStreamHandshake(version, 1, hs);
}

// A tiny data frame of the server's upstream (our downstream).
Bytes tinyFrame(uint16_t gid, const std::string& payload) {
    // Six header bytes precede the payload, with group and length written high byte first: group
    // 700 becomes 0x02, 0xBC. The length field has two bytes, so a payload must not exceed 65535
    // bytes.
    Bytes f = {0x83,
               0x00,
               static_cast<uint8_t>(gid >> 8),
               static_cast<uint8_t>(gid),
               static_cast<uint8_t>(payload.size() >> 8),
               static_cast<uint8_t>(payload.size())};
    // One byte at a time: GCC 12 misreads the range insert here as an
    // overflow (-Wstringop-overflow).
    std::copy(payload.begin(), payload.end(), std::back_inserter(f));
    return f;
}

// Lays frames end to end as one read would hold them, so a test can deliver several at once or cut
// anywhere across their borders.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The frames a connection was given, each as its bytes.
std::vector<Bytes> framesOf(const Bytes& sent) {
    // Walks the recorded bytes frame by frame: with frames of 20 and 6 bytes, pos goes 0, 20, 26
    // and the walk ends.
    std::vector<Bytes> frames;
    size_t pos = 0;
    while (pos < sent.size()) {
        int64_t n = streamFrameLength(sent.data() + pos, sent.size() - pos);
        // A length of zero or less would keep pos from advancing, so the walk stops. The remaining
        // bytes are left out without an error, which is why the tests also check the number of
        // frames.
        if (n <= 0) break;
        frames.emplace_back(sent.begin() + static_cast<long>(pos), sent.begin() + static_cast<long>(pos + n));
        pos += static_cast<size_t>(n);
    }
    return frames;
}

// The log callback is a plain function and cannot carry a fixture pointer, so its lines are kept
// in globals. The mutex is needed because other threads may log while a test counts.
std::mutex g_logMutex;
std::vector<std::string> g_log;
int captureLog(int, const char* line) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.push_back(line);
    return 0;
}
// Counts lines containing the text, not occurrences: each line adds 0 or 1. A shorter text matches
// more lines, which the parameter test uses.
int logCount(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    int n = 0;
    for (const auto& l : g_log) n += l.find(text) != std::string::npos;
    return n;
}

// Holds one session at a time together with the callback and handshake listener it is given, and
// starts and stops the SDK around each test.
class StreamSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, initSdk());
        setLogLevel(kLogInfo);
        setLogCallback(captureLog);
    }
    void TearDown() override {
        // The order matters: close the session, let posted work run out, drop the reference, and
        // only then shut the SDK down. The pointer is null if a loop has already reset it.
        if (m_session) m_session->close();
        drain();
        m_session.reset();
        cleanupSdk();
        // Capturing stops before the lines are cleared, so the next test counts from an empty log.
        setLogCallback(nullptr);
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_log.clear();
    }

    // Parameters are key and value pairs, set before open because they shape the connections made
    // there. An earlier session is merely replaced, not closed, so a looping test has to close it
    // first.
    void makeSession(std::initializer_list<std::pair<int, int>> params = {}) {
        m_session = std::make_shared<FakeStreamSession>();
        m_session->setCallback(m_callback);
        m_session->setHandshakeListener(m_handshake);
        m_session->setText("user-1");
        for (auto p : params) m_session->setIntParam(p.first, p.second);
    }
    void open() {
        // The address only has to be well formed; with fake connections nothing is dialled.
        SocketAddr address("127.0.0.1", 9);
        ASSERT_EQ(0, m_session->open(&address, 120000));
    }
    void connect(size_t i) {
        auto c = m_session->connection(i);
        // A failed ASSERT in a helper leaves only the helper; the test body that called it goes
        // on.
        ASSERT_TRUE(c);
        runOnIo([&] { c->changeState(kConnStateConnected); });
        drain();
    }
    void deliver(size_t i, const Bytes& bytes) {
        auto c = m_session->connection(i);
        ASSERT_TRUE(c);
        runOnIo([&] { c->deliver(bytes); });
        drain();
    }
    // Master connected and authorised by a server of that version.
    void openMaster(uint8_t version = 4) {
        // Connecting must come before the reply, because the session sends its handshake on
        // connect. The version in the reply decides on rate control: 2 leaves it off, 3 and 4 turn
        // it on.
        open();
        connect(0);
        deliver(0, serverHandshake(version));
        ASSERT_TRUE(waitFor([&] { return m_callback->openCount() == 1; }));
    }
    // Joins everything delivered so far and so loses frame borders: "first" and "second" read as
    // "firstsecond".
    std::string received() {
        Bytes b = m_callback->bytes();
        return std::string(b.begin(), b.end());
    }

    std::shared_ptr<FakeStreamSession> m_session;
    std::shared_ptr<RecordingCallback> m_callback = std::make_shared<RecordingCallback>();
    std::shared_ptr<TestHandshake> m_handshake = std::make_shared<TestHandshake>();
};

// Connecting sends one handshake frame with the listener's request as its payload, and only the
// server's reply to it completes the open.
TEST_F(StreamSessionTest, RequestTravelsInTheStreamHandshakeAndOpenWaitsForTheMastersReply) {
    makeSession();
    open();
    connect(0);
    auto master = m_session->connection(0);
    std::vector<Bytes> frames = framesOf(master->sent());
    // Exactly one frame shows that the request travels inside the handshake and not as a frame of
    // its own.
    ASSERT_EQ(frames.size(), 1u);
    StreamHandshake hs;
    ASSERT_TRUE(parseStreamHandshake(frames[0].data(), frames[0].size(), hs));
    EXPECT_EQ(hs.version, 4);
    EXPECT_EQ(hs.mode, 3);
    EXPECT_TRUE(hs.hasInitGroup);
    EXPECT_EQ(std::string(hs.userId.begin(), hs.userId.end()), "user-1");
    EXPECT_EQ(hs.payload, m_handshake->request);
    EXPECT_EQ(m_callback->openCount(), 0);

    deliver(0, serverHandshake(4));
    ASSERT_TRUE(waitFor([&] { return m_callback->openCount() == 1; }));
    EXPECT_TRUE(m_session->rateControlActive());
    // Once open, the master is the channel frames go out on, until the rate controller picks
    // another.
    EXPECT_EQ(m_session->currentSendChannel(), master->getConnId());
}

TEST_F(StreamSessionTest, ExtraConnectionsFollowTheMastersHandshake) {
    struct Case {
        // As the rows expect, 2 makes every connection TCP, 1 makes none TCP, and 0 starts with
        // TCP and alternates. A connection count of 0 still yields the master.
        int protocol;           // key 5
        int connections;        // key 2
        std::vector<bool> tcp;  // every connection made, master first
    } cases[] = {
        {0, 2, {true, false}},        // defaults: TCP master, then BSX
        {0, 3, {true, false, true}},  // extras alternate from BSX
        {2, 2, {true, true}},        {1, 2, {false, false}}, {2, 1, {true}}, {0, 0, {true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "protocol " << c.protocol << " connections " << c.connections);
        makeSession({{StreamSession::kParamMainProtocol, c.protocol},
                     {StreamSession::kParamMainConnections, c.connections}});
        open();
        EXPECT_EQ(m_session->made().size(), 1u) << "only the master before its handshake";
        connect(0);
        deliver(0, serverHandshake(4));
        ASSERT_TRUE(waitFor([&] { return m_session->made().size() == c.tcp.size(); }));
        // waitFor returns as soon as the expected count is reached. Draining afterwards gives a
        // surplus connection time to appear, so the comparison below would catch it.
        drain();
        std::vector<bool> tcp;
        for (auto& m : m_session->made()) tcp.push_back(m.useTcp);
        EXPECT_EQ(tcp, c.tcp);
        m_session->close();
        drain();
        m_session.reset();
        m_callback = std::make_shared<RecordingCallback>();
    }
}

// Reads may end anywhere, inside the reply or inside a data frame. However the bytes are cut, the
// session must take exactly the reply for itself and pass on the payload of both frames, in order
// and without loss.
TEST_F(StreamSessionTest, ReplyIsConsumedExactlyAndWhatFollowsIsDelivered) {
    const Bytes reply = serverHandshake(4);
    const Bytes data = concat({tinyFrame(kServerInitGid, "first"), tinyFrame(kServerInitGid + 1, "second")});
    const Bytes all = concat({reply, data});
    struct Case {
        const char* name;
        // Each cut is an end offset: {3, 11} delivers bytes 0 to 2, then 3 to 10, then 11 to the
        // end.
        std::vector<size_t> cuts;  // block boundaries within `all`
    } cases[] = {
        {"reply and data in one read", {}},
        {"reply split, data with its tail", {3, 11}},
        {"reply byte by byte", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
        {"reply alone, then data", {reply.size()}},
        {"data split from a whole reply", {reply.size() + 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeSession({{StreamSession::kParamMainConnections, 1}});
        open();
        connect(0);
        size_t from = 0;
        std::vector<size_t> cuts = c.cuts;
        // The end of the data is added as the last cut, so an empty list means one single read and
        // no case leaves bytes undelivered.
        cuts.push_back(all.size());
        for (size_t cut : cuts) {
            // Skips a cut that does not advance or lies past the end, so the lists need not know
            // the exact length. In the byte-by-byte case everything after offset 20 goes in one
            // piece.
            if (cut <= from || cut > all.size()) continue;
            deliver(0, Bytes(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(cut)));
            from = cut;
        }
        ASSERT_TRUE(waitFor([&] { return received() == "firstsecond"; }, 3000)) << received();
        // A reply handled in pieces must not report the open more than once.
        EXPECT_EQ(m_callback->openCount(), 1);
        EXPECT_EQ(m_callback->errorCodes(), std::vector<int>{});
        m_session->close();
        drain();
        m_session.reset();
        m_callback = std::make_shared<RecordingCallback>();
    }
}

TEST_F(StreamSessionTest, RefusedAuthorisationFailsTheOpenAndNothingFlows) {
    makeSession({{StreamSession::kParamMainConnections, 2}});
    open();
    connect(0);
    // Result 3 refuses the authorisation, and a data frame follows in the same read. The frame
    // must not slip through behind the refusal.
    deliver(0, concat({serverHandshake(4, 3), tinyFrame(kServerInitGid, "leak")}));
    ASSERT_TRUE(waitFor([&] { return !m_callback->errorCodes().empty(); }));
    drain();
    EXPECT_EQ(m_callback->errorCodes(), std::vector<int>{-2015});
    EXPECT_EQ(m_callback->openCount(), 0);
    EXPECT_EQ(received(), "");
    EXPECT_EQ(m_session->made().size(), 1u) << "no extra connection for a refused master";
    const unsigned char byte = 1;
    // After a failed open, send refuses the frame at once with its own code instead of queueing
    // it.
    EXPECT_EQ(m_session->send(&byte, 1), -12044);
    // The connection carried the handshake request only: not even an
    // acknowledgement of what the refusing proxy sent.
    std::vector<Bytes> frames = framesOf(m_session->connection(0)->sent());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.size(), 1u) << "second frame type " << (frames.size() > 1 ? int(frames[1][0]) : 0);
}

TEST_F(StreamSessionTest, WithoutHandshakeListenerTheOpenFails) {
    // Built by hand because makeSession would set the handshake listener. The error comes back
    // from open itself, before any connection is made.
    m_session = std::make_shared<FakeStreamSession>();
    m_session->setCallback(m_callback);
    SocketAddr address("127.0.0.1", 9);
    EXPECT_EQ(m_session->open(&address, 5000), -12040);
    drain();
    EXPECT_TRUE(m_session->made().empty());
    EXPECT_EQ(m_callback->openCount(), 0);
}

// A version 2 peer gets small frames as stream data and the session runs without rate control;
// versions 3 and 4 get upstream groups with it on. Both forms must go to the master alone.
TEST_F(StreamSessionTest, UpstreamFormFollowsThePeersHandshakeVersion) {
    struct Case {
        uint8_t version;
        uint8_t frameType;  // what carries a small upstream frame
        bool rateControl;
    } cases[] = {
        {2, 0x84, false},  // stream data, master only
        {3, 0x83, true},   // upstream groups
        {4, 0x83, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << int(c.version));
        // Both connections are TCP and the second completes its handshake too, so it could carry
        // the frame; that makes its silence meaningful.
        makeSession({{StreamSession::kParamMainProtocol, 2}, {StreamSession::kParamMainConnections, 2}});
        openMaster(c.version);
        ASSERT_TRUE(waitFor([&] { return m_session->made().size() == 2; }));
        connect(1);
        deliver(1, serverHandshake(c.version));
        EXPECT_EQ(m_session->rateControlActive(), c.rateControl);

        auto master = m_session->connection(0);
        auto second = m_session->connection(1);
        // The handshake, and perhaps acknowledgements, are already recorded on each connection.
        // Only frames beyond these counts can come from the send below.
        const size_t masterBefore = framesOf(master->sent()).size();
        const size_t secondBefore = framesOf(second->sent()).size();
        const std::string payload = "upstream frame";
        ASSERT_EQ(m_session->send(reinterpret_cast<const unsigned char*>(payload.data()),
                                  static_cast<int>(payload.size())),
                  0);
        drain();
        std::vector<Bytes> frames = framesOf(master->sent());
        ASSERT_EQ(frames.size(), masterBefore + 1);
        const Bytes& f = frames.back();
        EXPECT_EQ(f[0], c.frameType);
        // The two forms differ in header length: the 14-byte payload makes an 18-byte frame as
        // 0x84 and a 20-byte one as 0x83.
        const size_t header = c.frameType == 0x84 ? 4 : 6;
        EXPECT_EQ(std::string(f.begin() + static_cast<long>(header), f.end()), payload);
        // Nothing but acknowledgements goes to the other channel.
        for (size_t i = secondBefore; i < framesOf(second->sent()).size(); ++i) {
            uint8_t type = framesOf(second->sent())[i][0];
            EXPECT_TRUE(type == 0x04 || type == 0x05) << int(type);
        }
        m_session->close();
        drain();
        m_session.reset();
        m_callback = std::make_shared<RecordingCallback>();
    }
}

// A frame the master has no room for is refused at once (-12028) and the
// session goes on, whether it would go as stream data or as an upstream group
// (the rate control on, the master being the send channel). The room a frame
// needs counts the longest header the stream protocol puts before it.
TEST_F(StreamSessionTest, FrameIsRefusedWhileTheChannelItMustReachHasNoRoom) {
    for (const uint8_t version : {2, 4}) {
        SCOPED_TRACE(testing::Message() << "version " << int(version));
        makeSession({{StreamSession::kParamMainProtocol, 1}, {StreamSession::kParamMainConnections, 1}});
        openMaster(version);
        EXPECT_EQ(m_session->rateControlActive(), version == 4);
        auto master = m_session->connection(0);
        const size_t before = framesOf(master->sent()).size();
        const std::string payload = "upstream frame";
        const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
        const int length = static_cast<int>(payload.size());
        // Longer than the 4 and 6 header bytes these small frames really get: the session reserves
        // for the worst case before it knows the form.
        constexpr int kLongestHeader = 12;
        // With 14 payload bytes the limit is 26. Room for 25 is refused and room for 26 is taken,
        // which pins the check to the byte.
        master->sendRoom = length + kLongestHeader - 1;
        EXPECT_EQ(m_session->send(data, length), -12028);
        drain();
        // A refused frame must leave nothing on the wire, not even a part.
        EXPECT_EQ(framesOf(master->sent()).size(), before);
        master->sendRoom = length + kLongestHeader;
        EXPECT_EQ(m_session->send(data, length), 0);
        drain();
        std::vector<Bytes> frames = framesOf(master->sent());
        ASSERT_EQ(frames.size(), before + 1);
        // Compared from the end because the header length depends on the version.
        EXPECT_EQ(std::string(frames.back().end() - length, frames.back().end()), payload);
        EXPECT_EQ(m_callback->errorCodes(), std::vector<int>{});
        m_session->close();
        drain();
        m_session.reset();
        m_callback = std::make_shared<RecordingCallback>();
    }
}

// The upstream store keeps every group until the server acknowledges it, at
// most 1024. The frame past that is refused at once (-12028), also while the
// frames before it are still on their way to the input/output thread, and
// the session goes on; the server's acknowledgement makes room again, and
// every frame taken went out once, in order.
TEST_F(StreamSessionTest, FullUpstreamStoreRefusesTheNextFrameUntilTheServerAcknowledges) {
    makeSession({{StreamSession::kParamMainProtocol, 1}, {StreamSession::kParamMainConnections, 1}});
    openMaster(4);
    ASSERT_TRUE(m_session->rateControlActive());
    auto master = m_session->connection(0);
    const size_t before = framesOf(master->sent()).size();
    auto sendText = [&](const std::string& text) {
        return m_session->send(reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
    };
    constexpr int kStoreFrames = 1024;
    {
        // The input/output thread is held, so every frame is still on its
        // way (a frame handed on while send looks may count twice).
        std::promise<void> hold;
        // The posted task keeps its own copy of the shared future and blocks on it until set_value
        // below, so no later task on that thread can run.
        std::shared_future<void> held = hold.get_future().share();
        NetThread::PostTask(NetThread::IO, [held] { held.wait(); });
        for (int i = 0; i < kStoreFrames; ++i) EXPECT_EQ(sendText("frame " + std::to_string(i)), 0) << i;
        // None of the 1024 frames has been handled yet, so this refusal can only come from
        // counting those still on their way.
        EXPECT_EQ(sendText("one too many"), -12028);
        hold.set_value();
    }
    drain();
    // By now the frames have been handed on and written. The limit still holds because sending
    // does not free a place in the store; only an acknowledgement does.
    EXPECT_EQ(sendText("one too many"), -12028) << "nothing was acknowledged";

    std::vector<Bytes> frames = framesOf(master->sent());
    ASSERT_EQ(frames.size(), before + kStoreFrames);
    // Checks number and order at once: frame i must sit exactly i places after the earlier ones,
    // so a lost, repeated or swapped frame shows up.
    for (int i = 0; i < kStoreFrames; ++i) {
        const Bytes& f = frames[before + static_cast<size_t>(i)];
        ASSERT_EQ(f[0], 0x83);
        EXPECT_EQ(std::string(f.begin() + 6, f.end()), "frame " + std::to_string(i));
    }
    // A segment acknowledgement (0x04, sid, gid) of the newest group.
    const Bytes& newest = frames.back();
    // Bytes 2 and 3 of a 0x83 frame are its group number and are copied back unchanged. `newest`
    // refers into `frames`, so it has to be used before `frames` is assigned again below.
    deliver(0, {0x04, 0x00, newest[2], newest[3]});
    EXPECT_EQ(sendText("after the acknowledgement"), 0);
    drain();
    frames = framesOf(master->sent());
    ASSERT_FALSE(frames.empty());
    // 25 is the length of the text; comparing the tail leaves the header out.
    EXPECT_EQ(std::string(frames.back().end() - 25, frames.back().end()), "after the acknowledgement");
    EXPECT_EQ(m_callback->errorCodes(), std::vector<int>{});
}

// The same error is raised first on the second connection and then on the master, so the different
// outcome can only depend on the channel, not on the code.
TEST_F(StreamSessionTest, OnlyTheMastersErrorReachesTheUser) {
    makeSession({{StreamSession::kParamMainProtocol, 2}, {StreamSession::kParamMainConnections, 2}});
    openMaster();
    ASSERT_TRUE(waitFor([&] { return m_session->made().size() == 2; }));
    connect(1);
    deliver(1, serverHandshake(4));

    auto second = m_session->connection(1);
    // Raised on the input/output thread, as a real connection's failure would reach the session.
    runOnIo([&] { second->internalDealWithError(-12005, "reset"); });
    drain();
    EXPECT_EQ(m_callback->errorCodes(), std::vector<int>{});
    // The statistics show 3 for the second channel once it has been dropped; the failed-write test
    // reads the same value.
    EXPECT_EQ(m_session->statSnapshot().secondChannel, 3);
    // The user hears nothing of this failure, but it must leave one line in the log.
    EXPECT_EQ(logCount("innerOnSessionError, errCode:-12005"), 1);

    // Data keep flowing on the master.
    const std::string payload = "still here";
    ASSERT_EQ(m_session->send(reinterpret_cast<const unsigned char*>(payload.data()),
                              static_cast<int>(payload.size())),
              0);
    drain();
    std::vector<Bytes> frames = framesOf(m_session->connection(0)->sent());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(std::string(frames.back().begin() + 6, frames.back().end()), payload);
    // Receiving is checked as well as sending, since the loss of a channel could break either
    // direction.
    deliver(0, tinyFrame(kServerInitGid, "down"));
    EXPECT_TRUE(waitFor([&] { return received() == "down"; }));

    auto master = m_session->connection(0);
    runOnIo([&] { master->internalDealWithError(-12005, "reset"); });
    ASSERT_TRUE(waitFor([&] { return !m_callback->errorCodes().empty(); }));
    EXPECT_EQ(m_callback->errorCodes(), std::vector<int>{-12005});
}

// When a write on the second channel fails, the master must still carry the frame and the user
// must see no error. The code decides what becomes of the channel: -12028 skips just this frame,
// -12005 drops the channel.
TEST_F(StreamSessionTest, AFailedWriteOnAnotherChannelDoesNotEndTheSession) {
    // Key 11: every frame goes out on every channel.
    makeSession({{StreamSession::kParamMainProtocol, 2},
                 {StreamSession::kParamMainConnections, 2},
                 {StreamSession::kParamSendOnAllChannels, 1}});
    openMaster();
    ASSERT_TRUE(waitFor([&] { return m_session->made().size() == 2; }));
    connect(1);
    deliver(1, serverHandshake(4));
    auto master = m_session->connection(0);
    auto second = m_session->connection(1);
    // ASSERT_EQ returns without a value on failure, so this lambda must return void. The drain
    // inside lets callers inspect the connections right away.
    auto sendText = [&](const std::string& text) {
        ASSERT_EQ(m_session->send(reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size())),
                  0);
        drain();
    };
    // Searches backwards for the last upstream group, because acknowledgements may have been
    // recorded after it. The text is empty if the connection carried no group.
    auto lastPayload = [](const std::shared_ptr<FakeConnection>& c) {
        std::vector<Bytes> frames = framesOf(c->sent());
        for (auto it = frames.rbegin(); it != frames.rend(); ++it)
            if ((*it)[0] == 0x83) return std::string(it->begin() + 6, it->end());
        return std::string();
    };
    // Shows first that both channels really carry frames; otherwise the failures below would prove
    // nothing.
    sendText("both");
    EXPECT_EQ(lastPayload(master), "both");
    EXPECT_EQ(lastPayload(second), "both");

    struct Case {
        const char* name;
        int result;    // what the second channel's connection answers
        // The dropping case has to come last: both cases share one session, and the first expects
        // the second channel to be present still.
        bool removed;  // the channel is dropped
    } cases[] = {
        {"send memory full: the frame is skipped there", -12028, false},
        {"a failing channel leaves the session", -12005, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        second->sendResult = c.result;
        sendText(c.name);
        EXPECT_EQ(m_callback->errorCodes(), std::vector<int>{});
        EXPECT_EQ(lastPayload(master), c.name);
        EXPECT_EQ(m_session->statSnapshot().secondChannel == 3, c.removed);
        // Restored each turn so that the next case starts from a connection that accepts
        // everything.
        second->sendResult = FakeConnection::kSendAll;
    }
    sendText("master only now");
    EXPECT_EQ(lastPayload(master), "master only now");
    EXPECT_EQ(m_callback->errorCodes(), std::vector<int>{});
}

TEST_F(StreamSessionTest, StatisticsCopyAndParameters) {
    makeSession();
    unsigned char out[300];
    // The statistics are copied whole or not at all: 287 bytes of room is one too few and gives an
    // error, 288 is enough.
    EXPECT_EQ(m_session->getInfo(StreamSession::kInfoSessionStat, out, 287), -13000);
    EXPECT_EQ(m_session->getInfo(StreamSession::kInfoSessionStat, out, 288), 0);
    // The room is sufficient here, so the error is about the key 259 itself.
    EXPECT_EQ(m_session->getInfo(259, out, 288), -12024);

    m_session->setIntParam(7, 1);
    m_session->setIntParam(StreamSession::kParamAccepted, 1);
    // The first count names key 7 up to the line end; the second counts the bare prefix and so
    // shows that kParamAccepted added no such line.
    EXPECT_EQ(logCount("Ignore for this key:7\n"), 1);
    EXPECT_EQ(logCount("Ignore for this key:"), 1);
    // The first 0 turns the check off and is logged. The second changes nothing, so the count has
    // to stay at 1.
    m_session->setIntParam(StreamSession::kParamSecondChannelCheck, 0);
    EXPECT_EQ(logCount("Ignore to checkCloseMultiChannel as multi_channel not using\n"), 1);
    m_session->setIntParam(StreamSession::kParamSecondChannelCheck, 0);
    EXPECT_EQ(logCount("Ignore to checkCloseMultiChannel"), 1) << "already off";
}

// Needs neither a session nor a running SDK. A missing port falls back to the default, while a
// port of 0 or 70000, a number above 255, an incomplete address or a host name is refused.
TEST(StreamSessionAddressTest, SecondChannelAddressText) {
    struct Case {
        const char* text;
        bool ok;
        int port;
    } cases[] = {
        {"10.1.2.3:8000", true, 8000}, {"10.1.2.3", true, StreamSession::kDefaultSecondChannelPort},
        {"10.1.2", false, 0},          {"", false, 0},
        {"host.example:80", false, 0}, {"10.1.2.300:80", false, 0},
        {"10.1.2.3:70000", false, 0},  {"10.1.2.3:0", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SocketAddr out;
        EXPECT_EQ(StreamSession::parseChannelAddress(c.text, &out), c.ok);
        // The port is compared only for accepted text; what a refused one leaves in `out` is not
        // part of the check.
        if (c.ok) {
            EXPECT_EQ(out.port(), c.port);
        }
    }
}

}  // namespace
}  // namespace brisel
