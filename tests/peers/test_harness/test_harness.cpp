/*
 * Runs a websocketpp server on a loopback port in one background thread and records what its
 * clients do, so that a test can script answers, push bytes and wait for events. The handlers run
 * on that thread, change the recorded state under one mutex and signal one condition variable. The
 * getters copy the state under the same mutex, and the waits sleep on the variable. Sends, closes
 * and the end of listening are handed to the server's loop. A run begins with start() and ends
 * with stop(), which the destructor also calls.
 */
#include "tests/peers/test_harness/test_harness.h"

#include "tests/support/asio_loop.h"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace test_harness {

using cg::client::test::TestFrame;
using cg::client::test::TestFrameReader;
using AsioServer = websocketpp::server<websocketpp::config::asio>;
using Handle = websocketpp::connection_hdl;

struct TestHarness::Impl {
    AsioServer server;
    std::thread thread;

    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    // A handle is a weak pointer without an ordering of its own; owner_less compares the owner,
    // which stays the same after the connection has expired, so onGone() still finds the entry.
    // The reader lives as long as the entry, so the bytes of two connections never mix.
    std::map<Handle, TestFrameReader, std::owner_less<Handle>> open;
    std::vector<std::string> resources;
    std::vector<TestFrame> received;
    std::vector<Upload> uploads;
    std::map<uint16_t, std::vector<TestFrame>> script;

    void onOpen(Handle hdl) {
        websocketpp::lib::error_code ec;
        AsioServer::connection_ptr connection = server.get_con_from_hdl(hdl, ec);
        std::lock_guard<std::mutex> lock(mutex);
        open[hdl] = TestFrameReader();
        // A connection that can't be looked up still adds an empty string, which keeps one entry
        // per handshake.
        resources.push_back(connection ? connection->get_resource() : std::string());
        changed.notify_all();
    }
    // Serves both the close and the fail handler. A handle that never reached onOpen() isn't in
    // the map, and erasing it changes nothing.
    void onGone(Handle hdl) {
        std::lock_guard<std::mutex> lock(mutex);
        open.erase(hdl);
        changed.notify_all();
    }
    // One message may complete several frames or none. Replies are collected in frame order: if
    // type 5 is scripted with two frames and a message completes two frames of type 5, four
    // replies go out.
    void onMessage(Handle hdl, AsioServer::message_ptr message) {
        std::vector<TestFrame> replies;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = open.find(hdl);
            if (it == open.end()) return;
            std::vector<TestFrame> frames;
            const std::string& bytes = message->get_payload();
            it->second.append(bytes.data(), bytes.size(), frames);
            for (TestFrame& frame : frames) {
                auto reply = script.find(frame.type);
                if (reply != script.end())
                    replies.insert(replies.end(), reply->second.begin(), reply->second.end());
                // Moved only after the script lookup has read the type. Recording comes before the
                // replies are sent, so a peer's reaction to a reply can't precede the record.
                received.push_back(std::move(frame));
            }
            changed.notify_all();
        }
        // Sent after the mutex is released, so getters and waits aren't held up. A connection that
        // closed meanwhile only sets ec, which is dropped.
        for (const TestFrame& reply : replies) {
            websocketpp::lib::error_code ec;
            server.send(hdl, cg::client::test::buildTestFrame(reply.type, reply.payload),
                        websocketpp::frame::opcode::binary, ec);
        }
    }
    void onHttp(Handle hdl) {
        websocketpp::lib::error_code ec;
        AsioServer::connection_ptr connection = server.get_con_from_hdl(hdl, ec);
        if (!connection) return;
        const auto& request = connection->get_request();
        const std::string resource = request.get_uri();
        Upload upload;
        // The resource must match exactly: "/upload/log?x=1" gets the 404 below, as does a body
        // that doesn't parse.
        if (request.get_method() == "POST" && (resource == "/upload/log" || resource == "/upload/pic") &&
            parseMultipartFile(request.get_header("Content-Type"), request.get_body(), &upload)) {
            upload.path = resource;
            {
                // Recorded before the response is set, so a client that has its 200 can rely on
                // the upload being counted.
                std::lock_guard<std::mutex> lock(mutex);
                uploads.push_back(std::move(upload));
                changed.notify_all();
            }
            connection->set_status(websocketpp::http::status_code::ok);
            connection->set_body("{\"code\":0}");
            connection->append_header("Content-Type", "application/json");
            return;
        }
        connection->set_status(websocketpp::http::status_code::not_found);
    }
    // Returns a copy so that callers can send or close without holding the mutex. It locks the
    // mutex itself, which isn't recursive, so never call it with the lock held.
    std::vector<Handle> handles() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Handle> out;
        for (const auto& entry : open) out.push_back(entry.first);
        return out;
    }
    void onLoop(std::function<void()> work) {
        test_support::runOnLoop(server.get_io_service(), std::move(work));
    }
};

