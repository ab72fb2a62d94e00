// Engine behaviour against a scripted peer: the test builds every segment the
// peer sends and reads every datagram the engine outputs; the clock is the
// test's. End-to-end runs over the simulator are in bsx_transfer_test.cpp.
#include "brisel-sdk/connection/bsx/bsx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "brisel-sdk/connection/bsx/bsx_output.h"
#include "brisel-sdk/connection/bsx/bsx_queue.h"
#include "brisel-sdk/connection/bsx/bsx_segment.h"

namespace {

using namespace brisel::bsx;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPeerIss = 7000;

struct Sent {
    SegmentHeader h;
    ReceivedOptions o;
    Bytes bytes;
    size_t payload;
    uint32_t at;
};

// Optional parts of a segment the scripted peer sends.
struct SegSpec {
    uint8_t flags = kFlagAck;
    uint32_t seq = kPeerIss + 1;
    uint32_t ack = 1;
    uint16_t window = 4687;  // 299968 bytes at scale 6
    std::vector<SackBlock> sack;
    bool timestamps = false;
    Bytes extraOptions;
    size_t payload = 0;
    uint8_t fill = 0;  // payload byte i is fill + i (mod 256); lets tests check order
};

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(static_cast<void*>(&pcb), 0, sizeof(pcb));
        pcb.owner = this;
        bsx_set_clock(&pcb, [](void* o) { return static_cast<Engine*>(o)->now; });
        ASSERT_EQ(create_bsx(&pcb, kMagic, now), &pcb);
        bsx_set_output(&pcb, [](void* o, const uint8_t* b, int n) {
            auto* self = static_cast<Engine*>(o);
            Sent s;
            s.bytes.assign(b, b + n);
            s.h = readHeader(b);
            walkOptions(b, s.h.headerLength, &s.o);
            s.payload = static_cast<size_t>(n) - s.h.headerLength;
            s.at = self->now;
            self->sent.push_back(s);
            return n;
        });
    }
    void TearDown() override { bsx_release(&pcb); }

    static Bytes build(const SegSpec& s) {
        uint8_t hdr[kMaxHeaderLength];
        size_t at = kHeaderSize;
        if (!s.extraOptions.empty()) std::memcpy(hdr + at, s.extraOptions.data(), s.extraOptions.size());
        at += s.extraOptions.size();
        if (!s.sack.empty()) at += writeSackOption(hdr + at, s.sack.data(), s.sack.size());
        if (s.timestamps) at += writeTimestampsOption(hdr + at, 1234, 0);
        SegmentHeader h;
        h.flags = s.flags;
        h.headerLength = static_cast<uint8_t>(at);
        h.seq = s.seq;
        h.ack = s.ack;
        h.window = s.window;
        writeHeader(hdr, h);
        Bytes d(hdr, hdr + at);
        for (size_t i = 0; i < s.payload; ++i) d.push_back(static_cast<uint8_t>(s.fill + i));
        return d;
    }
    int input(const SegSpec& s) {
        const Bytes d = build(s);
        return bsx_input(&pcb, d.data(), static_cast<int>(d.size()));
    }
    int input(const Bytes& d) { return bsx_input(&pcb, d.data(), static_cast<int>(d.size())); }

    Bytes synAck(uint16_t window = 0xFFFF, int scale = 6, bool mss = true, bool sackOk = true,
                 bool ts = true) {
        Bytes opts;
        uint8_t b[16];
        if (mss) opts.insert(opts.end(), b, b + writeMssOption(b, 1404));
        if (sackOk) opts.insert(opts.end(), b, b + writeSackPermittedOption(b));
        if (scale >= 0)
            opts.insert(opts.end(), b, b + writeWindowScaleOption(b, static_cast<uint8_t>(scale)));
        SegSpec s;
        s.flags = kFlagSyn | kFlagAck;
        s.seq = kPeerIss;
        s.ack = 1;
        s.window = window;
        s.extraOptions = opts;
        s.timestamps = ts;
        return build(s);
    }
    // Connects and accepts a SYN-ACK; the peer then announces `window` (its
    // field, scale 6) with a plain ACK. Clears the captured output.
    void establish(uint16_t window = 4687, bool timestamps = false) {
        ASSERT_EQ(bsx_connect(&pcb), 0);
        ASSERT_EQ(input(synAck(0xFFFF, 6, true, true, timestamps)), 0);
        ASSERT_EQ(pcb.state, BSX_ESTABLISHED);
        SegSpec a;
        a.window = window;
        a.timestamps = timestamps;
        ASSERT_EQ(input(a), 0);
        sent.clear();
    }
    void fast() {
        const int on = 1;
        ASSERT_EQ(bsx_setopt(&pcb, 0, BSX_OPT_FAST_RETRANSMIT, &on, sizeof(on)), 0);
    }
    // Ticks every interval up to `until`, returning the last result.
    int tickUntil(uint32_t until) {
        int r = 0;
        while (now < until) {
            now += bsx_interval(&pcb);
            r = bsx_update(&pcb, now);
            if (r == BSX_ERR_CLOSED) break;
        }
        return r;
    }
    int send(size_t n, uint8_t fill = 0) {
        Bytes d(n);
        for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(fill + i);
        return bsx_app_send(&pcb, d.data(), static_cast<int>(n));
    }
    std::vector<Sent> dataSent() const {
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.payload > 0) out.push_back(s);
        return out;
    }
    std::vector<bsx_seg*> queue() {
        std::vector<bsx_seg*> out;
        for (bsx_seg* s = listFirst(&pcb.sndQueue); s; s = listNext(&pcb.sndQueue, s)) out.push_back(s);
        return out;
    }
    Bytes readAll() {
        Bytes out;
        uint8_t buf[4096];
        int n;
        while ((n = bsx_app_recv(&pcb, buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
        return out;
    }

    bsx_pcb pcb;
    uint32_t now = 1000;
    std::vector<Sent> sent;
};

// ---- Opening -------------------------------------------------------------

TEST_F(Engine, SynCarriesItsOptionsInOrder) {
    const std::string text(30, 'x');
    ASSERT_EQ(bsx_set_fastopen(&pcb, reinterpret_cast<const uint8_t*>(text.data()), 22), 0);
    EXPECT_EQ(bsx_set_fastopen(&pcb, reinterpret_cast<const uint8_t*>(text.data()), 5), BSX_ERR_REJECTED);
    EXPECT_EQ(bsx_set_fastopen(&pcb, nullptr, 5), BSX_ERR_ARGUMENT);
    ASSERT_EQ(bsx_connect(&pcb), 0);
    ASSERT_EQ(sent.size(), 1u);
    const Sent& syn = sent[0];
    EXPECT_EQ(syn.h.flags, kFlagSyn);
    EXPECT_EQ(syn.h.seq, 0u);
    EXPECT_EQ(syn.h.ack, 0u);
    EXPECT_EQ(syn.h.window, 0xFFFF);
    EXPECT_EQ(syn.h.headerLength, 35 + 22);
    const Bytes expectedStart = {2, 4, 0x05, 0x7C, 4, 2, 3, 3, 6, 40, 24};
    EXPECT_EQ(Bytes(syn.bytes.begin() + 14, syn.bytes.begin() + 25), expectedStart);
    EXPECT_EQ(syn.bytes[14 + 9 + 24], kOptTimestamps);
    EXPECT_EQ(pcb.sndUna, 1u);
    EXPECT_EQ(pcb.sndNxt, 1u);
    EXPECT_EQ(pcb.writeSeq, 1u);
}

TEST_F(Engine, UnansweredSynIsSentSixTimesThenOpenFails) {
    ASSERT_EQ(bsx_connect(&pcb), 0);
    const uint32_t start = now;
    int r = 0;
    while (r == 0 && now < start + 5000) {
        now += bsx_interval(&pcb);
        r = bsx_update(&pcb, now);
    }
    EXPECT_EQ(r, BSX_ERR_CLOSED);
    EXPECT_EQ(pcb.state, BSX_CLOSED);
    std::vector<uint32_t> times;
    for (const Sent& s : sent) {
        EXPECT_EQ(s.h.flags, kFlagSyn);
        times.push_back(s.at - start);
    }
    EXPECT_EQ(times, (std::vector<uint32_t>{0, 250, 500, 750, 1000, 1250}));
    EXPECT_EQ(now - start, 1500u);  // the first tick after the sixth SYN's 200 ms
    EXPECT_EQ(bsx_app_send(&pcb, reinterpret_cast<const uint8_t*>("a"), 1), BSX_ERR_CLOSED);
    EXPECT_EQ(input(synAck()), BSX_ERR_CLOSED);
}

TEST_F(Engine, SynAckAcceptance) {
    struct Case {
        std::string name;
        Bytes segment;
        int result;
        bool rstSent;
        uint16_t state;
    };
    std::vector<Case> cases;
    {
        SegSpec s;
        s.flags = kFlagSyn | kFlagAck;
        s.seq = kPeerIss;
        s.ack = 2;
        Bytes d = synAck();
        d[11] = 2;  // acknowledges initial sequence + 2
        cases.push_back({"wrong acknowledgement", d, BSX_ERR_STATE, true, BSX_SYN_SENT});
    }
    {
        Bytes d = synAck();
        d.push_back('x');
        cases.push_back({"payload", d, BSX_ERR_REJECTED, false, BSX_SYN_SENT});
    }
    {
        Bytes d = synAck();
        d[2] = kFlagSyn | kFlagAck | kFlagRst;
        cases.push_back({"reset flag", d, BSX_ERR_STATE, true, BSX_SYN_SENT});
    }
    {
        Bytes d = synAck();
        d[2] = kFlagAck;
        cases.push_back({"no SYN", d, BSX_ERR_STATE, true, BSX_SYN_SENT});
    }
    cases.push_back({"no SACK permitted", synAck(0xFFFF, 6, true, false), BSX_ERR_FIELD, true, BSX_SYN_SENT});
    cases.push_back({"no MSS", synAck(0xFFFF, 6, false, true), BSX_ERR_FIELD, true, BSX_SYN_SENT});
    cases.push_back({"acceptable", synAck(1000, 15), 0, false, BSX_ESTABLISHED});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        sent.clear();
        SetUp();
        ASSERT_EQ(bsx_connect(&pcb), 0);
        sent.clear();
        EXPECT_EQ(input(c.segment), c.result);
        EXPECT_EQ(pcb.state, c.state);
        bool rst = false;
        for (const Sent& s : sent) rst |= (s.h.flags & kFlagRst) != 0;
        EXPECT_EQ(rst, c.rstSent);
        if (c.state == BSX_ESTABLISHED) {
            // The window of the SYN-ACK is taken unscaled; its scale of 15 as 14.
            EXPECT_EQ(pcb.sndWnd, 1000u);
            EXPECT_EQ(pcb.sndWindowScale, 14);
            EXPECT_EQ(pcb.mss, 1300);
            EXPECT_TRUE(pcb.tsAgreed);
            EXPECT_EQ(pcb.rcvNxt, kPeerIss + 1);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].h.flags, kFlagAck);
            EXPECT_FALSE(sent[0].o.hasReceiveStats);
            EXPECT_TRUE(sent[0].o.hasTimestamps);
        }
    }
}

