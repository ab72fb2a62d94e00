/*
 * Exercises the TCP client over loopback sockets, against a fake relay proxy or a bare listener,
 * and judges it from outside: return values, callbacks, threads, descriptors, log lines and
 * memory. The client's threads call into a callback object, which stores events under a mutex and
 * signals a condition variable; the test thread waits there with a deadline and then compares.
 * Callback objects must outlive the client's threads, so they are declared before the client or
 * the client is closed first. Thread and descriptor counts are compared with a baseline from the
 * same process, so whatever the baseline should include has to exist before it is taken.
 */
#include "netrelay/tcp_client_private.h"

#include "netrelay/net_relay_api.h"
#include "netrelay/proxy_proto_helper.h"

#include "brisel-sdk/log/log.h"

#include "tests/peers/relay_proxy/fake_relay_proxy.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/process_resources.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using relay_proxy::AuthAnswer;
using relay_proxy::FakeRelayProxy;
using Clock = std::chrono::steady_clock;

// Uses the kernel's thread id because it is a plain number: it can be stored in a callback and
// looked up by threadAlive after that thread has ended.
pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Records every callback; tests wait on it.
class Recorder : public NetRelay::NetRelayCallback {
public:
    struct Event {
        int code;
        int subCode;
    };

    // Stores the calling thread's id along with the codes, so that a test can tell whether onClose
    // came from the same thread and whether that thread is gone after close.
    void onOpen(int code, int subCode) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        opens.push_back({code, subCode});
        dispatchTid = currentTid();
        m_cond.notify_all();
    }
    // Appends to one flat byte stream, because TCP may split or join the peer's writes. The close
    // check runs under the same mutex as onClose, so data delivered after a close sets the flag
    // for good.
    void onRecv(const unsigned char* data, int length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (closes.size() > 0) recvAfterClose = true;
        received.insert(received.end(), data, data + length);
        m_cond.notify_all();
    }
    void onDebugRecv(const unsigned char*, int) override { debugCalled = true; }
    void onClose(int code, int subCode) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        closes.push_back({code, subCode});
        closeTid = currentTid();
        m_cond.notify_all();
    }

    // Also returns true when onClose came without onOpen, so a failed connect does not use up the
    // whole time. True alone therefore does not prove that the connection opened; tests look at
    // opens as well.
    bool waitOpen(int ms) {
        return waitFor(ms, [this] { return !opens.empty() || !closes.empty(); });
    }
    bool waitClose(int ms) {
        return waitFor(ms, [this] { return !closes.empty(); });
    }
    // Waits for at least n bytes in total, over however many onRecv calls they took to arrive.
    bool waitReceived(size_t n, int ms) {
        return waitFor(ms, [this, n] { return received.size() >= n; });
    }

    std::vector<Event> opens, closes;
    std::vector<uint8_t> received;
    pid_t dispatchTid = 0;
    pid_t closeTid = 0;
    bool recvAfterClose = false;
    bool debugCalled = false;

    // Public so that a test can hold it while reading several fields that the client's threads may
    // still be changing.
    std::mutex m_mutex;

private:
    // The predicate is tested before the first sleep, so an event that arrived earlier is not
    // missed. At the deadline the result is the predicate's last value.
    template <typename P>
    bool waitFor(int ms, P pred) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
    std::condition_variable m_cond;
};

// The helper hands out a buffer it allocated; the bytes are copied to a vector and the buffer goes
// back through the helper's own free function. The address is fixed here, and the proxy round trip
// expects to find it in the request the proxy recorded.
std::vector<uint8_t> authRequest(const char* text, const char* authText) {
    unsigned char* req = nullptr;
    unsigned int len = ProxyProtoHelper::getAuthReq(&req, false, false, "10.9.8.7", text, authText, 3);
    std::vector<uint8_t> out(req, req + len);
    ProxyProtoHelper::freeCommReq(req);
    return out;
}

