/*
 * Draws 16 random bytes, stamps the version and variant bits into them and writes them out as hex.
 */
#include "gamelink/base/uuid.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

extern "C" {

int uuid_get(char* buf) {
    if (!buf) return -1;
    std::memset(buf, 0, 32);
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may be interrupted by a signal, so the loop retries and counts what has arrived.
    while (got < sizeof(bytes)) {
        ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant binary 10
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // High half first: byte 0x4f becomes "4" then "f".
        buf[2 * i] = kDigits[bytes[i] >> 4];
        buf[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return 0;
}

}  // extern "C"
