/*
 * Runs one WebSocket connection on a thread of its own and passes the library's events to the
 * user's callback. open checks its arguments, installs the handlers, queues the connect and starts
 * the thread; from then on the handlers run there and keep m_open current, which isOpen and send
 * read without a lock. close sets m_closing to silence the handlers, tries a close handshake if
 * the connection is open, and joins the thread. Neither send nor the handlers take m_control, so a
 * callback may call send without a deadlock.
 */
#include "outside/corekit/ws_client.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace corekit {
namespace {

// The highest status websocketpp's status type holds: its parser stores
// whatever number a status line has in that enum, so a peer's "2020" would
// be undefined behaviour inside the library.
constexpr int kMaxLibraryStatus = 511;

// "HTTP/<version> <three digits> <reason>", its code one the library can hold.
bool validStatusLine(const std::string& line) {
    const size_t first = line.find(' ');
    if (first == std::string::npos || line.compare(0, 5, "HTTP/") != 0) return false;
    // In "HTTP/1.1 101 Switching Protocols" the first space is at index 8, the digits at 9 to 11,
    // and index 12 must be a space, so at least 13 characters are needed. "HTTP/1.1 2020 X" has a
    // '0' at 12 and is refused.
    if (line.size() < first + 5 || line[first + 4] != ' ') return false;
    int code = 0;
    for (size_t i = first + 1; i < first + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        code = code * 10 + (line[i] - '0');
    }
    return code >= 100 && code <= kMaxLibraryStatus;
}

// The handshake's response, its status line checked before the library
// parses it; a line refused fails the handshake as the library's own
// refusals do (an http exception). The library calls only this consume.
class CheckedResponse : public websocketpp::http::parser::response {
public:
    typedef CheckedResponse type;
    typedef websocketpp::lib::shared_ptr<type> ptr;

    // Pieces of an unfinished line go on to the library as they arrive. The call that completes
    // the line checks it before handing over its bytes, so the library never receives the end of a
    // refused line.
    size_t consume(char const* buf, size_t len) {
        if (!m_lineChecked) {
            // The library bounds the header; the line is kept within that bound too.
            const size_t room = websocketpp::http::max_header_size -
                                std::min(m_line.size(), websocketpp::http::max_header_size);
            m_line.append(buf, std::min(len, room));
            const size_t end = m_line.find("\r\n");
            if (end != std::string::npos) {
                if (!validStatusLine(m_line.substr(0, end)))
                    throw websocketpp::http::exception("Invalid response status line",
                                                       websocketpp::http::status_code::bad_request);
                m_lineChecked = true;
                std::string().swap(m_line);
            }
        }
        return websocketpp::http::parser::response::consume(buf, len);
    }

private:
    bool m_lineChecked = false;
    std::string m_line;  // the status line so far
};

struct CheckedAsioClientConfig : public websocketpp::config::asio_client {
    typedef CheckedAsioClientConfig type;
    // The library takes its response class from response_type, so this typedef is what brings
    // CheckedResponse::consume into the handshake.
    typedef CheckedResponse response_type;
};

using AsioClient = websocketpp::client<CheckedAsioClientConfig>;

// How long close() waits for the close handshake before it cuts the
// connection.
constexpr std::chrono::milliseconds kCloseWait(2000);

bool validPath(const std::string& path) {
    if (!path.empty() && path[0] != '/') return false;
    // As unsigned, bytes from 0x80 up pass; a signed char would make them negative and refuse
    // UTF-8 paths. Spaces and control characters are refused because they would break up the
    // request line.
    for (unsigned char c : path) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

class WSClientImpl final : public WSClient {
public:
    WSClientImpl() = default;
    // A std::thread destroyed while joinable ends the process, so the destructor must see to the
    // join too; after an earlier close this call returns at its first check.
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
        // Set before the steps that can fail, so an open that ends in kWsErrStart uses up the
        // client, while one refused above for a bad argument doesn't.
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
        // Queued before the thread starts, because run returns once it has no work left.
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
        // Raised before the close request, so the resulting close event finds it set and stays
        // silent.
        m_closing = true;
        websocketpp::lib::error_code ec;
        if (m_open.load()) {
            m_client.close(m_handle, websocketpp::close::status::normal, "", ec);
        } else {
            // With no open connection there is no close handshake to wait for; this made-up error
            // leads straight to stop.
            ec = websocketpp::error::make_error_code(websocketpp::error::invalid_state);
        }
        // The wait releases m_control, which the network thread needs to set m_runDone; holding it
        // would make the wait run into its full time-out.
        if (ec || !m_runEnded.wait_for(lock, kCloseWait, [this] { return m_runDone; })) m_client.stop();
        // Moving the thread out makes a later close return early. The lock has to go before the
        // join: after stop the thread still takes m_control on its way out, and would otherwise
        // never finish.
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
        // Set before the callback, so that onOpen can already send.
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
        // Cleared before the callback, so isOpen is false by the time onClose runs.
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
