#include "outside/corekit/ws_client.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace corekit {
namespace {

using AsioClient = websocketpp::client<websocketpp::config::asio_client>;

// How long close() waits for the close handshake before it cuts the
// connection.
constexpr std::chrono::milliseconds kCloseWait(2000);

bool validPath(const std::string& path) {
    if (!path.empty() && path[0] != '/') return false;
    for (unsigned char c : path) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

class WSClientImpl final : public WSClient {
public:
    WSClientImpl() = default;
    ~WSClientImpl() override { close(); }

    int open(const char* host, int port, const char* path, WSClientCallback* callback) override {
        if (!callback || !host || !*host || port < 1 || port > 65535) return kWsErrBadArgument;
        std::string hostText(host);
        for (unsigned char c : hostText) {
            if (c <= 0x20 || c == 0x7f || c == '/' || c == '@' || c == '[' || c == ']')
                return kWsErrBadArgument;
        }
        const std::string pathText = path ? path : "";
        if (!validPath(pathText)) return kWsErrBadArgument;

        std::lock_guard<std::mutex> lock(m_control);
        if (m_opened) return kWsErrAlreadyOpened;
        m_opened = true;
        m_callback = callback;

        websocketpp::lib::error_code ec;
        m_client.clear_access_channels(websocketpp::log::alevel::all);
        m_client.clear_error_channels(websocketpp::log::elevel::all);
        m_client.init_asio(ec);
        if (ec) return kWsErrStart;
        m_client.set_open_handler([this](websocketpp::connection_hdl) { onOpenEvent(); });
        m_client.set_fail_handler([this](websocketpp::connection_hdl hdl) { onFailEvent(hdl); });
        m_client.set_close_handler([this](websocketpp::connection_hdl hdl) { onCloseEvent(hdl); });
        m_client.set_message_handler([this](websocketpp::connection_hdl, AsioClient::message_ptr message) {
            onMessageEvent(message);
        });

        if (hostText.find(':') != std::string::npos) hostText = "[" + hostText + "]";  // IPv6 literal
        const std::string uri =
            "ws://" + hostText + ":" + std::to_string(port) + (pathText.empty() ? "/" : pathText);
        AsioClient::connection_ptr connection = m_client.get_connection(uri, ec);
        if (ec || !connection) return kWsErrBadArgument;
        m_handle = connection->get_handle();
        m_client.connect(connection);
        m_thread = std::thread([this] {
            try {
                m_client.run();
            } catch (...) {
                // The connection is gone either way; close() still joins.
            }
            std::lock_guard<std::mutex> done(m_control);
            m_runDone = true;
            m_runEnded.notify_all();
        });
        return kWsOk;
    }

    bool isOpen() const override { return m_open.load(); }

    void close() override {
        std::unique_lock<std::mutex> lock(m_control);
        if (!m_thread.joinable()) return;
        m_closing = true;
        websocketpp::lib::error_code ec;
        if (m_open.load()) {
            m_client.close(m_handle, websocketpp::close::status::normal, "", ec);
        } else {
            ec = websocketpp::error::make_error_code(websocketpp::error::invalid_state);
        }
        if (ec || !m_runEnded.wait_for(lock, kCloseWait, [this] { return m_runDone; })) m_client.stop();
        std::thread thread = std::move(m_thread);
        lock.unlock();
        thread.join();
        m_open = false;
    }

    int send(const void* data, unsigned length) override {
        if (!m_open.load() || m_closing.load()) return kWsErrNotOpen;
        websocketpp::lib::error_code ec;
        m_client.send(m_handle, data, length, websocketpp::frame::opcode::binary, ec);
        return ec ? kWsErrSend : kWsOk;
    }

private:
    void onOpenEvent() {
        m_open = true;
        if (!m_closing.load()) m_callback->onOpen(kWsOk, 0);
    }

    void onFailEvent(websocketpp::connection_hdl hdl) {
        websocketpp::lib::error_code ec;
        AsioClient::connection_ptr connection = m_client.get_con_from_hdl(hdl, ec);
        const int subCode = connection ? connection->get_ec().value() : ec.value();
        m_open = false;
        if (!m_closing.load()) m_callback->onOpen(kWsErrConnect, subCode);
    }

    void onCloseEvent(websocketpp::connection_hdl hdl) {
        websocketpp::lib::error_code ec;
        AsioClient::connection_ptr connection = m_client.get_con_from_hdl(hdl, ec);
        const int code =
            connection ? connection->get_remote_close_code() : websocketpp::close::status::abnormal_close;
        const int subCode = connection ? connection->get_ec().value() : ec.value();
        m_open = false;
        if (!m_closing.load()) m_callback->onClose(code, subCode);
    }

    void onMessageEvent(const AsioClient::message_ptr& message) {
        if (m_closing.load()) return;
        const std::string& payload = message->get_payload();
        m_callback->onRecv(reinterpret_cast<const uint8_t*>(payload.data()),
                           static_cast<unsigned>(payload.size()));
    }

    AsioClient m_client;
    websocketpp::connection_hdl m_handle;    // set by open before the thread starts
    WSClientCallback* m_callback = nullptr;  // not owned; set by open
    std::atomic<bool> m_open{false};
    std::atomic<bool> m_closing{false};

    std::mutex m_control;  // guards m_opened, m_thread, m_runDone
    std::condition_variable m_runEnded;
    bool m_opened = false;
    bool m_runDone = false;
    std::thread m_thread;  // runs the client's network loop
};

}  // namespace

WSClient* WSClientFactory::create() { return new WSClientImpl(); }

void WSClientFactory::release(WSClient* client) {
    if (!client) return;
    client->close();
    delete client;
}

}  // namespace corekit
