/*
 * Plays a framed, encrypted request/answer service on loopback TCP. An accept thread starts one
 * thread per connection, which reads one frame, decodes it, records the request or the reason for
 * refusing it, and then acts as the script says. Decoding peels the layers from the outside in
 * (frame, tagged package, AES, gzip, packet, data map, records), and the answer is built in the
 * opposite order. The threads and the waiting accessors share the lists and flags under one mutex,
 * and changes to them are announced on one condition variable. Stopping wakes the blocked threads
 * first and joins them afterwards.
 */
#include "tests/peers/collector/fake_collector.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "tests/support/blocking_io.h"
#include "tests/support/loopback_ports.h"

namespace collector_peer {

namespace {

using lumeta::Bytes;

// Lets unique_ptr free the context on every early return of cbc.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-128-CBC with the key as IV and OpenSSL's own PKCS#7 handling, which
// refuses a pad that is not 1..16 bytes of the pad count.
bool cbc(bool encrypt, const std::string& key, const Bytes& in, Bytes& out) {
    // OpenSSL takes the key and IV as bare pointers and reads 16 bytes from each, so the length
    // has to be checked here.
    if (key.size() != 16) return false;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k, encrypt) != 1) return false;
    // Encrypting adds 1 to 16 bytes of padding, so one spare block is enough: 32 bytes in give 48
    // out. The resize at the end cuts the buffer to what was really written.
    out.assign(in.size() + 16, 0);
    int n = 0, tail = 0;
    // Empty input skips the update. Encrypting then yields a single block of padding, while
    // decrypting fails in the final call because there is no block to take padding from.
    if (!in.empty() &&
        EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
        return false;
    // When decrypting, this is the step that checks the padding, so a wrong key or a damaged last
    // block usually shows up here.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) return false;
    out.resize(static_cast<size_t>(n + tail));
    return true;
}

// windowBits 15 + 16: a gzip stream and nothing else, up to its end.
bool gunzipStrict(const Bytes& in, Bytes& out) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    out.clear();
    // Truncated input needs no check of its own: once inflate can make no more progress it returns
    // Z_BUF_ERROR, which ends the loop.
    while (rc == Z_OK) {
        uint8_t buf[4096];
        zs.next_out = buf;
        zs.avail_out = sizeof(buf);
        rc = inflate(&zs, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof(buf) - zs.avail_out));
    }
    // Z_STREAM_END means that the gzip trailer (CRC and length) matched. The second condition
    // refuses trailing bytes, including a second gzip member, which inflate leaves unread.
    const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return whole;
}

bool compress(const Bytes& in, bool zlibWrapper, Bytes& out) {
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, zlibWrapper ? 15 : 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // deflateBound is an upper limit for the stream just set up, so a single deflate call with
    // Z_FINISH can complete it.
    out.assign(deflateBound(&zs, in.size()), 0);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END;
}

