#pragma once

// The analytics collector service as tests meet it: a loopback TCP listener
// that reads one framed request per connection, decodes it with the package
// key (AES-128-CBC with the key as IV, strict PKCS#7, gzip only, then the
// packet, the data map and the event records) and answers as the test
// script says. Its crypto and framing are written here from the wire
// description, not taken from the client, so a client that pads, chains or
// frames wrongly is caught; the tagged fields are read with the client's
// codec, whose bytes have their own golden tests.
//
// Threads: one accept thread and one thread per connection; the accessors
// may be called from any thread. Configure before start.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "outside/lumeta/lumeta_packages.h"

namespace collector_peer {

// What a connection gets once its request has been read.
enum class Behaviour {
    kAnswer,             // the answer, then close
    kCloseSilently,      // close without an answer
    kReset,              // reset the connection (RST) without an answer
    kHoldOpen,           // no answer; close once the client has
    kPartialThenHold,    // the first half of the answer, then as kHoldOpen
    kHoldUntilReleased,  // the answer once release() is called, then close (none at stop)
};

struct AnswerOptions {
    int8_t result = 0;
    // The answer's command: the request's when echoCommand, else `command`.
    bool echoCommand = true;
    int32_t command = 0;
    // Compress with a zlib wrapper instead of gzip.
    bool zlibWrapper = false;
    // A SocketResponsePackage tag-3 text of this many bytes, so the answer
    // arrives in several pieces.
    size_t extraTextSize = 0;
    // The data map's key; the client looks for "detail".
    std::string detailKey = "detail";
};

// One request as the collector read it.
struct CollectedRequest {
    size_t frameSize = 0;
    lumeta::TextMap headers;         // SocketRequestPackage tag 0, in wire order
    size_t cipherSize = 0;           // tag 1
    uint32_t packetLengthField = 0;  // the 4 bytes before the packet
    size_t packetSize = 0;           // the inflated packet, those 4 bytes included
    lumeta::RequestPacket packet;
    lumeta::RequestPackage package;
    std::vector<lumeta::EventRecord> records;  // from package.body
};

// Decodes one request frame; false with the reason in `why`.
bool decodeRequestFrame(const uint8_t* frame, size_t size, const std::string& packageKey,
                        CollectedRequest& out, std::string& why);

// The frame of an answer to a request with `requestCommand`.
lumeta::Bytes buildAnswerFrame(const AnswerOptions& options, int32_t requestCommand,
                               const std::string& packageKey);

class FakeCollector {
public:
    explicit FakeCollector(std::string packageKey = "d93e41f7a2c06b58");
    ~FakeCollector();
    FakeCollector(const FakeCollector&) = delete;
    FakeCollector& operator=(const FakeCollector&) = delete;

    // Connection i (from 0) gets script[min(i, size - 1)].
    std::vector<Behaviour> script{Behaviour::kAnswer};
    AnswerOptions answer;

    // Listens on 127.0.0.1:port (0: the system chooses); false on failure.
    bool start(int port = 0);
    // Closes the listener and every connection and joins all threads.
    void stop();
    int port() const { return m_port; }

    int connectionCount();
    // Decoded requests, in arrival order.
    std::vector<CollectedRequest> requests();
    // Why each undecodable request was refused.
    std::vector<std::string> malformed();
    // Waits up to timeoutMs until every connection has ended on this side.
    bool waitIdle(int timeoutMs);
    // Waits up to timeoutMs until `count` requests were decoded.
    bool waitForRequests(size_t count, int timeoutMs);
    // Connections held by kHoldUntilReleased answer, now and from now on.
    void release();

private:
    void acceptLoop();
    void serve(int fd, int index);

    const std::string m_packageKey;
    int m_listenFd = -1;
    int m_port = 0;
    std::thread m_acceptThread;

    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_changed;
    bool m_stopping = false;
    bool m_released = false;
    int m_connections = 0;
    std::set<int> m_openFds;
    std::vector<std::thread> m_threads;
    std::vector<CollectedRequest> m_requests;
    std::vector<std::string> m_malformed;
};

}  // namespace collector_peer
