/*
 * Plays a game server over TCP for tests: it splits what a client sends into frames, records them,
 * and answers from a scripted handshake, a test's handler, or both. Clients arrive through the
 * direct listener or a relay proxy, where GameServerBackend::serve() runs the connection, or
 * through an attached stream proxy's listener. These paths all feed State::take() and share one
 * State under its mutex, and only the newest served connection drains the send queue. Test calls
 * change State and wake that connection through an eventfd; the wait methods sleep on the
 * condition variable that take() notifies.
 */
#include "tests/peers/game_server/fake_game_server.h"

#include "tests/peers/relay_proxy/fake_stream_proxy.h"
#include "tests/support/blocking_io.h"
#include "tests/support/loopback_ports.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>

namespace game_server {

namespace {

constexpr uint32_t kTypeControl = 3;
constexpr uint32_t kTypeCrypto = 5;
constexpr uint32_t kTypeShake = 10;

// Little-endian read: bytes 34 12 give 0x1234. A read past the end gives 0 instead of failing.
uint16_t u16At(const Bytes& b, size_t offset) {
    return b.size() >= offset + 2 ? static_cast<uint16_t>(b[offset] | (b[offset + 1] << 8)) : 0;
}

// The server's side of the handshake. Runs under the state's mutex.
struct Handshake {
    HandshakeScript script;
    std::unique_ptr<ServerKeyPair> keys;
    std::string aesKey;  // set once the key exchange succeeded
    uint32_t mask = 0;   // the mask in force once aesKey is set
    int begins = 0;
    // The fixed seed makes the server's key halves the same sequence in each run.
    std::mt19937 random{12345};

