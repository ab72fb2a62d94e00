/*
 * Carries out blocking HTTP calls over libcurl and hands each answer out as a buffer the caller
 * must release. The public calls clear their outputs, check their arguments and fill a transfer,
 * which run passes through performHttp, httpErrorOf and handOut. The body gathers in the result
 * while libcurl runs, bounded by the caller's cap. A cancel handle is the one object shared
 * between threads: a call is listed in it while its transfer runs, so that a cancel can wake it.
 */
#include "outside/corekit/http.h"

#include "outside/corekit/corekit_errors.h"
#include "outside/corekit/http_transfer.h"
#include "platform/truststore/trust_store.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace corekit {
namespace detail {
namespace {

void globalInitOnce() {
    // curl_global_init is not thread-safe on every build; the player calls it
    // at start-up too, and the library counts the calls.
    static std::once_flag once;
    // Threads that arrive while the first one is still initialising wait here, so curl_easy_init
    // is not reached before the set-up is done.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the write callback fills, and why it stopped.
struct BodySink {
    // Points at the result's own body, which must stay in place until the transfer has ended.
    std::vector<char>* body;
    size_t maxBytes;
    // Both flags end the transfer with the same libcurl code, so they are what tells the two
    // causes apart afterwards.
    bool tooLarge = false;
    bool noMemory = false;
};

// Runs inside libcurl: nothing may throw out of it. A chunked or
// close-delimited answer announces no length, so the cap is checked here and
// not only through CURLOPT_MAXFILESIZE_LARGE. Returning a count other than
// the one given ends the transfer with CURLE_WRITE_ERROR.
size_t collectBody(char* data, size_t size, size_t count, void* user) noexcept {
    auto* sink = static_cast<BodySink*>(user);
    const size_t bytes = size * count;  // size is 1 for body data
    // Comparing with the room left avoids a sum that could overflow, and the difference cannot
    // wrap because the body never grows past maxBytes. With a cap of 1000 and 990 bytes held, a
    // piece of 10 is kept and a piece of 11 is refused whole.
    if (bytes > sink->maxBytes - sink->body->size()) {
        sink->tooLarge = true;
        return 0;
    }
    try {
        sink->body->insert(sink->body->end(), data, data + bytes);
    } catch (...) {
        sink->noMemory = true;
        return 0;
    }
    return bytes;
}

// curl_easy_perform's own loop, with a wake-up a cancel can trigger. The
// poll also returns for libcurl's own time-outs.
CURLcode performCancellable(CURL* curl, HttpCancel* cancel, bool& cancelled) {
    cancelled = false;
    CURLM* multi = curl_multi_init();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_OUT_OF_MEMORY;
    }
    CURLcode code = CURLE_OK;
    // The attach comes before the first perform, so a handle that was cancelled earlier stops the
    // call before anything is sent. A refused attach leaves nothing listed, hence no detach on
    // this branch.
    if (cancel && !cancel->attach(multi)) {
        cancelled = true;
    } else {
        int running = 1;
        for (;;) {
            // This code reports on the multi handle itself. How the transfer went arrives
            // separately, as a message once nothing is running.
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) {
                code = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
                break;
            }
            // Tested before the cancel flag, so a transfer that has already finished keeps its
            // result even if a cancel arrives at the same moment.
            if (running == 0) {
                int left = 0;
                // The message belongs to the multi handle and does not survive removing the
                // transfer, so its result is copied out here.
                while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                    if (msg->msg == CURLMSG_DONE) code = msg->data.result;
                break;
            }
            if (cancel && cancel->cancelled()) {
                cancelled = true;
                break;
            }
            // Sleeps for at most 1000 ms, or less when libcurl has a timer due. A wake-up sent
            // between the flag test above and this call is not lost: it makes this poll return at
            // once.
            mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            if (mc != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
        }
        // Must come before the multi handle is destroyed. cancel() wakes listed handles under the
        // same lock, so after this line it can no longer touch this one.
        if (cancel) cancel->detach(multi);
    }
    // The transfer is taken out before the multi handle goes, and stays the caller's to clean up.
    // The connections belong to the multi handle, so they close here and are not reused by a later
    // call.
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    return code;
}

}  // namespace

// Returns false only when no libcurl handle could be made, and then leaves result as it was. Every
// other failure returns true and is described in result, to be read through httpErrorOf.
bool performHttp(const HttpTransfer& transfer, HttpResult& result) {
    globalInitOnce();
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    result = HttpResult();

    curl_slist* headers = nullptr;
    for (const std::string& line : transfer.headerLines) headers = curl_slist_append(headers, line.c_str());
    curl_mime* mime = nullptr;

    curl_easy_setopt(curl, CURLOPT_URL, transfer.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for time-outs: callers are threads
    // URLs come from settings and from the service's replies: only the web
    // protocols, so a "file://" or "dict://" address can never be read.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    morva::platform::truststore::useSystemTrustStore(curl);
    // The sink lives on this stack frame, which is enough because the transfer runs to its end
    // inside this function.
    BodySink sink{&result.body, transfer.maxBodyBytes};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // Refuses an announced length past the cap before any of it arrives.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<size_t>(transfer.maxBodyBytes, LLONG_MAX)));
    // The pattern "*" matches every host, which overrides proxies named in the environment.
    if (!transfer.useProxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (transfer.connectTimeoutS > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, transfer.connectTimeoutS);
    if (transfer.timeoutS > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, transfer.timeoutS);
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    switch (transfer.method) {
        case HttpTransfer::Method::kGet:
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            break;
        case HttpTransfer::Method::kPost:
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            // libcurl keeps this pointer without copying, so the caller's bytes must last for the
            // call. The empty string stands in for null because a POST without a data pointer
            // would make libcurl ask a read callback for the body.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, transfer.body ? transfer.body : "");
            // The explicit size lets the body contain zero bytes; without it libcurl would measure
            // the body with strlen.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.bodyLength));
            break;
        case HttpTransfer::Method::kUploadFile: {
            mime = curl_mime_init(curl);
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, "file");
            curl_mime_filedata(part, transfer.uploadPath.c_str());
            // Has to follow curl_mime_filedata, which sets the file name to the last part of the
            // local path.
            curl_mime_filename(part, transfer.uploadName.c_str());
            curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
            break;
        }
    }

    bool cancelled = false;
    CURLcode code = performCancellable(curl, transfer.cancel, cancelled);
    result.curlCode = static_cast<int>(code);
    // The status is read only after a transfer without error. A cancelled one also gets here with
    // CURLE_OK, since the loop left before a result was known.
    if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    // A cancel takes precedence over the other causes. The sink's flags are needed because libcurl
    // reports both as a write error, while CURLE_FILESIZE_EXCEEDED covers a length announced past
    // the cap.
    if (cancelled)
        result.outcome = HttpResult::Outcome::kCancelled;
    else if (sink.noMemory)
        result.outcome = HttpResult::Outcome::kNoMemory;
    else if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        result.outcome = HttpResult::Outcome::kTooLarge;
    // Drops the partial body and its memory, so handOut gives a null pointer. A transfer that
    // broke off for another reason, such as a time-out, keeps the bytes it had received.
    if (result.outcome != HttpResult::Outcome::kDone) {
        result.body.clear();
        result.body.shrink_to_fit();
    }

    // The handle only borrowed the form and the header list, so they are released after the
    // transfer. Both calls accept null.
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return true;
}

// Folds outcome, libcurl code and status into one number. The outcome is looked at first because a
// cancelled transfer carries curlCode 0 and perhaps a status of 200, which would otherwise pass
// for success.
int httpErrorOf(const HttpResult& result) {
    switch (result.outcome) {
        case HttpResult::Outcome::kDone:
            break;
        case HttpResult::Outcome::kTooLarge:
            return kHttpErrReplyTooLarge;
        case HttpResult::Outcome::kNoMemory:
            return kHttpErrNoMemory;
        case HttpResult::Outcome::kCancelled:
            return kHttpErrCancelled;
    }
    // A libcurl code wins over the status: a time-out gives 28. Without one, 204 gives kHttpOk and
    // 503 gives 503.
    if (result.curlCode != 0) return result.curlCode;
    if (result.status >= 200 && result.status <= 299) return kHttpOk;
    return static_cast<int>(result.status);
}

}  // namespace detail

HttpCancel::HttpCancel() = default;
HttpCancel::~HttpCancel() = default;

void HttpCancel::cancel() {
    // Setting the flag and waking under the lock leaves no gap against attach(): a call either
    // sees the flag there and gives up, or is already listed and gets woken.
    std::lock_guard<std::mutex> lock(m_lock);
    m_cancelled.store(true);
    // Thread-safe by libcurl's contract: ends the transfer's poll at once.
    for (void* multi : m_running) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

void HttpCancel::reset() { m_cancelled.store(false); }

bool HttpCancel::attach(void* multi) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_cancelled.load()) return false;
    try {
        m_running.push_back(multi);
    } catch (...) {
        return false;
    }
    return true;
}

