/*
 * Encodes values as tagged, typed fields in big-endian order and decodes them again. The writer
 * appends a head and then a payload to one buffer, and does not take back bytes already written
 * when a later step fails. The reader moves a single position forward: seek() finds a field's
 * head, then the typed read consumes its payload. Because seek() skips lower tags for good, fields
 * must be read in ascending tag order. Containers store their count as an integer field with tag
 * 0, and raw elements can be decoded later by a reader of their own.
 */
#include "outside/lumeta/tag_codec.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace lumeta {

namespace {

constexpr size_t kInitialCapacity = 128;

}  // namespace

// ---------------------------------------------------------------- writer

TagWriter::TagWriter() { m_out.reserve(kInitialCapacity); }

// Every byte of output passes through here. The size test comes first, so a null pointer with size
// 0 succeeds, as an empty vector may supply.
int TagWriter::append(const uint8_t* data, size_t size) {
    if (size == 0) return kTagOk;
    if (data == nullptr) return kTagMemoryError;
    const size_t needed = m_out.size() + size;
    try {
        // Reserving twice the needed size keeps a run of small appends from reallocating each
        // time. With 120 bytes held and a capacity of 128, adding 20 needs 140 and reserves 280.
        if (needed > m_out.capacity()) m_out.reserve(needed * 2);
        m_out.insert(m_out.end(), data, data + size);
    } catch (const std::bad_alloc&) {
        return kTagMemoryError;
    } catch (const std::length_error&) {
        return kTagMemoryError;
    }
    return kTagOk;
}

// Writes the low width bytes of value, highest first; width must be 1 to 8. For 300 (0x012C) and
// width 2, the shifts by 8 and 0 give 01 2C.
int TagWriter::appendBigEndian(uint64_t value, int width) {
    uint8_t b[8];
    for (int i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    return append(b, static_cast<size_t>(width));
}

// The low four bits of the first byte hold the type and the high four the tag. Tag 2 with type 6
// gives 0x26. A high half of 15 means the tag follows in a second byte, so tag 15 itself already
// needs the long form, and tag 200 with type 6 gives F6 C8.
int TagWriter::writeHead(uint8_t tag, TagFieldType type) {
    if (tag < 15) {
        const uint8_t head = static_cast<uint8_t>((tag << 4) | type);
        return append(&head, 1);
    }
    const uint8_t head[2] = {static_cast<uint8_t>(0xF0 | type), tag};
    return append(head, 2);
}

int TagWriter::writeChar(uint8_t tag, int8_t value) {
    // Zero is carried by the type alone and has no payload. The wider integer writers end up here
    // too when their value is zero.
    if (value == 0) return writeHead(tag, FIELD_ZERO);
    int rc = writeHead(tag, FIELD_CHAR);
    if (rc != kTagOk) return rc;
    return appendBigEndian(static_cast<uint8_t>(value), 1);
}

int TagWriter::writeBool(uint8_t tag, bool value) { return writeChar(tag, value ? 1 : 0); }

// Each integer writer passes a value that fits a narrower type down to the next writer, so the
// field takes the smallest width that holds it. Here 100 becomes a char field, while 200 stays a
// short with payload 00 C8.
int TagWriter::writeShort(uint8_t tag, int16_t value) {
    if (value >= -128 && value <= 127) return writeChar(tag, static_cast<int8_t>(value));
    int rc = writeHead(tag, FIELD_SHORT);
    if (rc != kTagOk) return rc;
    return appendBigEndian(static_cast<uint16_t>(value), 2);
}

int TagWriter::writeInt32(uint8_t tag, int32_t value) {
    if (value >= -32768 && value <= 32767) return writeShort(tag, static_cast<int16_t>(value));
    int rc = writeHead(tag, FIELD_INT32);
    if (rc != kTagOk) return rc;
    return appendBigEndian(static_cast<uint32_t>(value), 4);
}

int TagWriter::writeInt64(uint8_t tag, int64_t value) {
    // A 64-bit 300 goes down through writeInt32 to writeShort and is stored in two payload bytes.
    // Readers must therefore accept widths below the one they ask for.
    if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())
        return writeInt32(tag, static_cast<int32_t>(value));
    int rc = writeHead(tag, FIELD_INT64);
    if (rc != kTagOk) return rc;
    return appendBigEndian(static_cast<uint64_t>(value), 8);
}

