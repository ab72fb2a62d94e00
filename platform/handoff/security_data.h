#pragma once

// The launch hand-off of the session credentials: a memory file holding
// one SecurityDataBlock, handed to the player when it is started and
// named there by its decimal descriptor (the "sd" option).
//
// Block layout, little-endian:
//   0  u32  magic kSecurityDataMagic (the bytes 'D' 'S' 'V' 'M' in memory)
//   4  u16  length of the JSON text that follows
//   6  ...  UTF-8 JSON, no terminator
//
// Writer (the launcher side): a new memfd with the block, close-on-exec
// from its creation to its close, so that no other child the launcher (or
// a library in it) starts meanwhile inherits the credentials. The player's
// start alone hands it on (platform/process/child_spawn.h), under the
// number its command line names.
//
// Reader (the player): the descriptor text must be a plain decimal number
// above 2 (stdin, stdout and stderr are never a block) that fstat accepts
// as a regular file. The file is mapped read-only, at most
// kSecurityDataMaxSize bytes; the block is refused unless its magic matches
// and 6 + length fits inside what was mapped, so nothing is read past the
// mapping. The JSON is copied out, the mapping undone and the descriptor
// closed, whatever the outcome, once it was found to be a regular file: the
// credentials do not stay reachable in the process. A descriptor that is
// not a regular file is not ours and is left alone.
//
// Threads: any thread; no shared state.

#include <cstddef>
#include <cstdint>
#include <string>

namespace morva::platform {

constexpr uint32_t kSecurityDataMagic = 0x4D565344;  // "MVSD", most significant byte first
constexpr size_t kSecurityDataHeaderSize = 6;
constexpr size_t kSecurityDataMaxJson = 0xFFFF;
constexpr size_t kSecurityDataMaxSize = kSecurityDataHeaderSize + kSecurityDataMaxJson;

enum class HandOffStatus {
    kOk,
    kBadDescriptor,  // not a decimal number above 2, or fstat refused it
    kNotAFile,       // fstat accepted it, but it is no regular file (left open)
    kMapFailed,
    kTooShort,  // fewer bytes than the header
    kBadMagic,
    kLengthPastEnd,  // 6 + length beyond the mapped bytes
};

const char* handOffStatusText(HandOffStatus status);

// A new close-on-exec memfd holding exactly `bytes`; its descriptor, or -1.
// The writer below uses it; tests use it to hand over malformed blocks.
int writeHandOffBytes(const void* bytes, size_t size);

// A new close-on-exec memfd holding the block for `json`; its descriptor, or
// -1 when the JSON is longer than kSecurityDataMaxJson or the memfd cannot
// be made. The caller closes it once the child has started.
int writeSecurityData(const std::string& json);

// Reads the block behind the descriptor text (see above); on kOk `json`
// holds the JSON bytes.
HandOffStatus readSecurityData(const std::string& descriptorText, std::string& json);

}  // namespace morva::platform
