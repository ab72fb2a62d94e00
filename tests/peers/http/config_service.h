#pragma once

// The web API's configuration service ("/configuration/api/v1/get") on a
// loopback HttpPeer of its own: documents by key, each answered as
// {"code":0,"msg":"","value":<document text>}; an unknown key gets code 404.
// Access codes are not checked.
//
// One service for the process: the client core's web API client reads its
// base address ("webapi:base_url") once, on first use, so every test of a
// process must point at the same service.
//
// Threads: every method may be called from any thread.

#include <map>
#include <mutex>
#include <string>

#include "tests/peers/http/http_peer.h"

namespace http_peer {

class ConfigService {
public:
    // Started on first use; never stopped.
    static ConfigService& instance();

    // "http://127.0.0.1:<port>"; "" when the service could not listen.
    std::string baseUrl() const;
    // The settings line that points the web API client here.
    std::string settingsText() const;
    // The document handed out for `key` from now on.
    void publish(const std::string& key, const std::string& document);

private:
    ConfigService();

    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_documents;
    HttpPeer m_peer;
    bool m_started = false;
};

}  // namespace http_peer
