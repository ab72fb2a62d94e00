// The server's control, IME and output messages as the session reads them:
// each handler's minimum body and notice, the exit reasons and their codes,
// the URL rule, and the audio streams against a fake decoder behind the
// decoder factory (a stream announced twice keeps only its newest decoder).

#include "gamelink/game/audio_streams.h"
#include "gamelink/base/gamelink_errors.h"
#include "gamelink/game/process_impl.h"
#include "gamelink/game/streaming_session_test_support.h"
#include "tests/support/loopback_ports.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cg::client::game {
namespace {

using game_server::Bytes;
using testing::RecordingOwner;
using testing::ServiceRecorder;
using testing::StreamingSession;

constexpr int kWaitMs = StreamingSession::kWaitMs;

// The payload of a sub-typed frame: u16 sub-type, u16 body length, body.
Bytes payload(uint16_t subType, const Bytes& body) {
    // The length field is taken from the body itself, so a payload built here always declares its
    // true size. Tests of short bodies therefore shorten the body instead of giving a false
    // length. The body must stay below 65536 bytes to fit the u16.
    Bytes p(4 + body.size());
    game_server::putU16(p, 0, subType);
    game_server::putU16(p, 2, static_cast<uint16_t>(body.size()));
    std::copy(body.begin(), body.end(), p.begin() + 4);
    return p;
}

// Copies the floats in the host's byte order, while the handlers read them as little-endian words,
// so the expected values hold only on a little-endian host.
Bytes floats(std::initializer_list<float> values) {
    Bytes b;
    for (float v : values) {
        uint8_t raw[4];
        std::memcpy(raw, &v, 4);
        b.insert(b.end(), raw, raw + 4);
    }
    return b;
}

// A negative declared value means the true URL length; any other value is written as it is, which
// lets a test announce one byte too few or too many.
Bytes urlBody(const std::string& url, int declared = -1) {
    Bytes b(4);
    game_server::putU32(b, 0,
                        declared < 0 ? static_cast<uint32_t>(url.size()) : static_cast<uint32_t>(declared));
    b.insert(b.end(), url.begin(), url.end());
    return b;
}

// A session whose callback is set and whose connect failed: the listener
// operations are called straight from the test.
class ServerMessages : public ::testing::Test {
protected:
    void SetUp() override {
        // Both the environment and the arguments point at a port that refuses, so no server takes
        // part and the events a test sees come from its own calls.
        setenv("NETRELAY_ABILITY_PORT", std::to_string(refusing.port()).c_str(), 1);
        testing::SessionArgs args;
        args.proxyPort = refusing.port();
        ASSERT_TRUE(args.openOn(process, &owner));
        // The failed connect has to be waited for before the recorders are cleared. Otherwise its
        // event could arrive later and be counted among those of the first message.
        ASSERT_TRUE(owner.waitFor("connect"));
        owner.clear();
        services.clear();
    }
    void TearDown() override { process.close(); }