TEST_F(Engine, ArgumentAndStateErrors) {
    int v = 1;
    EXPECT_EQ(bsx_setopt(&pcb, 0, BSX_OPT_FAST_RETRANSMIT, &v, 2), BSX_ERR_INVALID);
    EXPECT_EQ(pcb.modeFlags, 0);
    EXPECT_EQ(bsx_app_send(&pcb, reinterpret_cast<const uint8_t*>("a"), 1), BSX_ERR_CLOSED);
    ASSERT_EQ(bsx_connect(&pcb), 0);
    EXPECT_EQ(bsx_app_send(&pcb, reinterpret_cast<const uint8_t*>("a"), 1), BSX_ERR_STATE);
    EXPECT_EQ(bsx_app_send(&pcb, nullptr, 1), BSX_ERR_ARGUMENT);

    bsx_stat_info info;
    int len = sizeof(info);
    EXPECT_EQ(bsx_getopt(&pcb, 0, 93, &info, &len), BSX_ERR_NO_OPTION);
    EXPECT_EQ(bsx_getopt(&pcb, 0, BSX_OPT_STATS, nullptr, &len), BSX_ERR_FAULT);
    len = 0;
    EXPECT_EQ(bsx_getopt(&pcb, 0, BSX_OPT_STATS, &info, &len), BSX_ERR_INVALID);
    len = 200;
    EXPECT_EQ(bsx_getopt(&pcb, 0, BSX_OPT_STATS, &info, &len), 0);
    EXPECT_EQ(len, 80);
    EXPECT_EQ(info.unacknowledged, 1);
    EXPECT_EQ(info.msOldestAge, -1);
    EXPECT_EQ(info.msMinRtt, 0x7FFFFFFF);
}