int TagWriter::writeString(uint8_t tag, const std::string& value) {
    return writeString(tag, value.data(), value.size());
}

int TagWriter::writeString(uint8_t tag, const char* data, size_t size) {
    // Arguments are checked before the head is written, so a refused string leaves the buffer as
    // it was.
    if (data == nullptr && size > 0) return kTagMemoryError;
    if (size > std::numeric_limits<uint32_t>::max()) return kTagMemoryError;
    int rc;
    // The length prefix takes one byte up to 255 and four bytes from 256 on, where 256 is written
    // as 00 00 01 00. The type in the head tells the reader which form follows.
    if (size < 256) {
        rc = writeHead(tag, FIELD_SHORT_STRING);
        if (rc == kTagOk) rc = appendBigEndian(size, 1);
    } else {
        rc = writeHead(tag, FIELD_LONG_STRING);
        if (rc == kTagOk) rc = appendBigEndian(size, 4);
    }
    if (rc != kTagOk) return rc;
    return append(reinterpret_cast<const uint8_t*>(data), size);
}

int TagWriter::writeBytes(uint8_t tag, const Bytes& value) {
    return writeBytes(tag, value.data(), value.size());
}

// The payload is an element head, the length as an integer field with tag 0, and then the raw
// bytes. Three bytes are written after the field's own head as 00 00 03 and the data, where the
// second 00 is the head of the char-sized length.
int TagWriter::writeBytes(uint8_t tag, const uint8_t* data, size_t size) {
    if (data == nullptr && size > 0) return kTagMemoryError;
    if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kTagMemoryError;
    int rc = writeHead(tag, FIELD_BYTES);
    if (rc == kTagOk) rc = writeHead(0, FIELD_CHAR);  // the element head, the byte 0x00
    if (rc == kTagOk) rc = writeInt32(0, static_cast<int32_t>(size));
    if (rc != kTagOk) return rc;
    return append(data, size);
}

