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
// TLS peers are verified against the system's certificate store.

#include "outside/corekit/corekit_export.h"

#include <map>
#include <string>

namespace corekit {

COREKIT_API bool CGHttpRequestGet(const char* url, char** body, int& length, int& error, bool useProxy,
                                  int connectTimeoutS, int timeoutS);

COREKIT_API bool CGHttpRequestPost(const char* url, const char* header, const char* body,
                                   unsigned int bodyLength, char** response, int& responseLength, int& error,
                                   bool useProxy, int connectTimeoutS, int timeoutS);

// The POST with further headers (name -> value) after `header`.
COREKIT_API bool CGHttpRequestPostWithHeader(const char* url, const char* header, const char* body,
                                             unsigned int bodyLength,
                                             const std::map<std::string, std::string>& headers,
                                             char** response, int& responseLength, int& error, bool useProxy,
                                             int connectTimeoutS, int timeoutS);

// Multipart POST of one file: the form field "file" carries the bytes of
// localPath under the file name uploadName. Proxy from the standard
// variables, 10 s to connect, 120 s for the whole upload.
COREKIT_API bool CGHttpUploadFile(const char* url, const char* localPath, const char* uploadName,
                                  char** reply, int& replyLength);

// Releases an answer body of the calls above and sets the pointer to null;
// null is ignored.
COREKIT_API void CGHttpFree(char*& body);

}  // namespace corekit
