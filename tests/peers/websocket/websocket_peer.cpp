#include "tests/peers/websocket/websocket_peer.h"

#include "tests/support/asio_loop.h"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <map>
#include <thread>

namespace websocket_peer {

using AsioServer = websocketpp::server<websocketpp::config::asio>;

struct WebSocketPeer::Impl {
    AsioServer server;
    std::thread thread;

    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::vector<Message> messages;
    std::vector<std::string> resources;
    std::map<websocketpp::connection_hdl, int, std::owner_less<websocketpp::connection_hdl>> open;
    int accepted = 0;

    void onOpen(websocketpp::connection_hdl hdl) {
        websocketpp::lib::error_code ec;
        AsioServer::connection_ptr connection = server.get_con_from_hdl(hdl, ec);
        std::lock_guard<std::mutex> lock(mutex);
        open[hdl] = ++accepted;
        resources.push_back(connection ? connection->get_resource() : std::string());
        changed.notify_all();
    }
    void onGone(websocketpp::connection_hdl hdl) {
        std::lock_guard<std::mutex> lock(mutex);
        open.erase(hdl);
        changed.notify_all();
    }
    void onMessage(websocketpp::connection_hdl hdl, AsioServer::message_ptr message) {
        std::lock_guard<std::mutex> lock(mutex);
        Message m;
        auto it = open.find(hdl);
        m.connection = it == open.end() ? 0 : it->second;
        m.resource = m.connection > 0 ? resources[m.connection - 1] : std::string();
        m.binary = message->get_opcode() == websocketpp::frame::opcode::binary;
        m.payload = message->get_payload();
        messages.push_back(std::move(m));
        changed.notify_all();
    }
    std::vector<websocketpp::connection_hdl> handles() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<websocketpp::connection_hdl> out;
        for (const auto& entry : open) out.push_back(entry.first);
        return out;
    }
    void onLoop(std::function<void()> work) {
        test_support::runOnLoop(server.get_io_service(), std::move(work));
    }
};

WebSocketPeer::WebSocketPeer() : m_impl(new Impl) {}

WebSocketPeer::~WebSocketPeer() { stop(); }

bool WebSocketPeer::start(int port) {
    if (m_impl->thread.joinable()) return false;
    AsioServer& server = m_impl->server;
    websocketpp::lib::error_code ec;
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.init_asio(ec);
    if (ec) return false;
    server.set_reuse_addr(true);
    Impl* impl = m_impl.get();
    server.set_open_handler([impl](websocketpp::connection_hdl hdl) { impl->onOpen(hdl); });
    server.set_close_handler([impl](websocketpp::connection_hdl hdl) { impl->onGone(hdl); });
    server.set_fail_handler([impl](websocketpp::connection_hdl hdl) { impl->onGone(hdl); });
    server.set_message_handler([impl](websocketpp::connection_hdl hdl, AsioServer::message_ptr message) {
        impl->onMessage(hdl, message);
    });
    const auto address = websocketpp::lib::asio::ip::address::from_string("127.0.0.1");
    server.listen(websocketpp::lib::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port)), ec);
    if (ec) return false;
    websocketpp::lib::asio::error_code endpointError;
    m_port = server.get_local_endpoint(endpointError).port();
    if (endpointError) return false;
    server.start_accept(ec);
    if (ec) return false;
    m_impl->thread = std::thread([impl] {
        try {
            impl->server.run();
        } catch (...) {
        }
    });
    return true;
}

void WebSocketPeer::stop() {
    if (!m_impl->thread.joinable()) return;
    // The loop may be starting the next accept right now.
    Impl* impl = m_impl.get();
    impl->onLoop([impl] {
        websocketpp::lib::error_code ec;
        impl->server.stop_listening(ec);
    });
    closeAll();
    // Give the close handshakes a moment, then end the loop either way.
    waitForNoConnection(2000);
    m_impl->server.stop();
    m_impl->thread.join();
}

std::vector<Message> WebSocketPeer::messages() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->messages;
}

bool WebSocketPeer::waitForMessages(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return m_impl->messages.size() >= count; });
}

int WebSocketPeer::accepted() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->accepted;
}

int WebSocketPeer::openConnections() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return static_cast<int>(m_impl->open.size());
}

bool WebSocketPeer::waitForAccepted(int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return m_impl->accepted >= count; });
}

bool WebSocketPeer::waitForNoConnection(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return m_impl->open.empty(); });
}

std::vector<std::string> WebSocketPeer::resources() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->resources;
}

void WebSocketPeer::sendToAll(const std::string& payload) {
    Impl* impl = m_impl.get();
    impl->onLoop([impl, payload] {
        for (const auto& hdl : impl->handles()) {
            websocketpp::lib::error_code ec;
            impl->server.send(hdl, payload, websocketpp::frame::opcode::binary, ec);
        }
    });
}

void WebSocketPeer::closeAll() {
    Impl* impl = m_impl.get();
    impl->onLoop([impl] {
        for (const auto& hdl : impl->handles()) {
            websocketpp::lib::error_code ec;
            impl->server.close(hdl, websocketpp::close::status::normal, "", ec);
        }
    });
}

}  // namespace websocket_peer
