// The upload service's answer to a dump upload is peer bytes: any body
// must be read without crashing, throwing or leaking; a refused body leaves
// the reply as it was.
//
// Input: the reply body.

#include "gamelink/debug/upload_reply.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const std::string body(reinterpret_cast<const char*>(data), size);
    cg::client::debug::UploadReply reply;
    reply.code = -12345;
    reply.msg = "untouched";
    const char* reason = cg::client::debug::parseUploadReply(body, &reply);
    if (reason != nullptr && (reply.code != -12345 || reply.msg != "untouched")) std::abort();
    if (reason == nullptr && (reply.msg.size() > size || reply.fileName.size() > size)) std::abort();
    return 0;
}
