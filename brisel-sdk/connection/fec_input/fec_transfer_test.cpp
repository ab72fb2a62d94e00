// The FEC input in front of a real BSX engine: a peer sends FEC-protected
// data over a simulated lossy path; the engine's stream must come out byte
// exact with the lost segments rebuilt.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "brisel-sdk/connection/bsx/bsx.h"
#include "brisel-sdk/connection/bsx/bsx_segment.h"
#include "brisel-sdk/connection/fec_input/fec_handler.h"
#include "brisel-sdk/log/log.h"
#include "tests/netsim/netsim.h"
#include "tests/peers/bsx_peer/bsx_peer.h"
#include "tests/peers/fec_sender/fec_sender.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace bsx = brisel::bsx;

constexpr uint32_t kPeerInitialSeq = 5000;
constexpr int kSymbolSize = 1404;

// One receiving connection as the BSX connection drives it: every datagram
// through the FEC input, then flush and read whatever is in order.
class Receiver {
public:
    explicit Receiver(netsim::Simulator& sim) : m_sim(sim) {
        std::memset(static_cast<void*>(&m_pcb), 0, sizeof(m_pcb));
        m_pcb.owner = this;
        bsx_set_clock(&m_pcb, &Receiver::clock);
        create_bsx(&m_pcb, 0x6C6F, m_sim.nowMs());
        bsx_set_output(&m_pcb, &Receiver::output);
        const int on = 1;
        bsx_setopt(&m_pcb, 0, BSX_OPT_FAST_RETRANSMIT, &on, sizeof(on));
        m_handler = std::make_unique<brisel::FecHandler>(&m_pcb);

        bsxpeer::PeerConfig pc;
        pc.initialSeq = kPeerInitialSeq;
        pc.timestamps = false;
        m_peer = std::make_unique<bsxpeer::BsxPeer>(
            pc, [this](const uint8_t* d, size_t n) { m_sim.send(m_toEngine, d, n); });
        netsim::PathConfig plain;
        plain.delayMs = 5;
        m_toEngine = m_sim.addPath(plain, [this](const uint8_t* d, size_t n) { onDatagram(d, n); });
        m_toPeer = m_sim.addPath(plain, [this](const uint8_t* d, size_t n) { onEngineOutput(d, n); });
    }
    ~Receiver() { bsx_release(&m_pcb); }

    bool connect() {
        bsx_connect(&m_pcb);
        return m_sim.runUntil([this] { return m_pcb.state == BSX_ESTABLISHED; }, m_sim.nowMicros() + 2000000);
    }

    int addPath(const netsim::PathConfig& config) {
        return m_sim.addPath(config, [this](const uint8_t* d, size_t n) { onDatagram(d, n); });
    }
    int plainPath() const { return m_toEngine; }

    // Sends one datagram straight into the FEC input, as if it arrived now.
    int inject(const Bytes& d) { return onDatagram(d.data(), d.size()); }

    bsx_pcb& pcb() { return m_pcb; }
    brisel::FecHandler& handler() { return *m_handler; }
    const Bytes& received() const { return m_received; }
    // Data indexes and repair indexes that reached the FEC input, by group.
    std::map<uint32_t, std::set<int>> dataArrived, repairArrived;
    // Receive statistics (option 50) of the last ACK the engine sent.
    uint32_t lastStats[4] = {0, 0, 0, 0};
    std::map<int, int> results;

private:
    static uint32_t clock(void* owner) { return static_cast<Receiver*>(owner)->m_sim.nowMs(); }
    static int output(void* owner, const uint8_t* bytes, int length) {
        auto* self = static_cast<Receiver*>(owner);
        self->m_sim.send(self->m_toPeer, bytes, static_cast<size_t>(length));
        return length;
    }

    void onEngineOutput(const uint8_t* d, size_t n) {
        // The peer answers the handshake; afterwards its side is played by
        // the FEC sender, and the engine's ACKs are only read here.
        if (!m_peer->established()) {
            m_peer->input(d, n, m_sim.nowMs());
            return;
        }
        if (n < bsx::kHeaderSize || d[3] > n) return;
        bsx::ReceivedOptions o;
        bsx::walkOptions(d, d[3], &o);
        if (o.hasReceiveStats) std::memcpy(lastStats, o.receiveStats, sizeof(lastStats));
    }