// The counts are taken before the client exists and compared after all cases, so a single refused
// open that left a thread or descriptor behind would show.
TEST(TCPClientPrivate, OpenRefusesBadArgumentsWithoutStartingAnything) {
    Recorder rec;
    const int threads = test_support::threadCount();
    const int fds = test_support::openDescriptorCount();
    // The ports sit just outside the valid range 1 to 65535 on both sides. The hosts cover null,
    // empty, a name, an octet above 255, IPv6, an attached port and an address with three parts:
    // only four dotted numbers are accepted.
    struct Case {
        const char* host;
        int port;
        bool withCallback;
    } cases[] = {
        {nullptr, 80, true},        {"", 80, true},          {"127.0.0.1", 0, true},
        {"127.0.0.1", 65536, true}, {"127.0.0.1", -1, true}, {"127.0.0.1", 80, false},
        {"localhost", 80, true},    {"300.1.2.3", 80, true}, {"::1", 80, true},
        {"127.0.0.1:80", 80, true}, {"1.2.3", 80, true},
    };
    NetRelay::TCPClientPrivate client;
    for (const Case& c : cases) {
        EXPECT_EQ(client.open(c.host, c.port, c.withCallback ? &rec : nullptr), NetRelay::kErrBadArgument)
            << (c.host ? c.host : "null") << ":" << c.port;
    }
    EXPECT_EQ(test_support::threadCount(), threads);
    EXPECT_EQ(test_support::openDescriptorCount(), fds);
    EXPECT_TRUE(rec.opens.empty());
    EXPECT_TRUE(rec.closes.empty());
    client.close();  // never opened: nothing happens
    EXPECT_TRUE(rec.closes.empty());
}

// Sends 8 MiB out and expects the same bytes back after the proxy's 8-byte reply, then checks that
// closing the client and stopping the proxy return the process to its earlier thread and
// descriptor counts.
TEST(TCPClientPrivate, MovesEightMebibytesEachWayThroughTheProxyByteExact) {
    // A sanitizer may start a helper thread of its own with the first thread
    // made; make one first so the baseline already holds it.
    std::thread([] {}).join();
    const int threadsBefore = test_support::threadCount();
    const int fdsBefore = test_support::openDescriptorCount();
    FakeRelayProxy proxy;
    ASSERT_TRUE(proxy.start());
    Recorder rec;
    // The factory's result is used through the concrete type, and it goes back through
    // NetRelayApi::release rather than delete.
    auto* client = static_cast<NetRelay::TCPClientPrivate*>(
        NetRelay::NetRelayApi::createNetClient(NetRelay::kNetRelayProtoTcp));
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->open("127.0.0.1", proxy.port(), &rec), 0);
    ASSERT_TRUE(rec.waitOpen(10000));
    ASSERT_EQ(rec.opens.size(), 1u);
    EXPECT_EQ(rec.opens[0].code, 0);
    EXPECT_EQ(rec.opens[0].subCode, 0);

    const std::vector<uint8_t> auth = authRequest("hello", "token=abc");
    ASSERT_EQ(client->send(auth.data(), static_cast<int>(auth.size())), 0);

    // Messages of many sizes (1 byte to 192 KiB) so pooled send buffers are
    // both reused and grown.
    constexpr size_t kTotal = 8u << 20;
    std::vector<uint8_t> payload(kTotal);
    // A fixed seed gives the same payload on each run, and pseudo-random bytes make lost, repeated
    // or swapped pieces show up in the final comparison.
    std::mt19937 rng(20240611);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    const int sizes[] = {1, 3000, 1024, 65536, 7, 196608, 1500, 8192, 100000};
    size_t sent = 0;
    for (int i = 0; sent < kTotal; ++i) {
        // The last message is cut to what remains. One round of nine sizes is 375868 bytes, so 22
        // rounds send 8269096; five more messages leave 49944, and the 196608-byte slot sends just
        // that.
        size_t n = std::min(static_cast<size_t>(sizes[i % 9]), kTotal - sent);
        ASSERT_EQ(client->send(payload.data() + sent, static_cast<int>(n)), 0);
        sent += n;
    }
    // The 8 bytes are the proxy's answer to the authorisation; the echoed payload follows it.
    // Closing before all of it has arrived would drop received buffers still queued.
    ASSERT_TRUE(rec.waitReceived(8 + kTotal, 60000)) << rec.received.size();

    client->close();
    // close has returned: every thread of the client is gone.
    EXPECT_FALSE(test_support::threadAlive(rec.dispatchTid));
    {
        std::lock_guard<std::mutex> lock(rec.m_mutex);
        ASSERT_EQ(rec.received.size(), 8 + kTotal);
        // Starts at -1 so that the 0 expected below can only come from the parser.
        int result = -1;
        unsigned short value = 1;
        EXPECT_EQ(ProxyProtoHelper::parseAuthRsp(rec.received.data(), 8, result, value), 0);
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), rec.received.begin() + 8));
        ASSERT_EQ(rec.opens.size(), 1u);
        ASSERT_EQ(rec.closes.size(), 1u);
        EXPECT_EQ(rec.closes[0].code, 0) << "the caller's own close";
        EXPECT_EQ(rec.closes[0].subCode, 0);
        // After a successful connect both callbacks belong to the dispatch thread, whose end was
        // checked above.
        EXPECT_EQ(rec.closeTid, rec.dispatchTid);
        EXPECT_FALSE(rec.debugCalled);
    }
    client->close();  // a second close does nothing
    EXPECT_EQ(rec.closes.size(), 1u);
    // Valid data on a closed client is refused with kErrSend, not queued for a later open.
    EXPECT_EQ(client->send("x", 1), NetRelay::kErrSend);
    NetRelay::NetRelayApi::release(client);

    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].code, 1);
    EXPECT_EQ(reqs[0].address, "10.9.8.7");
    EXPECT_EQ(reqs[0].text, "hello");
    EXPECT_EQ(std::string(reqs[0].payload.begin(), reqs[0].payload.end()), "token=abc");
    EXPECT_TRUE(reqs[0].checksumOk);

    proxy.stop();
    // The baseline was taken before the proxy started, so this comparison holds only after
    // proxy.stop().
    EXPECT_EQ(test_support::threadCount(), threadsBefore);
    EXPECT_EQ(test_support::openDescriptorCount(), fdsBefore);
}