// Every datagram check, and option faults that must not fail a segment.
TEST_F(Engine, InputChecksOnMalformedDatagrams) {
    establish();
    struct Case {
        std::string name;
        Bytes options;                        // after the header
        std::function<void(Bytes&)> corrupt;  // applied to the built datagram
        int result;                           // 100: the payload was taken
    };
    const std::vector<Case> cases = {
        {"13 bytes", {}, [](Bytes& d) { d.resize(13); }, BSX_ERR_ARGUMENT},
        {"header length 13", {}, [](Bytes& d) { d[3] = 13; }, BSX_ERR_ARGUMENT},
        {"header length 0", {}, [](Bytes& d) { d[3] = 0; }, BSX_ERR_ARGUMENT},
        {"header length past the datagram", {}, [](Bytes& d) { d[3] = 200; }, BSX_ERR_ARGUMENT},
        {"wrong magic", {}, [](Bytes& d) { d[1] = 0x70; }, BSX_ERR_FIELD},
        // A bad option ends the walk; the segment stands.
        {"option length 0", {8, 0, 0, 0}, nullptr, 100},
        {"option length 1", {3, 1, 0, 0}, nullptr, 100},
        {"option past the header", {1, 1, 8, 10}, nullptr, 100},
        {"SACK length 12", {5, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0}, nullptr, 100},
        {"window scale 15 outside the opening", {3, 3, 15, 1}, nullptr, 100},
        {"MSS without SYN", {2, 4, 0, 100}, nullptr, 100},
        {"fast-open and transmission count skipped", {40, 4, 1, 2, 41, 3, 1, 1}, nullptr, 100},
    };
    uint32_t expected = pcb.rcvNxt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t lastRecv = pcb.lastRecvTime;
        now += 5;
        SegSpec spec;
        spec.seq = expected;
        spec.payload = 100;
        spec.extraOptions = c.options;
        Bytes d = build(spec);
        if (c.corrupt) c.corrupt(d);
        EXPECT_EQ(input(d), c.result);
        if (c.result < 0) {
            EXPECT_EQ(pcb.lastRecvTime, lastRecv);
        } else {
            expected += 100;
        }
        EXPECT_EQ(pcb.rcvNxt, expected);
    }
    EXPECT_EQ(pcb.sndWindowScale, 6);  // window scale and MSS are only read while opening
    EXPECT_EQ(pcb.mss, 1300);
    EXPECT_EQ(readAll().size(), 700u);
    EXPECT_EQ(bsx_input(&pcb, nullptr, 0), BSX_ERR_ARGUMENT);
}

// ---- Sending -------------------------------------------------------------

TEST_F(Engine, SendCutsIntoSegmentsWithinMemoryAndWindow) {
    establish();
    ASSERT_EQ(send(3000), 3000);
    auto q = queue();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0]->payloadLength, 1300u);
    EXPECT_EQ(q[1]->payloadLength, 1300u);
    EXPECT_EQ(q[2]->payloadLength, 400u);
    EXPECT_EQ(q[0]->start, 1u);
    EXPECT_EQ(q[1]->start, 1301u);
    EXPECT_EQ(q[2]->start, 2601u);
    EXPECT_EQ(q[2]->end, 3001u);
    EXPECT_EQ(dataSent().size(), 3u);
    EXPECT_EQ(pcb.sendMemory, 512000 - 3000 - 3 * 186);

    // Send memory for one segment only.
    TearDown();
    SetUp();
    establish();
    pcb.sendMemory = 2 * (1300 + 186) - 1;
    EXPECT_EQ(send(3000), 1300);

    // A 2000-byte peer window lets one segment out until the window moves.
    TearDown();
    sent.clear();
    SetUp();
    establish(2000 >> 6);  // 1984 bytes
    ASSERT_EQ(send(3900), 3900);
    EXPECT_EQ(dataSent().size(), 1u);
    SegSpec ack;
    ack.ack = 1301;
    ack.window = 2000 >> 6;
    EXPECT_EQ(input(ack), 0);
    bsx_flush(&pcb);
    EXPECT_EQ(dataSent().size(), 2u);
}

