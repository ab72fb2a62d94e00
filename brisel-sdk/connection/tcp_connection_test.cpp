#include "brisel-sdk/connection/tcp_connection.h"

#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/socket/socket_env_test_support.h"
#include "brisel-sdk/socket/socket_test_support.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace brisel {
namespace {

using testing::runOnIo;
using testing::waitUntil;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new testing::NetThreadEnvironment);

// Byte i of every test stream, so that order and content are checked at once.
uint8_t patternByte(size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 11)); }

// Records what a connection reports; all calls arrive on the input/output
// thread, the test reads under the mutex.
class ConnectionEvents : public IConnectionCallback {
public:
    int onRecv(Connection*, const std::shared_ptr<DataWrapper>& buffer) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.insert(m_received.end(), buffer->data(), buffer->data() + buffer->length());
        ++m_chunksThisRound;
        m_log.push_back("recv");
        return m_recvResult;
    }
    void onStateChanged(Connection*, int state) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states.push_back(state);
        m_log.push_back("state" + std::to_string(state));
    }
    void onError(Connection*, int code, const std::string& message) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errors.push_back(code);
        m_log.push_back("error" + std::to_string(code));
    }
    void onReadDone(Connection*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rounds.push_back(m_chunksThisRound);
        m_chunksThisRound = 0;
        m_log.push_back("done");
    }

    void setRecvResult(int result) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_recvResult = result;
    }
    std::vector<int> states() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_states;
    }
    std::vector<int> errors() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }
    std::vector<int> rounds() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_rounds;
    }
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_log;
    }
    size_t receivedSize() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received.size();
    }
    std::vector<uint8_t> received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    bool hasState(int state) {
        std::vector<int> s = states();
        return std::find(s.begin(), s.end(), state) != s.end();
    }

private:
    std::mutex m_mutex;
    std::vector<uint8_t> m_received;
    std::vector<int> m_states;
    std::vector<int> m_errors;
    std::vector<int> m_rounds;  // chunks delivered in each finished round
    std::vector<std::string> m_log;
    int m_chunksThisRound = 0;
    int m_recvResult = 0;
};

class TcpConnectionTest : public ::testing::Test {
protected:
    std::shared_ptr<TcpConnection> makeConnection() {
        auto connection = std::make_shared<TcpConnection>(m_pool, getTCPSocketFactory());
        connection->setCallback(m_events);
        return connection;
    }

    // Opens m_connection to the listener and returns the accepted peer once
    // the connection is connected.
    int openConnected() {
        m_connection = makeConnection();
        int result = 1;
        runOnIo([&] { result = m_connection->open(SocketAddr("127.0.0.1", m_listener.port()), 5000); });
        EXPECT_TRUE(result == 0 || result == kSocketErrIoPending) << result;
        int peer = m_listener.accept();
        EXPECT_TRUE(waitUntil([&] { return m_events->hasState(kConnStateConnected); }));
        return peer;
    }

    int send(const uint8_t* data, int length) {
        int result = 0;
        runOnIo([&] { result = m_connection->send(data, length); });
        return result;
    }

    int64_t bytesSent() {
        int64_t value = 0;
        runOnIo([&] { m_connection->getMonitorInfo(kMonitorBytesSent, &value, 8); });
        return value;
    }

    void TearDown() override {
        // Sockets belong to the input/output thread; so does their end.
        runOnIo([&] { m_connection.reset(); });
    }

    std::shared_ptr<MemoryPool<DataWrapper>> m_pool = std::make_shared<MemoryPool<DataWrapper>>();
    std::shared_ptr<ConnectionEvents> m_events = std::make_shared<ConnectionEvents>();
    testing::LoopbackListener m_listener;
    std::shared_ptr<TcpConnection> m_connection;
};

TEST_F(TcpConnectionTest, RefusedConnectEndsClosedWithRefusedCodeAndNeverConnected) {
    m_connection = makeConnection();
    int port = testing::closedLoopbackPort();
    int result = 1;
    runOnIo([&] { result = m_connection->open(SocketAddr("127.0.0.1", port), 3000); });
    ASSERT_EQ(result, kSocketErrIoPending);
    ASSERT_TRUE(waitUntil([&] { return m_events->hasState(kConnStateClosed); }));
    EXPECT_EQ(m_events->errors(), std::vector<int>{kSocketErrConnectionRefused});
    EXPECT_EQ(m_events->states(), (std::vector<int>{kConnStateConnecting, kConnStateClosed}));
    runOnIo([&] {
        EXPECT_EQ(m_connection->send(reinterpret_cast<const uint8_t*>("x"), 1), kConnErrNotConnected);
    });
}