void HttpCancel::detach(void* multi) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Removing a handle that is not in the list changes nothing.
    m_running.erase(std::remove(m_running.begin(), m_running.end(), multi), m_running.end());
}

namespace {

// The answer length crosses the interface as int.
size_t capOf(const HttpCallOptions& options) {
    // Stopping one below INT_MAX leaves room for the terminator, so length plus one still fits an
    // int.
    return std::min<size_t>(options.maxReplyBytes, static_cast<size_t>(INT_MAX) - 1);
}

using detail::HttpResult;
using detail::HttpTransfer;

// Hands the answer out as a new zero-terminated buffer; false without memory.
bool handOut(const HttpResult& result, char** body, int& length) {
    *body = nullptr;
    length = 0;
    // An empty answer is a success with a null body and length 0.
    if (result.body.empty()) return true;
    char* copy = new (std::nothrow) char[result.body.size() + 1];
    if (!copy) return false;
    std::memcpy(copy, result.body.data(), result.body.size());
    // The terminator is not counted in length. An answer with zero bytes inside is copied whole,
    // so length, not strlen, gives its size.
    copy[result.body.size()] = '\0';
    *body = copy;
    length = static_cast<int>(result.body.size());  // at most capOf(): fits
    return true;
}

// The common end of the public calls. False does not mean there is no buffer: a 503 with a body
// returns false, sets error to 503 and still hands the body out. If the copy cannot be allocated,
// that error replaces the transfer's own.
bool run(HttpTransfer& transfer, const HttpCallOptions& options, char** body, int& length, int& error) {
    transfer.maxBodyBytes = capOf(options);
    transfer.cancel = options.cancel;
    HttpResult result;
    if (!detail::performHttp(transfer, result)) {
        error = kHttpErrNoMemory;
        return false;
    }
    error = detail::httpErrorOf(result);
    if (!handOut(result, body, length)) {
        error = kHttpErrNoMemory;
        return false;
    }
    return error == kHttpOk;
}

void addHeaderLine(HttpTransfer& transfer, const char* header) {
    if (header && *header) transfer.headerLines.emplace_back(header);
}

}  // namespace