    int onDatagram(const uint8_t* d, size_t n) {
        bsx::FecHeaderView view;
        if (bsx::readFecHeader(d, n, &view) == bsx::kSegmentOk && view.hasFec && view.payloadLength > 0)
            (view.fec.redundant ? repairArrived : dataArrived)[view.fec.groupId].insert(view.fec.index);
        const int r = bsx_fec_input(m_handler.get(), &m_pcb, d, static_cast<int>(n));
        ++results[r];
        // A repair segment is handled input: what it rebuilt is now in order.
        if (r >= 0 || r == brisel::kFecRepairConsumed) bsx_flush(&m_pcb);
        uint8_t buf[1500];
        for (;;) {
            const int got = bsx_app_recv(&m_pcb, buf, sizeof(buf));
            if (got <= 0) break;
            m_received.insert(m_received.end(), buf, buf + got);
        }
        return r;
    }

    netsim::Simulator& m_sim;
    bsx_pcb m_pcb;
    std::unique_ptr<brisel::FecHandler> m_handler;
    std::unique_ptr<bsxpeer::BsxPeer> m_peer;
    int m_toEngine = -1;
    int m_toPeer = -1;
    Bytes m_received;
};

Bytes makeStream(size_t n, uint64_t seed) {
    netsim::Random r(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(r.next());
    return b;
}

class FecTransferTest : public testing::Test {
protected:
    void SetUp() override { brisel::setLogLevel(brisel::kLogWarning); }
};

TEST_F(FecTransferTest, LostDataSegmentIsRebuiltIntoTheEngine) {
    netsim::Simulator sim(1);
    Receiver rx(sim);
    ASSERT_TRUE(rx.connect());
    const uint32_t start = kPeerInitialSeq + 1;
    fecpeer::FecSender sender(4, 6, kSymbolSize, start, 1);
    sender.setAck(rx.pcb().sndNxt);
    sender.setWindow(4000, 0xFFFF);
    const Bytes data = makeStream(4 * kSymbolSize, 2);
    const std::vector<fecpeer::FecDatagram> g = sender.send(data.data(), data.size());
    ASSERT_EQ(g.size(), 6u);

    EXPECT_EQ(rx.inject(g[0].bytes), kSymbolSize);
    EXPECT_EQ(rx.inject(g[1].bytes), kSymbolSize);
    EXPECT_EQ(rx.inject(g[3].bytes), kSymbolSize);  // held out of order
    EXPECT_EQ(rx.received().size(), 2u * kSymbolSize);
    EXPECT_EQ(rx.inject(g[4].bytes), brisel::kFecRepairConsumed);
    // Index 2 went in at start + 2 x symbol size and closed the gap.
    EXPECT_EQ(rx.received(), data);
    EXPECT_EQ(rx.pcb().rcvNxt, start + 4u * kSymbolSize);
    EXPECT_EQ(rx.pcb().segmentsRebuilt, 1u);
    EXPECT_EQ(rx.pcb().repairHeadersReceived, 1u);
    EXPECT_EQ(rx.inject(g[5].bytes), brisel::kFecRepairConsumed);
    EXPECT_EQ(rx.pcb().repairHeadersReceived, 2u);
    EXPECT_EQ(rx.pcb().segmentsRebuilt, 1u);
    sim.runForMs(20);
    EXPECT_EQ(rx.lastStats[2], 1u);  // rebuilt count in the engine's ACKs
}

TEST_F(FecTransferTest, TenPercentDataLossStaysByteExact) {
    struct Case {
        int k, n;
        size_t bytes;
        double meanBurst;  // bursts beat the repair count now and then
    };
    const Case cases[] = {{10, 14, 1 << 20, 1}, {32, 40, 1 << 20, 1}, {10, 14, 1 << 20, 4}};
    for (const Case& c : cases) {
        const uint64_t seed = netsim::seedFromEnvironment(1000 + c.k + static_cast<uint64_t>(c.meanBurst));
        SCOPED_TRACE(netsim::describeSeed(seed) + " k=" + std::to_string(c.k) +
                     " burst=" + std::to_string(c.meanBurst));
        netsim::Simulator sim(seed);
        Receiver rx(sim);
        ASSERT_TRUE(rx.connect());
        netsim::PathConfig lossy;
        lossy.delayMs = 5;
        lossy.lossPercent = 10;
        lossy.meanBurstLength = c.meanBurst;
        const int dataPath = rx.addPath(lossy);
        const int repairPath = rx.plainPath();

        const uint32_t start = kPeerInitialSeq + 1;
        fecpeer::FecSender sender(c.k, c.n, kSymbolSize, start, 1);
        sender.setAck(rx.pcb().sndNxt);
        sender.setWindow(4000, 0xFFFF);
        const Bytes data = makeStream(c.bytes, seed);
        std::vector<fecpeer::FecDatagram> sent;
        uint64_t repairs = 0;
        for (size_t at = 0; at < data.size(); at += 16384) {
            std::vector<fecpeer::FecDatagram> out =
                sender.send(data.data() + at, std::min<size_t>(16384, data.size() - at));
            if (at + 16384 >= data.size())
                for (auto& d : sender.flush()) out.push_back(std::move(d));
            for (auto& d : out) {
                sim.send(d.repair ? repairPath : dataPath, d.bytes.data(), d.bytes.size());
                if (d.repair) ++repairs;
                sent.push_back(std::move(d));
            }
            sim.runForMs(2);
        }
        sim.runForMs(50);
        const uint64_t lost = sim.stats(dataPath).dropped;
        EXPECT_GT(lost, 0u);

        // What FEC alone can give back: groups with k symbols and a data segment.
        uint64_t expectRebuilt = 0;
        std::map<uint32_t, int> groupK;
        for (const auto& d : sent)
            if (!d.repair) groupK[d.groupId] = std::max(groupK[d.groupId], d.index + 1);
        for (const auto& [gid, k] : groupK) {
            const size_t dataIn = rx.dataArrived[gid].size();
            const size_t repairIn = rx.repairArrived[gid].size();
            if (dataIn >= 1 && dataIn + repairIn >= static_cast<size_t>(k)) expectRebuilt += k - dataIn;
        }
        EXPECT_GT(expectRebuilt, 0u);
        EXPECT_EQ(rx.handler().rebuiltSegments(), expectRebuilt);
        EXPECT_EQ(rx.pcb().segmentsRebuilt, expectRebuilt);
        EXPECT_EQ(rx.pcb().repairHeadersReceived, repairs);

        // The rest comes back the ordinary way: the peer retransmits what the
        // engine still expects.
        const uint32_t end = start + static_cast<uint32_t>(data.size());
        std::map<uint32_t, const fecpeer::FecDatagram*> bySeq;
        for (const auto& d : sent)
            if (!d.repair) bySeq[d.seq] = &d;
        int retransmitted = 0;
        while (rx.pcb().rcvNxt != end && retransmitted < 1000) {
            // The segment holding the next expected byte (the engine takes
            // only the bytes of its window, so that may be mid-segment).
            auto it = bySeq.upper_bound(rx.pcb().rcvNxt);
            ASSERT_NE(it, bySeq.begin()) << "engine expects " << rx.pcb().rcvNxt;
            --it;
            const Bytes again = sender.retransmission(*it->second);
            sim.send(repairPath, again.data(), again.size());
            sim.runForMs(10);
            ++retransmitted;
        }
        EXPECT_EQ(rx.received().size(), data.size());
        EXPECT_TRUE(rx.received() == data);
        EXPECT_EQ(rx.lastStats[2], rx.pcb().segmentsRebuilt);
        // Bursts beyond the repair count stall the stream until the sender
        // retransmits (and later segments past the window are sent again too).
        if (c.meanBurst > 1) {
            EXPECT_GT(retransmitted, 0);
        }
        EXPECT_EQ(rx.results.count(brisel::kFecWrongMagic) + rx.results.count(brisel::kFecHeaderLenError),
                  0u);
    }
}

}  // namespace
