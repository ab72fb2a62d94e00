#pragma once

// The launcher suite's thin layer over the cpprest HTTP client: one base URI,
// one web proxy, a fixed configuration (10 s time-out for name resolution,
// connecting, sending and each wait for data; everything else at the
// library's defaults), and the process-wide global headers put on every
// request. Request never throws: a request that got no response (refused,
// unresolved, timed out, proxy failure, a header refused) yields a
// substitute reply of status kNoResponseStatus and exactly one ERROR record.
// Status codes other than 200 are not failures here; the caller judges them.
//
// HttpClientFactory owns the initial global headers ("X-MORVA-CLIENT-VERSION"
// and "X-MORVA-CLIENT-NAME", empty) and makes clients. A client made directly
// before the factory was first asked for sends no global headers.
//
// Threads: a client belongs to the thread that uses it (the engine makes one
// per request). The global headers have a lock of their own: AddGlobalHeader
// may run while requests are sent. The map GlobalHeaders() hands out is the
// same one without that lock: reading or writing it is safe only while no
// request runs.

#include <cpprest/http_client.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "launcher/common/mvcommon_export.h"

namespace MORVA {
namespace Common {

class MVCOMMON_API HttpClient {
public:
    // The status of the substitute reply for a request that got no response.
    static constexpr uint16_t kNoResponseStatus = 65535;
    static constexpr std::chrono::seconds kRequestTimeout{10};

    explicit HttpClient(const std::string& baseUri = std::string());
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const std::string& BaseUri() const;
    void SetBaseUri(const std::string& baseUri);
    const web::web_proxy& WebProxy() const;
    void SetWebProxy(const web::web_proxy& proxy);

    static std::unordered_map<std::string, std::string>& GlobalHeaders();

    // Puts the global headers on `request` (replacing a value the request
    // holds under the same name, names compared without case) and sends it.
    // An invalid base URI or an unsupported scheme throws. `cancel` ends the
    // exchange, body included, when it is cancelled.
    pplx::task<web::http::http_response> RequestAsync(
        web::http::http_request& request,
        const pplx::cancellation_token& cancel = pplx::cancellation_token::none());
    // Sends and waits until the response headers are in; never throws.
    web::http::http_response Request(
        web::http::http_request& request,
        const pplx::cancellation_token& cancel = pplx::cancellation_token::none());

    // A header name or value that could end the header line early (CR, LF
    // or NUL) or an empty name: such a header is never sent.
    static bool IsSafeHeader(const std::string& name, const std::string& value);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class MVCOMMON_API HttpClientFactory {
public:
    static HttpClientFactory& GetInstance();

    // Sets the global header `key` to `value` when both are non-empty and
    // safe (see HttpClient::IsSafeHeader); otherwise changes nothing (an
    // unsafe one is logged).
    void AddGlobalHeader(const std::string& key, const std::string& value);
    std::shared_ptr<HttpClient> CreateHttpClient(const std::string& url);

    HttpClientFactory(const HttpClientFactory&) = delete;
    HttpClientFactory& operator=(const HttpClientFactory&) = delete;

protected:
    HttpClientFactory();
    ~HttpClientFactory();
};

}  // namespace Common
}  // namespace MORVA
