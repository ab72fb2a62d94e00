/*
 * Walks a dump held in memory from front to back, one record at a time: a fixed header, then as
 * many payload bytes as the header says. Each payload is kept as bytes and, unless its type is
 * raw, also parsed into the message that newDumpMessage picks. The walk ends at the first damage,
 * and the records read before it are still returned.
 */
#include "gamelink/debug/dump_reader.h"

#include <fstream>
#include <iterator>

#include "gamelink/debug/debugger_proto_stream.h"
#include "gamelink/debug/gamelinkdebug.pb.h"

namespace cg::client::debug {

namespace {

// Type 1 byte, sub-type 1, time 8 and length 8.
constexpr size_t kHeaderSize = 18;

// Eight bytes ending in 1, 2 give 258. The sum is built unsigned so that shifting into the top bit
// is well defined; eight 0xff bytes come out as -1.
int64_t getInt64BigEndian(const unsigned char* in) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
    return static_cast<int64_t>(v);
}

// Tells raw records from unknown ones, since newDumpMessage returns null for both.
bool rawRecord(uint8_t type, uint8_t subType) {
    return (type == DDT_AV && subType == DAVDT_VIDEO) || (type == kProtoStreamRecordType && subType == 0);
}

}  // namespace

std::unique_ptr<google::protobuf::Message> newDumpMessage(uint8_t type, uint8_t subType) {
    if (type == DDT_INPUT) {
        switch (subType) {
            case DIDT_STRING:
                return std::make_unique<DebuggerInputStringData>();
            case DIDT_GAMECONTROLLER:
                return std::make_unique<DebuggerInputGameControllerData>();
            case DIDT_KEYBOARD:
                return std::make_unique<DebuggerInputKeyboardData>();
            case DIDT_MOUSE_KEY:
                return std::make_unique<DebuggerInputMouseKeyData>();
            case DIDT_MOUSE_POS:
                return std::make_unique<DebuggerInputMousePosData>();
            case DIDT_MOUSE_MOVE:
                return std::make_unique<DebuggerInputMouseMoveData>();
            case DIDT_MOUSE_WHEEL:
                return std::make_unique<DebuggerInputMouseWheelData>();
            default:
                return nullptr;
        }
    }
    // Outside input records only sub-type 0 has a message, so 1/1 is unknown.
    if (subType != 0) return nullptr;
    switch (type) {
        case DDT_LOG:
            return std::make_unique<DebuggerLogData>();
        case DDT_ENV:
            return std::make_unique<DebuggerEnvData>();
        case DDT_FRAME_INFO:
            return std::make_unique<DebuggerFrameInfoData>();
        case DDT_PERF:
            return std::make_unique<DebuggerPerfData>();
        default:
            return nullptr;
    }
}

DumpReadResult readDump(const std::string& bytes) {
    DumpReadResult result;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t offset = 0;
    // Reads offset by reference, so it reports the start of the current record. It moves the
    // result out, so the caller must return at once.
    auto fail = [&](DumpReadError error) {
        result.error = error;
        result.errorOffset = offset;
        return std::move(result);
    };
    while (offset < bytes.size()) {
        if (bytes.size() - offset < kHeaderSize) return fail(DumpReadError::kTruncatedHeader);
        DumpRecord record;
        record.type = data[offset];
        record.subType = data[offset + 1];
        record.timeMs = getInt64BigEndian(data + offset + 2);
        const int64_t length = getInt64BigEndian(data + offset + 10);
        // Must come before the unsigned cast below, which would turn -1 into a huge length.
        if (length < 0) return fail(DumpReadError::kBadLength);
        // Compares with the bytes left instead of adding length to offset, which a huge length
        // could overflow. The header check keeps the subtraction from going below zero: with 21
        // bytes left, length 3 passes and 4 fails.
        if (static_cast<uint64_t>(length) > bytes.size() - offset - kHeaderSize)
            return fail(DumpReadError::kTruncatedPayload);
        record.payload.assign(bytes, offset + kHeaderSize, static_cast<size_t>(length));
        if (!rawRecord(record.type, record.subType)) {
            record.message = newDumpMessage(record.type, record.subType);
            if (!record.message) return fail(DumpReadError::kUnknownRecord);
            if (!record.message->ParseFromString(record.payload)) return fail(DumpReadError::kBadMessage);
        }
        result.records.push_back(std::move(record));
        offset += kHeaderSize + static_cast<size_t>(length);
    }
    return result;
}

DumpReadResult readDumpFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        DumpReadResult result;
        result.error = DumpReadError::kCannotOpen;
        return result;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return readDump(bytes);
}

}  // namespace cg::client::debug