// Each row pairs a way for the peer to end the session with the codes onClose must carry. An
// orderly close gives (0, 0) even after a refusal, while a reset or a receive time-out keeps its
// code and errno.
TEST(TCPClientPrivate, PeerClosingInOrderEndsCleanlyWhileAFailureKeepsItsCode) {
    struct Case {
        const char* name;
        AuthAnswer auth;
        std::shared_ptr<relay_proxy::IRelayBackend> backend;
        int recvTimeoutMs;
        int wantCode;
        int wantSubCode;
    } cases[] = {
        {"peer closes after accepting",
         {AuthAnswer::Kind::kAccept, 0, 0},
         relay_proxy::makeCloseBackend(),
         16000,
         0,
         0},
        {"peer refuses and closes", {AuthAnswer::Kind::kRefuse, 3, 0}, nullptr, 16000, 0, 0},
        {"peer resets after accepting",
         {AuthAnswer::Kind::kAccept, 0, 0},
         relay_proxy::makeResetBackend(),
         16000,
         NetRelay::kErrRecv,
         ECONNRESET},
        {"silent peer",
         {AuthAnswer::Kind::kAccept, 0, 0},
         relay_proxy::makeSilentBackend(),
         300,
         NetRelay::kErrRecv,
         EAGAIN},
    };
    for (const Case& c : cases) {
        // Taken afresh for each row, before its proxy starts, so a leak is reported under the name
        // of the row that caused it.
        const int fds = test_support::openDescriptorCount();
        FakeRelayProxy proxy;
        proxy.auth = c.auth;
        proxy.backend = c.backend;
        ASSERT_TRUE(proxy.start());
        // Declared before the client, so it is destroyed after it: the client's destructor closes
        // the connection and may still deliver callbacks.
        Recorder rec;
        NetRelay::TCPClientPrivate client;
        // Set before open so that it covers the connection from its start. The silent row's 300 ms
        // has to run out well within the 10 s wait for onClose.
        client.setRecvTimeout(c.recvTimeoutMs);
        ASSERT_EQ(client.open("127.0.0.1", proxy.port(), &rec), 0);
        ASSERT_TRUE(rec.waitOpen(10000)) << c.name;
        const std::vector<uint8_t> auth = authRequest("t", "secret");
        ASSERT_EQ(client.send(auth.data(), static_cast<int>(auth.size())), 0);
        ASSERT_TRUE(rec.waitClose(10000)) << c.name;
        {
            std::lock_guard<std::mutex> lock(rec.m_mutex);
            ASSERT_EQ(rec.opens.size(), 1u) << c.name;
            EXPECT_EQ(rec.opens[0].code, 0) << c.name;
            ASSERT_EQ(rec.closes.size(), 1u) << c.name;
            EXPECT_EQ(rec.closes[0].code, c.wantCode) << c.name;
            EXPECT_EQ(rec.closes[0].subCode, c.wantSubCode) << c.name;
            // The proxy's reply arrived before the end and was delivered.
            ASSERT_EQ(rec.received.size(), 8u) << c.name;
            EXPECT_EQ(rec.received[2], 2);
            EXPECT_FALSE(rec.recvAfterClose);
        }
        // The connection has ended but close has not been called yet; send must refuse already in
        // this state.
        EXPECT_EQ(client.send("x", 1), NetRelay::kErrSend) << c.name;
        client.close();
        EXPECT_EQ(rec.closes.size(), 1u) << c.name;
        proxy.stop();
        // The client is still in scope here, so its close, not its destructor, must have given the
        // socket back.
        EXPECT_EQ(test_support::openDescriptorCount(), fds) << c.name;
    }
}

