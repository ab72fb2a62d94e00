#pragma once

// The analytics collector's tagged binary encoding.
//
// Every value is a field: a head carrying a tag number (0..255) and a
// TagFieldType, then the payload. A structure is the sequence of its fields
// in increasing tag order. Multi-byte numbers are big-endian.
//
// Head: a tag of 0..14 shares one byte with the type (tag in the high four
// bits); a tag of 15 or more is the byte 0xF0 | type followed by the tag.
//
// TagWriter appends fields to a buffer it owns, always in the smallest form
// that holds the value. TagReader looks fields up by tag in bytes it does not
// own: it skips fields with lower tags, treats a higher tag, a structure end
// or the end of the data as "absent", and never moves backwards, so fields
// are read in increasing tag order. Every read checks the remaining length
// first; nothing is read past the data, whatever the input.
//
// Results: kTagOk, kTagDecodeError (with a diagnostic text in error()) or
// kTagMemoryError. The texts are diagnostics; callers act on the result.
//
// Threads: a writer or reader is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lumeta {

enum TagFieldType : uint8_t {
    FIELD_CHAR = 0,           // 1 byte, signed
    FIELD_SHORT = 1,          // 2 bytes
    FIELD_INT32 = 2,          // 4 bytes
    FIELD_INT64 = 3,          // 8 bytes
    FIELD_FLOAT = 4,          // 4 bytes; never written, skipped when read
    FIELD_DOUBLE = 5,         // 8 bytes; never written, skipped when read
    FIELD_SHORT_STRING = 6,   // 1-byte length, the bytes
    FIELD_LONG_STRING = 7,    // 4-byte length, the bytes
    FIELD_MAP = 8,            // count (int, tag 0), then key (tag 0) and value (tag 1) per entry
    FIELD_LIST = 9,           // count (int, tag 0), then each element (tag 0)
    FIELD_STRUCT_BEGIN = 10,  // the nested fields up to the matching end
    FIELD_STRUCT_END = 11,    // no payload; always the byte 0x0B
    FIELD_ZERO = 12,          // no payload; the value 0
    FIELD_BYTES = 13,         // the byte 0x00, the length (int, tag 0), the bytes
    // 14 and 15 are invalid.
};

constexpr int kTagOk = 0;
constexpr int kTagDecodeError = -3;
constexpr int kTagMemoryError = -5;

// A long string is accepted by the reader up to this many bytes.
constexpr uint32_t kTagMaxStringSize = 104857600;
// The reader's error text field holds this many bytes (31 characters + NUL).
constexpr size_t kTagErrorSize = 32;

using Bytes = std::vector<uint8_t>;
// String to string, in stored order (the order is kept on the wire).
using TextMap = std::vector<std::pair<std::string, std::string>>;
// String to bytes, in stored order.
using BytesMap = std::vector<std::pair<std::string, Bytes>>;
// Key and value fields as their raw encodings (head and payload).
using RawMap = std::vector<std::pair<Bytes, Bytes>>;
// Elements as their raw encodings.
using RawFields = std::vector<Bytes>;

class TagWriter {
public:
    // The buffer starts at 128 bytes of capacity and grows to twice the size
    // needed.
    TagWriter();

    int writeChar(uint8_t tag, int8_t value);
    int writeBool(uint8_t tag, bool value);
    int writeShort(uint8_t tag, int16_t value);
    int writeInt32(uint8_t tag, int32_t value);
    int writeInt64(uint8_t tag, int64_t value);
    int writeString(uint8_t tag, const std::string& value);
    int writeString(uint8_t tag, const char* data, size_t size);
    int writeBytes(uint8_t tag, const Bytes& value);
    int writeBytes(uint8_t tag, const uint8_t* data, size_t size);
    int writeTextMap(uint8_t tag, const TextMap& map);
    int writeBytesMap(uint8_t tag, const BytesMap& map);
    // Each element is already a whole field with tag 0; its bytes are copied.
    int writeList(uint8_t tag, const RawFields& elements);
    // The structure begin head, the fields `writeFields(TagWriter&) -> int`
    // appends, the end byte. A failing writeFields' result is returned.
    template <class F>
    int writeStruct(uint8_t tag, F&& writeFields) {
        int rc = writeHead(tag, FIELD_STRUCT_BEGIN);
        if (rc != kTagOk) return rc;
        rc = writeFields(*this);
        if (rc != kTagOk) return rc;
        const uint8_t end = 0x0B;
        return append(&end, 1);
    }