TEST_F(Engine, SilentPeerGivesTheBackOffSeriesThenAbort) {
    establish();
    ASSERT_EQ(send(100), 100);
    const uint32_t first = now;
    const int r = tickUntil(first + 60000);
    EXPECT_EQ(r, BSX_ERR_CLOSED);
    EXPECT_EQ(pcb.state, BSX_CLOSED);
    std::vector<uint32_t> gaps;
    uint32_t last = first;
    for (const Sent& s : dataSent()) {
        if (s.at == last) continue;  // the duplicate copy of a retransmission
        gaps.push_back(s.at - last);
        last = s.at;
    }
    EXPECT_EQ(gaps, (std::vector<uint32_t>{200, 400, 800, 1600, 3200, 6400}));
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent.back().h.flags & kFlagRst);
    // The sixth back-off reaches the retry limit: the next tick aborts.
    EXPECT_EQ(now - last, bsx_interval(&pcb));
    EXPECT_EQ(pcb.retransmissions, 6);
}

TEST_F(Engine, DuplicateRetransmissionNearTheFrontOnly) {
    fast();
    establish();
    ASSERT_EQ(send(1300 * 8), 1300 * 8);
    auto q = queue();
    sent.clear();
    retransmit(&pcb, q[0]);
    EXPECT_EQ(sent.size(), 2u);
    sent.clear();
    retransmit(&pcb, q[5]);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].bytes.size() > 0);
    EXPECT_EQ(pcb.retransmissionsTotal, 3);
    // A retransmission carries the transmission count, not the FEC option.
    bool txCount = false;
    for (size_t at = 14; at + 1 < sent[0].h.headerLength; at += sent[0].bytes[at + 1])
        txCount |= sent[0].bytes[at] == kOptTransmissionCount;
    EXPECT_TRUE(txCount);
}

TEST_F(Engine, SackMarksLossByTransmissionOrder) {
    establish();
    ASSERT_EQ(send(1300 * 10), 1300 * 10);
    auto q = queue();
    ASSERT_EQ(q.size(), 10u);
    for (size_t i = 0; i < q.size(); ++i) ASSERT_EQ(q[i]->serial, i + 1);
    // The segment with serial 5 arrived.
    SegSpec s;
    s.sack = {{q[4]->start, q[4]->end}};
    ASSERT_EQ(input(s), 0);
    EXPECT_EQ(q[4]->marks, BSX_MARK_SACKED);
    EXPECT_EQ(q[0]->marks & BSX_MARK_LOST, BSX_MARK_LOST);
    EXPECT_EQ(q[1]->marks & BSX_MARK_LOST, BSX_MARK_LOST);
    for (size_t i : {2, 3, 5, 6, 7, 8, 9}) EXPECT_EQ(q[i]->marks, 0) << i;
    EXPECT_EQ(pcb.lostOut, 2);
    EXPECT_EQ(pcb.sackedOut, 1);
    EXPECT_EQ(pcb.recoveryState, BSX_CA_RECOVERY);
    // The next tick retransmits exactly those two.
    sent.clear();
    now += 2;
    bsx_update(&pcb, now);
    const auto re = dataSent();
    ASSERT_EQ(re.size(), 2u);
    EXPECT_EQ(re[0].h.seq, q[0]->start);
    EXPECT_EQ(re[1].h.seq, q[1]->start);

    // Blocks past next to send, or ending before they start, are ignored.
    SegSpec bad;
    bad.sack = {{q[9]->start, q[9]->end + 1}, {q[8]->end, q[8]->start}};
    ASSERT_EQ(input(bad), 0);
    EXPECT_EQ(q[9]->marks & BSX_MARK_SACKED, 0);
    EXPECT_EQ(q[8]->marks & BSX_MARK_SACKED, 0);
}

TEST_F(Engine, EarlyRetransmissionInRecoveryAfterThirtyMs) {
    fast();
    establish();
    ASSERT_EQ(send(1300 * 6), 1300 * 6);
    auto q = queue();
    const uint32_t sentAt = now;
    SegSpec s;
    s.sack = {{q[5]->start, q[5]->end}};  // serial 6 arrived: serials 1-3 are lost
    ASSERT_EQ(input(s), 0);
    ASSERT_EQ(pcb.recoveryState, BSX_CA_RECOVERY);
    ASSERT_EQ(pcb.lostOut, 3);

    now = sentAt + 30;
    sent.clear();
    bsx_update(&pcb, now);
    EXPECT_EQ(dataSent().size(), 6u);  // the three lost ones, each twice near the front
    EXPECT_EQ(pcb.earlyRetransmissions, 0);

    now = sentAt + 31;
    sent.clear();
    bsx_update(&pcb, now);
    const auto early = dataSent();
    ASSERT_EQ(early.size(), 2u);  // serials 4 and 5, sent 31 ms ago
    EXPECT_EQ(early[0].h.seq, q[3]->start);
    EXPECT_EQ(early[1].h.seq, q[4]->start);
    EXPECT_EQ(pcb.earlyRetransmissions, 2);
}

// ---- Receiving ------------------------------------------------------------

TEST_F(Engine, InOrderDataTakesTheFastPathAndIsAckedAtOnce) {
    establish();
    uint32_t seq = pcb.rcvNxt;
    for (int i = 0; i < 3; ++i) {
        SegSpec d;
        d.seq = seq;
        d.payload = 1300;
        sent.clear();
        EXPECT_EQ(input(d), 1300);
        seq += 1300;
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(sent[0].o.hasReceiveStats);
        EXPECT_EQ(sent[0].o.sackLength, 0);
        EXPECT_EQ(sent[0].h.ack, seq);
    }
    EXPECT_EQ(pcb.interval, 2u);
    EXPECT_EQ(pcb.segmentsReceived, 3u);
    EXPECT_EQ(sent[0].o.receiveStats[1], 3u);
}