int TagWriter::writeTextMap(uint8_t tag, const TextMap& map) {
    if (map.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kTagMemoryError;
    int rc = writeHead(tag, FIELD_MAP);
    if (rc == kTagOk) rc = writeInt32(0, static_cast<int32_t>(map.size()));
    // Keys are written with tag 0 and values with tag 1, in the map's own order. Once rc holds an
    // error the remaining passes write nothing, and that first error is returned.
    for (const auto& [key, value] : map) {
        if (rc == kTagOk) rc = writeString(0, key);
        if (rc == kTagOk) rc = writeString(1, value);
    }
    return rc;
}

int TagWriter::writeBytesMap(uint8_t tag, const BytesMap& map) {
    if (map.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kTagMemoryError;
    int rc = writeHead(tag, FIELD_MAP);
    if (rc == kTagOk) rc = writeInt32(0, static_cast<int32_t>(map.size()));
    for (const auto& [key, value] : map) {
        if (rc == kTagOk) rc = writeString(0, key);
        if (rc == kTagOk) rc = writeBytes(1, value);
    }
    return rc;
}

// Each element must already be one complete encoded field, head included, because it is copied as
// it is and the count tells the reader how many fields to take.
int TagWriter::writeList(uint8_t tag, const RawFields& elements) {
    if (elements.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kTagMemoryError;
    int rc = writeHead(tag, FIELD_LIST);
    if (rc == kTagOk) rc = writeInt32(0, static_cast<int32_t>(elements.size()));
    for (const Bytes& e : elements)
        if (rc == kTagOk) rc = append(e.data(), e.size());
    return rc;
}

// ---------------------------------------------------------------- reader

TagReader::TagReader(const uint8_t* data, size_t size) : m_data(data), m_size(data ? size : 0) {}

void TagReader::setError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(m_error, sizeof(m_error), format, args);
    va_end(args);
}

// The text goes through "%s" so that a percent sign in it is not taken as a format directive.
void TagReader::setErrorText(const char* text) { std::snprintf(m_error, sizeof(m_error), "%s", text); }

// Guards reads of the data without moving the position. As m_pos never passes m_size, the
// subtraction cannot wrap, whereas adding a huge count to m_pos could. At position 8 of 10, a
// count of 3 fails because only 2 bytes remain.
bool TagReader::need(size_t count) {
    if (m_size - m_pos < count) {
        setError("buffer overflow when peekBuf, over %u.", static_cast<unsigned>(m_size));
        return false;
    }
    return true;
}

// Does no bounds check of its own: callers must have called need(width) first. The bytes 01 2C
// give 300, and the position ends after them.
uint64_t TagReader::readBigEndian(int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | m_data[m_pos++];
    return v;
}

int TagReader::skipBytes(size_t count) {
    if (!need(count)) return kTagDecodeError;
    m_pos += count;
    return kTagOk;
}

// Decodes the head at the current position without consuming it; the caller adds head.length when
// it accepts the field. The bytes F6 C8 give type 6, tag 200 and length 2.
int TagReader::peekHead(Head& head) {
    if (!need(1)) return kTagDecodeError;
    const uint8_t b = m_data[m_pos];
    head.type = b & 0x0F;
    head.tag = b >> 4;
    head.length = 1;
    if (head.tag == 15) {
        if (!need(2)) return kTagDecodeError;
        head.tag = m_data[m_pos + 1];
        head.length = 2;
    }
    return kTagOk;
}

// Returns 1 with m_head filled and the position on the payload, 0 when an optional field is
// absent, or an error code. With tags 0, 2 and 5 in the data, seeking 3 skips 0 and 2 and stops
// before 5, so a later seek for 5 still succeeds but one for 2 does not.
int TagReader::seek(uint8_t tag, bool required) {
    while (m_pos < m_size) {
        Head head;
        if (peekHead(head) != kTagOk) return kTagDecodeError;
        // A structure's end also ends the search, so a missing field is not looked up among the
        // fields of the enclosing structure.
        if (head.type == FIELD_STRUCT_END) break;
        if (head.tag < tag) {
            m_pos += head.length;
            if (skipField(head.tag, head.type) != kTagOk) return kTagDecodeError;
            continue;
        }
        if (head.tag == tag) {
            m_pos += head.length;
            m_head = head;
            return 1;
        }
        setError("tag %d not found", tag);
        break;
    }
    // Callers pass this 0 straight on without touching their output, so a value preset by the user
    // survives as the default.
    if (!required) return 0;
    setError("require field not exist, tag: %d", tag);
    return kTagDecodeError;
}

// Moves past the payload of one field whose head is already consumed. Maps, lists and structures
// are not walked here: they push a frame, and skipField() works through their content.
int TagReader::skipPayload(uint8_t tag, uint8_t type, std::vector<SkipFrame>& pending) {
    switch (type) {
        case FIELD_CHAR:
            return skipBytes(1);
        case FIELD_SHORT:
            return skipBytes(2);
        case FIELD_INT32:
        case FIELD_FLOAT:
            return skipBytes(4);
        case FIELD_INT64:
        case FIELD_DOUBLE:
            return skipBytes(8);
        case FIELD_SHORT_STRING:
            if (!need(1)) return kTagDecodeError;
            return skipBytes(readBigEndian(1));
        case FIELD_LONG_STRING:
            if (!need(4)) return kTagDecodeError;
            return skipBytes(readBigEndian(4));
        case FIELD_MAP:
        case FIELD_LIST: {
            int32_t count = 0;
            // The count is an ordinary integer field, so it may have any width up to four bytes.
            // No tag is below 0, so this seek never skips a field and cannot lead back into
            // skipField().
            if (readInt32(0, count, true) != kTagOk) return kTagDecodeError;
            if (count < 0) {
                if (type == FIELD_MAP)
                    setError("invalid map, tag: %d, size: %d", tag, count);
                else
                    setError("invalid size, tag: %d, type: %d, size: %d", tag, type, count);
                return kTagDecodeError;
            }
            // Each map entry is two fields, a key and a value. The product is taken in 64 bits
            // because a count of 2147483647 gives 4294967294 fields, too many for int32_t.
            const uint64_t fields = static_cast<uint64_t>(count) * (type == FIELD_MAP ? 2 : 1);
            if (fields > 0) pending.push_back({false, fields});
            return kTagOk;
        }
        case FIELD_STRUCT_BEGIN:
            // A structure has no count, so its frame stays open until the matching end head is
            // met.
            pending.push_back({true, 0});
            return kTagOk;
        case FIELD_STRUCT_END:
        case FIELD_ZERO:
            return kTagOk;
        case FIELD_BYTES: {
            Head element;
            if (peekHead(element) != kTagOk) return kTagDecodeError;
            m_pos += element.length;
            if (element.type != FIELD_CHAR) {
                setError("skipField with invalid type, type value: %d, %d.", type, element.type);
                return kTagDecodeError;
            }
            int32_t length = 0;
            if (readInt32(0, length, true) != kTagOk) return kTagDecodeError;
            if (length < 0) {
                setError("invalid size, tag: %d, type: %d, %d, size: %d", tag, type, element.type, length);
                return kTagDecodeError;
            }
            return skipBytes(static_cast<size_t>(length));
        }
        default:
            setError("skipField with invalid type, type value:%d.", type);
            return kTagDecodeError;
    }
}

// Skips a whole field, nested content included, starting just after its head. An explicit stack
// replaces recursion, so deep nesting uses heap memory rather than call stack. A map with one
// entry pushes a frame of 2, which is popped after two more fields. Every field takes at least one
// byte, so an inflated count ends in a decode error when the data runs out.
int TagReader::skipField(uint8_t tag, uint8_t type) {
    try {
        std::vector<SkipFrame> pending;
        int rc = skipPayload(tag, type, pending);
        while (rc == kTagOk && !pending.empty()) {
            SkipFrame& top = pending.back();
            if (!top.untilEnd && top.remaining == 0) {
                pending.pop_back();
                continue;
            }
            Head head;
            if (peekHead(head) != kTagOk) return kTagDecodeError;
            m_pos += head.length;
            if (top.untilEnd) {
                if (head.type == FIELD_STRUCT_END) {
                    pending.pop_back();
                    continue;
                }
            } else {
                // The field is counted before its payload is skipped, since that call may push a
                // frame and move the one top refers to.
                --top.remaining;
            }
            rc = skipPayload(head.tag, head.type, pending);  // may grow pending: top is not used after
        }
        return rc;
    } catch (const std::bad_alloc&) {
        return kTagMemoryError;
    }
}

// Copies one encoded field, head included, and moves past it. Keeping the head lets a separate
// TagReader find the field by its tag later, and lets writeList() append it unchanged.
int TagReader::captureField(Bytes& out) {
    const size_t begin = m_pos;
    Head head;
    if (peekHead(head) != kTagOk) return kTagDecodeError;
    m_pos += head.length;
    int rc = skipField(head.tag, head.type);
    if (rc != kTagOk) return rc;
    try {
        out.assign(m_data + begin, m_data + m_pos);
    } catch (const std::bad_alloc&) {
        return kTagMemoryError;
    }
    return kTagOk;
}

namespace {

// The value of a big-endian field `width` bytes wide, as the signed number it
// encodes.
int64_t signedOfWidth(uint64_t value, int width) {
    // Narrowing to the encoded width first restores the sign: the single byte FF becomes -1, where
    // a direct widening would give 255.
    switch (width) {
        case 1:
            return static_cast<int8_t>(value);
        case 2:
            return static_cast<int16_t>(value);
        case 4:
            return static_cast<int32_t>(value);
        default:
            return static_cast<int64_t>(value);
    }
}

// Encoded width of a whole-number field type; 0 for any other type.
int wholeNumberWidth(uint8_t type) {
    switch (type) {
        case FIELD_CHAR:
            return 1;
        case FIELD_SHORT:
            return 2;
        case FIELD_INT32:
            return 4;
        case FIELD_INT64:
            return 8;
        default:
            return 0;
    }
}

}  // namespace

// Shared by the integer readers. It accepts any encoded width up to that of T, the counterpart of
// the writer's narrowing, so an int32_t read takes 300 from a short field. A field wider than T is
// a type mismatch even if its value would fit.
template <typename T>
int TagReader::readWholeNumber(uint8_t tag, T& out, bool required, const char* typeName) {
    int rc = seek(tag, required);
    if (rc != 1) return rc;
    // This type must be handled before the width lookup, which returns 0 for it and would report a
    // mismatch.
    if (m_head.type == FIELD_ZERO) {
        out = 0;
        return kTagOk;
    }
    const int width = wholeNumberWidth(m_head.type);
    if (width == 0 || static_cast<size_t>(width) > sizeof(T)) {
        setError("read '%s' type mismatch, tag: %d, get type: %d.", typeName, tag, m_head.type);
        return kTagDecodeError;
    }
    if (!need(static_cast<size_t>(width))) return kTagDecodeError;
    out = static_cast<T>(signedOfWidth(readBigEndian(width), width));
    return kTagOk;
}

int TagReader::readChar(uint8_t tag, int8_t& out, bool required) {
    return readWholeNumber(tag, out, required, "Char");
}

int TagReader::readBool(uint8_t tag, bool& out, bool required) {
    // Starting from the caller's value keeps it unchanged when an optional field is absent.
    int8_t v = out ? 1 : 0;
    int rc = readChar(tag, v, required);
    if (rc == kTagOk) out = v != 0;
    return rc;
}

int TagReader::readShort(uint8_t tag, int16_t& out, bool required) {
    return readWholeNumber(tag, out, required, "Short");
}

int TagReader::readInt32(uint8_t tag, int32_t& out, bool required) {
    return readWholeNumber(tag, out, required, "Int32");
}

int TagReader::readInt64(uint8_t tag, int64_t& out, bool required) {
    return readWholeNumber(tag, out, required, "Int64");
}

int TagReader::readString(uint8_t tag, std::string& out, bool required) {
    int rc = seek(tag, required);
    if (rc != 1) return rc;
    size_t size = 0;
    if (m_head.type == FIELD_SHORT_STRING) {
        if (!need(1)) return kTagDecodeError;
        size = readBigEndian(1);
    } else if (m_head.type == FIELD_LONG_STRING) {
        if (!need(4)) return kTagDecodeError;
        const uint32_t n = static_cast<uint32_t>(readBigEndian(4));
        // Only the four-byte form needs this limit, as a one-byte length cannot exceed 255.
        if (n > kTagMaxStringSize) {
            setError("invalid string size, tag: %d, size: %d", tag, static_cast<int>(n));
            return kTagDecodeError;
        }
        size = n;
    } else {
        setError("read 'string' type mismatch, tag: %d, get type: %d.", tag, m_head.type);
        return kTagDecodeError;
    }
    // Checking the remaining data before the assignment means a false length fails here instead of
    // causing a large allocation.
    if (!need(size)) return kTagDecodeError;
    try {
        out.assign(reinterpret_cast<const char*>(m_data + m_pos), size);
    } catch (const std::bad_alloc&) {
        return kTagMemoryError;
    }
    m_pos += size;
    return kTagOk;
}

// Takes apart the layout made by writeBytes(): element head, length field, raw bytes. The output
// is assigned only after the whole payload is known to be present.
int TagReader::readBytes(uint8_t tag, Bytes& out, bool required) {
    int rc = seek(tag, required);
    if (rc != 1) return rc;
    if (m_head.type != FIELD_BYTES) {
        setError("type mismatch, tag: %d, type: %d", tag, m_head.type);
        return kTagDecodeError;
    }
    Head element;
    if (peekHead(element) != kTagOk) return kTagDecodeError;
    m_pos += element.length;
    if (element.type != FIELD_CHAR) {
        setError("type mismatch, tag: %d, type: %d, %d", tag, m_head.type, element.type);
        return kTagDecodeError;
    }
    int32_t length = 0;
    rc = readInt32(0, length, true);
    if (rc != kTagOk) return rc;
    if (length < 0) {
        // Reading the length has overwritten m_head, so the type in the message comes from the
        // constant.
        setError("invalid size, tag: %d, type: %d, %d, size: %d", tag, FIELD_BYTES, element.type, length);
        return kTagDecodeError;
    }
    if (!need(static_cast<size_t>(length))) return kTagDecodeError;
    try {
        out.assign(m_data + m_pos, m_data + m_pos + length);
    } catch (const std::bad_alloc&) {
        return kTagMemoryError;
    }
    m_pos += static_cast<size_t>(length);
    return kTagOk;
}

int TagReader::readMap(uint8_t tag, RawMap& out, bool required) {
    int rc = seek(tag, required);
    if (rc != 1) return rc;
    return readMapBody(tag, out);
}

// Must directly follow a successful seek(), because it relies on m_head and on the position being
// at the payload. Both readMap() and readTextMap() use it; keys and values stay encoded, with
// their heads.
int TagReader::readMapBody(uint8_t tag, RawMap& out) {
    if (m_head.type != FIELD_MAP) {
        setError("read 'map' type mismatch, tag: %d, get type: %d.", tag, m_head.type);
        return kTagDecodeError;
    }
    int32_t count = 0;
    int rc = readInt32(0, count, true);
    if (rc != kTagOk) return rc;
    if (count < 0) {
        setError("invalid map, tag: %d, size: %d", tag, count);
        return kTagDecodeError;
    }
    // Entries are collected locally and moved out at the end, so a failure halfway leaves the
    // caller's map as it was.
    RawMap entries;
    try {
        // Each field takes at least one byte, so a count larger than the
        // data runs out of data long before it runs out of entries.
        for (int32_t i = 0; i < count; ++i) {
            Bytes key, value;
            if ((rc = captureField(key)) != kTagOk) return rc;
            if ((rc = captureField(value)) != kTagOk) return rc;
            entries.emplace_back(std::move(key), std::move(value));
        }
    } catch (const std::bad_alloc&) {
        return kTagMemoryError;
    }
    out = std::move(entries);
    return kTagOk;
}

int TagReader::readTextMap(uint8_t tag, TextMap& out, bool required) {
    int rc = seek(tag, required);
    if (rc != 1) return rc;
    RawMap raw;
    if ((rc = readMapBody(tag, raw)) != kTagOk) return rc;
    TextMap entries;
    try {
        for (const auto& [rawKey, rawValue] : raw) {
            std::string key, value;
            // Each captured field gets its own reader, which finds the key under tag 0 and the
            // value under tag 1. Any other tag makes the required read fail.
            TagReader keyReader(rawKey);
            if ((rc = keyReader.readString(0, key, true)) != kTagOk) {
                // The nested reader is about to go out of scope, so its message is copied to this
                // one, where the caller will look for it.
                setErrorText(keyReader.error());
                return rc;
            }
            TagReader valueReader(rawValue);
            if ((rc = valueReader.readString(1, value, true)) != kTagOk) {
                setErrorText(valueReader.error());
                return rc;
            }
            entries.emplace_back(std::move(key), std::move(value));
        }
    } catch (const std::bad_alloc&) {
        return kTagMemoryError;
    }
    out = std::move(entries);
    return kTagOk;
}

int TagReader::readBytesMap(uint8_t tag, BytesMap& out, bool required) {
    int rc = seek(tag, required);
    if (rc != 1) return rc;
    if (m_head.type != FIELD_MAP) {
        setError("read 'map' type mismatch, tag: %d, get type: %d.", tag, m_head.type);
        return kTagDecodeError;
    }
    int32_t count = 0;
    rc = readInt32(0, count, true);
    if (rc != kTagOk) return rc;
    if (count < 0) {
        setError("invalid map, tag: %d, size: %d", tag, count);
        return kTagDecodeError;
    }
    BytesMap entries;
    try {
        for (int32_t i = 0; i < count; ++i) {
            const size_t before = m_pos;
            std::string key;
            Bytes value;
            if (readString(0, key, true) == kTagMemoryError) return kTagMemoryError;
            if (readBytes(1, value, true) == kTagMemoryError) return kTagMemoryError;
            entries.emplace_back(std::move(key), std::move(value));
            // An entry that consumed nothing leaves the reader exactly where
            // it was, so every remaining entry would fail the same way.
            if (m_pos == before) break;
        }
    } catch (const std::bad_alloc&) {
        return kTagMemoryError;
    }
    out = std::move(entries);
    return kTagOk;
}

// Elements of any type are returned as undecoded fields, in order, ready for a reader of their
// own. The caller's list is replaced only when every element was captured.
int TagReader::readList(uint8_t tag, RawFields& out, bool required) {
    int rc = seek(tag, required);
    if (rc != 1) return rc;
    if (m_head.type != FIELD_LIST) {
        setError("read 'vector' type mismatch, tag: %d, get type: %d.", tag, m_head.type);
        return kTagDecodeError;
    }
    int32_t count = 0;
    rc = readInt32(0, count, true);
    if (rc != kTagOk) return rc;
    if (count < 0) {
        setError("invalid size, tag: %d, type: %d, size: %d", tag, FIELD_LIST, count);
        return kTagDecodeError;
    }
    RawFields elements;
    try {
        for (int32_t i = 0; i < count; ++i) {
            Bytes element;
            if ((rc = captureField(element)) != kTagOk) return rc;
            elements.push_back(std::move(element));
        }
    } catch (const std::bad_alloc&) {
        return kTagMemoryError;
    }
    out = std::move(elements);
    return kTagOk;
}

// Locates a structure without decoding it, and returns 1 on success as seek() does. The range from
// begin to end covers the fields between the start and end heads. The reader itself is left after
// the structure, so the next higher tag can be read at once.
int TagReader::findStruct(uint8_t tag, bool required, size_t& begin, size_t& end) {
    int rc = seek(tag, required);
    if (rc != 1) return rc;
    if (m_head.type != FIELD_STRUCT_BEGIN) {
        setError("read 'struct' type mismatch, tag: %d, get type: %d.", tag, m_head.type);
        return kTagDecodeError;
    }
    begin = m_pos;
    // Walking the content field by field ensures that the end of a nested structure is not taken
    // for this one's. If four bytes of fields start at 10, the position becomes 15 and end is 14.
    rc = skipField(tag, FIELD_STRUCT_BEGIN);
    if (rc != kTagOk) return rc;
    end = m_pos - 1;  // the end byte is not the structure's
    return 1;
}

}  // namespace lumeta