TEST_F(TcpConnectionTest, OpenStoresItsTimeOutAndRefusesATaggedNetwork) {
    struct OpenCase {
        const char* name;
        int64_t tag;
        int timeout;
        int result;  // 1 = started (0 or -12001)
        int state;
        int key2;
    };
    const OpenCase cases[] = {
        {"ordinary", 0, 3000, 1, kConnStateConnecting, 3000},
        {"time-out below 1000 uses the default", 0, 500, 1, kConnStateConnecting, 9000},
        {"time-out of 1000 is kept", 0, 1000, 1, kConnStateConnecting, 1000},
        {"network binding not supported", 42, 3000, kSocketErrNotSupported, kConnStateNew, 9000},
    };
    for (const OpenCase& c : cases) {
        auto events = std::make_shared<ConnectionEvents>();
        auto connection = std::make_shared<TcpConnection>(m_pool, getTCPSocketFactory());
        connection->setCallback(events);
        connection->setTag(c.tag);
        runOnIo([&] {
            int result = connection->open(SocketAddr("127.0.0.1", m_listener.port()), c.timeout);
            if (c.result == 1) {
                EXPECT_TRUE(result == 0 || result == kSocketErrIoPending) << c.name << " " << result;
                // Not connected before the first writable notice.
                EXPECT_EQ(connection->send(reinterpret_cast<const uint8_t*>("x"), 1), kConnErrNotConnected);
            } else {
                EXPECT_EQ(result, c.result) << c.name;
            }
            EXPECT_EQ(connection->state(), c.state) << c.name;
            EXPECT_EQ(connection->getConnectionConfig(kConnectionConnectTimeout), c.key2) << c.name;
            EXPECT_EQ(connection->getName(), "127.0.0.1:" + std::to_string(m_listener.port())) << c.name;
            EXPECT_EQ(connection->getConnectionConfig(kConnectionType), kConnectionTypeTcp);
            int packets = 0;
            EXPECT_EQ(connection->getMonitorInfo(kMonitorBsxRetransmits, &packets, 4),
                      kConnErrUnknownMonitor);
            connection.reset();
        });
        if (c.result == 1) ::close(m_listener.accept());
    }
}