// Reads one frame: 2-byte length L (counting the whole frame), then up to L
// bytes in all. False when the client closes or breaks off first.
bool readFrame(int fd, Bytes& frame) {
    frame.clear();
    // Starts as the size of the length field and is replaced once by the frame's whole length:
    // bytes 00 20 make it 32, leaving 30 to read. Each recv is capped at what is still wanted, so
    // bytes after the frame stay in the socket.
    size_t want = 2;
    while (frame.size() < want) {
        uint8_t buf[4096];
        const size_t room = std::min(sizeof(buf), want - frame.size());
        const ssize_t n = ::recv(fd, buf, room, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        frame.insert(frame.end(), buf, buf + n);
        if (want == 2 && frame.size() >= 2) {
            want = (static_cast<size_t>(frame[0]) << 8) | frame[1];
            // The smallest frame is the length field plus CR LF. A smaller value would end the
            // loop at once and pass as a complete frame.
            if (want < 4) return false;
        }
    }
    return true;
}

// Discards whatever still arrives and returns at end of stream or on an error. The shutdown in
// stop() ends the wait too, so a held connection cannot block the join.
void waitForPeerClose(int fd) {
    uint8_t buf[256];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

}  // namespace

bool decodeRequestFrame(const uint8_t* frame, size_t size, const std::string& packageKey,
                        CollectedRequest& out, std::string& why) {
    auto fail = [&why](std::string reason) {
        why = std::move(reason);
        return false;
    };
    out = CollectedRequest{};
    out.frameSize = size;
    if (size < 4) return fail("frame under 4 bytes");
    // The field counts the whole frame, its own two bytes and the CR LF included, so it must equal
    // size exactly.
    if (((static_cast<size_t>(frame[0]) << 8) | frame[1]) != size) return fail("frame length field");
    if (frame[size - 2] != 0x0D || frame[size - 1] != 0x0A) return fail("frame does not end in CR LF");

    // Leaves out the two length bytes and the CR LF: a frame of 100 bytes has 96 bytes of package,
    // starting at offset 2.
    lumeta::TagReader outerReader(frame + 2, size - 4);
    lumeta::SocketRequestPackage outer;
    if (outer.read(outerReader) != lumeta::kTagOk)
        return fail(std::string("socket package: ") + outerReader.error());
    if (!outerReader.atEnd()) return fail("bytes after the socket package");
    out.headers = outer.headers;
    out.cipherSize = outer.body.size();

    Bytes compressed, packet;
    if (!cbc(false, packageKey, outer.body, compressed)) return fail("decryption or padding");
    if (!gunzipStrict(compressed, packet)) return fail("not one whole gzip stream");
    out.packetSize = packet.size();
    if (packet.size() < 4) return fail("packet under 4 bytes");
    // Big-endian, so 00 00 01 00 reads as 256. It is stored beside packetSize so that a test can
    // compare the two.
    out.packetLengthField =
        (uint32_t{packet[0]} << 24) | (uint32_t{packet[1]} << 16) | (uint32_t{packet[2]} << 8) | packet[3];
    if (!lumeta::decodePacket(packet.data(), packet.size(), out.packet)) return fail("request packet");
    if (!lumeta::decodeDataMap(out.packet.data, out.package)) return fail("data map or request package");

    lumeta::TagReader bodyReader(out.package.body);
    lumeta::EventRecordPackage events;
    if (events.read(bodyReader) != lumeta::kTagOk)
        return fail(std::string("event records: ") + bodyReader.error());
    out.records = std::move(events.records);
    return true;
}

// Wraps from the inside out: response, data map, packet, compression, encryption, tagged package,
// frame. Every option alters one layer and leaves the others well formed.
Bytes buildAnswerFrame(const AnswerOptions& options, int32_t requestCommand, const std::string& packageKey) {
    lumeta::ResponsePackage response;
    response.result = options.result;
    response.command = options.echoCommand ? requestCommand : options.command;

    lumeta::TagWriter detail;
    detail.writeStruct(0, [&](lumeta::TagWriter& w) { return response.write(w); });
    lumeta::TagWriter map;
    map.writeBytesMap(0, lumeta::BytesMap{{options.detailKey, detail.take()}});
    lumeta::RequestPacket packet;
    packet.data = map.take();
    Bytes plain, compressed;
    lumeta::encodePacket(packet, plain);
    // With zlibWrapper set, the bytes are compressed correctly but carry the header and checksum
    // of the other format.
    compress(plain, options.zlibWrapper, compressed);

    lumeta::SocketResponsePackage outer;
    cbc(true, packageKey, compressed, outer.body);
    outer.headers = {{"qem_version", "3.0"}};
    outer.field3.assign(options.extraTextSize, 'x');
    lumeta::TagWriter w;
    outer.write(w);

    const Bytes& payload = w.bytes();
    // The field has only 16 bits, so the announced length stops at 65535. A payload of 70000 bytes
    // is still put into the frame whole.
    const size_t total = std::min<size_t>(payload.size() + 4, 0xFFFF);  // the client does not check it
    // Sized first and filled in place: GCC 12 misreads a range insert after
    // a two-byte initialiser as an overflow (-Warray-bounds).
    Bytes frame(2 + payload.size());
    frame[0] = static_cast<uint8_t>(total >> 8);
    frame[1] = static_cast<uint8_t>(total);
    std::copy(payload.begin(), payload.end(), frame.begin() + 2);
    frame.push_back(0x0D);
    frame.push_back(0x0A);
    return frame;
}

FakeCollector::FakeCollector(std::string packageKey) : m_packageKey(std::move(packageKey)) {}

FakeCollector::~FakeCollector() { stop(); }

bool FakeCollector::start(int port) {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) return false;
    m_port = test_support::listenOnLoopback(m_listenFd, port);
    if (m_port < 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    // Started last, because the accept loop reads m_listenFd from its own thread.
    m_acceptThread = std::thread(&FakeCollector::acceptLoop, this);
    return true;
}

void FakeCollector::stop() {
    // A descriptor of -1 means not started, failed to start or already stopped, so a second call,
    // such as the destructor's after an explicit stop, does nothing.
    if (m_listenFd < 0) return;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        // Shut down rather than closed: this wakes a thread blocked in recv, while serve remains
        // the one that closes its descriptor.
        for (int fd : m_openFds) ::shutdown(fd, SHUT_RDWR);
    }
    m_changed.notify_all();             // held connections end
    ::shutdown(m_listenFd, SHUT_RDWR);  // wakes accept
    // The accept loop is the only place that adds connection threads, so after this join the swap
    // below takes them all.
    m_acceptThread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        threads.swap(m_threads);
    }
    // Joined without the mutex, since serve needs it to finish; holding it here would deadlock.
    for (auto& t : threads) t.join();
    ::close(m_listenFd);
    m_listenFd = -1;
}

