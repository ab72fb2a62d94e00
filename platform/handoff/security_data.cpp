/*
 * Carries a JSON text between processes in a memory file. The writer puts a six-byte header before
 * the text and passes the block to the general byte writer, which returns the open descriptor to
 * its caller. The reader takes the descriptor as text, validates it in stages and returns a
 * status, with the JSON filled only on kOk. Ownership turns on the regular-file check: before it
 * the descriptor stays with the caller, after it the reader closes it.
 */
#include "platform/handoff/security_data.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace morva::platform {

namespace {

// A plain decimal descriptor number above 2; -1 for anything else (a sign,
// spaces, other characters, an empty text or a number beyond int).
int parseDescriptor(const std::string& text) {
    // Ten digits are enough for INT_MAX, 2147483647, and keep the sum far from overflowing long
    // long. Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10) return -1;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    if (value <= 2 || value > INT_MAX) return -1;
    return static_cast<int>(value);
}

}  // namespace

const char* handOffStatusText(HandOffStatus status) {
    switch (status) {
        // There is no default label, so compilers that check enum switches can point out a status
        // added without a text.
        case HandOffStatus::kOk:
            return "ok";
        case HandOffStatus::kBadDescriptor:
            return "bad descriptor";
        case HandOffStatus::kNotAFile:
            return "not a file";
        case HandOffStatus::kMapFailed:
            return "map failed";
        case HandOffStatus::kTooShort:
            return "too short";
        case HandOffStatus::kBadMagic:
            return "bad magic";
        case HandOffStatus::kLengthPastEnd:
            return "length past the end";
    }
    return "unknown";
}

int writeHandOffBytes(const void* bytes, size_t size) {
    const int fd = memfd_create("morva_security_data", MFD_CLOEXEC);
    if (fd < 0) return -1;
    const char* at = static_cast<const char*>(bytes);
    size_t left = size;
    while (left > 0) {
        const ssize_t n = write(fd, at, left);
        // An interrupted write moved nothing and is simply repeated. A short write advances the
        // pointer and continues, and a result of 0 counts as failure so that the loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        at += n;
        left -= static_cast<size_t>(n);
    }
    return fd;
}

int writeSecurityData(const std::string& json) {
    // Must precede the narrowing to 16 bits: a size of 0x10000 would otherwise be stored as length
    // 0.
    if (json.size() > kSecurityDataMaxJson) return -1;
    std::string block(kSecurityDataHeaderSize, '\0');
    const uint32_t magic = kSecurityDataMagic;
    const uint16_t length = static_cast<uint16_t>(json.size());
    // Shifting out the low byte first fixes the order on any host: 0x4D565344 gives 0x44, 0x53,
    // 0x56, 0x4D.
    for (int i = 0; i < 4; ++i) block[i] = static_cast<char>((magic >> (8 * i)) & 0xFF);
    block[4] = static_cast<char>(length & 0xFF);
    block[5] = static_cast<char>(length >> 8);
    block += json;
    return writeHandOffBytes(block.data(), block.size());
}

HandOffStatus readSecurityData(const std::string& descriptorText, std::string& json) {
    // Cleared before any check, so no failure leaves the caller with old contents.
    json.clear();
    const int fd = parseDescriptor(descriptorText);
    if (fd < 0) return HandOffStatus::kBadDescriptor;
    struct stat info;
    if (fstat(fd, &info) != 0) return HandOffStatus::kBadDescriptor;
    if (!S_ISREG(info.st_mode)) return HandOffStatus::kNotAFile;

    HandOffStatus status = HandOffStatus::kOk;
    // A negative size would turn into a huge size_t, so it counts as 0 and ends as kTooShort.
    const size_t fileSize = info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0;
    const size_t mapped = std::min(fileSize, kSecurityDataMaxSize);
    // Checked before mapping because mmap refuses a length of 0, and because the header bytes are
    // read without further tests.
    if (mapped < kSecurityDataHeaderSize) {
        status = HandOffStatus::kTooShort;
    } else {
        void* view = mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE, fd, 0);
        if (view == MAP_FAILED) {
            status = HandOffStatus::kMapFailed;
        } else {
            const auto* bytes = static_cast<const unsigned char*>(view);
            const uint32_t magic = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                                   (static_cast<uint32_t>(bytes[2]) << 16) |
                                   (static_cast<uint32_t>(bytes[3]) << 24);
            const size_t length = static_cast<size_t>(bytes[4]) | (static_cast<size_t>(bytes[5]) << 8);
            if (magic != kSecurityDataMagic) {
                status = HandOffStatus::kBadMagic;
            } else if (kSecurityDataHeaderSize + length > mapped) {
                status = HandOffStatus::kLengthPastEnd;
            } else {
                // The copy has to be made before munmap, as the bytes are unreachable afterwards.
                json.assign(reinterpret_cast<const char*>(bytes) + kSecurityDataHeaderSize, length);
            }
            munmap(view, mapped);
        }
    }
    close(fd);
    return status;
}

}  // namespace morva::platform