TEST_F(Engine, OutOfOrderDataIsHeldAndAnnouncedInSackBlocks) {
    establish(4687, /*timestamps=*/true);
    const uint32_t base = pcb.rcvNxt;
    auto data = [&](uint32_t offset, size_t n) {
        SegSpec d;
        d.seq = base + offset;
        d.payload = n;
        d.fill = static_cast<uint8_t>(offset);
        d.timestamps = true;
        sent.clear();
        return input(d);
    };
    EXPECT_EQ(data(1300, 1300), 1300);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].h.ack, base);
    EXPECT_EQ(sent[0].h.window, (300000 - 1300) >> 6);
    ASSERT_EQ(sackBlockCount(sent[0].o.sackLength), 1u);
    EXPECT_EQ(readSackBlock(sent[0].bytes.data() + sent[0].o.sackOffset, 0).start, base + 1300);
    EXPECT_EQ(readSackBlock(sent[0].bytes.data() + sent[0].o.sackOffset, 0).end, base + 2600);

    // Two out-of-order ranges, timestamps agreed, answering a payload segment:
    // 14 + SACK 18 + timestamps 10 + receive statistics 18.
    EXPECT_EQ(data(3900, 1300), 1300);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].h.headerLength, 60);
    EXPECT_EQ(sent[0].bytes.size(), 60u);
    const uint8_t* sack = sent[0].bytes.data() + sent[0].o.sackOffset;
    EXPECT_EQ(readSackBlock(sack, 0).start, base + 3900);  // newest first
    EXPECT_EQ(readSackBlock(sack, 1).start, base + 1300);

    EXPECT_EQ(data(0, 1300), 1300);
    EXPECT_EQ(pcb.rcvNxt, base + 2600);
    EXPECT_EQ(pcb.sackBlockCount, 1);
    EXPECT_EQ(data(2600, 1300), 1300);
    EXPECT_EQ(pcb.rcvNxt, base + 5200);
    EXPECT_EQ(pcb.sackBlockCount, 0);
    EXPECT_TRUE(listEmpty(&pcb.oooQueue));
    EXPECT_EQ(sent[0].o.sackLength, 0);
    EXPECT_EQ(pcb.rcvSpace + static_cast<uint32_t>(pcb.oooBytes + pcb.rcvQueueBytes), 300000u);

    const Bytes all = readAll();
    ASSERT_EQ(all.size(), 5200u);
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], static_cast<uint8_t>((i / 1300) * 1300 + i % 1300)) << i;
}

TEST_F(Engine, SackBlocksKeepTheNewestAndMoveMergedOnesFirst) {
    establish();
    const uint32_t base = pcb.rcvNxt;
    auto hold = [&](uint32_t offset, size_t n) {
        SegSpec d;
        d.seq = base + offset;
        d.payload = n;
        return input(d);
    };
    auto blocks = [&]() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (int i = 0; i < pcb.sackBlockCount; ++i)
            out.push_back({pcb.sackBlocks[i].start - base, pcb.sackBlocks[i].end - base});
        return out;
    };
    for (uint32_t k = 1; k <= 5; ++k) ASSERT_EQ(hold(k * 1000, 100), 100);
    using V = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(blocks(), (V{{5000, 5100}, {4000, 4100}, {3000, 3100}, {2000, 2100}}));
    // Adjacent to block 2 (ends where it starts): merged, and moved first.
    ASSERT_EQ(hold(2900, 100), 100);
    EXPECT_EQ(blocks(), (V{{2900, 3100}, {5000, 5100}, {4000, 4100}, {2000, 2100}}));
    // Filling the gap between two blocks joins them.
    ASSERT_EQ(hold(4100, 900), 900);
    EXPECT_EQ(blocks(), (V{{4000, 5100}, {2900, 3100}, {2000, 2100}}));
    // A second copy of a held segment is refused and acknowledged again.
    sent.clear();
    EXPECT_EQ(hold(4000, 100), BSX_ERR_REJECTED);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].h.flags, kFlagAck);
    // Starting more than 300000 bytes ahead is out of window.
    EXPECT_EQ(hold(300001, 10), BSX_ERR_REJECTED);
}

TEST_F(Engine, ApplicationReadsWholeSegments) {
    establish();
    EXPECT_EQ(bsx_app_recv(&pcb, nullptr, 10), 0);  // nothing ready
    for (uint32_t i = 0; i < 2; ++i) {
        SegSpec d;
        d.seq = pcb.rcvNxt;
        d.payload = 1300;
        ASSERT_EQ(input(d), 1300);
    }
    uint8_t buf[1500];
    EXPECT_EQ(bsx_app_recv(&pcb, nullptr, 10), BSX_ERR_ARGUMENT);
    EXPECT_EQ(bsx_app_recv(&pcb, buf, 1000), BSX_ERR_ARGUMENT);
    const int32_t memory = pcb.recvMemory;
    EXPECT_EQ(bsx_app_recv(&pcb, buf, 1500), 1300);
    EXPECT_EQ(pcb.recvMemory, memory + static_cast<int32_t>(14 + 1300 + 86));
    EXPECT_EQ(bsx_app_recv(&pcb, buf, 1500), 1300);
    EXPECT_EQ(bsx_app_recv(&pcb, buf, 1500), 0);
    EXPECT_EQ(pcb.rcvSpace, 300000u);
    EXPECT_EQ(pcb.recvMemory, 512000);
}

// ---- Mended faults ---------------------------------------------------------

