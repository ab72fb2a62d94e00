#pragma once

// One HTTP transfer over libcurl, shared by the HTTP calls and the web API
// engine (internal to corekit).

#include "outside/corekit/http.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace corekit {
namespace detail {

struct HttpTransfer {
    enum class Method { kGet, kPost, kUploadFile };
    Method method = Method::kGet;
    std::string url;
    std::vector<std::string> headerLines;  // "Name: value"
    const char* body = nullptr;            // kPost
    size_t bodyLength = 0;
    std::string uploadPath;  // kUploadFile: the local file
    std::string uploadName;  // kUploadFile: the file name sent
    bool useProxy = true;
    long connectTimeoutS = 0;                  // 0: no limit
    long timeoutS = 0;                         // 0: no limit
    size_t maxBodyBytes = kHttpReplyMaxBytes;  // answer bytes kept; more ends the transfer
    HttpCancel* cancel = nullptr;              // not owned; may be null
};

struct HttpResult {
    enum class Outcome { kDone, kTooLarge, kNoMemory, kCancelled };
    Outcome outcome = Outcome::kDone;  // kDone: curlCode and status tell
    int curlCode = 0;                  // CURLcode; 0 when the server answered
    long status = 0;                   // HTTP status when answered
    std::vector<char> body;            // empty unless kDone
};

// Runs the transfer; false only when no transfer handle could be made.
// The body never grows past transfer.maxBodyBytes.
bool performHttp(const HttpTransfer& transfer, HttpResult& result);

// The error value of the HTTP calls for a finished transfer (corekit_errors.h).
int httpErrorOf(const HttpResult& result);

}  // namespace detail
}  // namespace corekit
