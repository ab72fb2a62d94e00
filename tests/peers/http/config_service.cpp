/*
 * Hands out published documents by key through one GET route. publish() and the route handler
 * share the document map under a mutex, so a document replaced between two requests shows up in
 * the second.
 */
#include "tests/peers/http/config_service.h"

#include <cstdio>

namespace http_peer {

namespace {

// A JSON string literal of `text`.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

ConfigService& ConfigService::instance() {
    // Allocated and not deleted, so the peer's destructor does not run while the process exits.
    static ConfigService* service = new ConfigService;
    return *service;
}

ConfigService::ConfigService() {
    m_peer.route("GET", "/configuration/api/v1/get", [this](const Request& request) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_documents.find(request.param("key"));
        if (it == m_documents.end()) return Reply(200, R"({"code":404,"msg":"no such key"})");
        return Reply(200, R"({"code":0,"msg":"","value":)" + quoted(it->second) + "}");
    });
    // The route is installed first, so the first request accepted already finds it.
    m_started = m_peer.start();
}

std::string ConfigService::baseUrl() const { return m_started ? m_peer.baseUrl() : std::string(); }

std::string ConfigService::settingsText() const { return "[webapi]\nbase_url = " + baseUrl() + "\n"; }

void ConfigService::publish(const std::string& key, const std::string& document) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_documents[key] = document;
}

}  // namespace http_peer