TEST(TCPClientPrivate, ReopenedClientDoesNotReportTheEarlierFailure) {
    // Round 0 ends on the receive time-out, round 1 with the peer's close:
    // the second open starts with no recorded failure.
    FakeRelayProxy silent;
    silent.backend = relay_proxy::makeSilentBackend();
    ASSERT_TRUE(silent.start());
    FakeRelayProxy closing;
    closing.backend = relay_proxy::makeCloseBackend();
    ASSERT_TRUE(closing.start());
    NetRelay::TCPClientPrivate client;
    client.setRecvTimeout(300);
    const std::vector<uint8_t> auth = authRequest("t", "a");
    // Order matters: the failing round comes first, so an error left over from it would replace
    // the 0 expected in the second round.
    const struct {
        FakeRelayProxy* proxy;
        int wantCode;
    } rounds[] = {{&silent, NetRelay::kErrRecv}, {&closing, 0}};
    for (const auto& round : rounds) {
        Recorder rec;
        ASSERT_EQ(client.open("127.0.0.1", round.proxy->port(), &rec), 0);
        ASSERT_TRUE(rec.waitOpen(10000));
        EXPECT_EQ(rec.opens[0].code, 0);
        ASSERT_EQ(client.send(auth.data(), static_cast<int>(auth.size())), 0);
        ASSERT_TRUE(rec.waitClose(10000));
        EXPECT_EQ(rec.closes[0].code, round.wantCode);
        // Has to run before the round ends: it joins the threads that use this round's Recorder,
        // and it makes the client ready for the next open.
        client.close();
    }
}

