#pragma once

// The upload service's answer to a dump upload, a JSON object
//   {"code": <int>, "msg": "<text>", "data": {"filename": "<name>"}}
// of which only "code" is required. The bytes are the service's, so every
// field is checked for its type before it is read.

#include <string>

namespace cg::client::debug {

struct UploadReply {
    int code = 0;          // the service's result, clamped to int; 0 is success
    std::string msg;       // "" when absent or not a string
    std::string fileName;  // data.filename; "" when absent or not a string
};

// Null with *reply filled, or the reason the body is no answer ("json parse
// failed", "result has no code", "result code is not int"); *reply is then
// left as it was.
const char* parseUploadReply(const std::string& body, UploadReply* reply);

}  // namespace cg::client::debug
