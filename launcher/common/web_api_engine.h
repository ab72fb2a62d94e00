#pragma once

// The launcher suite's one way of talking to the service's web API.
//
// A caller describes a request as a WebApiMessage subclass (base URL, path,
// extra headers, GET or POST) carrying two JSON bodies: the send object,
// whose JSON members become the query of a GET (in key order) or whose JSON
// text is the body of a POST, and the receive object, filled from the JSON
// reply. Do runs the exchange on the calling thread and reports one
// ErrorCode; it is 0 only when the server answered 200 with a JSON body the
// receive object accepted. Every request goes through a fresh HttpClient
// with the proxy AutoWebProxy chose for the destination. Nothing here throws
// to the caller.
//
// Header order on a request: the engine's headers, then the message's (a name
// present twice gets both values joined with ", "), then, when it is sent,
// the global headers of HttpClient, which replace a value of the same name.
// A header whose name or value holds CR, LF or NUL is never sent.
//
// Reply bodies are read into memory only up to a cap (kJsonReplyMaxBytes for
// GET and POST, kDownloadDataMaxBytes for DownloadData); a longer body ends
// the exchange and the request fails (7, or 4 for DownloadData). A JSON reply
// nested deeper than MVVariant::kMaxDepth is refused as not JSON (7).
//
// Downloads (DownloadData, DownloadDataToFile) send a plain GET without the
// engine's headers and count as complete only when the server sent a
// Content-Length and exactly that many bytes arrived. A length above the
// download's cap (kDownloadDataMaxBytes, kDownloadFileMaxBytes) fails at
// once with 4, before any body byte is kept.
//
// Threads: an engine runs one request at a time; it must not be shared by
// threads that request at once (make one engine per request or per thread);
// the headers are not changed while a request runs, and a progress callback
// does not start another request on the engine it reports for.
// CancelRequest may be called from any thread while a download runs; it
// ends that download's exchange, and only that one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "launcher/common/mv_variant.h"
#include "launcher/common/mvcommon_export.h"
#include "launcher/common/signature_verifier.h"
#include "platform/threads/run_on.h"

namespace web {
namespace http {
class http_request;
}
}  // namespace web

namespace MORVA {
namespace Common {

// A JSON body. The engine calls ToJsonString before ToJson on a send object
// (implementations may build their value in ToJsonString).
class MVCOMMON_API IWebApiSerializable {
public:
    virtual ~IWebApiSerializable() = default;
    virtual std::string ToJsonString() = 0;
    // False: the reply does not fit the body.
    virtual bool FromJson(const MVVariant& value) = 0;
    virtual bool FromJsonString(std::string text) = 0;
    virtual MVVariant ToJson() = 0;
};

class MVCOMMON_API WebApiMessage {
public:
    WebApiMessage();
    virtual ~WebApiMessage();
    WebApiMessage(const WebApiMessage&) = delete;
    WebApiMessage& operator=(const WebApiMessage&) = delete;

    // Scheme, host and optional base path of the service.
    virtual const std::string& GetBaseUrl() const = 0;
    // A relative reference beginning with "/", appended to the base URL.
    virtual const std::string& GetPath() const = 0;
    virtual const std::unordered_map<std::string, std::string>& GetHeaders() const = 0;
    // 0 GET, 1 POST; anything else is refused.
    virtual int GetMethod() const = 0;