    // Decrypts a frame of a masked kind, then answers it.
    Bytes answer(ClientFrame& f) {
        // Bit number f.type of the mask says whether that kind is encrypted: kind 5 is bit 0x20.
        // The & 31 keeps the shift in range. This must come before the branches below, since they
        // read f.plain; when decryption fails, f.plain keeps what it had and the frame is still
        // answered.
        if (!aesKey.empty() && (mask & (1u << (f.type & 31))) != 0) {
            Bytes plain;
            if (aesCfbDecrypt(aesKey, f.payload.data(), f.payload.size(), plain)) {
                f.plain = std::move(plain);
                f.encrypted = true;
            }
        }
        if (f.type == kTypeShake) return bodyFrame(kTypeControl, 1, script.shakeBody);
        if (f.type == kTypeCrypto && f.subType() == 1) return algorithm();
        if (f.type == kTypeCrypto && f.subType() == 2) return key(f.plain);
        if (f.type == kTypeControl && f.subType() == 6 && script.answerCapability)
            return bodyFrame(kTypeControl, 9, Bytes{0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        // The stamp occupies bytes 4 to 11 of the body, hence the minimum of 12.
        if (f.type == kTypeControl && f.subType() == 3 && script.echoRtt && f.plain.size() >= 12) {
            // The stamp is big-endian.
            uint64_t stamp = 0;
            for (int i = 0; i < 8; ++i) stamp = (stamp << 8) | f.plain[4 + i];
            // Moves the echoed time back: with a shift of 50, a stamp of 1000 returns as 950.
            stamp -= static_cast<uint64_t>(script.rttEchoShiftMs);
            Bytes echo(8);
            for (int i = 0; i < 8; ++i) echo[i] = static_cast<uint8_t>(stamp >> (56 - 8 * i));
            return bodyFrame(kTypeControl, 7, echo);
        }
        // Gets no reply; waitForBegin() waits for this count.
        if (f.type == kTypeControl && f.subType() == 2) ++begins;
        return Bytes();
    }

    Bytes algorithm() {
        Bytes body(12, 0);
        putU16(body, 0, script.algorithm);
        putU16(body, 2, script.keyLength);
        putU32(body, 4, script.mask);
        putU32(body, 8, script.wanted);
        // Can only shorten the body: a scripted length of 8 cuts off the wanted field, and
        // anything above 12 leaves all 12 bytes.
        body.resize(std::min<size_t>(script.algorithmBodyLength, body.size()));
        return bodyFrame(kTypeCrypto, 1, body);
    }

    // payload: u16 2, u16 body length, u16 packed length, the packed key.
    Bytes key(const Bytes& payload) {
        using Kind = HandshakeScript::KeyReply;
        if (script.keyReply == Kind::kNone || payload.size() < 6) return Bytes();
        const uint16_t packedLength = u16At(payload, 4);
        if (payload.size() < 6u + packedLength) return Bytes();
        Bytes plain;
        if (!keys->decrypt(Bytes(payload.begin() + 6, payload.begin() + 6 + packedLength), plain))
            return Bytes();
        const size_t half = script.keyLength / 2;
        // The decrypted text is a 32-character hex digest followed by the client's half of the
        // key. With keyLength 16 the half is 8 characters, so at least 40 are needed.
        if (plain.size() < 32 + half) return Bytes();
        const std::string clientKey(plain.begin() + 32, plain.begin() + 32 + half);
        // Compares text, so the client's hex digits must also match md5HexOf in letter case. A
        // mismatch gets no reply at all.
        if (md5HexOf(plain.data() + 32, half) != std::string(plain.begin(), plain.begin() + 32))
            return Bytes();

        static const char digits[] = "0123456789ABCDEF";
        std::string serverKey(half, '0');
        for (char& c : serverKey) c = digits[random() % 16];
        std::string reply = md5HexOf(reinterpret_cast<const uint8_t*>(serverKey.data()), half) + serverKey;
        // Whatever the first digit was, it changes, so this digest cannot match the key half
        // behind it.
        if (script.keyReply == Kind::kBadDigest) reply[0] = reply[0] == 'A' ? 'B' : 'A';
        Bytes blob;
        if (script.keyReply == Kind::kOversizedBlob) {
            blob.assign(300, 0x42);
        } else if (!keys->privateEncrypt(Bytes(reply.begin(), reply.end()), blob)) {
            return Bytes();
        }
        // The body is a u16 length and the blob. kBlobBeyondBody announces one byte more than
        // follows, while the other replies announce the true size.
        Bytes body(2 + blob.size());
        putU16(
            body, 0,
            static_cast<uint16_t>(script.keyReply == Kind::kBlobBeyondBody ? blob.size() + 1 : blob.size()));
        std::copy(blob.begin(), blob.end(), body.begin() + 2);
        // Only the good reply puts a key and mask in force. After a spoiled one, aesKey and mask
        // stay as they were, so a first exchange that fails leaves later frames undecrypted.
        if (script.keyReply == Kind::kGood) {
            std::string keyText = clientKey + serverKey;
            for (char& c : keyText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // The client's half comes first: with keyLength 16, its 8 characters and the server's
            // 8 make up the 16. Both are uppercased before the cut, so a client has to do the same
            // to reach an equal key.
            aesKey = keyText.substr(0, 16);
            mask = script.mask;
        }
        return bodyFrame(kTypeCrypto, 2, body);
    }
};

}  // namespace

struct FakeGameServer::State {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    Bytes greeting;
    std::function<Bytes(const ClientFrame&)> handler;
    std::vector<ClientFrame> frames;
    int connections = 0;
    bool malformed = false;
    // The newest connection's queue and its wake-up descriptor (-1: none).
    std::deque<Bytes> queue;
    int currentWake = -1;
    uint64_t currentId = 0;
    uint64_t resetId = 0;  // the connection to abort with a reset (0: none)
    uint64_t closeId = 0;  // the connection to close in order (0: none)
    // Downstream of the attached stream proxy (null: none).
    relay_proxy::FakeStreamProxy* stream = nullptr;
    std::unique_ptr<Handshake> handshake;  // null: tests script everything

    // Records the frames the splitter completed and collects the answers.
    Bytes take(ClientFrameSplitter& splitter, const uint8_t* data, size_t length) {
        std::vector<ClientFrame> got;
        splitter.feed(data, length, got);
        // The handler is copied under the lock but called without it. The mutex is not recursive,
        // so a handler calling send() or frames() on this server would otherwise deadlock. One
        // copy serves the whole batch; a handler set meanwhile applies from the next one.
        std::function<Bytes(const ClientFrame&)> h;
        {
            std::lock_guard<std::mutex> lock(mutex);
            h = handler;
            if (splitter.malformed()) malformed = true;
        }
        Bytes answer;
        for (auto& f : got) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (handshake) {
                    // Changes f in place, so the handler and the recorded frame both see the
                    // decrypted payload. For each frame the handshake's answer precedes the
                    // handler's.
                    Bytes a = handshake->answer(f);
                    answer.insert(answer.end(), a.begin(), a.end());
                }
            }
            if (h) {
                Bytes a = h(f);
                answer.insert(answer.end(), a.begin(), a.end());
            }
            // Recorded only after the handler has run, so a test woken by waitForFrames() knows
            // the handler is done with that frame. The answer may not have been written yet.
            std::lock_guard<std::mutex> lock(mutex);
            frames.push_back(std::move(f));
        }
        changed.notify_all();
        return answer;
    }
};

namespace {

class GameServerBackend : public relay_proxy::IRelayBackend {
public:
    explicit GameServerBackend(std::shared_ptr<FakeGameServer::State> state) : m_state(std::move(state)) {}