// open itself returns 0, since connecting happens on another thread; the refusal arrives only
// through onClose.
TEST(TCPClientPrivate, RefusedConnectEndsWithOnCloseFromTheConnectThreadOnly) {
    test_support::RefusingPort refusing;
    ASSERT_TRUE(refusing.bound());
    // Counted after the refusing port is bound, so that the port's own socket belongs to the
    // baseline.
    const int fds = test_support::openDescriptorCount();

    Recorder rec;
    NetRelay::TCPClientPrivate client;
    ASSERT_EQ(client.open("127.0.0.1", refusing.port(), &rec), 0);
    ASSERT_TRUE(rec.waitClose(10000));
    client.close();
    EXPECT_TRUE(rec.opens.empty());
    ASSERT_EQ(rec.closes.size(), 1u);
    // A refused connect shares this code with other connect failures; the errno in subCode tells
    // them apart.
    EXPECT_EQ(rec.closes[0].code, NetRelay::kErrConnectTimeout);
    EXPECT_EQ(rec.closes[0].subCode, ECONNREFUSED);
    // close joins the connect thread, so the thread that delivered onClose must be gone by now.
    EXPECT_FALSE(test_support::threadAlive(rec.closeTid));
    EXPECT_EQ(client.send("x", 1), NetRelay::kErrSend);
    EXPECT_EQ(test_support::openDescriptorCount(), fds);
}

TEST(TCPClientPrivate, CloseWhileConnectingReturnsPromptlyWithACleanClose) {
    // A listener whose accept queue is full never answers the next connect.
    test_support::UnansweringListener listener;
    ASSERT_TRUE(listener.bound());
    const int fds = test_support::openDescriptorCount();

    Recorder rec;
    {
        NetRelay::TCPClientPrivate client;
        ASSERT_EQ(client.open("127.0.0.1", listener.port(), &rec), 0);
        // Gives the connect thread time to be waiting in its connect. 200 ms is far below
        // kConnectTimeoutMs (9000), so the attempt is still pending when close is called.
        usleep(200000);
        auto start = Clock::now();
        client.close();
        // 3 s is a third of the connect limit, so a close that sat out the connect would fail
        // here.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 3000);
    }
    EXPECT_TRUE(rec.opens.empty());
    ASSERT_EQ(rec.closes.size(), 1u);
    // The caller's close ended the attempt, so the abandoned connect is not reported as an error.
    EXPECT_EQ(rec.closes[0].code, 0);
    EXPECT_EQ(rec.closes[0].subCode, 0);
    EXPECT_EQ(test_support::openDescriptorCount(), fds);
}

std::mutex g_logMutex;  // the client's threads log too
std::vector<std::string> g_logLines;
// Copies the line, so nothing depends on the caller's buffer after return. Lines add up over the
// whole process, across tests.
int captureLog(int, const char* line) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_logLines.push_back(line);
    return 0;
}
size_t loggedLinesWith(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    size_t n = 0;
    // Adds 1 for each line that contains the text, however often it occurs there.
    for (const std::string& line : g_logLines) n += line.find(text) != std::string::npos;
    return n;
}

TEST(TCPClientPrivate, AuthorisationTextNeverReachesTheLog) {
    // The most talkative level is chosen so that the search covers as many of the client's
    // messages as possible.
    brisel::setLogLevel(brisel::kLogVerbose);
    brisel::setLogCallback(captureLog);
    FakeRelayProxy proxy;
    proxy.backend = relay_proxy::makeCloseBackend();
    ASSERT_TRUE(proxy.start());
    {
        Recorder rec;
        NetRelay::TCPClientPrivate client;
        ASSERT_EQ(client.open("127.0.0.1", proxy.port(), &rec), 0);
        ASSERT_TRUE(rec.waitOpen(10000));
        const std::vector<uint8_t> auth = authRequest("t", "sessionKey=S3CRET");
        ASSERT_EQ(client.send(auth.data(), static_cast<int>(auth.size())), 0);
        ASSERT_TRUE(rec.waitClose(10000));
        client.close();
    }
    // The client is already destroyed and its threads have ended, so the lines can be read below
    // without the mutex.
    brisel::setLogCallback(nullptr);
    // Without this check an empty log would let the search below pass without testing anything.
    EXPECT_FALSE(g_logLines.empty()) << "the connection was logged at all";
    for (const std::string& line : g_logLines) EXPECT_EQ(line.find("S3CRET"), std::string::npos) << line;
}