    int writeHead(uint8_t tag, TagFieldType type);
    // Raw bytes, for elements encoded elsewhere.
    int append(const uint8_t* data, size_t size);

    const Bytes& bytes() const { return m_out; }
    Bytes take() { return std::move(m_out); }
    size_t size() const { return m_out.size(); }
    size_t capacity() const { return m_out.capacity(); }

private:
    int appendBigEndian(uint64_t value, int width);

    Bytes m_out;
};

class TagReader {
public:
    // Reads `size` bytes at `data`, which must outlive the reader.
    TagReader(const uint8_t* data, size_t size);
    explicit TagReader(const Bytes& data) : TagReader(data.data(), data.size()) {}

    // "required" readers fail with kTagDecodeError when the tag is absent;
    // optional ones then succeed and leave the destination unchanged.
    int readChar(uint8_t tag, int8_t& out, bool required);
    int readBool(uint8_t tag, bool& out, bool required);
    int readShort(uint8_t tag, int16_t& out, bool required);
    int readInt32(uint8_t tag, int32_t& out, bool required);
    int readInt64(uint8_t tag, int64_t& out, bool required);
    int readString(uint8_t tag, std::string& out, bool required);
    int readBytes(uint8_t tag, Bytes& out, bool required);
    // Any map; keys and values kept as raw fields.
    int readMap(uint8_t tag, RawMap& out, bool required);
    // A map of strings (key tag 0) to strings (value tag 1).
    int readTextMap(uint8_t tag, TextMap& out, bool required);
    // A map of strings to bytes. An entry whose key or value cannot be read
    // does not end the map: that key or value stays empty.
    int readBytesMap(uint8_t tag, BytesMap& out, bool required);
    int readList(uint8_t tag, RawFields& out, bool required);
    // Hands the nested structure's fields (without the end byte) to
    // `readFields(TagReader&) -> int`; afterwards the position is past the
    // end byte. A failing readFields' result is returned, its error text
    // copied here.
    template <class F>
    int readStruct(uint8_t tag, F&& readFields, bool required) {
        size_t begin = 0, end = 0;
        int rc = findStruct(tag, required, begin, end);
        if (rc != 1) return rc;
        TagReader inner(m_data + begin, end - begin);
        rc = readFields(inner);
        if (rc != kTagOk) setErrorText(inner.error());
        return rc;
    }

    size_t position() const { return m_pos; }
    size_t size() const { return m_size; }
    bool atEnd() const { return m_pos >= m_size; }
    // The text of the last decoding error, cut to 31 characters ("" if none).
    const char* error() const { return m_error; }

private:
    struct Head {
        uint8_t type = 0;
        uint8_t tag = 0;
        size_t length = 0;  // 1 or 2 bytes
    };

    // 1 when the wanted tag's head was found (position past it, m_head set),
    // 0 when it is absent and optional, kTagDecodeError otherwise.
    int seek(uint8_t tag, bool required);
    int peekHead(Head& head);
    bool need(size_t count);
    // What is left to skip of an enclosing map, list or structure.
    struct SkipFrame {
        bool untilEnd;       // a structure: up to its end head
        uint64_t remaining;  // a map or list: fields still to skip
    };
    // Skips the payload of a field whose head has been read; nested fields
    // are walked without recursion, so no input can exhaust the stack.
    int skipField(uint8_t tag, uint8_t type);
    int skipPayload(uint8_t tag, uint8_t type, std::vector<SkipFrame>& pending);
    int skipBytes(size_t count);
    // The struct at `tag`: 1 with [begin, end) its fields, or 0 / an error.
    int findStruct(uint8_t tag, bool required, size_t& begin, size_t& end);
    // The map whose head seek found.
    int readMapBody(uint8_t tag, RawMap& out);
    int captureField(Bytes& out);
    uint64_t readBigEndian(int width);
    // The readers of whole numbers: a field of its own width or any narrower
    // one (a writer sends each value in the fewest bytes that hold it), sign
    // extended; a wider field or any other type is a mismatch.
    template <typename T>
    int readWholeNumber(uint8_t tag, T& out, bool required, const char* typeName);

    void setError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void setErrorText(const char* text);

    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    Head m_head;  // the last head found by seek
    char m_error[kTagErrorSize] = {};
};

}  // namespace lumeta