TestHarness::TestHarness() : m_impl(new Impl) {}

TestHarness::~TestHarness() { stop(); }

bool TestHarness::start(int port) {
    if (m_impl->thread.joinable()) return false;
    AsioServer& server = m_impl->server;
    websocketpp::lib::error_code ec;
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.init_asio(ec);
    if (ec) return false;
    // Must precede listen() to have an effect on the bind.
    server.set_reuse_addr(true);
    // A log file of a sanitizer build is a few megabytes.
    server.set_max_http_body_size(64 * 1024 * 1024);
    // The handlers keep this raw pointer. It stays valid because the destructor joins the thread
    // through stop() before m_impl is released.
    Impl* impl = m_impl.get();
    server.set_open_handler([impl](Handle hdl) { impl->onOpen(hdl); });
    server.set_close_handler([impl](Handle hdl) { impl->onGone(hdl); });
    server.set_fail_handler([impl](Handle hdl) { impl->onGone(hdl); });
    server.set_http_handler([impl](Handle hdl) { impl->onHttp(hdl); });
    server.set_message_handler(
        [impl](Handle hdl, AsioServer::message_ptr message) { impl->onMessage(hdl, message); });
    const auto address = websocketpp::lib::asio::ip::address::from_string("127.0.0.1");
    server.listen(websocketpp::lib::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port)), ec);
    if (ec) return false;
    websocketpp::lib::asio::error_code endpointError;
    // With port 0 the system picks the port, so the real one is read back here, before the thread
    // starts.
    m_port = server.get_local_endpoint(endpointError).port();
    if (endpointError) return false;
    // The pending accept gives the loop its first work; without it run() would return at once.
    server.start_accept(ec);
    if (ec) return false;
    m_impl->thread = std::thread([impl] {
        // An exception leaving a thread function would terminate the whole test process.
        try {
            impl->server.run();
        } catch (...) {
        }
    });
    return true;
}

// The order matters: no new connections, then close the open ones, then give onGone() up to 2
// seconds to see them go, and only then stop the loop that delivers those events. Does nothing
// when no thread runs, so a second call is harmless.
void TestHarness::stop() {
    if (!m_impl->thread.joinable()) return;
    // The loop may be starting the next accept right now.
    Impl* impl = m_impl.get();
    impl->onLoop([impl] {
        websocketpp::lib::error_code ec;
        impl->server.stop_listening(ec);
    });
    closeAll();
    waitForNoConnection(2000);
    m_impl->server.stop();
    m_impl->thread.join();
}

std::string TestHarness::uri(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(m_port) + path;
}

void TestHarness::script(uint16_t on, std::vector<TestFrame> replies) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->script[on] = std::move(replies);
}

void TestHarness::send(uint16_t type, const std::string& payload) {
    sendRaw(cg::client::test::buildTestFrame(type, payload));
}

