// The crash report tool's reading of the service's answer to its summary:
// the key/data pairs, the URL and Base64 decoding, RC4 and the nRet/Config
// pairs. Input: the response body.

#include "crashpost/upload/upload_codec.h"

#include <cstdint>
#include <string>

// The tool's logger stays off in this program, as in any host that exports this.
extern "C" __attribute__((visibility("default"), used)) const int NoVQLog = 1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    (void)crashpost::ParseCmd3Reply(body, crashpost::kDefaultUploadRc4Key);
    const std::string text = crashpost::DecryptPayload(body, crashpost::kDefaultUploadRc4Key);
    // What goes out must come back.
    if (crashpost::DecryptPayload(crashpost::EncryptPayload(text, crashpost::kDefaultUploadRc4Key),
                                  crashpost::kDefaultUploadRc4Key) != text)
        __builtin_trap();
    return 0;
}
