#include "outside/corekit/http.h"

#include "outside/corekit/corekit_errors.h"
#include "outside/corekit/http_transfer.h"

#include <curl/curl.h>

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
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collectBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::vector<char>*>(user);
    size_t bytes = size * count;
    body->insert(body->end(), data, data + bytes);
    return bytes;
}

}  // namespace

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
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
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
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, transfer.body ? transfer.body : "");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.bodyLength));
            break;
        case HttpTransfer::Method::kUploadFile: {
            mime = curl_mime_init(curl);
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, "file");
            curl_mime_filedata(part, transfer.uploadPath.c_str());
            curl_mime_filename(part, transfer.uploadName.c_str());
            curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
            break;
        }
    }

    CURLcode code = curl_easy_perform(curl);
    result.curlCode = static_cast<int>(code);
    if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);

    curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return true;
}

int httpErrorOf(const HttpResult& result) {
    if (result.curlCode != 0) return result.curlCode;
    if (result.status >= 200 && result.status <= 299) return kHttpOk;
    return static_cast<int>(result.status);
}

}  // namespace detail

namespace {

using detail::HttpResult;
using detail::HttpTransfer;

// Hands the answer out as a new zero-terminated buffer; false without memory.
bool handOut(const HttpResult& result, char** body, int& length) {
    *body = nullptr;
    length = 0;
    if (result.body.empty()) return true;
    char* copy = new (std::nothrow) char[result.body.size() + 1];
    if (!copy) return false;
    std::memcpy(copy, result.body.data(), result.body.size());
    copy[result.body.size()] = '\0';
    *body = copy;
    length = static_cast<int>(result.body.size());
    return true;
}

bool run(const HttpTransfer& transfer, char** body, int& length, int& error) {
    HttpResult result;
    if (!detail::performHttp(transfer, result)) {
        error = kHttpErrNoMemory;
        return false;
    }
    if (!handOut(result, body, length)) {
        error = kHttpErrNoMemory;
        return false;
    }
    error = detail::httpErrorOf(result);
    return error == kHttpOk;
}

void addHeaderLine(HttpTransfer& transfer, const char* header) {
    if (header && *header) transfer.headerLines.emplace_back(header);
}

}  // namespace

bool CGHttpRequestGet(const char* url, char** body, int& length, int& error, bool useProxy,
                      int connectTimeoutS, int timeoutS) {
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
    return run(transfer, body, length, error);
}

bool CGHttpRequestPostWithHeader(const char* url, const char* header, const char* body,
                                 unsigned int bodyLength, const std::map<std::string, std::string>& headers,
                                 char** response, int& responseLength, int& error, bool useProxy,
                                 int connectTimeoutS, int timeoutS) {
    if (response) *response = nullptr;
    responseLength = 0;
    if (!url || !*url || !response || (!body && bodyLength > 0)) {
        error = kHttpErrBadArgument;
        return false;
    }
    HttpTransfer transfer;
    transfer.method = HttpTransfer::Method::kPost;
    transfer.url = url;
    addHeaderLine(transfer, header);
    for (const auto& entry : headers) transfer.headerLines.push_back(entry.first + ": " + entry.second);
    transfer.body = body;
    transfer.bodyLength = bodyLength;
    transfer.useProxy = useProxy;
    transfer.connectTimeoutS = connectTimeoutS;
    transfer.timeoutS = timeoutS;
    return run(transfer, response, responseLength, error);
}

bool CGHttpRequestPost(const char* url, const char* header, const char* body, unsigned int bodyLength,
                       char** response, int& responseLength, int& error, bool useProxy, int connectTimeoutS,
                       int timeoutS) {
    return CGHttpRequestPostWithHeader(url, header, body, bodyLength, {}, response, responseLength, error,
                                       useProxy, connectTimeoutS, timeoutS);
}

bool CGHttpUploadFile(const char* url, const char* localPath, const char* uploadName, char** reply,
                      int& replyLength) {
    if (reply) *reply = nullptr;
    replyLength = 0;
    if (!url || !*url || !localPath || !*localPath || !uploadName || !reply) return false;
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
    int error = 0;
    return run(transfer, reply, replyLength, error);
}

void CGHttpFree(char*& body) {
    delete[] body;
    body = nullptr;
}

}  // namespace corekit
