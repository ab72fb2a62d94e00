/*
 * Sends JSON requests and file downloads over HTTP with cpprest and reports the outcome as one
 * ErrorCode. Do picks Get or Post; both build a request from the message and pass it to
 * SendAndRead, which reads the reply into a capped buffer, parses it and hands it to the receive
 * object. The two downloads register a cancel function before their exchange and drop it
 * afterwards. All of them go through PerformRequest, which can return while the body is still
 * arriving, so its callers wait for the body or cancel the exchange. CancelRequest sets m_cancel,
 * which stays set for the life of the engine.
 */
#include "launcher/common/web_api_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cpprest/containerstream.h>
#include <cpprest/http_client.h>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "launcher/common/http_client.h"
#include "launcher/common/mv_logger.h"
#include "launcher/common/reply_body_buffer.h"
#include "launcher/common/web_proxy.h"

namespace MORVA {
namespace Common {
namespace {

using web::http::http_request;
using web::http::http_response;
using web::http::methods;
using ErrorCode = WebApiEngine::ErrorCode;

// The sum has no named enumerator, which is valid because ErrorCode has int32_t as its fixed
// underlying type. Status 404 becomes 10404, so a status can't be mistaken for one of the codes 0
// to 9.
ErrorCode statusCode(uint32_t status) {
    return static_cast<ErrorCode>(WebApiEngine::kHttpStatusBase + static_cast<int32_t>(status));
}

// The URI as sent (base, path and query), or what is known before sending.
std::string absoluteUri(const http_request& request, const std::string& url) {
    // The request knows its full address only once a client has taken it. Before that the result
    // is empty or "/", and the base URL is joined to the relative URI instead, so a log line still
    // names the target.
    const std::string sent = request.absolute_uri().to_string();
    if (!sent.empty() && sent != "/") return sent;
    return url + request.request_uri().to_string();
}

// The request step every GET, POST and download goes through.
ErrorCode PerformRequest(const std::string& url, http_request& request, http_response& response,
                         const pplx::cancellation_token& cancel = pplx::cancellation_token::none()) {
    // The handlers run from specific to general. All the listed types derive from std::exception,
    // so moving the last handler up would turn every failure into ClientError.
    try {
        std::shared_ptr<HttpClient> client = HttpClientFactory::GetInstance().CreateHttpClient(url);
        if (!client) {
            MVLogger(MVLogLevel::Error).Stream() << "Failed to create HTTP client for URL:" << url;
            return ErrorCode::ClientError;
        }
        // The proxy depends on the destination and belongs to this one client, so it has to be set
        // before the request goes out.
        client->SetWebProxy(AutoWebProxy(url, false));
        response = client->Request(request, cancel);
        const uint16_t status = response.status_code();
        // Only 200 counts as success. Another 2xx status fails too: 204 is logged and returned as
        // 10204.
        if (status == web::http::status_codes::OK) return ErrorCode::Success;
        // No response at all: the client has logged why, once.
        if (status == HttpClient::kNoResponseStatus) return statusCode(status);
        MVLogger(MVLogLevel::Error).Stream() << "Server error. Status code is not 200 for url "
                                             << absoluteUri(request, url) << ", status=" << status;
        return statusCode(status);
    } catch (const std::invalid_argument& e) {
        MVLogger(MVLogLevel::Error).Stream() << "Invalid base URL:" << url << ", " << e.what();
        return ErrorCode::InvalidUrl;
    } catch (const web::uri_exception& e) {
        MVLogger(MVLogLevel::Error).Stream() << "Invalid base URL:" << url << ", " << e.what();
        return ErrorCode::InvalidUrl;
    } catch (const web::http::http_exception& e) {
        MVLogger(MVLogLevel::Error).Stream()
            << "Failed network call for url:" << absoluteUri(request, url) << ", " << e.what();
        return ErrorCode::NetworkError;
    } catch (const nlohmann::json::exception& e) {
        MVLogger(MVLogLevel::Error).Stream()
            << "Json extraction failed for url:" << absoluteUri(request, url) << ", " << e.what();
        return ErrorCode::JsonExtractFailed;
    } catch (const std::exception& e) {
        MVLogger(MVLogLevel::Error).Stream()
            << "Fatal error occurred for url:" << absoluteUri(request, url) << ", " << e.what();
        return ErrorCode::ClientError;
    }
}

// Turns one JSON member into the text of a query value. Null, arrays and objects throw, which Get
// reports as SerializeFailed.
std::string queryText(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::number_integer:
            return std::to_string(value.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return std::to_string(static_cast<int64_t>(value.get<uint64_t>()));
        case nlohmann::json::value_t::number_float: {
            const double number = value.get<double>();
            // The first call only measures and the second writes. 1.5 gives "1.500000", so length
            // is 8; the second call is given 9 bytes because snprintf also writes a terminating
            // NUL, which lands on the string's own terminator.
            const int length = std::snprintf(nullptr, 0, "%f", number);
            std::string text(static_cast<size_t>(length > 0 ? length : 0), '\0');
            std::snprintf(text.data(), text.size() + 1, "%f", number);
            return text;
        }
        case nlohmann::json::value_t::string:
            return value.get<std::string>();
        default:
            throw std::runtime_error("error: Json Type not supported.");
    }
}

// Media types the REST library reads as text.
bool textualContentType(const std::string& contentType) {
    // Drops parameters, outer blanks and letter case before comparing: " Text/HTML; charset=utf-8"
    // becomes "text/html". Without a ';' find gives npos and substr keeps the whole string.
    std::string type = contentType.substr(0, contentType.find(';'));
    const size_t first = type.find_first_not_of(" \t");
    const size_t last = type.find_last_not_of(" \t");
    type = first == std::string::npos ? std::string() : type.substr(first, last - first + 1);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto endsWith = [&](const char* suffix) {
        const size_t n = std::strlen(suffix);
        // The size test must come first: for a type shorter than the suffix, type.size() - n would
        // wrap around and compare would throw.
        return type.size() >= n && type.compare(type.size() - n, n, suffix) == 0;
    };
    // compare clamps its length to the string, so a type shorter than five characters simply
    // compares unequal here.
    return type.compare(0, 5, "text/") == 0 || type == "application/json" || endsWith("+json") ||
           type == "application/javascript" || type == "application/x-javascript" ||
           type == "application/xml" || endsWith("+xml") || type == "application/x-www-form-urlencoded";
}

}  // namespace

// --- WebApiMessage ---

struct WebApiMessage::Impl {
    // Both pointers are null until a subclass calls SetObject; Get and Post refuse a message that
    // lacks either one.
    std::shared_ptr<IWebApiSerializable> send;
    std::shared_ptr<IWebApiSerializable> receive;
};

WebApiMessage::WebApiMessage() : m_impl(new Impl) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
WebApiMessage::~WebApiMessage() = default;

std::shared_ptr<IWebApiSerializable> WebApiMessage::GetSendObject() const { return m_impl->send; }

std::shared_ptr<IWebApiSerializable> WebApiMessage::GetReceiveObject() const { return m_impl->receive; }

void WebApiMessage::SetObject(std::shared_ptr<IWebApiSerializable> send,
                              std::shared_ptr<IWebApiSerializable> receive) {
    m_impl->send = std::move(send);
    m_impl->receive = std::move(receive);
}

// --- WebApiEngine ---

WebApiEngine::WebApiEngine() : m_headers(new std::unordered_map<std::string, std::string>) {}

WebApiEngine::~WebApiEngine() = default;

void WebApiEngine::AddHeaderKeyValue(const std::string& key, const std::string& value) {
    // A running request reads m_headers without a lock, so a change to the headers counts as a use
    // of the engine and must not overlap a request.
    MORVA_DCHECK_ONE_AT_A_TIME(m_oneRequest);
    // The check is repeated with an empty value to find out whether the name itself is at fault. A
    // name that fails is logged as "<name>", which keeps its line breaks out of the log; the value
    // is not logged at all.
    if (!HttpClient::IsSafeHeader(key, value)) {
        MVLogger(MVLogLevel::Error).Stream()
            << "Refused the header with an empty name, CR, LF or NUL: "
            << (HttpClient::IsSafeHeader(key, std::string()) ? key : "<name>");
        return;
    }
    (*m_headers)[key] = value;
}

void WebApiEngine::ClearHeaders() {
    MORVA_DCHECK_ONE_AT_A_TIME(m_oneRequest);
    m_headers->clear();
}

bool WebApiEngine::ParseJsonReply(const std::string& contentType, const std::string& body, MVVariant& value,
                                  std::string& error) {
    // A type that is present but not textual is refused before any parsing. An absent type passes
    // this test and is dealt with at the parse below.
    if (!contentType.empty() && !textualContentType(contentType)) {
        error = " the Content-Type is not text: " + contentType;
        return false;
    }
    // value is assigned only after parse has returned, so a parse error leaves it as it was and
    // sets error instead.
    try {
        // A reply without a Content-Type reads as empty text.
        // Held to MVVariant's nesting bound: a deeper reply is a parse error.
        value = MVVariant::parse(contentType.empty() ? std::string() : body);
        return true;
    } catch (const nlohmann::json::exception& e) {
        error = e.what();
        return false;
    }
}

bool WebApiEngine::Retry(const std::function<bool()>& call, int count, int delayMs) {
    (void)call;
    (void)count;
    (void)delayMs;
    return false;
}

bool WebApiEngine::AddHeadersToRequest(http_request& request,
                                       const std::unordered_map<std::string, std::string>& messageHeaders) {
    // Every message header is checked before the first one is added, so a refusal leaves the
    // request without any of them. The engine's own headers were checked when AddHeaderKeyValue
    // stored them.
    for (const auto& header : messageHeaders) {
        if (!HttpClient::IsSafeHeader(header.first, header.second)) {
            MVLogger(MVLogLevel::Error).Stream()
                << "Refused the message header with an empty name, CR, LF or NUL: "
                << (HttpClient::IsSafeHeader(header.first, std::string()) ? header.first : "<name>");
            return false;
        }
    }
    for (const auto& header : *m_headers) request.headers().add(header.first, header.second);
    for (const auto& header : messageHeaders) request.headers().add(header.first, header.second);
    return true;
}

ErrorCode WebApiEngine::Do(std::shared_ptr<WebApiMessage> message) {
    // Get and Post use the message without testing it, so null has to be stopped here. They also
    // take the one-request check themselves, which is why Do does not.
    if (!message) {
        MVLogger(MVLogLevel::Error).Stream() << "No message to send";
        return ErrorCode::SerializeFailed;
    }
    switch (message->GetMethod()) {
        case 0:
            return Get(std::move(message));
        case 1:
            return Post(std::move(message));
        default:
            return ErrorCode::UnsupportedMethod;
    }
}

ErrorCode WebApiEngine::SendAndRead(http_request& request, const std::string& url, bool isPost,
                                    const std::shared_ptr<IWebApiSerializable>& receive) {
    // The body is shared with the stream made from it, so the library can still write to it after
    // this function has returned early.
    auto body = std::make_shared<ReplyBodyBuffer>(kJsonReplyMaxBytes);
    // Has to be set before sending, because the library starts to store the body as soon as it
    // arrives.
    request.set_response_stream(Concurrency::streams::streambuf<uint8_t>(body).create_ostream());
    pplx::cancellation_token_source cancel;
    http_response response;
    const ErrorCode code = PerformRequest(url, request, response, cancel.get_token());
    if (code != ErrorCode::Success) {
        // An error reply can have a body of its own still on the way; cancelling ends the exchange
        // instead of receiving a body that nobody reads.
        cancel.cancel();
        return code;
    }
    // Taken after the request step, when the request can give its full address for the messages
    // below.
    const std::string uri = absoluteUri(request, url);

    try {
        // Waits until the whole body is in the buffer; get rethrows whatever ended the transfer.
        // The buffer must not be read before this.
        response.content_ready().get();
    } catch (const std::exception& e) {
        cancel.cancel();
        // Passing the cap also surfaces as an exception from the stream, so the buffer is asked
        // which case it was. Only the log text differs; both return DeserializeFailed.
        if (body->Overflowed()) {
            MVLogger(MVLogLevel::Error).Stream()
                << "Get response content failed for url:" << uri << ", exception: the reply body is over "
                << kJsonReplyMaxBytes << " bytes";
        } else {
            MVLogger(MVLogLevel::Error).Stream()
                << "Get response content failed for url:" << uri << ", exception:" << e.what();
        }
        return ErrorCode::DeserializeFailed;
    }
    MVVariant value;
    std::string problem;
    if (!ParseJsonReply(response.headers().content_type(), body->Text(), value, problem)) {
        MVLogger(MVLogLevel::Error).Stream()
            << "Get response content failed for url:" << uri << ", exception:" << problem;
        return ErrorCode::DeserializeFailed;
    }
    // The receive object is touched only here, so any earlier failure leaves it as the caller
    // passed it.
    if (!receive->FromJson(value)) {
        MVLogger(MVLogLevel::Error).Stream()
            << (isPost ? "De-serialization failed for url:" : "Deserialization failed for url:") << uri;
        return ErrorCode::DeserializeFailed;
    }
    return ErrorCode::Success;
}

// Builds the query from the send object's members. The outer try also covers the message's virtual
// methods, whose exceptions end as ClientError.
ErrorCode WebApiEngine::Get(std::shared_ptr<WebApiMessage> message) {
    MORVA_DCHECK_ONE_AT_A_TIME(m_oneRequest);
    try {
        const std::string url = message->GetBaseUrl();
        if (url.empty()) {
            MVLogger(MVLogLevel::Error).Stream() << "URL must not be empty";
            return ErrorCode::InvalidUrl;
        }
        const std::string path = message->GetPath();
        std::shared_ptr<IWebApiSerializable> send = message->GetSendObject();
        std::shared_ptr<IWebApiSerializable> receive = message->GetReceiveObject();
        if (!send || !receive) {
            MVLogger(MVLogLevel::Error).Stream()
                << "The message has no send or receive object, path:" << path;
            return ErrorCode::SerializeFailed;
        }
        // The web::uri constructor throws on an invalid path. Testing first gives InvalidUrl,
        // where the outer handler would report ClientError.
        if (!web::uri::validate(path)) {
            MVLogger(MVLogLevel::Error).Stream() << "Invalid path for request:" << path;
            return ErrorCode::InvalidUrl;
        }
        http_request request(methods::GET);
        web::uri_builder builder{web::uri(path)};
        // A separate try, so that a failure in the send object or in queryText returns
        // SerializeFailed and not the outer ClientError.
        try {
            (void)send->ToJsonString();
            const MVVariant value = send->ToJson();
            // append_query encodes name and value and keeps a query already in the path: "/x?z=0"
            // with the members a=1 and b=true becomes "/x?z=0&a=1&b=true".
            for (auto it = value.begin(); it != value.end(); ++it) {
                const std::string text = queryText(it.value());
                builder.append_query(it.key(), text);
            }
        } catch (const std::exception& e) {
            MVLogger(MVLogLevel::Error).Stream()
                << "Failed to serialize the JSON data for request:" << path << ", exception:" << e.what();
            return ErrorCode::SerializeFailed;
        }
        // Still a relative URI; the base URL travels separately and the client joins the two.
        request.set_request_uri(builder.to_uri());
        if (!AddHeadersToRequest(request, message->GetHeaders())) return ErrorCode::SerializeFailed;
        return SendAndRead(request, url, false, receive);
    } catch (const std::exception& e) {
        MVLogger(MVLogLevel::Error).Stream()
            << "Fatal error occurred for url:" << message->GetBaseUrl() << ", " << e.what();
        return ErrorCode::ClientError;
    }
}

// Same checks and order as Get, but the send object goes into the body and the path is used
// unchanged.
ErrorCode WebApiEngine::Post(std::shared_ptr<WebApiMessage> message) {
    MORVA_DCHECK_ONE_AT_A_TIME(m_oneRequest);
    try {
        const std::string url = message->GetBaseUrl();
        if (url.empty()) {
            MVLogger(MVLogLevel::Error).Stream() << "URL must not be empty";
            return ErrorCode::InvalidUrl;
        }
        const std::string path = message->GetPath();
        std::shared_ptr<IWebApiSerializable> send = message->GetSendObject();
        std::shared_ptr<IWebApiSerializable> receive = message->GetReceiveObject();
        if (!send || !receive) {
            MVLogger(MVLogLevel::Error).Stream()
                << "The message has no send or receive object, path:" << path;
            return ErrorCode::SerializeFailed;
        }
        if (!web::uri::validate(path)) {
            MVLogger(MVLogLevel::Error).Stream() << "Invalid path for request:" << path;
            return ErrorCode::InvalidUrl;
        }
        http_request request(methods::POST);
        request.set_request_uri(web::uri(path));
        try {
            (void)send->ToJsonString();
            const MVVariant value = send->ToJson();
            // text.size() below counts bytes, not characters, as Content-Length requires: "é" in
            // UTF-8 counts as 2. The vector is a copy owned by the stream, so text may go out of
            // scope before sending.
            const std::string text = value.dump();
            // As bytes: see the no-response reply of the client.
            request.set_body(Concurrency::streams::bytestream::open_istream(
                                 std::vector<uint8_t>(text.begin(), text.end())),
                             text.size(), "text/plain; charset=utf-8");
        } catch (const std::exception& e) {
            MVLogger(MVLogLevel::Error).Stream()
                << "Failed to serialize the JSON data for request:" << path << ", exception:" << e.what();
            return ErrorCode::SerializeFailed;
        }
        // Has to follow set_body, which assigns Content-Type. A header of that name added here is
        // joined to the value; in the reverse order set_body would overwrite it.
        if (!AddHeadersToRequest(request, message->GetHeaders())) return ErrorCode::SerializeFailed;
        return SendAndRead(request, url, true, receive);
    } catch (const std::exception& e) {
        MVLogger(MVLogLevel::Error).Stream()
            << "Fatal error occurred for url:" << message->GetBaseUrl() << ", " << e.what();
        return ErrorCode::ClientError;
    }
}

// --- Downloads ---

bool WebApiEngine::BeginDownload(std::function<void()> cancel) {
    std::lock_guard<std::mutex> lock(m_downloadLock);
    // Read under the lock that CancelRequest takes after setting the flag:
    // a cancel either finds this download or is seen here.
    if (m_cancel.load()) {
        // Runs with m_downloadLock held, as it does in CancelRequest, so a cancel function must
        // not take that lock itself.
        cancel();
        return false;
    }
    m_cancelDownload = std::move(cancel);
    return true;
}

void WebApiEngine::EndDownload() {
    // Once this has the lock no cancel function is running, and a later CancelRequest cannot reach
    // an exchange that is over.
    std::lock_guard<std::mutex> lock(m_downloadLock);
    m_cancelDownload = nullptr;
}

ErrorCode WebApiEngine::DownloadData(const std::string& url, std::vector<uint8_t>& data) {
    MORVA_DCHECK_ONE_AT_A_TIME(m_oneRequest);
    if (url.empty()) return ErrorCode::InvalidUrl;
    http_request request(methods::GET);
    auto body = std::make_shared<ReplyBodyBuffer>(kDownloadDataMaxBytes);
    request.set_response_stream(Concurrency::streams::streambuf<uint8_t>(body).create_ostream());
    pplx::cancellation_token_source cancel;
    // The lambda's copy of the token source shares its state with the local one, so cancelling
    // through either ends the same exchange.
    if (!BeginDownload([cancel] { cancel.cancel(); })) return ErrorCode::ReadFailed;
    // Its destructor calls EndDownload on every way out of the function, so the returns below need
    // not do so.
    struct Registration {
        WebApiEngine* engine;
        ~Registration() { engine->EndDownload(); }
    } registration{this};
    http_response response;
    const ErrorCode code = PerformRequest(url, request, response, cancel.get_token());
    if (code != ErrorCode::Success) {
        cancel.cancel();
        // After a cancel the request step fails with whatever error the broken exchange produced;
        // the flag turns that into ReadFailed.
        return m_cancel.load() ? ErrorCode::ReadFailed : code;
    }
    // content_length gives 0 for a missing header as well as for a stated length of zero, so both
    // fail here: without a length there is no way to tell a whole body from a cut one.
    const uint64_t total = response.headers().content_length();
    if (total == 0) {
        cancel.cancel();
        return ErrorCode::ReadFailed;
    }
    if (total > kDownloadDataMaxBytes) {
        cancel.cancel();
        MVLogger(MVLogLevel::Error).Stream() << "Failed to read the data, exception: a body of " << total
                                             << " bytes is over " << kDownloadDataMaxBytes << " bytes";
        return ErrorCode::ReadFailed;
    }
    uint64_t count = 0;
    try {
        response.content_ready().get();
        // Read only after content_ready, when the count is final.
        count = body->Size();
    } catch (const std::exception& e) {
        cancel.cancel();
        // A cancel ends the exchange this way; it is no fault to report.
        if (!m_cancel.load())
            MVLogger(MVLogLevel::Error).Stream() << "Failed to read the data, exception:" << e.what();
        count = 0;
    }
    // With a Content-Length of 100 and 60 bytes received this returns ReadFailed. data is assigned
    // only after this test, so the caller's vector stays untouched on failure.
    if (count != total) return ErrorCode::ReadFailed;
    const std::string bytes = body->Text();
    data.assign(bytes.begin(), bytes.end());
    return ErrorCode::Success;
}

namespace {

// What the counters hold before the library's first report.
constexpr uint64_t kNoDownloadCount = 4711;

// What a download's progress handler shares with the call; it may outlive
// the call on the HTTP library's threads.
struct DownloadProgress {
    std::mutex lock;  // held while the callback runs, and to end it
    // Set under the lock, so once it is true no callback is running and none will start.
    bool finished = false;
    uint64_t upload = kNoDownloadCount;
    uint64_t download = kNoDownloadCount;
    // Atomic because the downloading thread stores it without taking the lock while the handler
    // may be reading it.
    std::atomic<uint64_t> total{0};
    WebApiEngine::ProgressCallback callback;
};

// write may take fewer bytes than asked, so the loop goes on from where it stopped: after 1000 of
// 4096 it continues at offset 1000 with 3096 left.
bool writeAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        // A signal that arrives before anything was written is no failure, so the same write is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too; otherwise a descriptor that accepts nothing would keep the
        // loop running for ever.
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ErrorCode WebApiEngine::DownloadDataToFile(const std::string& url, const std::string& path,
                                           ProgressCallback progress) {
    MORVA_DCHECK_ONE_AT_A_TIME(m_oneRequest);
    if (url.empty() || path.empty()) return ErrorCode::InvalidUrl;
    // Truncated, so that a shorter body never leaves an old tail behind.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        MVLogger(MVLogLevel::Error).Stream()
            << "Failed to open file stream for path:" << path << ", exception:" << std::strerror(errno);
        return ErrorCode::FileOpenFailed;
    }