TEST_F(Engine, FinEndsTheStreamOnlyAfterEveryByteBeforeIt) {
    establish();
    const uint32_t base = pcb.rcvNxt;
    // A FIN that overtakes missing data waits for it.
    SegSpec fin;
    fin.flags = kFlagFin | kFlagAck;
    fin.seq = base + 1300;
    fin.payload = 10;
    fin.fill = 100;
    EXPECT_EQ(input(fin), 10);
    EXPECT_EQ(pcb.state, BSX_ESTABLISHED);
    EXPECT_EQ(pcb.rcvNxt, base);
    SegSpec gap;
    gap.seq = base;
    gap.payload = 1300;
    EXPECT_EQ(input(gap), BSX_ERR_EOF);
    EXPECT_EQ(pcb.state, BSX_CLOSE_WAIT);
    EXPECT_EQ(pcb.rcvNxt, base + 1310 + 1);
    const Bytes all = readAll();
    ASSERT_EQ(all.size(), 1310u);
    EXPECT_EQ(all[1300], 100);
    EXPECT_EQ(input(gap), BSX_ERR_EOF);  // every later segment
    EXPECT_EQ(bsx_app_send(&pcb, reinterpret_cast<const uint8_t*>("a"), 1), BSX_ERR_EOF);

    // In sequence, the FIN's own payload is delivered before the end.
    TearDown();
    sent.clear();
    SetUp();
    establish();
    SegSpec inOrder = fin;
    inOrder.seq = pcb.rcvNxt;
    EXPECT_EQ(input(inOrder), BSX_ERR_EOF);
    EXPECT_EQ(readAll().size(), 10u);
    // An old FIN (before next expected) is refused without ending anything.
    TearDown();
    sent.clear();
    SetUp();
    establish();
    SegSpec old;
    old.flags = kFlagFin | kFlagAck;
    old.seq = pcb.rcvNxt - 1;
    EXPECT_EQ(input(old), BSX_ERR_REJECTED);
    EXPECT_EQ(pcb.state, BSX_ESTABLISHED);
}

// Small segments held past a loss cost more receive memory (datagram + 86)
// than the window lets the peer send, so they could use it all up: then the
// retransmission that fills the gap was refused too and nothing was ever
// delivered again. Here a piece is missing before every held one, so none
// touches another, none can be collapsed and memory, not the window, binds.
TEST_F(Engine, HeldSmallSegmentsLeaveRoomForTheOneThatFillsTheGap) {
    establish();
    const uint32_t base = pcb.rcvNxt;
    constexpr uint32_t kSmall = 16;
    constexpr uint32_t kMissing = kSmall;
    constexpr uint32_t kStep = kMissing + kSmall;
    auto piece = [&](uint32_t offset, uint32_t length) {
        SegSpec d;
        d.seq = base + offset;
        d.payload = length;
        d.fill = static_cast<uint8_t>(offset);
        return d;
    };
    uint32_t held = 0;
    for (int r = 0; held < 10000; ++held) {
        if ((r = input(piece(held * kStep + kMissing, kSmall))) != static_cast<int>(kSmall)) {
            EXPECT_EQ(r, BSX_ERR_NO_MEMORY);
            break;
        }
    }
    ASSERT_LT(held, 10000u) << "receive memory never ran out";
    EXPECT_LT(held * kStep, kInitialRecvSpace) << "memory, not the window, must bind";
    // Each missing piece in turn, read at once as the connection reads: every
    // one gets in however little memory the held ones left.
    Bytes got;
    uint8_t buffer[1500];
    for (uint32_t i = 0; i < held; ++i) {
        sent.clear();
        ASSERT_EQ(input(piece(i * kStep, kMissing)), static_cast<int>(kMissing)) << "missing piece " << i;
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().h.ack, base + (i + 1) * kStep);
        int n;
        while ((n = bsx_app_recv(&pcb, buffer, sizeof(buffer))) > 0)
            got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(pcb.rcvNxt, base + held * kStep);
    EXPECT_EQ(pcb.sackBlockCount, 0);
    ASSERT_EQ(got.size(), static_cast<size_t>(held) * kStep);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<uint8_t>(i)) << "byte " << i;
    EXPECT_EQ(pcb.recvMemory, 512000);
    // The next small segment past a new gap is held again.
    EXPECT_EQ(input(piece(held * kStep + kMissing, kSmall)), static_cast<int>(kSmall));
}