    void serve(int fd, std::vector<uint8_t> early, const std::atomic<bool>& stopping) override {
        auto& s = *m_state;
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) return;
        uint64_t id = 0;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            ++s.connections;
            // Ids start at 1, which leaves 0 to mean no request in resetId and closeId. Raising
            // currentId also takes the queue away from an older connection that is still running.
            id = ++s.currentId;
            s.currentWake = wake;
            // The newest connection takes the downstream: a client whose
            // stream session reconnected over plain TCP finds the server
            // here, not behind the stream proxy it left.
            s.stream = nullptr;
            // Goes ahead of anything queued while no client was connected; those messages are kept
            // and follow it.
            if (!s.greeting.empty()) s.queue.push_front(s.greeting);
        }
        s.changed.notify_all();
        ClientFrameSplitter splitter;
        bool alive = true;
        // Bytes the proxy had already read come first. Answers to them are written before the
        // greeting, which waits for the first flush in the loop.
        if (!early.empty()) alive = write(fd, s.take(splitter, early.data(), early.size()));
        uint8_t buf[16384];
        while (alive && !stopping.load()) {
            // Checked before the flush, so messages still queued are not written to a connection
            // about to be reset.
            if (resetRequested(id)) {
                // What had arrived when the server dropped the connection
                // was read, as a server reading all the while would have:
                // only what is still on its way is lost with the reset.
                takePending(fd, splitter);
                // Linger 0: the close the proxy makes next sends RST.
                linger abort{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                break;
            }
            if (!flush(fd, id)) break;
            // After the queue is written: what the server said last (its
            // exit message) arrives before the FIN of the proxy's close.
            if (closeRequested(id)) {
                closeInOrder(fd, stopping);
                break;
            }
            pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            // The proxy shuts the socket down to stop a connection; the
            // timeout only bounds how late stopping is seen.
            const int n = ::poll(p, 2, 100);
            if (n < 0 && errno != EINTR) break;
            // Reading sets the eventfd counter back to zero; left unread, it would make each
            // following poll return at once.
            if (p[1].revents & POLLIN) {
                uint64_t v;
                (void)!::read(wake, &v, sizeof v);
            }
            // Hang-ups and errors go through recv as well, whose result of 0 or -1 then ends the
            // loop.
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                alive = write(fd, s.take(splitter, buf, static_cast<size_t>(got)));
            }
        }
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // If a newer connection has taken over, currentWake is its descriptor and must stay.
            if (s.currentId == id) s.currentWake = -1;
        }
        ::close(wake);
    }

private:
    // A close with unread bytes in the receive buffer is sent as RST, and
    // the client keeps sending (heartbeats, input) until it sees the FIN: so
    // send the FIN first and read until the client closes its side too, as
    // a real server's orderly close does. Bounded, so a client that never
    // closes still ends the connection.
    static void closeInOrder(int fd, const std::atomic<bool>& stopping) {
        ::shutdown(fd, SHUT_WR);
        uint8_t drain[4096];
        // Each pass waits at most 100 ms, so a silent client is given up after about 5 seconds.
        // Passes that read data count too, so a client that never stops sending is cut off after
        // 50 reads.
        for (int waited = 0; waited < 50 && !stopping.load(); ++waited) {
            pollfd p{fd, POLLIN, 0};
            const int n = ::poll(&p, 1, 100);
            if (n < 0 && errno != EINTR) return;
            if (n <= 0) continue;
            const ssize_t got = ::recv(fd, drain, sizeof drain, 0);
            if (got == 0 || (got < 0 && errno != EINTR)) return;
        }
    }