// The client was never opened, yet the answer is kErrBadArgument and not kErrSend: arguments are
// judged before the connection's state.
TEST(TCPClientPrivate, SendRefusesBadArguments) {
    NetRelay::TCPClientPrivate client;
    EXPECT_EQ(client.send(nullptr, 5), NetRelay::kErrBadArgument);
    EXPECT_EQ(client.send("abc", 0), NetRelay::kErrBadArgument);
    EXPECT_EQ(client.send("abc", -1), NetRelay::kErrBadArgument);
}

// A server that sends 400 MiB as fast as it can to a client whose consumer
// stalls: the client stops reading once its bounded queue is full, the
// server's writes stall, and after the consumer drains every byte arrives
// in order.
// A session ends with a close message sent right before close(): what was
// queued reaches a peer that reads, instead of going with the queue.
TEST(TCPClientPrivate, CloseRightAfterSendsDeliversWhatWasQueued) {
    // 64 messages of 4096 bytes make 262144 bytes. Each message is filled with its own index, 0 to
    // 63, so the first byte of every 4096-byte slot shows the order.
    constexpr size_t kMessages = 64;
    constexpr size_t kMessageBytes = 4096;
    int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int port = test_support::listenOnLoopback(listenFd, 0);
    ASSERT_GT(port, 0);
    std::vector<uint8_t> got;
    // Reads until the client's side ends the stream. The test thread touches the collected bytes
    // only after joining this thread, so they need no lock.
    std::thread reader([&] {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        uint8_t block[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, block, sizeof block, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got.insert(got.end(), block, block + n);
        }
        ::close(fd);
    });
    Recorder rec;
    NetRelay::TCPClientPrivate client;
    ASSERT_EQ(client.open("127.0.0.1", port, &rec), 0);
    ASSERT_TRUE(rec.waitOpen(10000));
    ASSERT_EQ(rec.opens[0].code, 0);
    std::vector<uint8_t> message(kMessageBytes);
    for (size_t i = 0; i < kMessages; ++i) {
        std::fill(message.begin(), message.end(), static_cast<uint8_t>(i));
        ASSERT_EQ(client.send(message.data(), static_cast<int>(message.size())), 0);
    }
    // Called with no pause after the last send, so that messages may still be queued in the
    // client.
    client.close();
    reader.join();
    ::close(listenFd);
    ASSERT_EQ(got.size(), kMessages * kMessageBytes);
    for (size_t i = 0; i < kMessages; ++i) EXPECT_EQ(got[i * kMessageBytes], static_cast<uint8_t>(i)) << i;
}