    auto state = std::make_shared<DownloadProgress>();
    state->callback = std::move(progress);
    std::atomic<bool>* cancelFlag = &m_cancel;
    http_request request(methods::GET);
    // The handler holds the shared state, never the engine: the flag is read
    // only while the call has not finished, so the engine is still alive.
    request.set_progress_handler(
        [state, cancelFlag](web::http::message_direction::direction direction, utility::size64_t soFar) {
            std::lock_guard<std::mutex> lock(state->lock);
            // finished has to be tested first: after the call has returned, the engine may be gone
            // and cancelFlag may point to freed memory.
            if (state->finished || cancelFlag->load()) return;
            if (direction == web::http::message_direction::upload) {
                state->upload = soFar;
            } else {
                state->download = soFar;
            }
            if (state->callback) state->callback(state->download, state->total.load());
        });

    pplx::cancellation_token_source cancel;
    // Comes after the file was opened, so on an engine cancelled earlier the target is still
    // created or emptied.
    const bool started = BeginDownload([cancel] { cancel.cancel(); });
    auto finish = [&](ErrorCode result, bool removeFile = false) {
        // Ends the exchange when the body is not all read (a cancel, a
        // failure), so the rest is never buffered, and silences progress.
        cancel.cancel();
        // EndDownload releases m_downloadLock before state->lock is taken. Holding both here could
        // deadlock with a progress callback that calls CancelRequest, since it takes them in the
        // opposite order.
        EndDownload();
        {
            // Waits for a callback that is running now, which is how the promise of no progress
            // after the return is kept.
            std::lock_guard<std::mutex> lock(state->lock);
            state->finished = true;
        }
        // close can be the first call to report a failed write, so its result turns a Success into
        // ReadFailed further down.
        const bool closed = ::close(fd) == 0;
        if (removeFile) {
            // A failed removal is only logged; the caller still gets the error that led to it.
            if (::unlink(path.c_str()) != 0)
                MVLogger(MVLogLevel::Error).Stream()
                    << "Failed to remove the file:" << path << ", " << std::strerror(errno);
            return result;
        }
        if (!closed && result == ErrorCode::Success) {
            MVLogger(MVLogLevel::Error).Stream()
                << "Failed to write the file:" << path << ", " << std::strerror(errno);
            return ErrorCode::ReadFailed;
        }
        return result;
    };
    if (!started) return finish(ErrorCode::ReadFailed);

