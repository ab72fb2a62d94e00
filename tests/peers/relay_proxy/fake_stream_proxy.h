#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/relay_proxy/fake_relay_proxy.h"
#include "tests/peers/relay_proxy/proxy_request.h"
#include "tests/peers/relay_proxy/stream_frames.h"

struct acpcb;
struct sockaddr_in;
struct ac_ack_info;

namespace relay_proxy {

struct StreamProxyConfig {
    // kStream: every connection speaks the stream protocol (a stream
    // handshake carrying the relay-proxy request, then stream frames); all
    // connections are channels of one stream. kRaw: plain bytes, no request.
    enum class Protocol { kStream, kRaw };
    Protocol protocol = Protocol::kStream;
    // Version byte of the proxy's stream handshake: above 2 the client may
    // send upstream groups on several channels; 2 keeps it to stream data on
    // its master.
    uint8_t handshakeVersion = 4;
    // kAccept, kRefuse (the reply's result is auth.result) or kSilent.
    AuthAnswer auth;
    // Channels a downstream group goes out on (stream protocol).
    enum class Downstream { kAll, kRoundRobin, kFirstOnly };
    Downstream downstream = Downstream::kRoundRobin;
    size_t groupBytes = 65536;  // downstream bytes per group
    // Datagrams dropped at the proxy's UDP socket, in each direction.
    double udpLossPercent = 0;
    uint64_t seed = 1;
    // FEC groups on what each BSX channel sends (none by default).
    RelayFec fec;
    uint16_t bsxMagic = 0x6C6F;
    // False: upstream bytes go to the upstream listener only and upstream()
    // stays empty, so a long run is not held in one growing vector (whose
    // reallocations stall the proxy's thread, and with it every
    // acknowledgement, for long on a busy machine).
    bool keepUpstream = true;
    // A TCP connection that starts with the relay proxy's own request (its
    // magic) instead of a stream handshake is a plain TCP client, as a
    // session's reconnection opens one: its authorisation is accepted and
    // the connection handed to this backend on a thread of its own, as the
    // relay proxy serves TCP. Null: such a connection is malformed.
    std::shared_ptr<IRelayBackend> relayBackend;
};

// What the proxy saw on one connection.
struct StreamChannelInfo {
    int id = 0;  // the proxy's own channel id, from 1 in order of arrival
    bool tcp = true;
    bool handshakeSeen = false;
    StreamHandshake handshake;  // the client's stream handshake
    bool requestOk = false;     // the handshake payload read as one whole relay-proxy request
    ProxyRequest request;
    bool authorised = false;  // accepted and answered
    bool closed = false;
    uint64_t streamDataBytes = 0;  // upstream bytes in 0x84 stream-data frames
    uint64_t groupFrames = 0;      // upstream tiny and large frames
    uint64_t controlFrames = 0;    // 0x06 frames
    uint64_t bytesIn = 0;          // everything received on the connection
    uint64_t groupsSent = 0;       // downstream groups first written to this channel
    int inputError = 0;            // first error of the stream core on this channel
    bool malformed = false;        // bytes that were no stream frame
    bool relayed = false;          // a plain TCP client handed to the relay backend
};

// The relay proxy side of a stream session for tests and benchmarks, on the
// loopback interface: a TCP listener and a UDP socket on which every new
// client address is a BSX connection (served by the passive BSX test peer).
// It reads each connection's stream handshake, records the relay-proxy
// request inside it, answers as configured with its own stream handshake and
// then runs the stream protocol with the client's stream core: upstream groups
// and stream data are reassembled in order into upstream(); bytes given to
// send() go downstream as groups on the configured channels, and a lost
// channel's unacknowledged groups are resent on the others.
//
// Threads: one thread of its own runs every socket and the stream core. The
// public operations may be called from any thread.
class FakeStreamProxy {
public:
    explicit FakeStreamProxy(StreamProxyConfig config = StreamProxyConfig());
    ~FakeStreamProxy();
    FakeStreamProxy(const FakeStreamProxy&) = delete;
    FakeStreamProxy& operator=(const FakeStreamProxy&) = delete;

    // TCP on 127.0.0.1:tcpPort (0: a free port), UDP on udpPort (-1: the TCP
    // port's number, 0: a free port). A free port pair is looked for up to
    // kBindAttempts times. False on failure.
    bool start(int tcpPort = 0, int udpPort = -1);
    static constexpr int kBindAttempts = 20;
    // Closes every socket and joins the thread.
    void stop();
    int port() const { return m_tcpPort; }
    int udpPort() const { return m_udpPort; }

