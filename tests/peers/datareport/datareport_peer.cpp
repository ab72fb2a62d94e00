/*
 * Runs an HTTP server that judges signed reports, and lets a test look at them afterwards. The
 * route's handler and reports() both put a stored or incoming request through the same readReport,
 * so a test sees the verdict the server reached. Requests are kept by the HTTP peer, not here; the
 * only state that changes in this class is the forced status, an atomic because the server's
 * threads read it.
 */
#include "tests/peers/datareport/datareport_peer.h"

#include <openssl/evp.h>

#include <cstdio>

#include <nlohmann/json.hpp>

namespace datareport_peer {
namespace {

constexpr const char* kPath = "/release/datareport";

// Reads the body the way the service does: one JSON object whose values
// are all strings, members kept in their order.
bool readBody(const std::string& body, std::vector<std::pair<std::string, std::string>>& members) {
    // With exceptions turned off, malformed text gives a discarded value instead of throwing on a
    // server thread.
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    for (const auto& [name, value] : parsed.items()) {
        // Members before the first non-string value have already been added by now, so the list is
        // complete only when the result is true.
        if (!value.is_string()) return false;
        members.emplace_back(name, value.get<std::string>());
    }
    return true;
}

SignedReport readReport(const http_peer::Request& request, const std::string& signText) {
    SignedReport report;
    report.sign = request.param("sign");
    report.ts = request.param("ts");
    report.body = request.body;
    report.contentType = request.header("Content-Type");
    // Both parameters must be present, which the strings alone cannot show if a missing one reads
    // like an empty one. The signature is computed over the body exactly as received, before any
    // parsing.
    report.signatureValid = request.hasParam("sign") && request.hasParam("ts") &&
                            report.sign == DataReportPeer::signatureOf(report.ts, signText, report.body);
    report.jsonValid = readBody(report.body, report.members);
    return report;
}

}  // namespace

std::string SignedReport::member(const std::string& name) const {
    for (const auto& [n, value] : members)
        if (n == name) return value;
    return std::string();
}

bool SignedReport::hasMember(const std::string& name) const {
    for (const auto& member : members)
        if (member.first == name) return true;
    return false;
}

DataReportPeer::DataReportPeer(std::string signText) : m_signText(std::move(signText)) {}

bool DataReportPeer::start() {
    // The route is registered before the server starts, so the first request already finds it.
    m_http.route("POST", kPath, [this](const http_peer::Request& request) {
        // Loaded once per request and tested first, so a forced status hides even a bad signature
        // or body.
        const int fail = m_failStatus.load();
        if (fail != 0) return http_peer::Reply(fail, "{\"code\":-1}");
        const SignedReport report = readReport(request, m_signText);
        if (!report.signatureValid) return http_peer::Reply(403, "{\"code\":1,\"msg\":\"bad sign\"}");
        if (!report.jsonValid) return http_peer::Reply(403, "{\"code\":2,\"msg\":\"bad body\"}");
        return http_peer::Reply(200, "{\"code\":0}");
    });
    return m_http.start();
}

void DataReportPeer::stop() { m_http.stop(); }

std::string DataReportPeer::endpoint() const { return m_http.baseUrl() + kPath; }

void DataReportPeer::failWith(int status) { m_failStatus = status; }

std::vector<SignedReport> DataReportPeer::reports() {
    std::vector<SignedReport> out;
    // Each call judges the stored requests afresh, whatever reply they got, so a report answered
    // with a forced status still shows its own validity.
    for (const http_peer::Request& request : m_http.requests(kPath))
        out.push_back(readReport(request, m_signText));
    return out;
}

bool DataReportPeer::waitForReports(size_t count, int timeoutMs) {
    return m_http.waitForRequests(count, timeoutMs, kPath);
}

std::string DataReportPeer::signatureOf(const std::string& ts, const std::string& signText,
                                        const std::string& body) {
    const std::string text = ts + ":" + signText + ":" + body;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // A failed digest gives an empty string instead of a partial one.
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) return std::string();
    std::string hex;
    // Room for two hex digits and the NUL. Byte 10 becomes "0a", and the 16 bytes of an MD5 digest
    // make 32 characters.
    char pair[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace datareport_peer
