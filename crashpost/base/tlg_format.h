#pragma once

// The tool's log file (".tlg"): a plain sequence of binary records, each a
// 168-byte little-endian header followed by three UTF-16 texts (function
// name, tag, message) and extra data. The tag and the message are
// scrambled: unit i is XORed with kTlgScramble[i % 64] and the terminator
// is the table entry at (length % 64), so it unscrambles to zero.
//
// Header (offsets in bytes): 0 u32 record size (a multiple of 4); 4 u32
// level; 8 u32 0; 12 u32 process id; 16 u32 thread id; 20 u32 tick count
// (ms); 24, 28 u32 0; 32 i64 time (s since 1970); 40 2 x u32 0; 48 u32 run
// id; 52 u32 process start tick (ms); 56, 58, 60, 62 u16 offsets of the
// function name (168), the tag, the message and the extra data; 64 u16 0;
// 66 38 reserved bytes; 104 32 x u16 source file name, at most 31 units,
// zero-terminated.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace crashpost {

constexpr size_t kTlgHeaderBytes = 168;
constexpr size_t kTlgSourceFileUnits = 32;
constexpr size_t kTlgScrambleEntries = 64;
extern const uint16_t kTlgScramble[kTlgScrambleEntries];

// Longest texts a record keeps, in UTF-16 units; longer ones are cut so that
// every offset fits its 16 bits.
constexpr size_t kTlgMaxFunctionUnits = 255;
constexpr size_t kTlgMaxTagUnits = 255;
constexpr size_t kTlgMaxMessageUnits = 32000;

struct TlgRecord {
    uint32_t level = 0;
    uint32_t processId = 0;
    uint32_t threadId = 0;
    uint32_t tickCountMs = 0;
    int64_t timeSeconds = 0;
    uint32_t runId = 0;
    uint32_t processStartTickMs = 0;
    std::string sourceFile;  // UTF-8
    std::string function;
    std::string tag;
    std::string message;
    std::string extra;  // raw bytes; this tool writes none
};

// The record's bytes; texts longer than the limits above are cut.
std::string encodeTlgRecord(const TlgRecord& record);

// Decodes every record of `bytes` into `records`. False at the first record
// that is cut short or inconsistent (size, offsets, a text without its
// terminator); `error` then says which and where, and the records before it
// stay in `records`.
bool decodeTlgRecords(const std::string& bytes, std::vector<TlgRecord>* records, std::string* error);

}  // namespace crashpost