// A peer writing small pieces: a whole window of 64-byte segments past a loss
// would cost 4687 x (14 + 64 + 86) bytes, half again the receive memory. The
// held segments are collapsed into full-size ones as memory runs short, so
// the window binds, not memory, and every byte is delivered once in order to
// a reader that takes one whole segment at a time.
TEST_F(Engine, SmallHeldSegmentsAreCollapsedNotRefused) {
    establish();
    const uint32_t base = pcb.rcvNxt;
    constexpr size_t kSmall = 64;
    auto piece = [&](size_t i) {
        SegSpec d;
        d.seq = base + static_cast<uint32_t>(i * kSmall);
        d.payload = kSmall;
        d.fill = static_cast<uint8_t>(i * kSmall);
        return d;
    };
    size_t i = 1;
    int r = 0;
    while ((r = input(piece(i))) == static_cast<int>(kSmall)) ++i;
    EXPECT_NE(r, BSX_ERR_NO_MEMORY) << "refused for memory after " << i - 1 << " held segments";
    // Held up to the right edge of the window (the last piece cut there).
    EXPECT_EQ(static_cast<uint32_t>(pcb.oooBytes), kInitialRecvSpace - kSmall);
    ASSERT_EQ(pcb.sackBlockCount, 1);
    EXPECT_EQ(pcb.sackBlocks[0].start, base + kSmall);
    EXPECT_EQ(pcb.sackBlocks[0].end, base + kInitialRecvSpace);
    EXPECT_GE(pcb.recvMemory, kRecvMemoryGapReserve);

    ASSERT_EQ(input(piece(0)), static_cast<int>(kSmall));
    EXPECT_EQ(pcb.rcvNxt, base + kInitialRecvSpace);
    Bytes got;
    uint8_t buffer[1500];
    while (got.size() < kInitialRecvSpace) {
        const int n = bsx_app_recv(&pcb, buffer, sizeof(buffer));
        ASSERT_GT(n, 0) << "after " << got.size() << " bytes";
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(bsx_app_recv(&pcb, buffer, sizeof(buffer)), 0);
    for (size_t j = 0; j < got.size(); ++j) ASSERT_EQ(got[j], static_cast<uint8_t>(j)) << "byte " << j;
    EXPECT_EQ(pcb.recvMemory, 512000);
    EXPECT_EQ(pcb.oooBytes, 0);
}

// A reader that falls behind fills receive memory with data in order; the
// peer's acknowledgements and window updates, which hold nothing, must still
// be taken, or this end's own sending stalls behind its reader.
TEST_F(Engine, AcknowledgementsGetInWhenReceiveMemoryIsFull) {
    establish();
    // 60-byte payloads cost 14 + 60 + 86 = 160 bytes: 3200 of them use all
    // 512000 bytes of receive memory.
    for (int i = 0; i < 3200; ++i) {
        SegSpec d;
        d.seq = pcb.rcvNxt;
        d.payload = 60;
        ASSERT_EQ(input(d), 60) << "segment " << i;
    }
    ASSERT_EQ(pcb.recvMemory, 0);
    ASSERT_EQ(send(1000), 1000);
    ASSERT_EQ(pcb.sndNxt, 1001u);
    SegSpec ack;
    ack.seq = pcb.rcvNxt;
    ack.ack = 1001;
    ack.window = 2000;
    EXPECT_EQ(input(ack), 0);
    EXPECT_EQ(pcb.sndUna, 1001u);
    EXPECT_EQ(pcb.sndWnd, 2000u << 6);
    EXPECT_EQ(pcb.recvMemory, 0);
}

TEST_F(Engine, ResetCountsOnlyAtTheExpectedSequence) {
    establish();
    struct Case {
        int32_t offset;
        int result;
        uint16_t state;
    };
    const Case cases[] = {{1, BSX_ERR_REJECTED, BSX_ESTABLISHED},
                          {-1, BSX_ERR_REJECTED, BSX_ESTABLISHED},
                          {100000, BSX_ERR_REJECTED, BSX_ESTABLISHED},
                          {0, BSX_ERR_RESET, BSX_ESTABLISHED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        SegSpec rst;
        rst.flags = kFlagRst | kFlagAck;
        rst.seq = pcb.rcvNxt + static_cast<uint32_t>(c.offset);
        sent.clear();
        EXPECT_EQ(input(rst), c.result);
        EXPECT_EQ(pcb.state, c.state);
        ASSERT_EQ(sent.size(), 1u);  // answered with an ACK either way
        EXPECT_EQ(sent[0].h.flags, kFlagAck);
    }
}

// A refused segment that carries data or a FIN is answered with an ACK of
// where the stream stands, so a sender whose earlier ACK was lost learns it;
// a bare ACK is not answered, so two engines never trade ACKs.
TEST_F(Engine, RefusedSegmentsWithDataAreAnswered) {
    struct Case {
        const char* name;
        uint8_t flags;
        int32_t seqOffset;   // from next expected
        uint32_t ackOffset;  // from unacknowledged
        size_t payload;
        bool answered;
    };
    const Case cases[] = {
        {"wholly old data", kFlagAck, -2600, 0, 1300, true},
        {"old data ending at next expected", kFlagAck, -1300, 0, 1300, true},
        {"data beyond the receive window", kFlagAck, 300001, 0, 100, true},
        {"data acknowledging what was never sent", kFlagAck, 0, 5, 100, true},
        {"an old FIN", kFlagAck | kFlagFin, -1, 0, 0, true},
        {"an old bare ACK", kFlagAck, -2600, 0, 0, false},
        {"a bare ACK of what was never sent", kFlagAck, 0, 5, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        sent.clear();
        SetUp();
        establish();
        for (int i = 0; i < 2; ++i) {  // 2600 bytes in, read
            SegSpec d;
            d.seq = pcb.rcvNxt;
            d.payload = 1300;
            ASSERT_EQ(input(d), 1300);
        }
        readAll();
        const uint32_t expected = pcb.rcvNxt;
        sent.clear();
        SegSpec d;
        d.flags = c.flags;
        d.seq = expected + static_cast<uint32_t>(c.seqOffset);
        d.ack = pcb.sndUna + c.ackOffset;
        d.payload = c.payload;
        EXPECT_EQ(input(d), BSX_ERR_REJECTED);
        EXPECT_EQ(pcb.rcvNxt, expected);
        EXPECT_EQ(pcb.state, BSX_ESTABLISHED);
        EXPECT_TRUE(readAll().empty());
        if (!c.answered) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].h.flags, kFlagAck);
        EXPECT_EQ(sent[0].h.ack, expected);
        EXPECT_EQ(sent[0].payload, 0u);
        EXPECT_EQ(sent[0].o.hasReceiveStats, c.payload > 0);
    }
}

TEST_F(Engine, OverlappingSegmentsAreTrimmed) {
    // Ranges (offsets from next expected) arriving in order; the stream must
    // come out whole and once, whatever the overlaps.
    struct Case {
        std::string name;
        std::vector<std::pair<uint32_t, uint32_t>> segments;  // [start, end)
        std::vector<int> results;
    };
    const std::vector<Case> cases = {
        {"overlapping held data", {{100, 200}, {150, 250}, {0, 100}}, {100, 50, 100}},
        {"starting before next expected", {{0, 100}, {50, 180}}, {100, 80}},
        {"covering a held segment", {{100, 150}, {50, 200}, {0, 50}}, {50, 150, 50}},
        {"inside a held segment", {{100, 300}, {150, 200}, {0, 100}}, {200, BSX_ERR_REJECTED, 100}},
        // [50, 350) replaces [100, 200) and is cut where [300, 400) starts.
        {"between two held segments", {{100, 200}, {300, 400}, {50, 350}, {0, 50}}, {100, 100, 250, 50}},
        {"old", {{0, 100}, {0, 100}, {20, 80}}, {100, BSX_ERR_REJECTED, BSX_ERR_REJECTED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        sent.clear();
        SetUp();
        establish();
        const uint32_t base = pcb.rcvNxt;
        uint32_t end = 0;
        for (size_t i = 0; i < c.segments.size(); ++i) {
            const auto& r = c.segments[i];
            SegSpec d;
            d.seq = base + r.first;
            d.payload = r.second - r.first;
            d.fill = static_cast<uint8_t>(r.first);  // byte at offset x is x mod 256
            EXPECT_EQ(input(d), c.results[i]) << i;
            end = std::max(end, r.second);
        }
        EXPECT_EQ(pcb.rcvNxt, base + end);
        EXPECT_TRUE(listEmpty(&pcb.oooQueue));
        const Bytes all = readAll();
        ASSERT_EQ(all.size(), end);
        for (uint32_t i = 0; i < end; ++i) ASSERT_EQ(all[i], static_cast<uint8_t>(i)) << i;
        EXPECT_EQ(pcb.rcvSpace, 300000u);
        EXPECT_EQ(pcb.recvMemory, 512000);
    }
}

// Data sent while nothing is in flight is covered by the retransmission timer
// even when an earlier timeout had parked it.
TEST_F(Engine, TimerIsArmedAgainForDataSentWithNothingInFlight) {
    establish();
    pcb.rto = kRtoParked;  // as a timeout with nothing in flight leaves it
    ASSERT_EQ(send(500), 500);
    ASSERT_EQ(dataSent().size(), 1u);
    EXPECT_EQ(pcb.rto, kBaseRto);
    sent.clear();
    tickUntil(now + 250);
    ASSERT_GE(dataSent().size(), 1u);
    EXPECT_EQ(dataSent()[0].h.seq, 1u);
}

// A window closed by the peer is probed; the probe is repeated while the peer
// answers, without counting towards the abort.
TEST_F(Engine, ClosedPeerWindowIsProbed) {
    establish(0);
    ASSERT_EQ(send(2600), 2600);
    EXPECT_TRUE(dataSent().empty());
    tickUntil(now + 100);
    ASSERT_EQ(dataSent().size(), 1u);  // the probe: nothing was sent for longer than the timeout
    EXPECT_EQ(dataSent()[0].h.seq, 1u);
    // The peer keeps answering with a closed window for a minute.
    for (int i = 0; i < 600; ++i) {
        tickUntil(now + 100);
        SegSpec ack;
        ack.window = 0;
        input(ack);
        ASSERT_EQ(pcb.state, BSX_ESTABLISHED) << i;
    }
    const size_t probes = dataSent().size();
    EXPECT_GT(probes, 3u);
    EXPECT_LT(probes, 40u);
    EXPECT_EQ(pcb.backoff, 0);
    // The window opens: everything goes.
    SegSpec open;
    open.ack = 1301;
    ASSERT_EQ(input(open), 0);
    bsx_flush(&pcb);
    EXPECT_EQ(dataSent().back().h.seq, 1301u);
}

// The reader drains a window it had announced closed: the reopening is
// announced at once, not left to the peer.
TEST_F(Engine, DrainingReaderAnnouncesTheReopenedWindow) {
    establish();
    uint32_t seq = pcb.rcvNxt;
    uint16_t lastWindow = 0xFFFF;
    while (lastWindow >= (2 * 1404) >> 6) {
        SegSpec d;
        d.seq = seq;
        d.payload = 1300;
        sent.clear();
        ASSERT_EQ(input(d), 1300);
        seq += 1300;
        lastWindow = sent.back().h.window;
    }
    uint8_t buf[1500];
    sent.clear();
    ASSERT_EQ(bsx_app_recv(&pcb, buf, sizeof(buf)), 1300);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].h.flags, kFlagAck);
    EXPECT_GE(uint32_t{sent[0].h.window} << 6, 2u * 1404);
    EXPECT_EQ(sent[0].h.ack, seq);
    sent.clear();
    ASSERT_EQ(bsx_app_recv(&pcb, buf, sizeof(buf)), 1300);
    EXPECT_TRUE(sent.empty());  // announced once
}

// A reader that drains a window announced well open but small, one segment
// per read, announces the growth a few times on the way, not once per read.
TEST_F(Engine, DrainingReaderAnnouncesLargeGrowthOnly) {
    establish();
    uint32_t seq = pcb.rcvNxt;
    for (int i = 0; i < 200; ++i) {
        SegSpec d;
        d.seq = seq;
        d.payload = 1300;
        ASSERT_EQ(input(d), 1300);
        seq += 1300;
    }
    const uint32_t announced = uint32_t{sent.back().h.window} << 6;
    ASSERT_LT(announced, 50000u);
    ASSERT_GT(announced, 2u * 1404);
    sent.clear();
    uint8_t buf[1500];
    std::vector<uint32_t> windows;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(bsx_app_recv(&pcb, buf, sizeof(buf)), 1300);
        for (const Sent& a : sent) windows.push_back(uint32_t{a.h.window} << 6);
        sent.clear();
    }
    ASSERT_GE(windows.size(), 2u);
    EXPECT_LE(windows.size(), 6u);
    EXPECT_GE(windows[0], 2 * announced);
    EXPECT_LE(windows[0], 2 * announced + 1300);
    EXPECT_GT(windows.back(), 200000u);
}

}  // namespace