    // Reads what waits in the socket without waiting for more (bounded);
    // the server's answers to it are not sent.
    void takePending(int fd, ClientFrameSplitter& splitter) {
        uint8_t buf[16384];
        // Stops once 1 MiB has been taken, so a client that sends without pause cannot hold up the
        // reset.
        for (size_t taken = 0; taken < (1u << 20);) {
            const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            (void)m_state->take(splitter, buf, static_cast<size_t>(got));
            taken += static_cast<size_t>(got);
        }
    }

    static bool write(int fd, const Bytes& bytes) {
        return bytes.empty() || test_support::writeAll(fd, bytes.data(), bytes.size());
    }

    bool resetRequested(uint64_t id) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->resetId == id;
    }

    bool closeRequested(uint64_t id) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->closeId == id;
    }

    // Writes what is queued while this is the newest connection.
    bool flush(int fd, uint64_t id) {
        auto& s = *m_state;
        for (;;) {
            Bytes next;
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                // The id is checked again for each message, so an older connection leaves the rest
                // to the newer one as soon as it is replaced. The write happens outside the lock;
                // a client slow to read then blocks only its own thread, not the test's calls.
                if (s.currentId != id || s.queue.empty()) return true;
                next = std::move(s.queue.front());
                s.queue.pop_front();
            }
            if (!write(fd, next)) return false;
        }
    }

    std::shared_ptr<FakeGameServer::State> m_state;
};

}  // namespace

FakeGameServer::FakeGameServer() : m_state(std::make_shared<State>()) {}

FakeGameServer::~FakeGameServer() { stop(); }

void FakeGameServer::resetConnection() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // The request names one connection by id, so it cannot hit a later one. Before the first
    // connection currentId is 0, which means no request, and the call has no effect.
    m_state->resetId = m_state->currentId;
    // Under the lock: the connection closes its wake-up descriptor only
    // after clearing it here.
    if (m_state->currentWake >= 0) {
        const uint64_t one = 1;
        (void)!::write(m_state->currentWake, &one, sizeof one);
    }
}

void FakeGameServer::closeConnection() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // serve() looks at closeId after its flush, whereas resetId is looked at before it.
    m_state->closeId = m_state->currentId;
    if (m_state->currentWake >= 0) {
        const uint64_t one = 1;
        (void)!::write(m_state->currentWake, &one, sizeof one);
    }
}

// Starts the listener without a proxy. After a success, stop() has to run before the next call:
// assigning to a std::thread that is still joinable terminates the program.
bool FakeGameServer::listenDirect() {
    m_directFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_directFd < 0) return false;
    m_directPort = test_support::listenOnLoopback(m_directFd, 0);
    if (m_directPort < 0) {
        ::close(m_directFd);
        m_directFd = -1;
        return false;
    }
    m_stopping.store(false);
    m_acceptThread = std::thread(&FakeGameServer::acceptLoop, this);
    return true;
}

void FakeGameServer::acceptLoop() {
    auto backend = std::make_shared<GameServerBackend>(m_state);
    while (!m_stopping.load()) {
        pollfd p{m_directFd, POLLIN, 0};
        // The 50 ms timeout bounds how long stop() waits for this thread to notice m_stopping.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(m_directFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The descriptor and its thread are recorded under one lock. serve() leaves fd open, and
        // stop() closes it after joining the thread.
        std::lock_guard<std::mutex> lock(m_directMutex);
        m_directConnections.push_back(fd);
        m_directThreads.emplace_back([this, backend, fd]() { backend->serve(fd, {}, m_stopping); });
    }
}

void FakeGameServer::stop() {
    // Makes a second call, or the destructor after an explicit stop, do nothing.
    if (m_directFd < 0) return;
    m_stopping.store(true);
    // Joined before the lists are taken: once the accept thread is gone, no connection can be
    // added that would be missed below.
    if (m_acceptThread.joinable()) m_acceptThread.join();
    ::close(m_directFd);
    m_directFd = -1;
    std::vector<std::thread> threads;
    std::vector<int> fds;
    {
        std::lock_guard<std::mutex> lock(m_directMutex);
        threads.swap(m_directThreads);
        fds.swap(m_directConnections);
    }
    // Shutting down wakes threads blocked on their sockets so that they can be joined. Closing
    // waits until after the join, because the system could give a closed number to another
    // descriptor while a thread still used it.
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads) t.join();
    for (int fd : fds) ::close(fd);
}

