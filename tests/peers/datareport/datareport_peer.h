#pragma once

// The signed-report service as tests meet it: an HTTP server on loopback
// that takes POSTs to "/release/datareport", checks each report's signature
// (sign = MD5 hex of ts ":" signing text ":" body, from the query's "sign"
// and "ts") and reads the body as JSON. A report with a good signature and
// a JSON object body is answered 200, any other 403; a status set with
// failWith answers every report with that status instead.
//
// Threads: the server answers on its own threads; every method may be
// called from any thread.

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tests/peers/http/http_peer.h"

namespace datareport_peer {

struct SignedReport {
    std::string sign;  // as sent
    std::string ts;
    std::string body;
    std::string contentType;
    bool signatureValid = false;
    bool jsonValid = false;  // one JSON object of string values
    // The body's members in the order they stand, when jsonValid.
    std::vector<std::pair<std::string, std::string>> members;

    // The value of the first member of that name, "" when absent.
    std::string member(const std::string& name) const;
    bool hasMember(const std::string& name) const;
};

class DataReportPeer {
public:
    explicit DataReportPeer(std::string signText);

    bool start();
    void stop();
    // The full endpoint, "http://127.0.0.1:<port>/release/datareport".
    std::string endpoint() const;

    // 0 returns to the normal answers.
    void failWith(int status);

    // Every report received, in arrival order.
    std::vector<SignedReport> reports();
    bool waitForReports(size_t count, int timeoutMs);

    // MD5 hex of ts ":" signText ":" body, as the service computes it.
    static std::string signatureOf(const std::string& ts, const std::string& signText,
                                   const std::string& body);

private:
    const std::string m_signText;
    http_peer::HttpPeer m_http;
    std::atomic<int> m_failStatus{0};  // read on the server's threads
};

}  // namespace datareport_peer