// A peer that accepts and never reads cannot hold close: once the socket
// buffers are full nothing more goes out, and close gives up after
// kCloseFlushStallMs without a byte written. Its overall limit is stretched
// to a minute here, so that only the give-up can end the wait within the
// bound below (which catches a wait for that limit; it measures nothing).
TEST(TCPClientPrivate, CloseGivesUpOnAPeerThatNeverReads) {
    int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int port = test_support::listenOnLoopback(listenFd, 0);
    ASSERT_GT(port, 0);
    std::atomic<bool> done{false};
    // Keeps the accepted socket open but unread until told to stop. Closing it earlier would end
    // the connection from the peer's side, and close would have nothing to give up on.
    std::thread peer([&] {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (fd >= 0) ::close(fd);
    });
    // Kept so that the level can be put back before the checks.
    const int logLevel = brisel::logLevel();
    brisel::setLogLevel(brisel::kLogWarning);
    brisel::setLogCallback(captureLog);
    Recorder rec;
    NetRelay::TCPClientPrivate client(
        NetRelay::TCPClientPrivate::CloseFlushLimits{NetRelay::TCPClientPrivate::kCloseFlushStallMs, 60000});
    // Nor may the receive time-out end the silent connection first.
    client.setRecvTimeout(120000);
    ASSERT_EQ(client.open("127.0.0.1", port, &rec), 0);
    ASSERT_TRUE(rec.waitOpen(10000));
    ASSERT_EQ(rec.opens[0].code, 0);
    // Far more than both sockets' buffers hold.
    std::vector<uint8_t> message(1 << 20, 0x5A);
    // 48 messages of 1 MiB. Each send returns 0 although the peer reads nothing, because send only
    // queues; the backlog is left for close to deal with.
    for (int i = 0; i < 48; ++i) ASSERT_EQ(client.send(message.data(), static_cast<int>(message.size())), 0);
    std::promise<void> closed;
    std::future<void> closeReturned = closed.get_future();
    // close runs on its own thread so that the test can time it from outside and still clean up if
    // it takes long.
    std::thread closer([&] {
        client.close();
        closed.set_value();
    });
    // 30 s lies between the 1 s stall limit and the 60 s overall limit, so only giving up on the
    // stall can make it in time. The result is stored, not asserted here, so that both threads are
    // joined first.
    const bool gaveUp = closeReturned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    closer.join();
    brisel::setLogCallback(nullptr);
    brisel::setLogLevel(logLevel);
    done.store(true);
    peer.join();
    ::close(listenFd);
    EXPECT_TRUE(gaveUp) << "close waited for its overall limit: it never gave up on the stalled peer";
    // Exactly one line: giving up is logged once per close, and the count covers everything
    // captured so far in this process.
    EXPECT_EQ(loggedLinesWith("close gives up on"), 1u);
    ASSERT_EQ(rec.closes.size(), 1u);
    EXPECT_EQ(rec.closes[0].code, 0);
}

