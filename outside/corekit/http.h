#pragma once

// Blocking HTTP calls over libcurl. Every call runs on the caller's thread
// with its own transfer handle, so any number of threads may call at once.
//
// Common arguments:
//   - `error` receives kHttpOk, a libcurl code or an HTTP status
//     (corekit_errors.h). A call returns true only with error kHttpOk.
//   - The answer body comes back as a new zero-terminated buffer in `*body`
//     (length without the terminator in `length`) whenever the server sent
//     one, also for a status outside 200..299; release it with CGHttpFree
//     after every call. `*body` is null when there is none.
//   - `useProxy`: true takes the proxy from the standard variables
//     (http_proxy, https_proxy, no_proxy); false connects directly.
//   - `connectTimeoutS`: seconds allowed for the connection; `timeoutS`:
//     seconds allowed for the whole request. Values of 0 or below mean no limit.
//   - `header`: one "Name:value" line added to the request (null or "" for none).
//   - `options`: the most answer bytes kept (a longer answer ends the
//     transfer with kHttpErrReplyTooLarge and hands out no body) and a
//     cancel handle; the default fits a JSON reply.
// TLS peers are verified against the system's certificate store.

#include "outside/corekit/corekit_export.h"

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace corekit {

// Answer bytes a call keeps unless its caller asks otherwise: a JSON reply
// is a few KiB, so anything near this is a broken or hostile server.
constexpr size_t kHttpReplyMaxBytes = size_t{4} << 20;
// For callers that release the answer without reading it.
constexpr size_t kHttpIgnoredReplyMaxBytes = size_t{64} << 10;

// Abandons calls from another thread. cancel() ends every call running with
// this handle at once (kHttpErrCancelled) and fails every later one at its
// start until reset(). Any thread may call any method; the handle must
// outlive the calls that use it.
class COREKIT_API HttpCancel {
public:
    HttpCancel();
    ~HttpCancel();
    HttpCancel(const HttpCancel&) = delete;
    HttpCancel& operator=(const HttpCancel&) = delete;

    void cancel();
    void reset();
    bool cancelled() const { return m_cancelled.load(); }

    // For the transfer only: registers a running transfer's wake-up target
    // (false when already cancelled) and removes it when it ends.
    bool attach(void* multi);
    void detach(void* multi);

private:
    std::atomic<bool> m_cancelled{false};
    std::mutex m_lock;             // guards m_running
    std::vector<void*> m_running;  // CURLM* of the calls in flight
};

struct HttpCallOptions {
    size_t maxReplyBytes = kHttpReplyMaxBytes;
    HttpCancel* cancel = nullptr;  // not owned; null: the call runs to its end
};

COREKIT_API bool CGHttpRequestGet(const char* url, char** body, int& length, int& error, bool useProxy,
                                  int connectTimeoutS, int timeoutS,
                                  const HttpCallOptions& options = HttpCallOptions());

COREKIT_API bool CGHttpRequestPost(const char* url, const char* header, const char* body,
                                   unsigned int bodyLength, char** response, int& responseLength, int& error,
                                   bool useProxy, int connectTimeoutS, int timeoutS,
                                   const HttpCallOptions& options = HttpCallOptions());

// The POST with further headers (name -> value) after `header`.
COREKIT_API bool CGHttpRequestPostWithHeader(const char* url, const char* header, const char* body,
                                             unsigned int bodyLength,
                                             const std::map<std::string, std::string>& headers,
                                             char** response, int& responseLength, int& error, bool useProxy,
                                             int connectTimeoutS, int timeoutS,
                                             const HttpCallOptions& options = HttpCallOptions());

// Multipart POST of one file: the form field "file" carries the bytes of
// localPath under the file name uploadName. Proxy from the standard
// variables, 10 s to connect, 120 s for the whole upload.
COREKIT_API bool CGHttpUploadFile(const char* url, const char* localPath, const char* uploadName,
                                  char** reply, int& replyLength,
                                  const HttpCallOptions& options = HttpCallOptions());

// Releases an answer body of the calls above and sets the pointer to null;
// null is ignored.
COREKIT_API void CGHttpFree(char*& body);

}  // namespace corekit