bool CGHttpRequestGet(const char* url, char** body, int& length, int& error, bool useProxy,
                      int connectTimeoutS, int timeoutS, const HttpCallOptions& options) {
    // Outputs are cleared before the arguments are checked, so a refused call leaves no stale
    // pointer for CGHttpFree.
    if (body) *body = nullptr;
    length = 0;
    if (!url || !*url || !body) {
        error = kHttpErrBadArgument;
        return false;
    }
    HttpTransfer transfer;
    transfer.url = url;
    transfer.useProxy = useProxy;
    transfer.connectTimeoutS = connectTimeoutS;
    transfer.timeoutS = timeoutS;
    return run(transfer, options, body, length, error);
}

bool CGHttpRequestPostWithHeader(const char* url, const char* header, const char* body,
                                 unsigned int bodyLength, const std::map<std::string, std::string>& headers,
                                 char** response, int& responseLength, int& error, bool useProxy,
                                 int connectTimeoutS, int timeoutS, const HttpCallOptions& options) {
    if (response) *response = nullptr;
    responseLength = 0;
    // A null body is accepted only with length 0, which sends an empty POST.
    if (!url || !*url || !response || (!body && bodyLength > 0)) {
        error = kHttpErrBadArgument;
        return false;
    }
    HttpTransfer transfer;
    transfer.method = HttpTransfer::Method::kPost;
    transfer.url = url;
    addHeaderLine(transfer, header);
    // These lines follow the single header, in the key order of the map. Nothing here drops a name
    // that was given in both places.
    for (const auto& entry : headers) transfer.headerLines.push_back(entry.first + ": " + entry.second);
    transfer.body = body;
    transfer.bodyLength = bodyLength;
    transfer.useProxy = useProxy;
    transfer.connectTimeoutS = connectTimeoutS;
    transfer.timeoutS = timeoutS;
    return run(transfer, options, response, responseLength, error);
}

bool CGHttpRequestPost(const char* url, const char* header, const char* body, unsigned int bodyLength,
                       char** response, int& responseLength, int& error, bool useProxy, int connectTimeoutS,
                       int timeoutS, const HttpCallOptions& options) {
    return CGHttpRequestPostWithHeader(url, header, body, bodyLength, {}, response, responseLength, error,
                                       useProxy, connectTimeoutS, timeoutS, options);
}

bool CGHttpUploadFile(const char* url, const char* localPath, const char* uploadName, char** reply,
                      int& replyLength, const HttpCallOptions& options) {
    if (reply) *reply = nullptr;
    replyLength = 0;
    if (!url || !*url || !localPath || !*localPath || !uploadName || !reply) return false;
    // Opening the file first makes a missing or unreadable one fail before a connection is made.
    FILE* probe = std::fopen(localPath, "rb");
    if (!probe) return false;
    std::fclose(probe);
    HttpTransfer transfer;
    transfer.method = HttpTransfer::Method::kUploadFile;
    transfer.url = url;
    transfer.uploadPath = localPath;
    transfer.uploadName = uploadName;
    transfer.connectTimeoutS = 10;
    transfer.timeoutS = 120;
    // This call has no error argument, so the code ends here and the caller learns only true or
    // false.
    int error = 0;
    return run(transfer, options, reply, replyLength, error);
}

void CGHttpFree(char*& body) {
    // Matches the new[] in handOut. Setting the caller's pointer to null makes a second call
    // harmless.
    delete[] body;
    body = nullptr;
}

}  // namespace corekit