TEST(TCPClientPrivate, SlowConsumerStallsTheServerAndLosesNothing) {
    constexpr uint64_t kTotal = uint64_t{400} << 20;
    // The two sockets' buffers (2 MiB asked for, doubled by the kernel, plus
    // the server's send buffer) and the client's queue; far below kTotal.
    constexpr uint64_t kBoundBytes = uint64_t{64} << 20;
    // The byte follows from its stream offset alone, so sender and consumer each compute it and no
    // 400 MiB copy is needed. Offset 2 gives 262 >> 8 = 1, and offset 100 gives 13100 >> 8 = 51.
    auto patternByte = [](uint64_t i) { return static_cast<uint8_t>((i * 131) >> 8); };

    struct Server {
        // Must stay ahead of port, whose initialiser uses this descriptor: members are initialised
        // in the order of their declaration.
        int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int port = test_support::listenOnLoopback(listenFd, 0);
        std::atomic<uint64_t> written{0};
        std::mutex mutex;
        std::condition_variable changed;
        bool stalled = false;
        uint64_t writtenAtStall = 0;
    } server;
    ASSERT_GT(server.port, 0);
    std::thread sender([&] {
        int fd = ::accept4(server.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::vector<uint8_t> block(1 << 16);
        uint64_t offset = 0;
        bool reported = false;
        // Blocks are 64 KiB, so kTotal is exactly 6400 of them and the offset lands on it without
        // a partial block.
        while (offset < kTotal) {
            for (size_t i = 0; i < block.size(); ++i) block[i] = patternByte(offset + i);
            size_t done = 0;
            while (done < block.size()) {
                pollfd p{fd, POLLOUT, 0};
                // A second without room to write: the client has stopped reading.
                if (::poll(&p, 1, 1000) == 0 && !reported) {
                    std::lock_guard<std::mutex> lock(server.mutex);
                    server.stalled = true;
                    server.writtenAtStall = server.written.load();
                    // Only the first stall is recorded. Later time-outs fall through to the send,
                    // which gives EAGAIN and loops back to poll.
                    reported = true;
                    server.changed.notify_all();
                    continue;
                }
                // MSG_DONTWAIT keeps the waiting in poll, where a stall can be noticed.
                // MSG_NOSIGNAL turns a closed connection into an error return, where SIGPIPE would
                // end the whole test process.
                ssize_t n = ::send(fd, block.data() + done, block.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n <= 0) break;
                done += static_cast<size_t>(n);
                server.written += static_cast<uint64_t>(n);
            }
            // The break on a failed send leaves only the inner loop; this one carries it out of
            // the outer loop.
            if (done < block.size()) break;
            offset += block.size();
        }
        // Wakes the test thread when everything was written without a stall. Taking the mutex
        // keeps the signal from falling between its check and its sleep.
        std::lock_guard<std::mutex> lock(server.mutex);
        server.changed.notify_all();
        ::close(fd);
    });

    // Blocks in its first onRecv until released, then checks every byte.
    struct SlowConsumer : NetRelay::NetRelayCallback {
        std::function<uint8_t(uint64_t)> pattern;
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        bool opened = false;
        bool closed = false;
        uint64_t received = 0;
        // UINT64_MAX means no mismatch yet; once an offset is stored, later mismatches do not
        // replace it.
        uint64_t firstWrong = UINT64_MAX;
        void onOpen(int, int) override {
            std::lock_guard<std::mutex> lock(mutex);
            opened = true;
            changed.notify_all();
        }
        void onRecv(const unsigned char* data, int length) override {
            std::unique_lock<std::mutex> lock(mutex);
            // Holds up the dispatch thread, so received buffers pile up to the client's limit of
            // 64 times 8192 bytes, 512 KiB. The wait gives up the mutex, which the test thread
            // needs in order to set released.
            changed.wait(lock, [this] { return released; });
            for (int i = 0; i < length; ++i)
                if (firstWrong == UINT64_MAX && data[i] != pattern(received + static_cast<uint64_t>(i)))
                    firstWrong = received + static_cast<uint64_t>(i);
            // Added after the loop, because until then received is the stream offset of data[0].
            received += static_cast<uint64_t>(length);
            changed.notify_all();
        }
        void onDebugRecv(const unsigned char*, int) override {}
        void onClose(int, int) override {
            std::lock_guard<std::mutex> lock(mutex);
            // Lets the test's wait end early when the connection fails before all bytes have come.
            closed = true;
            changed.notify_all();
        }
    } consumer;
    consumer.pattern = patternByte;

    const long residentBefore = test_support::residentKiB();
    {
        NetRelay::TCPClientPrivate client;
        ASSERT_EQ(client.open("127.0.0.1", server.port, &consumer), 0);
        {
            std::unique_lock<std::mutex> lock(server.mutex);
            // Also ends when all bytes were written, so a client that reads without limit fails
            // the checks below at once and not after 120 s.
            ASSERT_TRUE(server.changed.wait_for(lock, std::chrono::seconds(120), [&] {
                return server.stalled || server.written.load() >= kTotal;
            }));
        }
        // Measured while the consumer is still blocked. Server and client share this process, so
        // the figure includes the sender's own memory too.
        const long grownKiB = test_support::residentKiB() - residentBefore;
        std::printf("[ figure ] the server stalled after %llu KiB; the client grew by %ld KiB\n",
                    static_cast<unsigned long long>(server.writtenAtStall >> 10), grownKiB);
        EXPECT_TRUE(server.stalled);
        EXPECT_LT(server.writtenAtStall, kBoundBytes);
        // The resident size is in KiB, so the bound is shifted to match: 64 MiB is 65536 KiB.
        EXPECT_LT(grownKiB, static_cast<long>(kBoundBytes >> 10));

        {
            std::unique_lock<std::mutex> lock(consumer.mutex);
            consumer.released = true;
            consumer.changed.notify_all();
            ASSERT_TRUE(consumer.changed.wait_for(lock, std::chrono::seconds(240), [&] {
                return consumer.received >= kTotal || consumer.closed;
            }));
            EXPECT_EQ(consumer.received, kTotal);
            EXPECT_EQ(consumer.firstWrong, UINT64_MAX) << "first wrong byte at " << consumer.firstWrong;
        }
        client.close();
    }
    // Joined after the client has closed, so a sender that is still writing gets an error and
    // ends.
    sender.join();
    ::close(server.listenFd);
}

}  // namespace