    // Members are destroyed in reverse order: process goes first, while the owner it reports to
    // and this recorder are still there. Keep process last.
    ServiceRecorder services;
    test_support::RefusingPort refusing;
    RecordingOwner owner;
    ProcessImpl process;
};

// Drives the three entry points straight from a table. A row without an event expects complete
// silence towards the owner, which covers bodies one byte below the minimum as well as unknown
// sub-types.
TEST_F(ServerMessages, EachHandlerNeedsItsMinimumBodyAndRaisesItsNotice) {
    enum Kind { kControl, kIme, kOutput };
    const struct {
        const char* name;
        Kind kind;
        uint16_t subType;
        Bytes body;
        const char* event;  // null: no notice
        std::vector<int> values;
        std::vector<float> floatValues;
        const char* log;  // a line that must appear, or null
    } cases[] = {
        {"cgs info",
         kControl,
         3,
         {2, 1, 7, 0, 0, 0, 0, 0},
         "cgs info",
         {0x102, 7},
         {},
         "cgs error. maincode=258, subcode=7"},
        {"cgs info short", kControl, 3, Bytes(7, 1), nullptr, {}, {}, nullptr},
        {"cursor shown (byte 1)", kControl, 4, {0, 1, 0, 0}, "cursor visibility", {1}, {}, nullptr},
        {"cursor hidden (byte 0 ignored)", kControl, 4, {1, 0, 0, 0}, "cursor visibility", {0}, {}, nullptr},
        {"cursor visibility short", kControl, 4, {1, 1, 1}, nullptr, {}, {}, nullptr},
        {"cursor position", kControl, 10, floats({0.25f, 0.75f}), "cursor pos", {}, {0.25f, 0.75f}, nullptr},
        {"cursor position short", kControl, 10, Bytes(7, 0), nullptr, {}, {}, nullptr},
        {"cursor image 36", kControl, 12, Bytes(36, 9), "cursor image", {36}, {}, "cursor rgba data len:36"},
        {"cursor image 35", kControl, 12, Bytes(35, 9), nullptr, {}, {}, nullptr},
        {"cursor index", kControl, 13, {0x10, 0, 0, 0}, "cursor index", {16}, {}, "hcursor index:0x10"},
        {"microphone on", kControl, 14, {1, 0, 0, 0}, "microphone", {1}, {}, "Open:0x1"},
        {"microphone off", kControl, 14, {0, 0, 0, 0}, "microphone", {0}, {}, nullptr},
        {"reserved", kControl, 2, Bytes(3, 0), nullptr, {}, {}, nullptr},
        {"unknown control 16", kControl, 16, Bytes(8, 0), nullptr, {}, {}, nullptr},
        {"auto-tuning (taken, ignored here)", kControl, 11, Bytes(8, 0), nullptr, {}, {}, nullptr},
        {"ime enabled", kIme, 1, {1, 0, 0, 0}, "ime enable", {1}, {}, nullptr},
        {"ime composition",
         kIme,
         2,
         floats({1.5f, 2.5f, 20.0f, 0.0f}),
         "ime pos",
         {},
         {1.5f, 2.5f, 20.0f},
         nullptr},
        {"ime composition 12 bytes",
         kIme,
         2,
         floats({1, 2, 3}),
         nullptr,
         {},
         {},
         "parse control message type 2, length 12, failed"},
        {"unknown ime 3",
         kIme,
         3,
         Bytes(4, 0),
         nullptr,
         {},
         {},
         "parse control message type 3, length 4, failed"},
        {"vibration",
         kOutput,
         1,
         {0, 2, 0, 0, 0x10, 0, 0x20, 0x01},
         "vibration",
         {2, 0x10, 0x120},
         {},
         nullptr},
        {"vibration short", kOutput, 1, Bytes(7, 0), nullptr, {}, {}, nullptr},
        {"other output", kOutput, 2, Bytes(8, 0), nullptr, {}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both recorders are emptied for each row, because the checks below count events and log
        // lines exactly.
        owner.clear();
        services.clear();
        const Bytes p = payload(c.subType, c.body);
        if (c.kind == kControl)
            process.onControl(p.data());
        else if (c.kind == kIme)
            process.onIme(p.data());
        else
            process.onOutput(p.data());
        const auto events = owner.events();
        if (c.event == nullptr) {
            EXPECT_TRUE(events.empty()) << events.front().name;
        } else {
            // Exactly one event is expected, so a handler that raised its notice twice or raised
            // another one too would fail here.
            ASSERT_EQ(1u, events.size());
            EXPECT_EQ(c.event, events[0].name);
            EXPECT_EQ(c.values, events[0].values);
            EXPECT_EQ(c.floatValues, events[0].floats);
        }
        if (c.log) {
            EXPECT_EQ(1, services.countLines(c.log)) << c.log;
        }
        // Short and unknown control messages are dropped without the failure line, since their
        // result is 0 and onControl warns only below 0. IME rows are left out because onIme does
        // log a result of 0.
        if (c.kind == kControl) {
            EXPECT_EQ(0, services.countLines("parse control message type")) << "no failure";
        }
    }
}

TEST_F(ServerMessages, ExitReasonsEndTheGameOrTellTheSavedData) {
    // For the upload failure the sub code is the running byte; for an end it is the reason as a
    // signed number. That is why 0xFFFFFFFF is expected as -1 while its text keeps 4294967295.
    const struct {
        uint32_t reason;
        uint8_t running;
        const char* event;
        int code, subCode;
        std::string text;
        bool reported;
    } cases[] = {
        {1001, 0, "upload", 0, 0, "", false},
        {1002, 1, "upload", kProcessDocUploadFailed, 1, "doc upload failed, game started=1", true},
        {1002, 0, "upload", kProcessDocUploadFailed, 0, "doc upload failed, game started=0", true},
        {2, 0, "end", 0, 2, "game exit, reason 2", false},
        {5, 1, "end", 0, 5, "game exit, reason 5", false},
        {10, 0, "end", 0, 10, "game exit, reason 10", false},
        {11, 0, "end", 0, 11, "game exit, reason 11", false},
        {22, 0, "end", 0, 22, "game exit, reason 22", false},
        {7, 0, "end", kProcessGameEnd, 7, "game exit, reason 7", true},
        {0xFFFFFFFF, 0, "end", kProcessGameEnd, -1, "game exit, reason 4294967295", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        owner.clear();
        services.clear();
        // Eight bytes is the smallest body the exit handler takes: the reason fills bytes 0 to 3,
        // the running flag is byte 4, and the rest stays zero.
        Bytes body(8, 0);
        game_server::putU32(body, 0, c.reason);
        body[4] = c.running;
        // The temporary payload lives until the end of this statement, so the pointer stays valid
        // for the whole call.
        process.onControl(payload(8, body).data());
        const auto events = owner.events();
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(c.event, events[0].name);
        // The first value is the module, which the upload and the end notice both pass ahead of
        // the code and the sub code.
        EXPECT_EQ((std::vector<int>{7, c.code, c.subCode}), events[0].values);
        EXPECT_EQ(c.text, events[0].text);
        // Reports are expected only for the failed upload and the abnormal ends; the successful
        // upload and the five normal reasons must leave none.
        EXPECT_EQ(c.reported ? 1u : 0u, services.reports().size());
        if (c.reported) {
            EXPECT_EQ(c.code, services.reports()[0].code);
        }
    }
    owner.clear();
    process.onControl(payload(8, Bytes(7, 0)).data());
    EXPECT_TRUE(owner.events().empty()) << "a 7-byte exit is ignored";
}

TEST_F(ServerMessages, OnlyWholeWebUrlsReachTheOwner) {
    const struct {
        const char* name;
        Bytes body;
        bool passed;
    } cases[] = {
        {"https, length as declared", urlBody("https://example.com/pay?x=1"), true},
        {"http in upper case", urlBody("HTTP://EXAMPLE.COM"), true},
        {"declares one byte less", urlBody("https://example.com", 18), false},
        {"declares one byte more", urlBody("https://example.com", 20), false},
        {"a local file", urlBody("file:///etc/passwd"), false},
        {"script", urlBody("javascript:alert(1)"), false},
        {"scheme only in the middle", urlBody("xhttps://example.com"), false},
        {"no room for a scheme", urlBody("http:/"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner.clear();
        process.onControl(payload(15, c.body).data());
        const auto urls = owner.events("url");
        // Refused URLs are checked by the absence of the notice, as onControl gives the caller no
        // result to look at.
        ASSERT_EQ(c.passed ? 1u : 0u, urls.size());
        if (c.passed) {
            EXPECT_EQ(c.body, urls[0].bytes) << "the whole body, length first";
        }
    }
    // The log was not cleared between the rows, so these counts cover the whole table. This line
    // comes from the URL that declares 18 of its 19 bytes: the body is 19 + 4 = 23 bytes long.
    EXPECT_EQ(1, services.countLines("url len:18,data len:23"));
    // Four rows reach the scheme check and fail it: the file, the script, the scheme in the middle
    // and the six-byte text. The two with a wrong length are stopped before it and do not count
    // here.
    EXPECT_EQ(4, services.countLines("not http or https", kLogWarning));
}

// ---- audio streams --------------------------------------------------------------

// What the fake decoders saw, shared by all of them.
struct DecoderLog {
    // Guards all the fields below, which the fake decoders write and the test bodies read while
    // the session is running.
    std::mutex mutex;
    // The made count also serves as the decoder's number, so the first decoder is 1 and its
    // replacement 2.
    int made = 0, destroyed = 0, closed = 0;
    std::vector<std::vector<int>> opens;     // stream, codec, channels, rate
    std::vector<std::pair<int, int>> audio;  // decoder number, stream id of the payload
    bool failOpen = false;
};

// Stands in for a real decoder: it records every call in the shared log and returns the audio
// bytes unchanged, so a test can compare what the owner receives with what the server sent.
class FakeDecoder : public GameAudioStreamDecoder {
public:
    // Each decoder holds a share of the log, so its destructor can still count even if it runs
    // after the fixture has let go of its own share.
    FakeDecoder(std::shared_ptr<DecoderLog> log, int number) : m_log(std::move(log)), m_number(number) {}
    ~FakeDecoder() override {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        ++m_log->destroyed;
    }
    bool open(int streamId, int codec, int channels, int sampleRate, GameAudioFrameSink* sink) override {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        // Recorded before the result is decided, so an open that is told to fail appears in the
        // list too.
        m_log->opens.push_back({streamId, codec, channels, sampleRate});
        m_sink = sink;
        m_streamId = streamId;
        m_channels = channels;
        m_rate = sampleRate;
        return !m_log->failOpen;
    }
    void close() override {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        ++m_log->closed;
    }
    void onAudio(const uint8_t* p) override {
        {
            // The lock covers only the record and is released before the sink is called, so the
            // session and the owner never run under the log's mutex.
            std::lock_guard<std::mutex> lock(m_log->mutex);
            m_log->audio.push_back({m_number, p[2]});
        }
        // Payloads of other streams are recorded above but not decoded. Recording first is what
        // would reveal a replaced decoder that still gets audio.
        if (p[2] != m_streamId) return;
        // "Decodes" the AAC bytes to themselves.
        const void* planes[1] = {p + 16};
        int sizes[1] = {static_cast<int>(game_server::getU32(p + 12))};
        // Format 2 is the one onAudioFrameDecoded lets through; with another value the owner would
        // get no data.
        m_sink->onAudioFrameDecoded(m_streamId, 2, m_channels, 3, 0, m_rate, planes, sizes);
    }

private:
    std::shared_ptr<DecoderLog> m_log;
    int m_number;
    GameAudioFrameSink* m_sink = nullptr;
    int m_streamId = -1, m_channels = 0, m_rate = 0;
};

class AudioStreamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the session starts, so the first announced stream already gets a fake. The
        // closure copies the shared pointer and does not refer to the fixture.
        setGameAudioStreamDecoderFactory([log = log] {
            int number;
            {
                std::lock_guard<std::mutex> lock(log->mutex);
                number = ++log->made;
            }
            return std::unique_ptr<GameAudioStreamDecoder>(new FakeDecoder(log, number));
        });
        ASSERT_TRUE(s.start(game_server::HandshakeScript(), "encrypt_off = true\n"));
    }
    // The factory is set through a free function and would stay in place after this fixture, so it
    // is taken back for the tests that follow.
    void TearDown() override { setGameAudioStreamDecoderFactory(nullptr); }

    void streamIn(uint8_t id, uint8_t codec, uint8_t channels, uint32_t rate) {
        // Same layout as parseControlAudioStreamIn reads: id, codec and channels in the first
        // three bytes, one unused byte, then the rate as a u32 at offset 4.
        Bytes body{id, codec, channels, 0, 0, 0, 0, 0};
        game_server::putU32(body, 4, rate);
        s.server.send(game_server::bodyFrame(3, 5, body));
    }
    void streamOut(uint8_t id) { s.server.send(game_server::bodyFrame(3, 6, Bytes{id, 0, 0, 0})); }
    // A reserved control message after the others: once the session took
    // it, it took everything sent before.
    void sync() {
        // Sub-type 4 is used because it raises a notice that can be waited for.
        s.server.send(game_server::bodyFrame(3, 4, Bytes{0, 1, 0, 0}));
        // The owner's events are not cleared in between, so each call waits for one more cursor
        // notice than the last; a fixed count would be met at once by an earlier one.
        ASSERT_TRUE(s.owner.waitFor("cursor visibility", ++m_syncs, kWaitMs));
    }
    DecoderLog& l() { return *log; }

    ServiceRecorder services;
    std::shared_ptr<DecoderLog> log = std::make_shared<DecoderLog>();
    // Declared after the recorder and the log, so the session is destroyed before them.
    StreamingSession s;
    size_t m_syncs = 0;
};

TEST_F(AudioStreamsTest, SecondStreamInReplacesTheDecoderAndOnlyTheNewOneDecodes) {
    streamIn(1, 1, 2, 48000);
    ASSERT_TRUE(s.owner.waitFor("audio in", 1, kWaitMs));
    EXPECT_EQ((std::vector<int>{1, 1, 2, 2, 3, 0, 48000, 128000}), s.owner.events("audio in")[0].values);
    s.server.send(game_server::audioFrame(1, Bytes{0xA, 0xB, 0xC}));
    ASSERT_TRUE(s.owner.waitFor("audio data", 1, kWaitMs));
    const auto data = s.owner.events("audio data")[0];
    // The list equals that of the stream-in notice, but the second value has another source: there
    // it is the codec, here the session's audio flag.
    EXPECT_EQ((std::vector<int>{1, 1, 2, 2, 3, 0, 48000, 128000}), data.values);
    EXPECT_EQ((Bytes{0xA, 0xB, 0xC}), data.bytes);

    streamIn(1, 1, 1, 44100);
    ASSERT_TRUE(s.owner.waitFor("audio in", 2, kWaitMs));
    // The stream-in notice is raised before the new decoder is made and registered, so waiting for
    // it alone would not prove that the swap is done. The cursor message is handled after the
    // whole stream-in message.
    sync();
    {
        std::lock_guard<std::mutex> lock(l().mutex);
        EXPECT_EQ(2, l().made);
        EXPECT_EQ(1, l().closed) << "the first decoder is closed";
        EXPECT_EQ(1, l().destroyed) << "and deleted";
    }
    s.server.send(game_server::audioFrame(1, Bytes{0xD}));
    ASSERT_TRUE(s.owner.waitFor("audio data", 2, kWaitMs));
    {
        std::lock_guard<std::mutex> lock(l().mutex);
        // One entry for each audio frame sent. If the first decoder were still listening, the
        // second frame would have added two entries, making three.
        ASSERT_EQ(2u, l().audio.size()) << "the old decoder is no listener any more";
        EXPECT_EQ(1, l().audio[0].first);
        EXPECT_EQ(2, l().audio[1].first);
    }
    EXPECT_EQ(1u, s.process.audioStreamCount());

    streamOut(9);  // unknown: nothing
    streamOut(1);
    ASSERT_TRUE(s.owner.waitFor("audio out", 1, kWaitMs));
    sync();
    // Two stream-outs were sent but only one notice came: the unknown id 9 raised none.
    EXPECT_EQ(1u, s.owner.events("audio out").size());
    EXPECT_EQ((std::vector<int>{1}), s.owner.events("audio out")[0].values);
    EXPECT_EQ(0u, s.process.audioStreamCount());
    std::lock_guard<std::mutex> lock(l().mutex);
    EXPECT_EQ(2, l().closed);
    EXPECT_EQ(2, l().destroyed);
}

// Covers both kinds of failure. Bad values stop before the notice and before the factory is asked;
// a decoder that cannot be opened or made fails after the notice, and in either case no stream is
// kept.
TEST_F(AudioStreamsTest, RefusedStreamsRaiseNoNoticeAndFailedDecodersAreNotKept) {
    streamIn(1, 2, 2, 48000);   // codec 2 is no codec
    streamIn(1, 1, 17, 48000);  // 17 channels
    streamIn(1, 1, 0, 48000);
    streamIn(1, 1, 2, 0);  // no sample rate
    sync();
    EXPECT_TRUE(s.owner.events("audio in").empty());
    EXPECT_EQ(4, services.countLines("create audio processor failed", kLogError));
    EXPECT_EQ(0, l().made);

    {
        std::lock_guard<std::mutex> lock(l().mutex);
        l().failOpen = true;
    }
    streamIn(2, 1, 2, 48000);
    ASSERT_TRUE(services.waitForReport(kProcessAudioDecoderOpen, kWaitMs));
    sync();
    EXPECT_EQ(1u, s.owner.events("audio in").size()) << "told before the decoder is made";
    EXPECT_EQ(0u, s.process.audioStreamCount());
    // The decoder whose open failed is freed when createAudioProcessors returns, not kept until
    // close.
    EXPECT_EQ(1, l().destroyed);

    // Without a factory no decoder comes back, which leads to the branch that reports
    // kProcessAudioDecoderMemory.
    setGameAudioStreamDecoderFactory(nullptr);
    streamIn(3, 1, 2, 48000);
    ASSERT_TRUE(services.waitForReport(kProcessAudioDecoderMemory, kWaitMs));
    EXPECT_EQ(0u, s.process.audioStreamCount());
}

// A server announcing every stream id 0..255: only kMaxStreams decoders are
// made and told to the owner, the rest are refused with one line. An open
// stream may still be announced again, and a stream that left frees a place.
TEST_F(AudioStreamsTest, AnnouncedStreamsBeyondTheCapAreRefusedWithOneLine) {
    // The ids used further down rely on this value: 0 and 3 must be among the streams that were
    // let in and 200 among the refused, so the cap has to lie between 4 and 200.
    constexpr size_t kMax = AudioStreams::kMaxStreams;
    for (int id = 0; id < 256; ++id) streamIn(static_cast<uint8_t>(id), 1, 2, 48000);
    sync();
    EXPECT_EQ(kMax, s.process.audioStreamCount());
    EXPECT_EQ(kMax, s.owner.events("audio in").size());
    EXPECT_EQ(1, services.countLines("streams are open, further ones are refused", kLogWarning));
    // Refused streams return before createAudioProcessors is called, so they leave no failure line
    // either.
    EXPECT_EQ(0, services.countLines("create audio processor failed"));
    {
        std::lock_guard<std::mutex> lock(l().mutex);
        EXPECT_EQ(static_cast<int>(kMax), l().made);
    }

    streamIn(3, 1, 1, 44100);  // open already: replaced, not refused
    streamOut(0);
    streamIn(200, 1, 2, 48000);  // takes the freed place
    streamIn(201, 1, 2, 48000);  // full again
    sync();
    EXPECT_EQ(kMax, s.process.audioStreamCount());
    // The two extra notices belong to stream 3, announced again, and to stream 200, which took the
    // place of 0. Stream 201 was refused and adds none.
    EXPECT_EQ(kMax + 2, s.owner.events("audio in").size());
    // Still one line: the refusal of 201 is silent even though a place had been free in between.
    EXPECT_EQ(1, services.countLines("streams are open, further ones are refused", kLogWarning));
    std::lock_guard<std::mutex> lock(l().mutex);
    EXPECT_EQ(static_cast<int>(kMax) + 2, l().made);
}

TEST_F(AudioStreamsTest, CloseReleasesTheDecodersStillOpen) {
    streamIn(1, 1, 2, 48000);
    streamIn(4, 1, 2, 48000);
    ASSERT_TRUE(s.owner.waitFor("audio in", 2, kWaitMs));
    sync();
    EXPECT_EQ(2u, s.process.audioStreamCount());
    s.process.close();
    // Read straight after close without waiting, so close has to empty the streams before it
    // returns.
    EXPECT_EQ(0u, s.process.audioStreamCount());
    std::lock_guard<std::mutex> lock(l().mutex);
    EXPECT_EQ(2, l().closed);
    EXPECT_EQ(2, l().destroyed);
}

// ---- junk after the handshake --------------------------------------------------

// A server that floods well-formed envelopes with nothing the client can read
// after the handshake: the session counts every dropped frame for its owner
// and logs one line per run, and the next good frame still arrives.
TEST(SessionJunkFrames, FloodIsCountedInTheSessionWithOneLinePerRun) {
    ServiceRecorder services;
    StreamingSession s;
    ASSERT_TRUE(s.start(game_server::HandshakeScript(), "encrypt_off = true\n"));
    EXPECT_EQ(0u, s.process.getDroppedFrameCount());
    constexpr int kJunk = 10000;
    Bytes flood;
    for (int i = 0; i < kJunk; ++i) {
        // The types run from 9 to 58 and start over, so neighbouring frames in the flood differ in
        // type. The single log line per run must therefore not depend on the type staying the
        // same.
        const Bytes f = game_server::bodyFrame(static_cast<uint32_t>(9 + i % 50), 1, Bytes(12, 0x42));
        flood.insert(flood.end(), f.begin(), f.end());
    }
    const Bytes cursor = game_server::bodyFrame(3, 4, Bytes{0, 1, 0, 0});
    for (int run = 0; run < 2; ++run) {
        s.server.send(flood);
        s.server.send(cursor);  // ends the run
        // The notice proves that a good frame gets through behind the flood, and it arrives only
        // after the 10000 frames sent before it were dealt with, so the count is settled when it
        // is read.
        ASSERT_TRUE(s.owner.waitFor("cursor visibility", static_cast<size_t>(run) + 1, kWaitMs));
    }
    std::printf("[ figure ] the session counted %llu dropped frames\n",
                static_cast<unsigned long long>(s.process.getDroppedFrameCount()));
    // Two runs of 10000 make exactly 20000: every junk frame is counted, and the two cursor frames
    // are not.
    EXPECT_EQ(2u * kJunk, s.process.getDroppedFrameCount());
    // One line per run, not per frame or per type. The good frame between the floods is what makes
    // the second run log again.
    EXPECT_EQ(2, services.countLines("dropped frame of type", kLogWarning));
    s.process.close();
    EXPECT_EQ(2u * kJunk, s.process.getDroppedFrameCount()) << "kept after close";
}

}  // namespace
}  // namespace cg::client::game
