/*
 * Runs a real BSX engine as client against a FakeRelayProxy over loopback UDP, to check that a
 * stream comes through whole with and without datagram loss and FEC, and that a backend's close
 * reaches the client as end of stream. The client has no thread of its own: send() queues bytes,
 * and the engine moves nothing until runUntil() turns its loop on the test's thread. The proxy
 * works on other threads, so its counters can change while that loop turns.
 */
#include "tests/peers/relay_proxy/bsx_relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "brisel-sdk/connection/bsx/bsx.h"
#include "brisel-sdk/connection/fec_input/fec_handler.h"
#include "brisel-sdk/log/log.h"
#include "tests/peers/relay_proxy/fake_relay_proxy.h"

namespace relay_proxy {
namespace {

// Cut to 32 bits, so it wraps after about 49.7 days; compare two values by the sign of their
// difference, as runUntil() does.
uint32_t nowMs() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// A BSX engine on a loopback UDP socket behind its FEC input, driven on the
// test's thread the way a connection drives it.
class EngineClient {
public:
    explicit EngineClient(int port) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        std::memset(static_cast<void*>(&m_pcb), 0, sizeof(m_pcb));
        m_pcb.owner = this;
        bsx_set_clock(&m_pcb, [](void*) { return nowMs(); });
        create_bsx(&m_pcb, 0x6C6F, nowMs());
        bsx_set_output(&m_pcb, [](void* owner, const uint8_t* d, int n) {
            return static_cast<int>(
                ::send(static_cast<EngineClient*>(owner)->m_fd, d, static_cast<size_t>(n), 0));
        });
        const int on = 1;
        bsx_setopt(&m_pcb, 0, BSX_OPT_FAST_RETRANSMIT, &on, sizeof(on));
        bsx_connect(&m_pcb);
        m_nextTick = nowMs() + bsx_interval(&m_pcb);
    }
    ~EngineClient() {
        bsx_release(&m_pcb);
        ::close(m_fd);
    }

    // The bytes enter the engine in runUntil() once the connection is established, so this may be
    // called before the handshake is done.
    void send(const std::vector<uint8_t>& bytes) {
        m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    }
    // Runs the engine until done() or the time is up; false on time-out.
    bool runUntil(const std::function<bool()>& done, int timeoutMs) {
        // end may wrap past zero, which the signed difference below survives: with end 0x10 and a
        // clock of 0xFFFFFFF8 the difference is -24, so the time is not yet up.
        const uint32_t end = nowMs() + static_cast<uint32_t>(timeoutMs);
        uint8_t buf[2048];
        while (!done()) {
            if (static_cast<int32_t>(nowMs() - end) > 0) return false;
            // A wait of at most 1 ms keeps the engine's ticks and done() turning when no datagram
            // comes.
            pollfd p{m_fd, POLLIN, 0};
            ::poll(&p, 1, 1);
            for (;;) {
                const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
                if (n <= 0) break;
                const int r = bsx_fec_input(&m_fec, &m_pcb, buf, static_cast<int>(n));
                if (r == BSX_ERR_EOF || r == BSX_ERR_RESET) m_ended = r;
                // A repair segment taken by the FEC input has a return value of its own; it is
                // followed by a flush just as ordinary input is, without waiting for the next
                // tick.
                if (r >= 0 || r == brisel::kFecRepairConsumed) bsx_flush(&m_pcb);
            }
            if (static_cast<int32_t>(nowMs() - m_nextTick) >= 0) {
                bsx_update(&m_pcb, nowMs());
                m_nextTick = nowMs() + bsx_interval(&m_pcb);
            }
            // The engine may take less than it is offered: m_sent moves by what it took, and a
            // result of 0 or less leaves the rest for a later turn.
            while (m_pcb.state == BSX_ESTABLISHED && m_sent < m_pending.size()) {
                const int n =
                    bsx_app_send(&m_pcb, m_pending.data() + m_sent,
                                 static_cast<int>(std::min<size_t>(m_pending.size() - m_sent, 16384)));
                if (n <= 0) break;
                m_sent += static_cast<size_t>(n);
            }
            // Drained before done() is asked again, so when the end of the stream was seen in this
            // turn, the bytes readable by then are already in received.
            for (;;) {
                const int n = bsx_app_recv(&m_pcb, buf, sizeof(buf));
                if (n <= 0) break;
                received.insert(received.end(), buf, buf + n);
            }
        }
        return true;
    }
    int ended() const { return m_ended; }
    uint64_t rebuilt() const { return m_fec.rebuiltSegments(); }

