/*
 * Turns a message into one HTTP transfer and its outcome into a single int code. Do checks the
 * message, joins the URL, places the serialized send object in the query or the body, runs
 * performHttp and passes the answer to the receive object only on success. DownloadData takes the
 * same road without a message and copies the raw bytes out. Both use resultOf, so transfer errors
 * and HTTP statuses are reported alike, and neither keeps state in the engine between calls.
 */
#include "outside/corekit/web_api_engine.h"

#include "outside/corekit/corekit_errors.h"
#include "outside/corekit/http_transfer.h"
#include "outside/corekit/string_convert.h"

#include <nlohmann/json.hpp>

#include <new>

namespace corekit {
namespace {

constexpr long kConnectTimeoutS = 5;
constexpr long kTimeoutS = 10;
constexpr long kDownloadTimeoutS = 120;
// DownloadData hands the bytes out in memory: a bound that still fits an
// image or a small package.
constexpr size_t kDownloadMaxBytes = size_t{32} << 20;

// The query of a GET from the send object's JSON text; false when the text
// is not a JSON object.
bool buildQuery(const std::string& json, std::string& query) {
    // The false argument makes a parse error yield a discarded value instead of an exception. That
    // value is not an object, so broken text and a valid array such as [1,2] are refused by the
    // same test.
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(json, nullptr, false);
    if (!value.is_object()) return false;
    query.clear();
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::string text;
        if (it->is_string()) {
            text = it->get<std::string>();
        } else if (!it->is_null()) {
            // Numbers, booleans and nested values go out as compact JSON text. The replace handler
            // matters because dump throws on invalid UTF-8 by default.
            text = it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        }
        if (!query.empty()) query += '&';
        query += UrlEncodeString(it.key()) + "=" + UrlEncodeString(text);
    }
    return true;
}

// Base URL and path with one "/" between them where both bring one (a base
// such as "http://host/" and the path "/requestGame").
std::string joinUrl(const std::string& base, const std::string& path) {
    if (!base.empty() && base.back() == '/' && !path.empty() && path.front() == '/')
        return base + path.substr(1);
    return base + path;
}

int resultOf(const detail::HttpResult& result) {
    switch (result.outcome) {
        case detail::HttpResult::Outcome::kDone:
            break;
        case detail::HttpResult::Outcome::kTooLarge:
            return kWebApiErrReplyTooLarge;
        case detail::HttpResult::Outcome::kNoMemory:
        case detail::HttpResult::Outcome::kCancelled:  // no cancel handle is given
            return kWebApiErrNoMemory;
    }
    // The transfer's own error comes before the status, so an answer that broke off after a 200 is
    // not taken as success. With curlCode 0, 204 gives kWebApiOk and 404 gives
    // kWebApiErrHttpStatusBase + 404.
    if (result.curlCode != 0) return result.curlCode;
    if (result.status >= 200 && result.status <= 299) return kWebApiOk;
    return kWebApiErrHttpStatusBase + static_cast<int>(result.status);
}

}  // namespace

WebApiMessage::~WebApiMessage() = default;

void WebApiMessage::SetObject(std::shared_ptr<IWebApiSerializable> sendObject,
                              std::shared_ptr<IWebApiSerializable> receiveObject) {
    m_send = std::move(sendObject);
    m_receive = std::move(receiveObject);
}

WebApiEngine::WebApiEngine() = default;
WebApiEngine::~WebApiEngine() = default;

int WebApiEngine::Do(std::shared_ptr<WebApiMessage> message) {
    if (!message || !message->GetSendObject() || !message->GetReceiveObject()) return kWebApiErrBadMessage;
    std::string url = joinUrl(message->GetBaseUrl(), message->GetPath());
    if (url.empty()) return kWebApiErrBadMessage;

    detail::HttpTransfer transfer;
    transfer.connectTimeoutS = kConnectTimeoutS;
    transfer.timeoutS = kTimeoutS;
    transfer.maxBodyBytes = kHttpReplyMaxBytes;  // JSON
    for (const auto& header : message->GetHeaders())
        transfer.headerLines.push_back(header.first + ": " + header.second);

    // The POST branch hands over a pointer into this string, so it is declared outside the branch
    // and must stay alive and unchanged until performHttp returns.
    std::string body = message->GetSendObject()->Serialize();
    if (message->GetMethod() == WebApiMessage::kPost) {
        transfer.method = detail::HttpTransfer::Method::kPost;
        transfer.headerLines.emplace_back("Content-Type: application/json;charset=UTF-8");
        transfer.body = body.data();
        transfer.bodyLength = body.size();
    } else {
        std::string query;
        if (!buildQuery(body, query)) return kWebApiErrBadQuery;
        // An empty object {} leaves the URL without a "?". A URL that already has a query gets the
        // members appended with "&".
        if (!query.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + query;
    }
    transfer.url = url;

    detail::HttpResult result;
    if (!detail::performHttp(transfer, result)) return kWebApiErrNoMemory;
    int code = resultOf(result);
    // For other codes the receive object is not touched, so whatever it held before the call is
    // still there.
    if (code == kWebApiOk)
        message->GetReceiveObject()->Deserialize(std::string(result.body.begin(), result.body.end()));
    return code;
}

int WebApiEngine::DownloadData(const std::string& url, std::vector<uint8_t>& data) {
    // Cleared before the first check, so the early returns do not leave bytes of an earlier
    // download behind.
    data.clear();
    if (url.empty()) return kWebApiErrBadMessage;
    detail::HttpTransfer transfer;
    transfer.url = url;
    transfer.connectTimeoutS = kConnectTimeoutS;
    transfer.timeoutS = kDownloadTimeoutS;
    transfer.maxBodyBytes = kDownloadMaxBytes;
    detail::HttpResult result;
    if (!detail::performHttp(transfer, result)) return kWebApiErrNoMemory;
    int code = resultOf(result);
    if (code != kWebApiOk) return code;
    try {
        data.assign(result.body.begin(), result.body.end());
    } catch (const std::bad_alloc&) {
        return kWebApiErrNoMemory;
    }
    return code;
}

}  // namespace corekit
