// Two cores back to back over three in-memory channels. Each side sends groups
// on random sets of channels, resends stored frames on further channels and
// pings; every byte stream is cut at random read sizes (1 byte to 64 KiB) and
// the channels are served in random order. Every group must arrive once, in
// order, whatever the cuts.

#include "brisel-sdk/session/acp/ac_test_support.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using actest::Bytes;
using actest::Core;
using actest::onIo;

constexpr uint16_t kChannels[] = {1, 2, 3};

struct Side {
    Core core;
    std::map<uint16_t, size_t> readPos;  // how much of core.written[ch] the peer has taken
    std::vector<Bytes> sent, received;
    size_t acksSent = 0;
};

class Pair {
public:
    explicit Pair(uint32_t seed) : m_rng(seed) {
        for (Side* s : {&m_a, &m_b}) s->core.addChannels({1, 2, 3});
        m_a.core.acp.init_gid = m_a.core.acp.next_up_gid = static_cast<uint16_t>(m_rng());
        m_b.core.acp.init_gid = m_b.core.acp.next_up_gid = static_cast<uint16_t>(m_rng());
    }

    void handshake() {
        const Bytes request{0xFC, 0xCF, 1, 0, 0x30, 0, 0, 0};
        const Bytes reply{0xFC, 0xCF, 2, 0, 0, 0, 0, 0};
        for (uint16_t ch : kChannels) {
            ASSERT_EQ(ac_send_handshake(&m_a.core.acp, ch, request.data(), 8), 8);
            ASSERT_EQ(ac_send_handshake(&m_b.core.acp, ch, reply.data(), 8), 8);
        }
        drain();
        for (uint16_t ch : kChannels) {
            EXPECT_EQ(m_a.core.fetchHandshake(ch), reply);
            EXPECT_EQ(m_b.core.fetchHandshake(ch), request);
        }
        ASSERT_TRUE(m_a.core.acp.multi_channel_upstream && m_b.core.acp.multi_channel_upstream);
    }

    void run(int groups) {
        int left[2] = {groups, groups};
        while (left[0] > 0 || left[1] > 0) {
            const unsigned action = m_rng() % 10;
            Side& s = m_rng() % 2 ? m_a : m_b;
            int& l = &s == &m_a ? left[0] : left[1];
            if (action < 3 && l > 0) {
                sendGroup(s);
                --l;
            } else if (action == 3) {
                const uint16_t ch = kChannels[m_rng() % 3];
                ASSERT_GE(ac_resend_stored(&s.core.acp, &ch, 1), 0);
            } else if (action == 4) {
                ASSERT_EQ(ac_send_keepalive(&s.core.acp, kChannels[m_rng() % 3]), 8);
            } else {
                deliverSome();
            }
            if (::testing::Test::HasFatalFailure()) return;
        }
        drain();
    }

    Side m_a, m_b;

private:
    void sendGroup(Side& s) {
        std::vector<uint16_t> chs;
        while (chs.empty())
            for (uint16_t ch : kChannels)
                if (m_rng() % 2) chs.push_back(ch);
        const size_t len = 1 + m_rng() % (m_rng() % 4 == 0 ? 60000 : 3000);
        Bytes g = actest::groupBytes(static_cast<uint16_t>(m_rng()), len);
        ASSERT_EQ(ac_send_upstream_data(&s.core.acp, chs.data(), static_cast<uint16_t>(chs.size()), g.data(),
                                        static_cast<uint32_t>(len)),
                  static_cast<int>(len));
        s.sent.push_back(std::move(g));
    }

    // One read of a random size from one channel that has bytes waiting.
    bool deliverSome() {
        std::vector<std::pair<Side*, uint16_t>> ready;
        for (Side* s : {&m_a, &m_b})
            for (uint16_t ch : kChannels)
                if (s->readPos[ch] < s->core.written[ch].size()) ready.emplace_back(s, ch);
        if (ready.empty()) return false;
        auto [from, ch] = ready[m_rng() % ready.size()];
        Side& to = from == &m_a ? m_b : m_a;
        const Bytes& stream = from->core.written[ch];
        const size_t waiting = stream.size() - from->readPos[ch];
        const size_t cut = 1 + m_rng() % (size_t{1} << (m_rng() % 17));  // 1 byte to 64 KiB, log-spread
        const size_t n = std::min(cut, waiting);
        // Copy out first: the input may write to the peer's own pipes.
        const Bytes piece(stream.begin() + static_cast<long>(from->readPos[ch]),
                          stream.begin() + static_cast<long>(from->readPos[ch] + n));
        from->readPos[ch] += n;
        EXPECT_EQ(ac_input(&to.core.acp, ch, piece.data(), static_cast<uint32_t>(n)), static_cast<int>(n));
        for (Bytes& g : to.core.fetchAll()) to.received.push_back(std::move(g));
        EXPECT_EQ(ac_ack(&to.core.acp), 0);
        while (to.acksSent < to.core.acks.size()) {
            const ac_ack_info& info = to.core.acks[to.acksSent++];
            EXPECT_GT(ac_send_ack_frame(&to.core.acp, info.session_id, &info), 0);
        }
        return true;
    }

    void drain() {
        while (deliverSome() && !::testing::Test::HasFailure()) {
        }
    }

    std::mt19937 m_rng;
};

TEST(AcPair, EveryGroupArrivesOnceAndInOrderWhateverTheCuts) {
    onIo([&] {
        for (uint32_t seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            Pair p(seed);
            p.handshake();
            ASSERT_FALSE(::testing::Test::HasFailure());
            p.run(250);
            for (Side* s : {&p.m_a, &p.m_b}) {
                Side& peer = s == &p.m_a ? p.m_b : p.m_a;
                ASSERT_EQ(peer.received.size(), s->sent.size());
                for (size_t i = 0; i < s->sent.size(); ++i)
                    ASSERT_EQ(peer.received[i], s->sent[i]) << "group " << i;
                // The last acknowledgements emptied the store; the pings were answered.
                EXPECT_EQ(s->core.acp.send_queue_len, 0u);
                EXPECT_FALSE(s->core.keepaliveRtts.empty());
                EXPECT_FALSE(s->core.segmentRtts.empty());
                EXPECT_EQ(s->core.acp.bad_segments, 0u);
                EXPECT_GT(s->core.acp.late_segments, 0u);  // copies on other channels came after delivery
                EXPECT_EQ(s->core.acp.recv_queue_len + s->core.acp.ofo_queue_len, 0u);
            }
        }
    });
}

}  // namespace