void FakeGameServer::setGreeting(Bytes bytes) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Read when a connection starts or a proxy is attached; clients already connected do not get a
    // changed greeting.
    m_state->greeting = std::move(bytes);
}

void FakeGameServer::setFrameHandler(std::function<Bytes(const ClientFrame&)> handler) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->handler = std::move(handler);
}

void FakeGameServer::send(Bytes bytes) {
    relay_proxy::FakeStreamProxy* stream = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        stream = m_state->stream;
        // Without a stream the message is queued even if nobody is connected, and the next
        // connection sends it.
        if (!stream) {
            m_state->queue.push_back(std::move(bytes));
            if (m_state->currentWake >= 0) {
                const uint64_t one = 1;
                (void)!::write(m_state->currentWake, &one, sizeof one);
            }
            return;
        }
    }
    // Called after the lock is released, so a slow send does not hold up take() or the test's
    // other calls.
    stream->send(std::move(bytes));
}

std::shared_ptr<relay_proxy::IRelayBackend> FakeGameServer::backend() {
    return std::make_shared<GameServerBackend>(m_state);
}

// State keeps a plain pointer to the proxy, and the listener a reference, so the proxy must
// outlive their use. The pointer is cleared only when a connection starts in serve(); from then on
// send() queues for that connection instead.
void FakeGameServer::attach(relay_proxy::FakeStreamProxy& proxy) {
    auto state = m_state;
    auto splitter = std::make_shared<ClientFrameSplitter>();
    Bytes greeting;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stream = &proxy;
        // Set, not incremented: attaching makes the count 1 whatever it was before.
        state->connections = 1;
        greeting = state->greeting;
    }
    // The splitter is shared by all calls of the listener, since a frame may be spread over
    // several of them. Holding state by shared_ptr lets the listener keep working even after the
    // FakeGameServer is destroyed.
    proxy.setUpstreamListener([state, splitter, &proxy](const uint8_t* data, size_t length) {
        Bytes answer = state->take(*splitter, data, length);
        if (!answer.empty()) proxy.send(std::move(answer));
    });
    // Sent after the listener is in place, so a client's reaction to the greeting is not missed.
    if (!greeting.empty()) proxy.send(std::move(greeting));
}

void FakeGameServer::enableHandshake(HandshakeScript script) {
    // Built before the lock is taken, then swapped in whole. Enabling again discards the earlier
    // key pair, session key and begin count, so read clientSettings() after this call.
    auto handshake = std::make_unique<Handshake>();
    handshake->script = std::move(script);
    handshake->keys = std::make_unique<ServerKeyPair>();
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->handshake = std::move(handshake);
}

std::string FakeGameServer::clientSettings() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (!m_state->handshake) return std::string();
    return m_state->handshake->keys->clientSettings();
}

bool FakeGameServer::waitForBegin(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    // Returns at once if a begin was already counted, whichever connection it came on; false means
    // the time ran out.
    return m_state->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [&] { return m_state->handshake && m_state->handshake->begins > 0; });
}

bool FakeGameServer::waitForFrames(uint32_t type, int subType, size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    // Counts over the whole record, not just new arrivals: after one match, waiting for the next
    // takes a count of 2. A negative subType accepts any.
    return m_state->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        size_t n = 0;
        for (const auto& f : m_state->frames)
            if (f.type == type && (subType < 0 || f.subType() == subType)) ++n;
        return n >= count;
    });
}

std::vector<ClientFrame> FakeGameServer::framesOf(uint32_t type, int subType) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    std::vector<ClientFrame> out;
    for (const auto& f : m_state->frames)
        if (f.type == type && (subType < 0 || f.subType() == subType)) out.push_back(f);
    return out;
}

std::string FakeGameServer::aesKeyText() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Empty until a key exchange has succeeded, and also when no handshake is enabled.
    return m_state->handshake ? m_state->handshake->aesKey : std::string();
}

std::vector<ClientFrame> FakeGameServer::frames() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->frames;
}

bool FakeGameServer::waitForFrames(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [&] { return m_state->frames.size() >= count; });
}

int FakeGameServer::connectionCount() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->connections;
}

bool FakeGameServer::malformed() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Stays true once any connection's splitter has reported it; a later good connection does not
    // clear it.
    return m_state->malformed;
}

}  // namespace game_server