TEST_F(TcpConnectionTest, SendOrderIsByteExactAgainstAThrottledReader) {
    int peer = openConnected();
    const size_t kTotal = 8 * 1024 * 1024;
    std::vector<uint8_t> stream(kTotal);
    for (size_t i = 0; i < kTotal; ++i) stream[i] = patternByte(i);

    // The reader takes small bites with pauses, so the sender meets full
    // socket buffers, partial writes and a waiting queue.
    std::vector<uint8_t> got;
    got.reserve(kTotal);
    std::thread reader([&] {
        std::vector<uint8_t> bite(16 * 1024);
        while (got.size() < kTotal) {
            ssize_t n = ::recv(peer, bite.data(), bite.size(), 0);
            if (n <= 0) break;
            got.insert(got.end(), bite.begin(), bite.begin() + n);
            if ((got.size() / bite.size()) % 8 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });

    std::mt19937 random(7);
    size_t offset = 0;
    int queueFull = 0;
    while (offset < kTotal) {
        int length = static_cast<int>(std::min<size_t>(kTotal - offset, 1 + random() % 65536));
        int result = send(stream.data() + offset, length);
        if (result == kConnErrSendQueueFull) {  // refused, not queued: offer it again
            ++queueFull;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ASSERT_EQ(result, length) << "at offset " << offset;
        offset += static_cast<size_t>(length);
    }
    reader.join();
    ASSERT_EQ(got.size(), kTotal);
    EXPECT_TRUE(got == stream) << "stream differs";
    EXPECT_TRUE(m_events->errors().empty());
    EXPECT_EQ(bytesSent(), static_cast<int64_t>(kTotal));
    ::close(peer);
}

TEST_F(TcpConnectionTest, BlockedSocketGivesQueueLimitThenStaleQueueCodeWithoutClosing) {
    int peer = openConnected();  // the peer reads nothing until the end
    const int kChunk = 16 * 1024;
    std::vector<uint8_t> stream(64 * 1024 * 1024);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = patternByte(i);

    size_t accepted = 0;
    int queuedAfterBlock = -1;  // buffers queued since the socket first refused data
    int refusal = 0;
    runOnIo([&] {
        // One task: the write watch cannot drain the queue meanwhile.
        int64_t sentBefore = 0;
        while (accepted + kChunk <= stream.size()) {
            m_connection->getMonitorInfo(kMonitorBytesSent, &sentBefore, 8);
            int result = m_connection->send(stream.data() + accepted, kChunk);
            if (result != kChunk) {
                refusal = result;
                break;
            }
            accepted += kChunk;
            if (queuedAfterBlock >= 0) {
                ++queuedAfterBlock;
                continue;
            }
            int64_t sentAfter = 0;
            m_connection->getMonitorInfo(kMonitorBytesSent, &sentAfter, 8);
            int64_t direct = sentAfter - sentBefore;
            if (direct == 0)
                queuedAfterBlock = 1;  // would block: the whole chunk was queued
            else if (direct < kChunk)
                queuedAfterBlock = 0;  // partial: the rest is the cache buffer
        }
    });
    ASSERT_EQ(refusal, kConnErrSendQueueFull);
    EXPECT_EQ(queuedAfterBlock, TcpConnection::kMaxQueuedBuffers + 1);

    // Data waiting longer than key 3 makes send fail, and only send.
    runOnIo([&] { m_connection->setConnectionConfig(kConnectionWriteTimeout, 50); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(send(stream.data() + accepted, kChunk), kConnErrSendTimeout);
    runOnIo([&] { EXPECT_EQ(m_connection->state(), kConnStateConnected); });
    EXPECT_TRUE(m_events->errors().empty());

    // Everything accepted arrives, in order, once the peer reads.
    std::vector<uint8_t> got(accepted);
    ASSERT_TRUE(testing::readFully(peer, got.data(), got.size()));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin())) << "stream differs";
    // Flushed: the connection takes data directly again.
    ASSERT_TRUE(waitUntil([&] { return bytesSent() == static_cast<int64_t>(accepted); }));
    EXPECT_EQ(send(stream.data() + accepted, 10), 10);
    ::close(peer);
}

// A stream protocol above writes a short header, then its frame, and short
// acknowledgements between them. A caller that writes only while
// sendRoomBytes holds the write is never refused against a peer that reads
// nothing, whatever the sizes: short writes share buffers, so the buffer
// count stays below its bound. Every byte taken arrives in order.
TEST_F(TcpConnectionTest, WritesWithinTheRoomAreNeverRefusedAgainstABlockedPeer) {
    int peer = openConnected();  // the peer reads nothing until the end
    const int sizes[] = {4, 1, 20, 64 * 1024 + 6, 4, 300, 16 * 1024, 4, 16 * 1024 - 1, 9000, 4, 32 * 1024};
    std::vector<uint8_t> stream(TcpConnection::kSendRoomBytes + 8 * 1024 * 1024);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = patternByte(i);

    size_t accepted = 0;
    int refusal = 0;
    int64_t roomLeft = 0;
    int next = 0;
    runOnIo([&] {
        // One task: the write watch cannot drain the queue meanwhile.
        for (size_t i = 0;; ++i) {
            next = sizes[i % (sizeof(sizes) / sizeof(sizes[0]))];
            roomLeft = m_connection->sendRoomBytes();
            if (roomLeft < next || accepted + static_cast<size_t>(next) > stream.size()) break;
            const int result = m_connection->send(stream.data() + accepted, next);
            if (result != next) {
                refusal = result;
                break;
            }
            accepted += static_cast<size_t>(next);
        }
    });
    EXPECT_EQ(refusal, 0) << "refused after " << accepted << " bytes";
    EXPECT_LT(roomLeft, next) << "the room ran out before the test's bytes";
    // More than the room went in: the socket holds some of it.
    EXPECT_GE(accepted, static_cast<size_t>(TcpConnection::kSendRoomBytes) - 64 * 1024);

    std::vector<uint8_t> got(accepted);
    ASSERT_TRUE(testing::readFully(peer, got.data(), got.size()));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin())) << "stream differs";
    ASSERT_TRUE(waitUntil([&] { return bytesSent() == static_cast<int64_t>(accepted); }));
    EXPECT_EQ(m_connection->sendRoomBytes(), TcpConnection::kSendRoomBytes);
    EXPECT_TRUE(m_events->errors().empty());
    ::close(peer);
}

TEST_F(TcpConnectionTest, ReceiveRoundReadsAtMostItsCountAndPostsItsContinuation) {
    int peer = openConnected();
    const size_t kTotal = 2 * 1024 * 1024;  // held by the connection's receive buffer at once
    std::vector<uint8_t> stream(kTotal);
    for (size_t i = 0; i < kTotal; ++i) stream[i] = patternByte(i);

    // Hold the input/output thread while the stream lands, so that the next
    // round finds far more than 20 reads' worth waiting. The writer runs on
    // its own thread: with small system buffers it would block.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    NetThread::PostTask(NetThread::IO, [released] { released.wait(); });
    size_t roundsBefore = m_events->rounds().size();
    std::atomic<size_t> written{0};
    std::thread writer([&] {
        for (size_t offset = 0; offset < kTotal; offset += 64 * 1024) {
            if (!testing::writeFully(peer, stream.data() + offset, 64 * 1024)) return;
            written += 64 * 1024;
        }
    });
    // Bytes the connection's socket holds = written minus what the peer has
    // not yet seen acknowledged.
    auto heldByConnection = [&] {
        int unacked = 0;
        ioctl(peer, SIOCOUTQ, &unacked);
        return written.load() - static_cast<size_t>(unacked);
    };
    bool allHeld = waitUntil([&] { return heldByConnection() == kTotal; }, std::chrono::seconds(2));
    release.set_value();
    writer.join();

    ASSERT_TRUE(waitUntil([&] { return m_events->receivedSize() == kTotal; }));
    runOnIo([] {});
    EXPECT_TRUE(m_events->received() == stream);
    std::vector<int> rounds = m_events->rounds();
    rounds.erase(rounds.begin(), rounds.begin() + static_cast<long>(roundsBefore));
    // One chunk completed by the socket's own read, then at most 20 reads.
    for (int chunks : rounds) EXPECT_LE(chunks, TcpConnection::kMaxReadsPerRound + 1);
    ::close(peer);
    if (allHeld) {
        ASSERT_GE(rounds.size(), 2u);
        EXPECT_EQ(rounds[0], TcpConnection::kMaxReadsPerRound + 1);
        int64_t packets = 0;
        runOnIo([&] { m_connection->getMonitorInfo(kMonitorPacketsRecv, &packets, 4); });
        EXPECT_EQ(packets, static_cast<int64_t>(kTotal / TcpConnection::kRecvBufferBytes));
    } else {
        // Only the bound per round could be checked.
        GTEST_SKIP() << "the system's receive buffer did not hold " << kTotal
                     << " bytes (rmem_max too small?)";
    }
}

TEST_F(TcpConnectionTest, FailedOnRecvClosesWithItsCodeAndStillEndsTheRound) {
    int peer = openConnected();
    m_events->setRecvResult(77);
    ASSERT_TRUE(testing::writeFully(peer, "abc", 3));
    ASSERT_TRUE(waitUntil([&] { return m_events->hasState(kConnStateClosed); }));
    runOnIo([] {});
    std::vector<std::string> log = m_events->log();
    auto recv = std::find(log.begin(), log.end(), "recv");
    ASSERT_NE(recv, log.end());
    EXPECT_EQ(std::vector<std::string>(recv, log.end()),
              (std::vector<std::string>{"recv", "error77", "state6", "done"}));
    // Reported once: the peer's close that follows is ignored.
    ::close(peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(m_events->errors(), std::vector<int>{77});
}

TEST_F(TcpConnectionTest, PeerCloseIsReportedOnceAsAnError) {
    int peer = openConnected();
    ::close(peer);
    ASSERT_TRUE(waitUntil([&] { return m_events->hasState(kConnStateClosed); }));
    EXPECT_EQ(m_events->errors(), std::vector<int>{kSocketErrPeerClosed});
}

TEST_F(TcpConnectionTest, ThousandOpenCloseCyclesLeaveNoDescriptor) {
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop) {
            int fd = m_listener.accept();
            if (fd < 0) break;
            ::close(fd);
        }
    });
    int closedPort = testing::closedLoopbackPort();
    int fdsBefore = testing::countOpenFds();
    for (int cycle = 0; cycle < 1000; ++cycle) {
        auto events = std::make_shared<ConnectionEvents>();
        auto connection = std::make_shared<TcpConnection>(m_pool, getTCPSocketFactory());
        connection->setCallback(events);
        // Every tenth cycle meets a refused connect.
        int port = cycle % 10 == 9 ? closedPort : m_listener.port();
        runOnIo([&] { connection->open(SocketAddr("127.0.0.1", port), 3000); });
        ASSERT_TRUE(waitUntil([&] {
            return events->hasState(kConnStateConnected) || events->hasState(kConnStateClosed);
        })) << "cycle "
            << cycle;
        runOnIo([&] {
            connection->close();
            connection.reset();
        });
    }
    stop = true;
    m_listener.shutdownListener();
    acceptor.join();
    runOnIo([] {});
    EXPECT_EQ(testing::countOpenFds(), fdsBefore);
}

// Death tests run first in their binary; the child re-runs this binary
// (threadsafe style), since the network threads are running.
using TcpConnectionDeathTest = TcpConnectionTest;

TEST_F(TcpConnectionDeathTest, SendOffTheIoThreadStopsADebugBuildNamingMethodAndThread) {
#if !BRISEL_DCHECK_IS_ON
    GTEST_SKIP() << "debug checks are off in this build";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int peer = openConnected();
    const uint8_t frame[4] = {1, 2, 3, 4};
    EXPECT_DEATH(m_connection->send(frame, sizeof(frame)),
                 "TcpConnection::send\\(.*\\): must run on morva\\.net\\.io, called on ");
    // The same call where it belongs goes through.
    EXPECT_EQ(send(frame, sizeof(frame)), 4);
    ::close(peer);
}

}  // namespace
}  // namespace brisel