    // Downstream bytes, sent in order once a channel is authorised (raw: on
    // the first connection).
    void send(std::vector<uint8_t> bytes);
    // Bytes queued by send() and not yet handed to a channel.
    size_t pendingDownstream();

    // Called on the proxy's thread with upstream bytes as they join
    // upstream(), in order, outside the proxy's lock (so it may send()).
    // Set before start.
    void setUpstreamListener(std::function<void(const uint8_t* data, size_t length)> listener) {
        m_upstreamListener = std::move(listener);
    }

    // Upstream bytes in order, as far as they have arrived.
    std::vector<uint8_t> upstream();
    size_t upstreamSize();
    std::vector<StreamChannelInfo> channels();
    // Datagrams the loss setting dropped so far, both directions.
    uint64_t udpDropped() const { return m_udpDropped.load(); }
    // Segments the client rebuilt through FEC on the BSX channels, as its
    // last acknowledgement on each said.
    uint64_t clientRebuiltSegments();

    // Drops one channel as a failing network would: TCP is closed, a BSX
    // connection is reset and its address ignored from then on.
    void dropChannel(int id);
    // Drops every channel of the stream at once, as a network that went
    // away: the client's session ends and it reconnects.
    void dropAllChannels();
    // Ends one TCP channel as a proxy that finishes its stream would: its
    // FIN goes out (the socket is closed once the client has closed its
    // side). False for a BSX or unknown channel.
    bool finishChannel(int id);

    // While held, the proxy's stream core acknowledges nothing (as a peer
    // whose acknowledgements stall); what it owes goes out on its first turn
    // after the release.
    void holdAcknowledgements(bool held) { m_acksHeld.store(held); }

    // Polls cond every few milliseconds until it holds or timeoutMs passed.
    static bool waitFor(const std::function<bool()>& cond, int timeoutMs);

private:
    struct Channel;

    // Makes and binds the three descriptors; false leaves them for the caller to close.
    bool bindSockets(int tcpPort, int udpPort);
    void loop();
    void acceptTcp();
    void readTcp(Channel& ch);
    void flushTcp(Channel& ch);
    void readUdp();
    void onBytes(Channel& ch);
    void handleFrame(Channel& ch, const uint8_t* frame, size_t length);
    void handleHandshake(Channel& ch, const uint8_t* frame, size_t length);
    // A TCP channel whose first bytes are a relay-proxy request: true once
    // it was handed to the relay backend (or found malformed), false while
    // the request is incomplete.
    bool relayPlainTcp(Channel& ch);
    void collectUpstream();
    void appendUpstream(const uint8_t* data, size_t length);
    void pumpDownstream();
    void closeChannel(Channel& ch, bool reset);
    int writeChannel(uint16_t id, const uint8_t* data, size_t length);
    void writeRaw(Channel& ch, const uint8_t* data, size_t length);
    void sendDatagram(const ::sockaddr_in& to, const uint8_t* data, size_t length);
    Channel* find(uint16_t id);
    uint32_t nowMs() const;

    static int coreOutput(void* user, uint16_t channel, const uint8_t* data, uint32_t length);
    static int coreAck(void* user, const ac_ack_info* info);

    const StreamProxyConfig m_config;
    int m_listenFd = -1;
    int m_udpFd = -1;
    int m_wakeFd = -1;
    int m_tcpPort = 0;
    int m_udpPort = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<uint64_t> m_udpDropped{0};
    std::atomic<bool> m_acksHeld{false};
    std::thread m_thread;

    std::mutex m_mutex;  // guards everything below; the proxy thread holds it while it works
    acpcb* m_core = nullptr;
    std::map<uint16_t, std::unique_ptr<Channel>> m_channels;
    uint16_t m_nextId = 1;
    std::deque<uint8_t> m_pendingDown;
    std::vector<uint8_t> m_upstream;
    std::function<void(const uint8_t*, size_t)> m_upstreamListener;
    std::vector<uint8_t> m_forListener;  // upstream bytes for the listener, handed over after the lock
    uint64_t m_random;                   // loss generator state
    size_t m_roundRobin = 0;
    std::vector<std::string> m_ignoredPeers;  // reset BSX peers, "ip:port"
    // Plain TCP clients served by the relay backend, each on its thread;
    // stop shuts their sockets down and joins them.
    std::vector<std::thread> m_relayThreads;
    std::vector<int> m_relayFds;  // open ones, under m_mutex
};

}  // namespace relay_proxy
