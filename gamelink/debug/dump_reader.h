#pragma once

// Reads ".morvadmp" dump files back into records and, where the record type
// has one, the cg.client.debug message of its payload. A test helper: the
// client only writes dumps.
//
// Record types with a message: 1/0 DebuggerLogData, 2/0 DebuggerEnvData,
// 4/0 DebuggerFrameInfoData, 5/0 DebuggerPerfData and 6/<input kind> the
// input leaf message of that kind. Raw records (3/2 video bytes, 171/0
// protocol bytes) keep only their payload.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

namespace cg::client::debug {

struct DumpRecord {
    uint8_t type = 0;
    uint8_t subType = 0;
    int64_t timeMs = 0;
    std::string payload;
    // Null for raw records.
    std::unique_ptr<google::protobuf::Message> message;

    // The message as `T`, or null when it is absent or of another type.
    template <class T>
    const T* as() const {
        return dynamic_cast<const T*>(message.get());
    }
};

enum class DumpReadError {
    kNone,
    kCannotOpen,        // the file cannot be read
    kTruncatedHeader,   // fewer than 18 bytes left for a header
    kBadLength,         // a negative length
    kTruncatedPayload,  // the length runs past the end
    kUnknownRecord,     // a type and sub-type that no writer makes
    kBadMessage,        // the payload does not parse as its message
};

struct DumpReadResult {
    std::vector<DumpRecord> records;  // every record before the error
    DumpReadError error = DumpReadError::kNone;
    size_t errorOffset = 0;  // where the record that failed begins
};

// A new empty message for a record type, or null for raw and unknown types.
std::unique_ptr<google::protobuf::Message> newDumpMessage(uint8_t type, uint8_t subType);

DumpReadResult readDump(const std::string& bytes);
DumpReadResult readDumpFile(const std::string& path);

}  // namespace cg::client::debug
