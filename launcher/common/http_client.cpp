/*
 * Sends HTTP requests through cpprest, adding a process-wide set of headers and turning failures
 * into a substitute reply. RequestAsync merges the global headers into the request, checks the
 * result and starts the exchange; Request waits for it and catches what still escapes. The factory
 * fills the shared header map when first asked for and clears it when destroyed. The code here
 * takes one mutex around its uses of that map, except in GlobalHeaders, which hands out a bare
 * reference.
 */
#include "launcher/common/http_client.h"

#include <cpprest/containerstream.h>
#include <mutex>
#include <vector>
#include <stdexcept>

#include "launcher/common/mv_logger.h"

namespace MORVA {
namespace Common {
namespace {

using web::http::http_request;
using web::http::http_response;

// Built on first use. The factory's constructor takes this lock, so the mutex is complete before
// the factory is and outlives it at exit, when the factory's destructor locks it again.
std::mutex& globalHeadersLock() {
    static std::mutex lock;
    return lock;
}

// Built empty when the library loads, so that a client made before the
// factory sends nothing.
std::unordered_map<std::string, std::string> g_globalHeaders;

http_response noResponseReply() {
    http_response reply(HttpClient::kNoResponseStatus);
    // A byte container: the library's text overloads view a char buffer as
    // bytes through a cast that the sanitizers rightly reject.
    reply.set_body(Concurrency::streams::bytestream::open_istream(std::vector<uint8_t>()), 0,
                   "text/plain; charset=utf-8");
    return reply;
}

}  // namespace

// Holds settings and no live client: each request builds its own http_client from them, so a
// changed base URI or proxy applies from the next request on.
struct HttpClient::Impl {
    std::string baseUri;
    web::http::client::http_client_config config;
};

HttpClient::HttpClient(const std::string& baseUri) : m_impl(new Impl) {
    m_impl->baseUri = baseUri;
    m_impl->config.set_timeout(kRequestTimeout);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
HttpClient::~HttpClient() = default;

const std::string& HttpClient::BaseUri() const { return m_impl->baseUri; }

void HttpClient::SetBaseUri(const std::string& baseUri) { m_impl->baseUri = baseUri; }

const web::web_proxy& HttpClient::WebProxy() const { return m_impl->config.proxy(); }

void HttpClient::SetWebProxy(const web::web_proxy& proxy) { m_impl->config.set_proxy(proxy); }

std::unordered_map<std::string, std::string>& HttpClient::GlobalHeaders() { return g_globalHeaders; }

// Walks the full string length, so a NUL in the middle is seen. The value "w\r\nX-Injected: 1"
// would otherwise reach the server as two header lines. Only the name has to be non-empty.
bool HttpClient::IsSafeHeader(const std::string& name, const std::string& value) {
    if (name.empty()) return false;
    for (const std::string* text : {&name, &value}) {
        for (char c : *text) {
            if (c == '\r' || c == '\n' || c == '\0') return false;
        }
    }
    return true;
}

pplx::task<http_response> HttpClient::RequestAsync(http_request& request,
                                                   const pplx::cancellation_token& cancel) {
    // Not guarded: a base URI the library refuses throws to the caller.
    web::http::client::http_client client(web::uri(m_impl->baseUri), m_impl->config);
    try {
        {
            // Held just for the copying, so a slow exchange does not block AddGlobalHeader.
            std::lock_guard<std::mutex> lock(globalHeadersLock());
            for (const auto& header : g_globalHeaders) request.headers()[header.first] = header.second;
        }
        // Runs after the merge, so it also covers entries written straight into the
        // GlobalHeaders() map, which bypass the check in AddGlobalHeader.
        for (const auto& header : request.headers()) {
            if (!IsSafeHeader(header.first, header.second)) {
                // Caught by the std::exception handler below, so the caller gets the substitute
                // reply. An unsafe name is logged as "<name>" to keep its line breaks out of the
                // log.
                throw std::invalid_argument(
                    "header refused (empty name, CR, LF or NUL): " +
                    (IsSafeHeader(header.first, std::string()) ? header.first : std::string("<name>")));
            }
        }
        // Errors during the exchange do not arrive in these handlers; they are stored in the task
        // and thrown by its get().
        return client.request(request, cancel);
    } catch (const web::http::http_exception& e) {
        MVLogger(MVLogLevel::Error).Stream()
            << "Failed to perform the HTTP request, HTTP exception:" << e.what();
    } catch (const std::exception& e) {
        MVLogger(MVLogLevel::Error).Stream() << "Failed to perform HTTP request, exception:" << e.what();
    } catch (...) {
        MVLogger(MVLogLevel::Error).Stream() << "Failed to perform HTTP request, unknown exception";
    }
    return pplx::task_from_result(noResponseReply());
}

http_response HttpClient::Request(http_request& request, const pplx::cancellation_token& cancel) {
    try {
        // Throws for a refused base URI or a failed exchange. Failures RequestAsync handled itself
        // come back as a normal reply, so they are not logged twice.
        return RequestAsync(request, cancel).get();
    } catch (const std::exception& e) {
        MVLogger(MVLogLevel::Error).Stream() << "Failed to perform HTTP request, exception:" << e.what();
    } catch (...) {
        MVLogger(MVLogLevel::Error).Stream() << "Failed to perform HTTP request, unknown exception";
    }
    return noResponseReply();
}

HttpClientFactory& HttpClientFactory::GetInstance() {
    static HttpClientFactory factory;
    return factory;
}

HttpClientFactory::HttpClientFactory() {
    std::lock_guard<std::mutex> lock(globalHeadersLock());
    // Also drops anything put in through GlobalHeaders() before the factory existed.
    g_globalHeaders.clear();
    g_globalHeaders["X-MORVA-CLIENT-VERSION"] = std::string();
    g_globalHeaders["X-MORVA-CLIENT-NAME"] = std::string();
}

HttpClientFactory::~HttpClientFactory() {
    std::lock_guard<std::mutex> lock(globalHeadersLock());
    g_globalHeaders.clear();
}

void HttpClientFactory::AddGlobalHeader(const std::string& key, const std::string& value) {
    // An empty value keeps the previous one, so this method cannot remove a header.
    if (key.empty() || value.empty()) return;
    if (!HttpClient::IsSafeHeader(key, value)) {
        MVLogger(MVLogLevel::Error).Stream()
            << "Refused the global header with CR, LF or NUL: "
            << (HttpClient::IsSafeHeader(key, std::string()) ? key : "<name>");
        return;
    }
    std::lock_guard<std::mutex> lock(globalHeadersLock());
    g_globalHeaders[key] = value;
}

std::shared_ptr<HttpClient> HttpClientFactory::CreateHttpClient(const std::string& url) {
    return std::make_shared<HttpClient>(url);
}

}  // namespace Common
}  // namespace MORVA