    http_response response;
    const ErrorCode code = PerformRequest(url, request, response, cancel.get_token());
    if (code != ErrorCode::Success) return finish(m_cancel.load() ? ErrorCode::ReadFailed : code);
    const uint64_t total = response.headers().content_length();
    // Stored before the extra report below, so handler calls from now on show the real total.
    state->total = total;
    if (total == 0) return finish(ErrorCode::ReadFailed);
    if (total > kDownloadFileMaxBytes) {
        // Such a body could never be used; refused before it fills the disk.
        MVLogger(MVLogLevel::Error).Stream() << "Failed to read the data, exception: a body of " << total
                                             << " bytes is over " << kDownloadFileMaxBytes << " bytes";
        return finish(ErrorCode::ReadFailed, true);
    }
    {
        // The library reads the body on ahead while the headers are being
        // handed back: blocks that came before the total was known were
        // reported with a total of 0, which callers cannot show. Report the
        // count once more now, or a stalled peer leaves the bar at zero.
        std::lock_guard<std::mutex> lock(state->lock);
        // The start value means that the library has reported nothing yet, so there is no count to
        // repeat.
        if (!cancelFlag->load() && state->download != kNoDownloadCount && state->callback)
            state->callback(state->download, total);
    }

    uint64_t received = 0;
    bool overLength = false;
    try {
        // No response stream was set for this request, so the body is read from the library's own
        // buffer in pieces and never held whole by this function.
        Concurrency::streams::streambuf<uint8_t> source = response.body().streambuf();
        uint8_t chunk[kDownloadChunkBytes];
        while (true) {
            // Blocks until bytes arrive or the body ends; 0 means the end.
            const size_t count = source.getn(chunk, sizeof chunk).get();
            if (count == 0) break;
            // The library ends the body at its Content-Length; should a body
            // ever run on, the file still never grows past it.
            if (count > total - received) {
                MVLogger(MVLogLevel::Error).Stream()
                    << "Failed to read the data, exception: the body runs past its " << total << " bytes";
                overLength = true;
                break;
            }
            if (!writeAll(fd, chunk, count)) {
                MVLogger(MVLogLevel::Error).Stream()
                    << "Failed to write the file:" << path << ", " << std::strerror(errno);
                // received is not raised for a block that failed to write, so the final comparison
                // yields ReadFailed.
                break;
            }
            received += count;
            if (m_cancel.load()) break;
        }
    } catch (const std::exception& e) {
        // A cancel ends the exchange this way; it is no fault to report.
        if (!m_cancel.load())
            MVLogger(MVLogLevel::Error).Stream() << "Failed to read the data, exception:" << e.what();
    }
    MVLogger(MVLogLevel::Info).Stream()
        << "Downloaded " << received << " of " << total << " bytes from " << url;
    if (overLength) return finish(ErrorCode::ReadFailed, true);
    // A body that stops at 8192 of 10000 bytes ends here as ReadFailed and its partial file is
    // kept; only an overlong body is removed.
    return finish(received == total ? ErrorCode::Success : ErrorCode::ReadFailed);
}

void WebApiEngine::CancelRequest() {
    // Set before the exchange is broken, so the download thread, once woken by the failure,
    // already sees the flag, returns ReadFailed and does not log the cancel as an error.
    m_cancel = true;
    std::lock_guard<std::mutex> lock(m_downloadLock);
    // Runs under the lock, so EndDownload cannot clear the function during the call. Get and Post
    // neither register one nor read m_cancel, so they run on.
    if (m_cancelDownload) m_cancelDownload();
}

}  // namespace Common
}  // namespace MORVA