    std::shared_ptr<IWebApiSerializable> GetSendObject() const;
    std::shared_ptr<IWebApiSerializable> GetReceiveObject() const;

protected:
    void SetObject(std::shared_ptr<IWebApiSerializable> send, std::shared_ptr<IWebApiSerializable> receive);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class MVCOMMON_API WebApiEngine {
public:
    // A status s other than 200 is reported as kHttpStatusBase + s (none of
    // the names below), so a request without any response gives 75535.
    enum class ErrorCode : int32_t {
        Success = 0,
        ClientError = 1,        // no client, or another standard exception in the request step
        InvalidUrl = 2,         // empty or invalid URL (or download target path)
        UnsupportedMethod = 3,  // GetMethod gave neither 0 nor 1
        ReadFailed = 4,         // download: no usable Content-Length, or not all bytes arrived
        NetworkError = 5,       // an HTTP exception of the REST library in the request step
        FileOpenFailed = 6,     // download: the target file cannot be opened
        DeserializeFailed = 7,  // the reply is not JSON, is too long, or the receive object refused it
        JsonExtractFailed = 8,  // a JSON library exception in the request step
        SerializeFailed = 9,    // the query, body or headers cannot be built from the message
    };
    static constexpr int32_t kHttpStatusBase = 10000;
    static constexpr size_t kJsonReplyMaxBytes = 16u * 1024 * 1024;
    static constexpr size_t kDownloadDataMaxBytes = 64u * 1024 * 1024;
    // The one file download is the update package, which is never larger
    // than this (its signature check reads no larger file).
    static constexpr uint64_t kDownloadFileMaxBytes = SignatureVerifier::kMaxPackageBytes;
    // DownloadDataToFile moves the body to the file in reads of at most this.
    static constexpr size_t kDownloadChunkBytes = 4096;

    // Bytes received so far and the Content-Length (0 until the headers are
    // in). Called on the HTTP library's threads, never after the download
    // returned.
    using ProgressCallback = std::function<void(uint64_t done, uint64_t total)>;

    WebApiEngine();
    ~WebApiEngine();
    WebApiEngine(const WebApiEngine&) = delete;
    WebApiEngine& operator=(const WebApiEngine&) = delete;

    // Sets the engine header `key` (replacing an earlier value); a header
    // with CR, LF or NUL, or an empty key, is refused and logged.
    void AddHeaderKeyValue(const std::string& key, const std::string& value);
    void ClearHeaders();

    // Asks GetMethod once: 0 Get, 1 Post, else 3 at once (no log, no traffic).
    ErrorCode Do(std::shared_ptr<WebApiMessage> message);
    ErrorCode Get(std::shared_ptr<WebApiMessage> message);
    ErrorCode Post(std::shared_ptr<WebApiMessage> message);

    // On 0 `data` holds the whole body; otherwise it is left as it was.
    ErrorCode DownloadData(const std::string& url, std::vector<uint8_t>& data);
    // Writes the body to the file at `path`, created or truncated before any
    // traffic, so on 0 it holds exactly the body. A Content-Length above
    // kDownloadFileMaxBytes fails with 4 and the file is removed; no more
    // than the Content-Length is ever written. After another failure or a
    // cancel the partial (or empty) file stays. `progress` may be empty.
    ErrorCode DownloadDataToFile(const std::string& url, const std::string& path, ProgressCallback progress);
    // Ends a running download at once, also one whose peer sends nothing
    // (the exchange is dropped), and silences its progress; the download
    // returns 4. Never cleared: later downloads of this engine return 4
    // without any traffic.
    void CancelRequest();

    // How GET and POST read a reply body: its Content-Type must be one the
    // REST library reads as text (an absent one reads as empty text), and
    // the text must be JSON (MVVariant::parse, so nested at most
    // MVVariant::kMaxDepth levels). False with `error` set otherwise.
    static bool ParseJsonReply(const std::string& contentType, const std::string& body, MVVariant& value,
                               std::string& error);

    // Returns false without calling `call`.
    static bool Retry(const std::function<bool()>& call, int count, int delayMs);

private:
    // false: a message header is unsafe (logged).
    bool AddHeadersToRequest(web::http::http_request& request,
                             const std::unordered_map<std::string, std::string>& messageHeaders);
    // The request step, then the reply read and handed to `receive`.
    ErrorCode SendAndRead(web::http::http_request& request, const std::string& url, bool isPost,
                          const std::shared_ptr<IWebApiSerializable>& receive);

    // Makes `cancel` the running download's way to end its exchange, for
    // CancelRequest; false when the engine was cancelled already (then
    // `cancel` has run). EndDownload forgets it.
    bool BeginDownload(std::function<void()> cancel);
    void EndDownload();

    // Held by a request (and by a change of the headers) while it runs.
    morva::platform::SequenceChecker m_oneRequest;
    std::unique_ptr<std::unordered_map<std::string, std::string>> m_headers;
    std::atomic<bool> m_cancel{false};
    std::mutex m_downloadLock;  // guards m_cancelDownload
    std::function<void()> m_cancelDownload;
};

}  // namespace Common
}  // namespace MORVA