void TestHarness::sendRaw(const std::string& bytes) {
    Impl* impl = m_impl.get();
    // The bytes are copied because the caller's string may be gone when the work runs. The
    // connections are looked up at that moment too; with none open, nothing is sent and no error
    // is reported.
    impl->onLoop([impl, bytes] {
        for (const Handle& hdl : impl->handles()) {
            websocketpp::lib::error_code ec;
            impl->server.send(hdl, bytes, websocketpp::frame::opcode::binary, ec);
        }
    });
}

// Only begins the closing; an entry leaves the map when onGone() runs, so follow with
// waitForNoConnection() where that matters.
void TestHarness::closeAll() {
    Impl* impl = m_impl.get();
    impl->onLoop([impl] {
        for (const Handle& hdl : impl->handles()) {
            websocketpp::lib::error_code ec;
            impl->server.close(hdl, websocketpp::close::status::normal, "", ec);
        }
    });
}

std::vector<std::string> TestHarness::resources() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->resources;
}

std::vector<TestFrame> TestHarness::received() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->received;
}

std::vector<uint16_t> TestHarness::receivedTypes() {
    std::vector<uint16_t> types;
    // Uses received(), which locks by itself; taking the mutex here as well would deadlock.
    for (const TestFrame& frame : received()) types.push_back(frame.type);
    return types;
}

std::vector<Upload> TestHarness::uploads() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->uploads;
}

int TestHarness::openConnections() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return static_cast<int>(m_impl->open.size());
}

bool TestHarness::waitForConnection(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return !m_impl->open.empty(); });
}

// Also true at once when nobody has connected yet, so it shows a disconnect only after a
// connection was seen.
bool TestHarness::waitForNoConnection(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return m_impl->open.empty(); });
}

bool TestHarness::waitForFrame(uint16_t type, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const TestFrame& frame : m_impl->received)
            if (frame.type == type) return true;
        return false;
    });
}

// Counts every upload since construction, as the list is never cleared: to await a second one,
// pass 2.
bool TestHarness::waitForUploads(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return m_impl->uploads.size() >= count; });
}

// Writes to out only when it returns true. A boundary given as "ab"; x=1 is cut at the semicolon,
// loses its quotes and yields the delimiter --ab.
bool TestHarness::parseMultipartFile(const std::string& contentType, const std::string& body, Upload* out) {
    const std::string key = "boundary=";
    size_t at = contentType.find(key);
    if (at == std::string::npos) return false;
    std::string boundary = contentType.substr(at + key.size());
    const size_t end = boundary.find(';');
    if (end != std::string::npos) boundary.resize(end);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty()) return false;
    const std::string delimiter = "--" + boundary;
    size_t part = body.find(delimiter);
    while (part != std::string::npos) {
        // At the closing delimiter these two characters are its final dashes; with no header block
        // after them, the search below fails and ends the parse.
        const size_t headersBegin = part + delimiter.size() + 2;  // past CRLF
        const size_t headersEnd = body.find("\r\n\r\n", headersBegin);
        if (headersEnd == std::string::npos) return false;
        // The CRLF before a delimiter belongs to the delimiter, not to the content. A part with no
        // delimiter after it was cut short and is refused.
        const size_t next = body.find("\r\n" + delimiter, headersEnd + 4);
        if (next == std::string::npos) return false;
        const std::string headers = body.substr(headersBegin, headersEnd - headersBegin);
        if (headers.find("name=\"file\"") != std::string::npos) {
            const std::string fileKey = "filename=\"";
            const size_t name = headers.find(fileKey);
            if (name != std::string::npos) {
                const size_t close = headers.find('"', name + fileKey.size());
                out->fileName = headers.substr(name + fileKey.size(), close - name - fileKey.size());
            }
            // With headersEnd at 60 and next at 74, the content starts at 64 and is 10 bytes long.
            out->content = body.substr(headersEnd + 4, next - headersEnd - 4);
            return true;
        }
        // Steps over the CRLF so that part again points at the dashes, as after the first find.
        part = next + 2;
    }
    return false;
}

}  // namespace test_harness
