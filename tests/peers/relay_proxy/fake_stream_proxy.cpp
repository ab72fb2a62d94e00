/*
 * Plays the server end of a multi-channel stream for tests: TCP and BSX connections on loopback
 * become channels of one stream core, or carry plain bytes in raw mode. One proxy thread polls the
 * sockets, gathers each channel's bytes, cuts them into frames for the core, collects the upstream
 * data and sends what send() has queued. m_mutex guards channels, queues and core. The core's
 * callbacks run while it is held and must not take it. A TCP connection that opens with a relay
 * request leaves the stream and gets a backend thread of its own.
 */
#include "tests/peers/relay_proxy/fake_stream_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "brisel-sdk/session/acp/ac_deliver.h"
#include "brisel-sdk/session/acp/ac_protocol.h"
#include "brisel-sdk/session/acp/ac_recv.h"
#include "brisel-sdk/session/acp/ac_send.h"
#include "tests/peers/bsx_peer/bsx_peer.h"
#include "tests/peers/fec_sender/peer_fec_stage.h"
#include "tests/support/blocking_io.h"
#include "tests/support/loopback_ports.h"

namespace relay_proxy {

namespace {

constexpr int kTickMs = 5;  // BSX retransmission and flush cadence
// The first byte of a relay-proxy request; no stream frame type has it.
constexpr uint8_t kRelayRequestMagic = 0xFC;
// Size of the buffer that readTcp() keeps on the proxy thread's stack.
constexpr size_t kReadChunk = 256 * 1024;

int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t coreClock(void*) { return steadyMs(); }
// Round-trip figures and log lines from the core are dropped; these stand in as its callbacks.
void coreRtt(void*, uint16_t, uint16_t) {}
int coreLog(void*, uint32_t, const char*) { return 0; }

std::string peerKey(const sockaddr_in& a) {
    char text[32];
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

bool setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The SplitMix64 generator: equal seeds give equal sequences. Both directions draw from the one
// state, so which datagram is lost depends also on the order in which datagrams pass.
uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The relay proxy's authorisation reply: magic, type 2, result, value.
std::vector<uint8_t> authReply(uint16_t result, uint16_t value) {
    // Both numbers go high byte first: result 1 with value 0 gives FC CF 02 00 00 01 00 00.
    return {0xFC,
            0xCF,
            0x02,
            0x00,
            static_cast<uint8_t>(result >> 8),
            static_cast<uint8_t>(result),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

}  // namespace

// One connection, with either fd or bsx in use. A channel stays in m_channels after it closes,
// until stop(), so its info can still be read, late datagrams still find it, and loops over the
// map may close channels as they go.
struct FakeStreamProxy::Channel {
    StreamChannelInfo info;
    int fd = -1;                                 // TCP
    sockaddr_in peer{};                          // BSX
    std::unique_ptr<bsxpeer::BsxPeer> bsx;       // BSX
    std::unique_ptr<fecpeer::PeerFecStage> fec;  // BSX, between the peer and the socket, when on
    // Bytes before inPos are already handled. They are removed in bulk, not frame by frame, to
    // save moving the rest each time; out and outPos work alike.
    std::vector<uint8_t> in;                     // received, not yet cut into frames
    size_t inPos = 0;
    std::vector<uint8_t> out;  // TCP bytes waiting for the socket
    size_t outPos = 0;
    bool registered = false;  // known to the stream core
    bool refused = false;
};

FakeStreamProxy::FakeStreamProxy(StreamProxyConfig config) : m_config(config), m_random(config.seed) {}

FakeStreamProxy::~FakeStreamProxy() { stop(); }

// On failure the descriptors opened so far stay open; start() closes them.
bool FakeStreamProxy::bindSockets(int tcpPort, int udpPort) {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_udpFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_listenFd < 0 || m_udpFd < 0 || m_wakeFd < 0) return false;
    const int bound = test_support::listenOnLoopback(m_listenFd, tcpPort);
    if (bound < 0) return false;
    m_tcpPort = bound;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A negative udpPort asks for the port TCP has just been given, and 0 for any free one, which
    // getsockname reads back below.
    sin.sin_port = htons(static_cast<uint16_t>(udpPort < 0 ? m_tcpPort : udpPort));
    socklen_t len = sizeof(sin);
    // Large buffers, so that a burst is less likely to lose datagrams beyond those the loss
    // setting takes.
    int buffer = 4 * 1024 * 1024;
    setsockopt(m_udpFd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    setsockopt(m_udpFd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    if (::bind(m_udpFd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
        ::getsockname(m_udpFd, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        return false;
    m_udpPort = ntohs(sin.sin_port);
    return true;
}

bool FakeStreamProxy::start(int tcpPort, int udpPort) {
    // Closes what an attempt has opened and yields false, so it serves both as clean-up between
    // attempts and as the return value.
    auto fail = [this] {
        for (int* fd : {&m_listenFd, &m_udpFd, &m_wakeFd}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        return false;
    };
    // UDP on the TCP side's port number: a free TCP port may be taken for UDP
    // by someone else, so a free pair is looked for a few times.
    const bool pairFree = tcpPort == 0 && udpPort < 0;
    // Trying again helps only when both ports are free to change; a port the caller named gets one
    // attempt.
    const int attempts = pairFree ? kBindAttempts : 1;
    bool bound = false;
    for (int attempt = 0; attempt < attempts && !bound; ++attempt) {
        fail();
        bound = bindSockets(tcpPort, udpPort);
    }
    if (!bound) return fail();
    // acceptTcp() and readUdp() loop until the call would block, so a blocking socket would hold
    // the thread there.
    setNonBlocking(m_listenFd);
    setNonBlocking(m_udpFd);

    // Zeroed C memory, released with free() in stop() after destroy_acp().
    m_core = static_cast<acpcb*>(std::calloc(1, sizeof(acpcb)));
    ac_init(m_core);
    // Comes back as the first argument of coreOutput() and coreAck(), which cast it to this
    // object.
    m_core->user = this;
    ac_set_output_cb(m_core, &FakeStreamProxy::coreOutput);
    ac_set_clock_cb(m_core, &coreClock);
    ac_set_ack_cb(m_core, &FakeStreamProxy::coreAck);
    ac_set_segment_rtt_cb(m_core, &coreRtt);
    ac_set_keepalive_rtt_cb(m_core, &coreRtt);
    ac_set_log_cb(m_core, &coreLog);

    m_stopping.store(false);
    // Started last: from here on the core belongs to whoever holds m_mutex.
    m_thread = std::thread(&FakeStreamProxy::loop, this);
    return true;
}

// Does nothing when the thread is not running, so a second call, or the destructor's after an
// explicit one, is harmless.
void FakeStreamProxy::stop() {
    if (!m_thread.joinable()) return;
    m_stopping.store(true);
    uint64_t one = 1;
    // Ends the poll at once instead of at the next tick.
    ssize_t ignored = ::write(m_wakeFd, &one, sizeof(one));
    (void)ignored;
    // The proxy thread is the one that starts relay threads, so after this join m_relayThreads and
    // m_relayFds gain no entries.
    m_thread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int fd : m_relayFds) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, since each relay thread takes m_mutex to remove its descriptor
    // before it ends.
    for (std::thread& t : m_relayThreads) t.join();
    m_relayThreads.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_channels)
        if (entry.second->fd >= 0) ::close(entry.second->fd);
    m_channels.clear();
    // By now no thread is left that could call into the core.
    destroy_acp(m_core);
    std::free(m_core);
    m_core = nullptr;
    for (int* fd : {&m_listenFd, &m_udpFd, &m_wakeFd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// Queues the bytes and wakes the proxy thread. They wait in m_pendingDown until a channel can
// carry them, so this may be called before a client has connected.
void FakeStreamProxy::send(std::vector<uint8_t> bytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pendingDown.insert(m_pendingDown.end(), bytes.begin(), bytes.end());
    }
    uint64_t one = 1;
    ssize_t ignored = ::write(m_wakeFd, &one, sizeof(one));
    (void)ignored;
}

// Counts bytes not yet handed to the core or, in raw mode, to a channel; 0 does not mean that the
// client has received them.
size_t FakeStreamProxy::pendingDownstream() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pendingDown.size();
}

std::vector<uint8_t> FakeStreamProxy::upstream() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_upstream;
}

size_t FakeStreamProxy::upstreamSize() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_upstream.size();
}

// A snapshot that includes closed channels.
std::vector<StreamChannelInfo> FakeStreamProxy::channels() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<StreamChannelInfo> out;
    for (auto& entry : m_channels) out.push_back(entry.second->info);
    return out;
}

void FakeStreamProxy::dropChannel(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Channel* ch = find(static_cast<uint16_t>(id))) closeChannel(*ch, true);
}

// Each close has the core resend on the channels not yet reached; after the last one there is none
// to resend on.
void FakeStreamProxy::dropAllChannels() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_channels) closeChannel(*entry.second, true);
}

// A half close: the client sees the end of the stream but can still send, and the channel stays
// open here. False for a BSX, closed or unknown channel.
bool FakeStreamProxy::finishChannel(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Channel* ch = find(static_cast<uint16_t>(id));
    if (!ch || !ch->info.tcp || ch->fd < 0) return false;
    return ::shutdown(ch->fd, SHUT_WR) == 0;
}

// cond runs without the lock, so it may call the public methods. It is asked at least once, even
// with timeoutMs 0.
bool FakeStreamProxy::waitFor(const std::function<bool()>& cond, int timeoutMs) {
    const int64_t end = steadyMs() + timeoutMs;
    while (!cond()) {
        if (steadyMs() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

uint32_t FakeStreamProxy::nowMs() const { return static_cast<uint32_t>(steadyMs()); }

// The caller holds m_mutex, also for as long as it uses the pointer.
FakeStreamProxy::Channel* FakeStreamProxy::find(uint16_t id) {
    auto it = m_channels.find(id);
    return it == m_channels.end() ? nullptr : it->second.get();
}

// ---- the proxy thread -------------------------------------------------------------

void FakeStreamProxy::loop() {
    pthread_setname_np(pthread_self(), "stream-proxy");
    std::vector<pollfd> fds;
    std::vector<uint16_t> ids;
    while (!m_stopping.load()) {
        fds.clear();
        ids.clear();
        // The first three places are fixed, so the channel ids[i] is polled at fds[i + 3].
        fds.push_back({m_wakeFd, POLLIN, 0});
        fds.push_back({m_listenFd, POLLIN, 0});
        fds.push_back({m_udpFd, POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& entry : m_channels) {
                Channel& ch = *entry.second;
                // Skips closed channels and BSX ones, which share m_udpFd.
                if (ch.fd < 0) continue;
                short events = POLLIN;
                // Asked for just when bytes wait: an idle socket is nearly always writable and
                // would make every poll return at once.
                if (ch.outPos < ch.out.size()) events |= POLLOUT;
                fds.push_back({ch.fd, events, 0});
                ids.push_back(entry.first);
            }
        }
        ::poll(fds.data(), fds.size(), kTickMs);
        std::vector<uint8_t> forListener;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (fds[0].revents & POLLIN) {
                uint64_t value;
                // One read resets the event counter, however many writes raised it.
                ssize_t ignored = ::read(m_wakeFd, &value, sizeof(value));
                (void)ignored;
            }
            if (fds[1].revents & POLLIN) acceptTcp();
            if (fds[2].revents & POLLIN) readUdp();
            for (size_t i = 0; i < ids.size(); ++i) {
                // The lock was free during the poll, so another thread may have dropped the
                // channel meanwhile. Its fd is then -1, and a new connection has another id.
                Channel* ch = find(ids[i]);
                if (!ch || ch->fd < 0) continue;
                const short re = fds[i + 3].revents;
                if (re & (POLLIN | POLLHUP | POLLERR)) readTcp(*ch);
                // readTcp() may have closed the channel or given its descriptor to a relay thread.
                if (ch->fd >= 0 && (re & POLLOUT)) flushTcp(*ch);
            }
            const uint32_t now = nowMs();
            for (auto& entry : m_channels) {
                Channel& ch = *entry.second;
                if (ch.bsx && !ch.info.closed) {
                    ch.bsx->tick(now);
                    if (!ch.in.empty() && ch.inPos < ch.in.size()) onBytes(ch);
                }
            }
            // Upstream first, then downstream, then the sockets: acknowledgements and data queued
            // for TCP in this turn are offered to the sockets in the same turn.
            collectUpstream();
            pumpDownstream();
            for (auto& entry : m_channels) {
                if (entry.second->fd >= 0) flushTcp(*entry.second);
                // What this turn sent ends its FEC group.
                if (entry.second->fec) entry.second->fec->flush();
            }
            // Taken under the lock and delivered after it, in the order the bytes were appended.
            forListener.swap(m_forListener);
        }
        // Outside the lock: a listener may answer through send() at once.
        if (m_upstreamListener && !forListener.empty())
            m_upstreamListener(forListener.data(), forListener.size());
    }
}

void FakeStreamProxy::acceptTcp() {
    for (;;) {
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        int one = 1;
        // Sends small frames at once; otherwise Nagle's algorithm could hold them back.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        auto ch = std::make_unique<Channel>();
        ch->fd = fd;
        ch->info.id = m_nextId++;
        ch->info.tcp = true;
        // std::move is just a cast here; the pointer is moved inside emplace, after the id has
        // been read from it.
        m_channels.emplace(static_cast<uint16_t>(ch->info.id), std::move(ch));
    }
}

void FakeStreamProxy::readTcp(Channel& ch) {
    uint8_t buffer[kReadChunk];
    for (;;) {
        ssize_t n = ::recv(ch.fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            ch.info.bytesIn += static_cast<uint64_t>(n);
            ch.in.insert(ch.in.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        // What came before the end is still cut into frames. If these bytes were a relay request,
        // relayPlainTcp() has marked the channel closed and passed its descriptor on, and
        // closeChannel() returns at once.
        onBytes(ch);
        closeChannel(ch, false);
        return;
    }
    onBytes(ch);
}

void FakeStreamProxy::flushTcp(Channel& ch) {
    while (ch.fd >= 0 && ch.outPos < ch.out.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would end the
        // test process by default.
        ssize_t n = ::send(ch.fd, ch.out.data() + ch.outPos, ch.out.size() - ch.outPos, MSG_NOSIGNAL);
        if (n > 0) {
            ch.outPos += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The kernel's buffer is full: the rest stays in out and the next poll asks for POLLOUT.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        closeChannel(ch, false);
        return;
    }
    if (ch.outPos == ch.out.size()) {
        ch.out.clear();
        ch.outPos = 0;
    } else if (ch.outPos > (1u << 20)) {
        // Cut after more than 1 MiB has been sent, so a slow reader does not cause a move of the
        // whole rest at each partial write.
        ch.out.erase(ch.out.begin(), ch.out.begin() + static_cast<long>(ch.outPos));
        ch.outPos = 0;
    }
}

void FakeStreamProxy::readUdp() {
    uint8_t buffer[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = ::recvfrom(m_udpFd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        // The draw gives 0 to 99.9999 in steps of 0.0001: at 5 percent, the values 0 to 49999 out
        // of 1000000 are dropped. Without loss no number is drawn.
        if (m_config.udpLossPercent > 0 &&
            static_cast<double>(splitmix(m_random) % 1000000) / 10000.0 < m_config.udpLossPercent) {
            m_udpDropped.fetch_add(1);
            continue;
        }
        const std::string key = peerKey(from);
        Channel* target = nullptr;
        for (auto& entry : m_channels) {
            Channel& ch = *entry.second;
            if (ch.bsx && ch.peer.sin_port == from.sin_port &&
                ch.peer.sin_addr.s_addr == from.sin_addr.s_addr)
                target = &ch;
        }
        // A datagram from an address without a channel opens one, unless that address belongs to a
        // client already closed.
        if (target == nullptr) {
            bool ignored = false;
            for (const auto& k : m_ignoredPeers) ignored = ignored || k == key;
            if (ignored) continue;
            auto ch = std::make_unique<Channel>();
            ch->peer = from;
            ch->info.id = m_nextId++;
            ch->info.tcp = false;
            bsxpeer::PeerConfig config;
            config.magic = m_config.bsxMagic;
            config.receiveBuffer = 4 * 1024 * 1024;
            config.keepReceived = false;  // the channel keeps what it needs in its own buffer
            // The channel keeps its heap address when its unique_ptr moves into the map, and it
            // owns the peer and the FEC stage, so the callbacks can hold this plain pointer.
            Channel* raw = ch.get();
            ch->bsx =
                std::make_unique<bsxpeer::BsxPeer>(config, [this, raw](const uint8_t* data, size_t length) {
                    // Looked up at each call, because the FEC stage is made after the peer, whose
                    // segment size it needs.
                    if (raw->fec)
                        raw->fec->send(data, length);
                    else
                        sendDatagram(raw->peer, data, length);
                });
            if (m_config.fec.k > 0) {
                ch->fec = std::make_unique<fecpeer::PeerFecStage>(
                    m_config.fec.k, m_config.fec.n, static_cast<int>(ch->bsx->segmentSize()),
                    [this, raw](const uint8_t* data, size_t length) {
                        sendDatagram(raw->peer, data, length);
                    });
            }
            ch->bsx->setDeliverCallback([raw](const uint8_t* data, size_t length, uint32_t) {
                // For BSX this counts delivered stream bytes, not datagrams. The callback just
                // stores them; frames are handled once input() has returned, so an answer is not
                // sent from inside the peer's own input.
                raw->info.bytesIn += length;
                raw->in.insert(raw->in.end(), data, data + length);
            });
            target = ch.get();
            m_channels.emplace(static_cast<uint16_t>(ch->info.id), std::move(ch));
        }
        // A late datagram of a closed channel ends here.
        if (target->info.closed) continue;
        target->bsx->input(buffer, static_cast<size_t>(n), nowMs());
        onBytes(*target);
    }
}

// Closed channels stay in the sum, as they stay in the map.
uint64_t FakeStreamProxy::clientRebuiltSegments() {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t rebuilt = 0;
    for (auto& entry : m_channels)
        if (entry.second->bsx) rebuilt += entry.second->bsx->engineReceiveStats()[2];
    return rebuilt;
}

void FakeStreamProxy::sendDatagram(const sockaddr_in& to, const uint8_t* data, size_t length) {
    // Loss is applied below the FEC stage, so data and repair segments are hit alike. The result
    // of sendto is ignored: to the peer, a refused datagram is one more lost one.
    if (m_config.udpLossPercent > 0 &&
        static_cast<double>(splitmix(m_random) % 1000000) / 10000.0 < m_config.udpLossPercent) {
        m_udpDropped.fetch_add(1);
        return;
    }
    ::sendto(m_udpFd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

// Handles what lies in the channel's buffer by mode: raw bytes pass straight upstream, a relay
// request leaves the stream, and anything else is cut into frames.
void FakeStreamProxy::onBytes(Channel& ch) {
    if (ch.inPos >= ch.in.size()) return;
    if (m_config.protocol == StreamProxyConfig::Protocol::kRaw) {
        appendUpstream(ch.in.data() + ch.inPos, ch.in.size() - ch.inPos);
        ch.in.clear();
        ch.inPos = 0;
        return;
    }
    // Tested just at the start of a TCP connection, before any handshake. An incomplete request
    // stays in the buffer and is parsed again when more bytes come.
    if (ch.info.tcp && !ch.info.handshakeSeen && ch.inPos == 0 && ch.in[0] == kRelayRequestMagic) {
        if (!relayPlainTcp(ch)) return;
        ch.in.clear();
        return;
    }
    while (!ch.info.malformed && ch.inPos < ch.in.size()) {
        // Negative means no valid frame, 0 an incomplete one. With two frames of 10 bytes and 4
        // bytes of a third, both are handled, inPos becomes 20 and the 4 bytes wait.
        const int64_t length = streamFrameLength(ch.in.data() + ch.inPos, ch.in.size() - ch.inPos);
        if (length < 0) {
            ch.info.malformed = true;
            break;
        }
        if (length == 0) break;
        // The frame points into ch.in, so nothing called from here may change that buffer.
        handleFrame(ch, ch.in.data() + ch.inPos, static_cast<size_t>(length));
        ch.inPos += static_cast<size_t>(length);
    }
    // Once malformed, a channel stays open but its later bytes are thrown away.
    if (ch.inPos == ch.in.size() || ch.info.malformed) {
        ch.in.clear();
        ch.inPos = 0;
    } else if (ch.inPos > (1u << 20)) {
        ch.in.erase(ch.in.begin(), ch.in.begin() + static_cast<long>(ch.inPos));
        ch.inPos = 0;
    }
}

// False means that more bytes are needed; true that the bytes are dealt with, whether the
// connection was relayed or marked malformed.
bool FakeStreamProxy::relayPlainTcp(Channel& ch) {
    ProxyRequest request;
    size_t used = 0;
    const RequestParse parsed = readProxyRequest(ch.in.data(), ch.in.size(), request, &used);
    if (parsed == RequestParse::kNeedMore) return false;
    if (parsed == RequestParse::kMalformed || request.code != 1 || !m_config.relayBackend) {
        ch.info.malformed = true;
        return true;
    }
    ch.info.requestOk = true;
    ch.info.request = request;
    ch.info.authorised = true;
    ch.info.relayed = true;
    ch.info.closed = true;  // no channel of the stream
    std::vector<uint8_t> early(ch.in.begin() + static_cast<std::ptrdiff_t>(used), ch.in.end());
    const int fd = ch.fd;
    // Ownership passes to the relay thread: the loop no longer polls this descriptor, and
    // closeChannel() and stop() no longer close it.
    ch.fd = -1;
    const int flags = fcntl(fd, F_GETFL, 0);
    // The relay thread does its writing and serving on a blocking socket, not on the loop's
    // non-blocking one.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    m_relayFds.push_back(fd);
    // A reference of the thread's own keeps the backend alive while it serves.
    std::shared_ptr<IRelayBackend> backend = m_config.relayBackend;
    m_relayThreads.emplace_back([this, fd, backend, early = std::move(early)]() mutable {
        const std::vector<uint8_t> reply = authReply(0, 0);
        if (test_support::writeAll(fd, reply.data(), reply.size()))
            backend->serve(fd, std::move(early), m_stopping);
        // Removed and closed under one lock, so stop() cannot shut down a number that has already
        // been given to another socket.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_relayFds.erase(std::find(m_relayFds.begin(), m_relayFds.end(), fd));
        ::close(fd);
    });
    return true;
}

void FakeStreamProxy::handleFrame(Channel& ch, const uint8_t* frame, size_t length) {
    switch (frame[0]) {
        case kFrameHandshake:
            handleHandshake(ch, frame, length);
            return;
        case kFrameStream:
            // The frame has a 4-byte header: one of 1004 bytes adds 1000. Bytes are counted in any
            // case but passed upstream just for an authorised channel.
            ch.info.streamDataBytes += length - 4;
            if (ch.info.authorised) appendUpstream(frame + 4, length - 4);
            return;
        case kFrameControl:
            ch.info.controlFrames++;
            return;
        case kFrameLarge:
        case kFrameTiny:
            ch.info.groupFrames++;
            break;
        default:
            break;
    }
    // Frames that arrive before the handshake is accepted do not reach the core.
    if (!ch.registered || !ch.info.authorised) return;
    const int r = ac_input(m_core, static_cast<uint16_t>(ch.info.id), frame, static_cast<uint32_t>(length));
    // The first error is kept; later ones do not replace it.
    if (r < 0 && ch.info.inputError == 0) ch.info.inputError = r;
}

void FakeStreamProxy::handleHandshake(Channel& ch, const uint8_t* frame, size_t length) {
    StreamHandshake hs;
    if (!parseStreamHandshake(frame, length, hs)) {
        ch.info.malformed = true;
        return;
    }
    ch.info.handshakeSeen = true;
    ch.info.handshake = hs;
    size_t used = 0;
    // The payload must be one whole request and nothing more; a trailing byte makes it fail.
    ch.info.requestOk = !hs.payload.empty() &&
                        readProxyRequest(hs.payload.data(), hs.payload.size(), ch.info.request, &used) ==
                            RequestParse::kComplete &&
                        used == hs.payload.size();
    // A repeated handshake does not add the channel to the core a second time.
    if (!ch.registered) {
        ac_add_session(m_core, static_cast<uint16_t>(ch.info.id));
        ch.registered = true;
    }
    // The core reads the first option of a handshake only: give it the
    // client's version and initial group, which is all it needs.
    StreamHandshake forCore;
    forCore.hasInitGroup = hs.hasInitGroup;
    forCore.initGroup = hs.initGroup;
    const std::vector<uint8_t> rebuilt = buildStreamHandshake(hs.version, hs.channelId, forCore);
    ac_input(m_core, static_cast<uint16_t>(ch.info.id), rebuilt.data(),
             static_cast<uint32_t>(rebuilt.size()));

    // The channel stays open and known to the core but unauthorised, so it carries no stream data.
    if (m_config.auth.kind == AuthAnswer::Kind::kSilent) return;
    const bool accept = m_config.auth.kind == AuthAnswer::Kind::kAccept && ch.info.requestOk;
    StreamHandshake answer;
    answer.hasInitGroup = true;
    answer.initGroup = m_core->init_gid;
    // A refusal needs a non-zero result: when the request is bad and auth.result is 0, 1 is sent.
    answer.payload =
        authReply(accept ? 0 : (m_config.auth.result ? m_config.auth.result : 1), m_config.auth.value);
    const std::vector<uint8_t> reply =
        buildStreamHandshake(m_config.handshakeVersion, static_cast<uint16_t>(ch.info.id), answer);
    // Queued before authorised is set, since from then on data and acknowledgements may use the
    // channel and must come after the reply.
    writeRaw(ch, reply.data(), reply.size());
    if (accept)
        ch.info.authorised = true;
    else
        ch.refused = true;
}

void FakeStreamProxy::collectUpstream() {
    if (m_config.protocol != StreamProxyConfig::Protocol::kStream) return;
    for (;;) {
        uint8_t* group = nullptr;
        const int64_t n = ac_app_recv(m_core, &group);
        if (n <= 0) break;
        appendUpstream(group, static_cast<size_t>(n));
        // The group is handed over by the core and is ours to free.
        std::free(group);
    }
    // Once per turn, after all available groups are taken, so one pass covers them all.
    ac_ack(m_core);
}

void FakeStreamProxy::appendUpstream(const uint8_t* data, size_t length) {
    if (m_config.keepUpstream) m_upstream.insert(m_upstream.end(), data, data + length);
    // Set aside instead of delivered: the lock is held here, and a listener that called send()
    // would block on it.
    if (m_upstreamListener) m_forListener.insert(m_forListener.end(), data, data + length);
}

void FakeStreamProxy::pumpDownstream() {
    if (m_pendingDown.empty()) return;
    std::vector<Channel*> ready;
    for (auto& entry : m_channels) {
        Channel& ch = *entry.second;
        if (ch.info.closed) continue;
        if (m_config.protocol == StreamProxyConfig::Protocol::kRaw || ch.info.authorised)
            ready.push_back(&ch);
    }
    // With no channel ready the bytes stay queued for a later turn.
    if (ready.empty()) return;
    if (m_config.protocol == StreamProxyConfig::Protocol::kRaw) {
        std::vector<uint8_t> bytes(m_pendingDown.begin(), m_pendingDown.end());
        m_pendingDown.clear();
        // Raw mode has no framing that could join several connections again, so one channel gets
        // everything.
        writeRaw(*ready.front(), bytes.data(), bytes.size());
        return;
    }
    std::vector<uint8_t> chunk;
    while (!m_pendingDown.empty()) {
        // With groupBytes 1000, 2500 queued bytes become groups of 1000, 1000 and 500. groupBytes
        // must be above 0, or the queue would never shrink.
        const size_t n = std::min(m_config.groupBytes, m_pendingDown.size());
        chunk.assign(m_pendingDown.begin(), m_pendingDown.begin() + static_cast<long>(n));
        std::vector<uint16_t> list;
        switch (m_config.downstream) {
            case StreamProxyConfig::Downstream::kAll:
                for (Channel* ch : ready) list.push_back(static_cast<uint16_t>(ch->info.id));
                break;
            case StreamProxyConfig::Downstream::kRoundRobin:
                // The counter runs on across calls: at 4 with three channels ready, the second one
                // is taken.
                list.push_back(static_cast<uint16_t>(ready[m_roundRobin++ % ready.size()]->info.id));
                break;
            case StreamProxyConfig::Downstream::kFirstOnly:
                list.push_back(static_cast<uint16_t>(ready.front()->info.id));
                break;
        }
        const int r = ac_send_upstream_data(m_core, list.data(), static_cast<uint16_t>(list.size()),
                                            chunk.data(), static_cast<uint32_t>(chunk.size()));
        if (r < 0) break;  // the store is full: acknowledgements make room
        for (uint16_t id : list)
            if (Channel* ch = find(id)) ch->info.groupsSent++;
        // Removed just after the core has taken the group; when it refuses, the same bytes are
        // offered again next turn.
        m_pendingDown.erase(m_pendingDown.begin(), m_pendingDown.begin() + static_cast<long>(n));
    }
}

// The caller holds m_mutex. With reset the client gets an RST; without it a TCP socket is closed
// normally and a BSX client is told nothing.
void FakeStreamProxy::closeChannel(Channel& ch, bool reset) {
    if (ch.info.closed) return;
    // Set first, so that the resend below and any write it causes pass this channel by.
    ch.info.closed = true;
    if (ch.fd >= 0) {
        if (reset) {
            // A zero linger time makes the close an RST.
            linger hard{1, 0};
            setsockopt(ch.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        }
        ::close(ch.fd);
        ch.fd = -1;
    }
    if (ch.bsx) {
        if (reset) ch.bsx->sendRst(ch.bsx->sndNxt());
        // From here on readUdp() does not open a new channel for this client's address.
        m_ignoredPeers.push_back(peerKey(ch.peer));
    }
    if (ch.registered) {
        // Taken from the core before the resend, which must not count on this channel any more.
        ac_del_session(m_core, static_cast<uint16_t>(ch.info.id));
        ch.registered = false;
    }
    // What went out on the lost channel alone goes again on the others.
    std::vector<uint16_t> rest;
    for (auto& entry : m_channels)
        if (!entry.second->info.closed && entry.second->info.authorised) rest.push_back(entry.first);
    if (!rest.empty()) ac_resend_stored(m_core, rest.data(), static_cast<uint16_t>(rest.size()));
}

// A BSX peer gets the bytes at once; TCP bytes queue behind earlier ones until flushTcp(), so
// order is kept and a slow socket does not block the thread.
void FakeStreamProxy::writeRaw(Channel& ch, const uint8_t* data, size_t length) {
    if (ch.info.closed) return;
    if (ch.bsx) {
        ch.bsx->send(data, length, nowMs());
        return;
    }
    ch.out.insert(ch.out.end(), data, data + length);
}

int FakeStreamProxy::writeChannel(uint16_t id, const uint8_t* data, size_t length) {
    Channel* ch = find(id);
    if (!ch || ch->info.closed) return -1;
    writeRaw(*ch, data, length);
    // Reports the full length because the queue takes everything; how much the socket has accepted
    // does not show here.
    return static_cast<int>(length);
}

// Sends the acknowledgement on every authorised open channel, so the loss of one does not lose it.
// It counts as sent when at least one channel took it.
int FakeStreamProxy::coreAck(void* user, const ac_ack_info* info) {
    auto* self = static_cast<FakeStreamProxy*>(user);
    // A failed send leaves the acknowledgement pending in the core.
    if (self->m_acksHeld.load()) return -1;
    int result = -1;
    for (auto& entry : self->m_channels) {
        if (entry.second->info.closed || !entry.second->info.authorised) continue;
        if (ac_send_ack_frame(self->m_core, entry.first, info) >= 0) result = 0;
    }
    return result;
}

// Runs inside a call into the core, with m_mutex already held.
int FakeStreamProxy::coreOutput(void* user, uint16_t channel, const uint8_t* data, uint32_t length) {
    return static_cast<FakeStreamProxy*>(user)->writeChannel(channel, data, length);
}

}  // namespace relay_proxy
