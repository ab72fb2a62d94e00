// Launcher bytes through the hand-off reader: the input becomes the memory
// file behind a descriptor, as the launcher side would leave it. Whatever
// the bytes, the reader answers, copies out no more than the block claims
// inside the file, and closes the descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/handoff/security_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = morva::platform::writeHandOffBytes(data, size);
    if (fd < 0) return 0;
    std::string json;
    const morva::platform::HandOffStatus status = morva::platform::readSecurityData(std::to_string(fd), json);
    if (status == morva::platform::HandOffStatus::kOk) {
        if (size < morva::platform::kSecurityDataHeaderSize ||
            json.size() + morva::platform::kSecurityDataHeaderSize > size)
            __builtin_trap();
    } else if (!json.empty()) {
        __builtin_trap();
    }
    if (fcntl(fd, F_GETFD) >= 0) __builtin_trap();
    return 0;
}
