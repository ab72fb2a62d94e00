/*
 * Turns TlgRecord values into the binary records of a log file and back. Encoding cuts the texts
 * first, derives the offsets from the cut lengths, then fills a zeroed buffer, so fields and
 * padding that are not written stay zero. Decoding walks the bytes record by record, checks size
 * and offsets before it reads a text, and advances by the stored size. Both directions handle
 * integers byte by byte, so host byte order and alignment do not matter, and both must index
 * kTlgScramble the same way.
 */
#include "crashpost/base/tlg_format.h"

#include "crashpost/base/text_utf.h"

#include <cstring>

namespace crashpost {

// Our own values; every reader of these files uses the same table.
const uint16_t kTlgScramble[kTlgScrambleEntries] = {
    0x5A3C, 0x91E7, 0x2D48, 0xC6B1, 0x7F05, 0x13DA, 0xE862, 0x4B9F, 0xA017, 0x36C4, 0xDD2B, 0x6E80, 0x0B75,
    0xF4A9, 0x8936, 0x27ED, 0xB25E, 0x5CF3, 0xC10A, 0x7A61, 0x1E9C, 0xE347, 0x48D0, 0x9F2B, 0x6504, 0x0AB7,
    0xD66E, 0x3391, 0xAC48, 0x51FD, 0xF712, 0x8EA5, 0x2C7B, 0xB0C6, 0x4739, 0xEA84, 0x1D5F, 0x76A2, 0xC30D,
    0x68E8, 0x9453, 0x3B1E, 0xE5C9, 0x0F64, 0xA29B, 0x5936, 0xFE81, 0x834C, 0x2617, 0xBDE2, 0x42AD, 0xD978,
    0x7C43, 0x110E, 0xEAD9, 0x87A4, 0x3E6F, 0xC53A, 0x6A05, 0x0FD0, 0xB49B, 0x5B66, 0xF031, 0x95FC};

namespace {

// The two bytes must already exist in `out`. Bits above the 16th are dropped silently, so texts
// have to be cut before their offsets are stored.
void put16(std::string& out, size_t at, uint32_t value) {
    out[at] = static_cast<char>(value & 0xFF);
    out[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}
void put32(std::string& out, size_t at, uint32_t value) {
    put16(out, at, value & 0xFFFF);
    put16(out, at + 2, value >> 16);
}
uint32_t get16(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}
uint32_t get32(const unsigned char* p) { return get16(p) | (get16(p + 2) << 16); }

// Converts before cutting, because the limit counts UTF-16 units and not UTF-8 bytes. With a limit
// of 31, a surrogate pair in the 31st and 32nd units loses both halves and 30 units remain.
std::u16string cut(const std::string& text, size_t units) {
    std::u16string wide = utf8ToUtf16(text);
    if (wide.size() > units) {
        wide.resize(units);
        // Never end on the first half of a pair.
        if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
    }
    return wide;
}

// Appends `text` and its terminator, scrambled or not.
void putText(std::string& out, size_t at, const std::u16string& text, bool scrambled) {
    // Runs one step past the text to write the terminator, which is scrambled like the other
    // units. The index restarts at 0 for each text: "A" is stored as 0x0041 ^ 0x5A3C = 0x5A7D,
    // then the terminator as 0x91E7.
    for (size_t i = 0; i <= text.size(); ++i) {
        uint32_t unit = i < text.size() ? text[i] : 0;
        if (scrambled) unit ^= kTlgScramble[i % kTlgScrambleEntries];
        put16(out, at + 2 * i, unit);
    }
}

// The text at [begin, end) up to its terminator; false without one.
bool getText(const unsigned char* record, size_t begin, size_t end, bool scrambled, std::string* out) {
    std::u16string text;
    // `end` is where the next part starts, so a text without a terminator cannot run on into it.
    // An odd last byte is ignored.
    for (size_t at = begin, i = 0; at + 2 <= end; at += 2, ++i) {
        uint32_t unit = get16(record + at);
        if (scrambled) unit ^= kTlgScramble[i % kTlgScrambleEntries];
        // Tested after unscrambling, because a scrambled terminator is stored as a table entry and
        // not as zero.
        if (unit == 0) {
            *out = utf16ToUtf8(text);
            return true;
        }
        text.push_back(static_cast<char16_t>(unit));
    }
    return false;
}

}  // namespace

std::string encodeTlgRecord(const TlgRecord& record) {
    const std::u16string function = cut(record.function, kTlgMaxFunctionUnits);
    const std::u16string tag = cut(record.tag, kTlgMaxTagUnits);
    const std::u16string message = cut(record.message, kTlgMaxMessageUnits);
    const std::u16string source = cut(record.sourceFile, kTlgSourceFileUnits - 1);
    const std::string extra = record.extra.substr(0, 1024);
    // With "func", a tag of 3 units and a message of 3, the offsets are 168 + 10 = 178, 178 + 8 =
    // 186 and 186 + 8 = 194. Texts at their limits put the extra data at 65194, which still fits
    // 16 bits.
    const size_t tagOffset = kTlgHeaderBytes + 2 * (function.size() + 1);
    const size_t messageOffset = tagOffset + 2 * (tag.size() + 1);
    const size_t extraOffset = messageOffset + 2 * (message.size() + 1);
    // The three terminators are inside the "+ 9": 6 bytes, then up to a multiple of 4.
    const size_t size =
        ((extra.size() + 2 * (function.size() + tag.size() + message.size()) + 9) & ~size_t{3}) +
        kTlgHeaderBytes;
    // For those same lengths and no extra data the size is (20 + 9) rounded down to 28, plus 168 =
    // 196, which leaves two zero bytes of padding after offset 194.
    std::string out(size, '\0');
    put32(out, 0, static_cast<uint32_t>(size));
    put32(out, 4, record.level);
    put32(out, 12, record.processId);
    put32(out, 16, record.threadId);
    put32(out, 20, record.tickCountMs);
    // Going through an unsigned value keeps the bit pattern of a negative time; the decoder joins
    // the halves and casts back.
    const uint64_t time = static_cast<uint64_t>(record.timeSeconds);
    put32(out, 32, static_cast<uint32_t>(time));
    put32(out, 36, static_cast<uint32_t>(time >> 32));
    put32(out, 48, record.runId);
    put32(out, 52, record.processStartTickMs);
    put16(out, 56, static_cast<uint32_t>(kTlgHeaderBytes));
    put16(out, 58, static_cast<uint32_t>(tagOffset));
    put16(out, 60, static_cast<uint32_t>(messageOffset));
    put16(out, 62, static_cast<uint32_t>(extraOffset));
    // The field ends at byte 168, where the function name begins, so the cut to 31 units is what
    // leaves room for the terminator.
    putText(out, 104, source, false);
    putText(out, kTlgHeaderBytes, function, false);
    putText(out, tagOffset, tag, true);
    putText(out, messageOffset, message, true);
    std::memcpy(&out[extraOffset], extra.data(), extra.size());
    return out;
}

bool decodeTlgRecords(const std::string& bytes, std::vector<TlgRecord>* records, std::string* error) {
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t left = bytes.size() - at;
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        // `at` is captured by reference and moves only after a complete record, so the message
        // gives the start of the record that failed.
        auto fail = [&](const char* why) {
            if (error != nullptr) *error = std::string(why) + " at byte " + std::to_string(at);
            return false;
        };
        if (left < kTlgHeaderBytes) return fail("record header cut short");
        const size_t size = get32(p);
        // The lower bound also guarantees progress: a size of 0 would leave `at` in place and loop
        // forever.
        if (size < kTlgHeaderBytes || size % 4 != 0) return fail("bad record size");
        if (size > left) return fail("record cut short");
        const size_t functionOffset = get16(p + 56);
        const size_t tagOffset = get16(p + 58);
        const size_t messageOffset = get16(p + 60);
        const size_t extraOffset = get16(p + 62);
        // Strictly rising offsets, with the last one inside the record, keep the getText calls
        // below within the bytes already known to be present.
        if (functionOffset != kTlgHeaderBytes || tagOffset <= functionOffset || messageOffset <= tagOffset ||
            extraOffset <= messageOffset || extraOffset > size) {
            return fail("bad text offsets");
        }
        TlgRecord r;
        r.level = get32(p + 4);
        r.processId = get32(p + 12);
        r.threadId = get32(p + 16);
        r.tickCountMs = get32(p + 20);
        r.timeSeconds = static_cast<int64_t>(static_cast<uint64_t>(get32(p + 32)) |
                                             (static_cast<uint64_t>(get32(p + 36)) << 32));
        r.runId = get32(p + 48);
        r.processStartTickMs = get32(p + 52);
        if (!getText(p, 104, 104 + 2 * kTlgSourceFileUnits, false, &r.sourceFile) ||
            !getText(p, functionOffset, tagOffset, false, &r.function) ||
            !getText(p, tagOffset, messageOffset, true, &r.tag) ||
            !getText(p, messageOffset, extraOffset, true, &r.message)) {
            return fail("text without its terminator");
        }
        // Extra data runs to the record's end; the padding cannot be told
        // from it, and this tool writes none.
        records->push_back(std::move(r));
        at += size;
    }
    return true;
}

}  // namespace crashpost