    std::vector<uint8_t> received;

private:
    int m_fd = -1;
    bsx_pcb m_pcb;
    brisel::FecHandler m_fec{&m_pcb};
    uint32_t m_nextTick = 0;
    // Never shortened; m_sent is the offset of the first byte the engine has not taken yet.
    std::vector<uint8_t> m_pending;
    size_t m_sent = 0;
    int m_ended = 0;
};

// A minimal authorisation request (IPv4, code 1, no text, no payload).
std::vector<uint8_t> authRequest() {
    std::vector<uint8_t> r = {0xFC, 0xCF, 1, 0, 0x30, 0, 0, 0, 0, 1, 0, 0, 10, 0, 0, 1};
    uint32_t sum = 0;
    // The checksum bytes 10 and 11 are still 0 here and add nothing. Words are read low byte
    // first: 0x30 + 0x100 + 0x0A + 0x100 = 0x23A, whose complement 0xFDC5 is stored as FD C5.
    for (size_t i = 4; i + 1 < r.size(); i += 2) sum += r[i] + 256u * r[i + 1];
    sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t c = static_cast<uint16_t>(~sum);
    r[10] = static_cast<uint8_t>(c >> 8);
    r[11] = static_cast<uint8_t>(c & 0xFF);
    return r;
}

// Through loss or none, a BSX connection reaches the proxy's request
// handling and its backend exactly as a TCP connection does. With FEC on,
// what the proxy sends carries repair segments: the client rebuilds lost
// segments from them, and its own count of them reaches the proxy.
TEST(BsxRelay, BsxConnectionIsServedLikeATcpOne) {
    brisel::setLogLevel(brisel::kLogWarning);  // a line per FEC segment otherwise
    struct Case {
        double loss;
        size_t bytes;
        RelayFec fec;
    };
    const Case cases[] = {{0, 512 * 1024, {}}, {5, 512 * 1024, {}}, {5, 512 * 1024, {8, 10}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.loss << " % loss, fec " << c.fec.k << "/" << c.fec.n);
        FakeRelayProxy proxy;
        proxy.bsxLossPercent = c.loss;
        proxy.bsxLossSeed = 7;
        proxy.bsxFec = c.fec;
        ASSERT_TRUE(proxy.start());
        EngineClient client(proxy.port());
        const std::vector<uint8_t> request = authRequest();
        std::vector<uint8_t> data(c.bytes);
        // i * 7 alone repeats every 256 bytes; the shifted term makes neighbouring 512-byte blocks
        // differ (byte 0 is 0, byte 512 is 1), so a block lost or out of place shows in the
        // comparison.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
        client.send(request);
        client.send(data);
        // The 8 bytes are the proxy's authorisation reply; the echoed data follows it.
        ASSERT_TRUE(client.runUntil([&] { return client.received.size() >= 8 + data.size(); }, 60000))
            << client.received.size() << " seed " << proxy.bsxLossSeed;
        EXPECT_EQ(0xFC, client.received[0]);
        EXPECT_EQ(2, client.received[2]);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), client.received.begin() + 8));
        auto requests = proxy.requests();
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ(request, requests[0].raw);
        EXPECT_EQ(1, proxy.bsxConnectionCount());
        if (c.loss > 0) {
            EXPECT_GT(proxy.bsxDropped(), 0u);
        }
        if (c.fec.k > 0) {
            EXPECT_GT(client.rebuilt(), 0u);
            // The count rides on the client's next acknowledgements.
            EXPECT_TRUE(client.runUntil([&] { return proxy.bsxClientRebuilt() >= client.rebuilt(); }, 30000))
                << proxy.bsxClientRebuilt() << " of " << client.rebuilt();
        } else {
            EXPECT_EQ(client.rebuilt(), 0u);
        }
    }
}

TEST(BsxRelay, BackendThatEndsTheStreamSendsFin) {
    FakeRelayProxy proxy;
    proxy.backend = makeCloseBackend();
    ASSERT_TRUE(proxy.start());
    EngineClient client(proxy.port());
    client.send(authRequest());
    ASSERT_TRUE(client.runUntil([&] { return client.ended() != 0; }, 10000));
    EXPECT_EQ(BSX_ERR_EOF, client.ended());
    // The reply alone: the backend ended the stream without adding a byte.
    EXPECT_EQ(8u, client.received.size());
    EXPECT_TRUE(proxy.waitIdle(5000));
}

}  // namespace
}  // namespace relay_proxy