void FakeCollector::acceptLoop() {
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        // The stop check and the insert happen under one lock. A connection accepted during stop()
        // is therefore either already in m_openFds when that is walked, or closed here.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) {
            // An interrupted call or a client that gave up before being accepted does not end the
            // listener; other errors do.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        m_openFds.insert(fd);
        // The index is the count before the increment, so the first connection gets 0 and with it
        // the first script entry.
        m_threads.emplace_back(&FakeCollector::serve, this, fd, m_connections++);
        m_changed.notify_all();
    }
}

void FakeCollector::serve(int fd, int index) {
    // The last entry serves all later connections: with two entries, connections 0, 1 and 5 use
    // entries 0, 1 and 1. An empty script means a normal answer.
    const Behaviour behaviour = script.empty()
                                    ? Behaviour::kAnswer
                                    : script[std::min<size_t>(static_cast<size_t>(index), script.size() - 1)];
    Bytes frame;
    CollectedRequest request;
    std::string why;
    bool decoded = false;
    // A client that closes before its frame is complete is counted as a connection but appears in
    // neither list.
    if (readFrame(fd, frame)) {
        decoded = decodeRequestFrame(frame.data(), frame.size(), m_packageKey, request, why);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (decoded)
            m_requests.push_back(request);
        else
            m_malformed.push_back(why);
        // Announced before the answer is sent, so a waiting test may go on while the client still
        // has no reply.
        m_changed.notify_all();
    }

    // A request that could not be decoded gets no answer whatever the script says; its connection
    // is just closed.
    if (decoded) {
        const Bytes answerFrame = buildAnswerFrame(answer, request.package.command, m_packageKey);
        switch (behaviour) {
            case Behaviour::kAnswer:
                test_support::writeAll(fd, answerFrame.data(), answerFrame.size());
                break;
            case Behaviour::kCloseSilently:
                break;
            case Behaviour::kReset: {
                // Lingering with a timeout of zero makes the close at the end of this function
                // send RST instead of an orderly end of stream.
                linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                break;
            }
            case Behaviour::kPartialThenHold:
                test_support::writeAll(fd, answerFrame.data(), answerFrame.size() / 2);
                waitForPeerClose(fd);
                break;
            case Behaviour::kHoldOpen:
                waitForPeerClose(fd);
                break;
            case Behaviour::kHoldUntilReleased: {
                bool released = false;
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_changed.wait(lock, [this] { return m_released || m_stopping; });
                    // Stopping wins if both flags are set, so no answer is written during
                    // shutdown.
                    released = !m_stopping;
                }
                if (released) test_support::writeAll(fd, answerFrame.data(), answerFrame.size());
                break;
            }
        }
    }
    // Erasing and closing share one lock, so stop() never shuts down a number that is already
    // closed. If a new connection is given the same number, its insert has to wait until this
    // erase is done.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openFds.erase(fd);
    ::close(fd);
    m_changed.notify_all();
}

int FakeCollector::connectionCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

std::vector<CollectedRequest> FakeCollector::requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<std::string> FakeCollector::malformed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_malformed;
}

// Returns at once if the count has already been reached, and false if the time runs out first.
bool FakeCollector::waitForRequests(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_requests.size() >= count; });
}

void FakeCollector::release() {
    {
        // Set under the mutex so that a connection between testing the flag and going to sleep
        // cannot miss the notification.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
    }
    m_changed.notify_all();
}

// Also true when no client has connected yet, so a test that expects traffic should first wait for
// its requests.
bool FakeCollector::waitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this] { return m_openFds.empty(); });
}

}  // namespace collector_peer
