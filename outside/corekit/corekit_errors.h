#pragma once

// Result codes of corekit. The HTTP calls report through their `error`
// argument; the web API engine through its int result.

namespace corekit {

// HTTP calls (CGHttpRequestGet, CGHttpRequestPost, ...), `error` argument:
constexpr int kHttpOk = 0;                 // answered with a status of 200..299
constexpr int kHttpErrBadArgument = -1;    // null or empty URL, or a null output
constexpr int kHttpErrNoMemory = -2;       // no transfer handle or answer buffer
constexpr int kHttpErrReplyTooLarge = -3;  // the answer passed the call's byte cap; no body handed out
constexpr int kHttpErrCancelled = -4;      // abandoned through the call's HttpCancel
// 1..99: the libcurl code (CURLcode) of a transfer that failed (6 host not
//        resolved, 7 connect failed, 28 time-out, ...).
// 100..599: the HTTP status of an answer outside 200..299; its body is still
//        handed out.
constexpr int kHttpStatusFirst = 100;

// Web API engine (WebApiEngine::Do, DownloadData), result:
constexpr int kWebApiOk = 0;                 // answered with a status of 200..299
constexpr int kWebApiErrBadMessage = -1;     // null message, no send or receive object, or empty URL
constexpr int kWebApiErrBadQuery = -2;       // a GET whose send object does not serialise to a JSON object
constexpr int kWebApiErrNoMemory = -3;       // no transfer handle, or no memory for the answer
constexpr int kWebApiErrReplyTooLarge = -4;  // the answer passed the engine's byte cap (JSON or download)
constexpr int kWebApiErrHttpStatusBase = 10000;  // 10000 + the HTTP status of an answer outside 200..299
// 1..99: the libcurl code of a transfer that failed.

// base64_encode / base64_decode, result:
constexpr int kBase64Ok = 0;
constexpr int kBase64ErrBadArgument = -1;  // null input, output or size
constexpr int kBase64ErrNoSpace = -2;      // the output capacity is too small
constexpr int kBase64ErrBadInput = -3;     // decode: not Base64 text

}  // namespace corekit
