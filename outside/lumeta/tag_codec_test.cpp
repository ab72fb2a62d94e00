/*
 * Checks the writer and reader against each other and against fixed bytes. A table of golden
 * fields is written, compared byte by byte, read back, and then read again from every shorter
 * prefix. Further tables feed hand-made bytes to single read calls and check the result, the error
 * text and that the position stays within the data. The remaining tests cover look-up order,
 * skipping, buffer growth and absent optional fields. The helpers at the top bundle a write, a
 * read and the expected bytes, so one loop can serve values of different types.
 */
#include "outside/lumeta/tag_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>

namespace lumeta {
namespace {

// Joins the parts in order, so an expected encoding can be given as a short literal head followed
// by a long generated payload.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The characters alone, without a terminating NUL, because the wire format carries a length
// instead.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The error text as the reader keeps it: cut to 31 characters.
std::string cut(const std::string& s) { return s.substr(0, kTagErrorSize - 1); }

// One field: how it is written, the bytes it must give, and how it is read
// back (rc of the read; `same` says whether the value read is the value
// written).
struct Golden {
    std::string name;
    std::function<int(TagWriter&)> write;
    Bytes expected;
    std::function<int(TagReader&, bool& same)> read;
    // A failing entry does not fail a bytes map, so a cut one may read as 0.
    bool lenient = false;
};

// Hides the value's type behind two closures so that all cases fit in one vector. Both closures
// hold their own copy of the value, so a Golden stays usable after the arguments of this call are
// gone.
template <class T, class W, class R>
Golden make(std::string name, T value, W write, R read, Bytes expected, bool lenient = false) {
    return Golden{std::move(name), [=](TagWriter& w) { return write(w, value); }, std::move(expected),
                  [=](TagReader& r, bool& same) {
                      // Starts from the type's empty or zero value, which may equal the expected
                      // one. That is why `same` also asks for kTagOk: a failed read of a golden 0
                      // must not count as a match.
                      T got{};
                      int rc = read(r, got);
                      same = rc == kTagOk && got == value;
                      return rc;
                  },
                  lenient};
}

// The read is made as required, here and in the helpers below, so that an empty prefix gives an
// error and not a silent success. Example: tag 1 with -1 is 0x10 (tag 1, type 0), then 0xFF.
Golden i8(uint8_t tag, int8_t v, Bytes e) {
    return make(
        "char " + std::to_string(v) + " tag " + std::to_string(tag), v,
        [tag](TagWriter& w, int8_t x) { return w.writeChar(tag, x); },
        [tag](TagReader& r, int8_t& x) { return r.readChar(tag, x, true); }, e);
}
Golden boolean(uint8_t tag, bool v, Bytes e) {
    return make(
        std::string("bool ") + (v ? "true" : "false"), v,
        [tag](TagWriter& w, bool x) { return w.writeBool(tag, x); },
        [tag](TagReader& r, bool& x) { return r.readBool(tag, x, true); }, e);
}
// A short that fits in one signed byte goes out as a char field: -128 is 0x80 after a type 0 head,
// while -129 needs two bytes, 0xFF 0x7F, after a type 1 head.
Golden i16(uint8_t tag, int16_t v, Bytes e) {
    return make(
        "short " + std::to_string(v), v, [tag](TagWriter& w, int16_t x) { return w.writeShort(tag, x); },
        [tag](TagReader& r, int16_t& x) { return r.readShort(tag, x, true); }, e);
}
// The width follows the value, not the call: 100 takes one byte, 300 takes two (0x012C) and 70000
// takes four (0x00011170).
Golden i32(uint8_t tag, int32_t v, Bytes e) {
    return make(
        "int32 " + std::to_string(v) + " tag " + std::to_string(tag), v,
        [tag](TagWriter& w, int32_t x) { return w.writeInt32(tag, x); },
        [tag](TagReader& r, int32_t& x) { return r.readInt32(tag, x, true); }, e);
}
// Eight bytes are used only beyond the int32 range: 2^31 - 1 still goes out as type 2, and 2^31 is
// the first positive value with type 3.
Golden i64(uint8_t tag, int64_t v, Bytes e) {
    return make(
        "int64 " + std::to_string(v), v, [tag](TagWriter& w, int64_t x) { return w.writeInt64(tag, x); },
        [tag](TagReader& r, int64_t& x) { return r.readInt64(tag, x, true); }, e);
}
Golden str(uint8_t tag, std::string v, Bytes e) {
    return make(
        "string of " + std::to_string(v.size()) + " tag " + std::to_string(tag), v,
        [tag](TagWriter& w, const std::string& x) { return w.writeString(tag, x); },
        [tag](TagReader& r, std::string& x) { return r.readString(tag, x, true); }, e);
}
// The expected bytes hold two heads. For five bytes at tag 1 they are 0x1D, the fixed 0x00, then
// the length as a field of its own (0x00 0x05), then the data.
Golden bytes(uint8_t tag, Bytes v, Bytes e) {
    return make(
        "bytes of " + std::to_string(v.size()) + " tag " + std::to_string(tag), v,
        [tag](TagWriter& w, const Bytes& x) { return w.writeBytes(tag, x); },
        [tag](TagReader& r, Bytes& x) { return r.readBytes(tag, x, true); }, e);
}
// Takes a name because the cases differ in more than size. TextMap is a vector of pairs, so the
// comparison after reading also fails when the entries come back in another order.
Golden textMap(std::string name, uint8_t tag, TextMap v, Bytes e) {
    return make(
        "text map " + name, v, [tag](TagWriter& w, const TextMap& x) { return w.writeTextMap(tag, x); },
        [tag](TagReader& r, TextMap& x) { return r.readTextMap(tag, x, true); }, e);
}
// Marked lenient because a cut inside an entry leaves that key or value empty and the read may
// still return kTagOk. The cut test then relies on the value being different, not on the result.
Golden bytesMap(std::string name, uint8_t tag, BytesMap v, Bytes e) {
    return make(
        "bytes map " + name, v, [tag](TagWriter& w, const BytesMap& x) { return w.writeBytesMap(tag, x); },
        [tag](TagReader& r, BytesMap& x) { return r.readBytesMap(tag, x, true); }, e, /*lenient=*/true);
}

// The 7 fits in one byte, so its head is 0x00 (tag 0, char) although it stands for an int32. The
// leading 0x0A also makes this a whole field with tag 0, which is what writeList expects of an
// element.
const Bytes kStructSeven = {0x0A, 0x00, 0x07, 0x0B};  // struct tag 0 { int32 tag 0 = 7 }

// Builds the whole table anew on each call. A new entry is picked up by both the round trip test
// and the cut test, so its read must fail on every shorter prefix, or be marked lenient, and must
// never report the full value there.
std::vector<Golden> goldenCases() {
    // 255 and 256 lie on the two sides of the switch from a 1-byte to a 4-byte length. The long
    // key checks that the switch applies inside maps as well.
    const std::string s255(255, 'a'), s256(256, 'a'), k256(256, 'k');
    Bytes b300(300);
    // The values wrap at 256, so element 256 is 0 again. The length 300 does not fit in a signed
    // byte and is written as the short field 0x01 0x01 0x2C.
    for (size_t i = 0; i < b300.size(); ++i) b300[i] = static_cast<uint8_t>(i);
    return {
        // The smallest form that holds the value, type by type.
        i8(0, 0, {0x0C}),
        i8(1, -1, {0x10, 0xFF}),
        i8(1, 127, {0x10, 0x7F}),
        boolean(2, true, {0x20, 0x01}),
        boolean(2, false, {0x2C}),
        i16(0, 127, {0x00, 0x7F}),
        i16(0, -128, {0x00, 0x80}),
        i16(0, 128, {0x01, 0x00, 0x80}),
        i16(0, -129, {0x01, 0xFF, 0x7F}),
        i16(0, std::numeric_limits<int16_t>::min(), {0x01, 0x80, 0x00}),
        i32(3, 0, {0x3C}),
        i32(3, 100, {0x30, 0x64}),
        i32(3, 300, {0x31, 0x01, 0x2C}),
        i32(3, 70000, {0x32, 0x00, 0x01, 0x11, 0x70}),
        i32(0, 32767, {0x01, 0x7F, 0xFF}),
        i32(0, 32768, {0x02, 0x00, 0x00, 0x80, 0x00}),
        i32(0, -32769, {0x02, 0xFF, 0xFF, 0x7F, 0xFF}),
        i32(0, std::numeric_limits<int32_t>::min(), {0x02, 0x80, 0x00, 0x00, 0x00}),
        i64(4, -1, {0x40, 0xFF}),
        i64(0, 0, {0x0C}),
        i64(0, std::numeric_limits<int32_t>::max(), {0x02, 0x7F, 0xFF, 0xFF, 0xFF}),
        i64(0, int64_t{1} << 31, {0x03, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}),
        i64(7, std::numeric_limits<int64_t>::min(), {0x73, 0x80, 0, 0, 0, 0, 0, 0, 0}),
        // Small and large tags.
        i32(14, 5, {0xE0, 0x05}),
        i32(15, 1, {0xF0, 0x0F, 0x01}),
        i32(255, 0, {0xFC, 0xFF}),
        str(20, "ab", {0xF6, 0x14, 0x02, 'a', 'b'}),
        // Strings: a 1-byte length below 256, a 4-byte length from 256.
        str(0, "", {0x06, 0x00}),
        str(1, s255, concat({{0x16, 0xFF}, text(s255)})),
        str(1, s256, concat({{0x17, 0x00, 0x00, 0x01, 0x00}, text(s256)})),
        // Bytes: head, the byte 0x00, the length as an int field with tag 0.
        bytes(1, {1, 2, 3, 4, 5}, {0x1D, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}),
        bytes(0, {}, {0x0D, 0x00, 0x0C}),
        bytes(2, b300, concat({{0x2D, 0x00, 0x01, 0x01, 0x2C}, b300})),
        // Maps: the count, then key (tag 0) and value (tag 1), in stored order.
        textMap("one entry", 0, {{"k", "v"}}, {0x08, 0x00, 0x01, 0x06, 0x01, 'k', 0x16, 0x01, 'v'}),
        textMap("empty, tag 9", 9, {}, {0x98, 0x0C}),
        textMap("order kept", 0, {{"b", "1"}, {"a", "2"}},
                {0x08, 0x00, 0x02, 0x06, 0x01, 'b', 0x16, 0x01, '1', 0x06, 0x01, 'a', 0x16, 0x01, '2'}),
        textMap("long key", 0, {{k256, ""}},
                concat({{0x08, 0x00, 0x01, 0x07, 0x00, 0x00, 0x01, 0x00}, text(k256), {0x16, 0x00}})),
        textMap("long value", 1, {{"k", s256}},
                concat({{0x18, 0x00, 0x01, 0x06, 0x01, 'k', 0x17, 0x00, 0x00, 0x01, 0x00}, text(s256)})),
        bytesMap("one entry", 0, {{"d", {1, 2}}},
                 {0x08, 0x00, 0x01, 0x06, 0x01, 'd', 0x1D, 0x00, 0x00, 0x02, 1, 2}),
        // Lists of encoded elements, and structures.
        make(
            "list of two structs", RawFields{kStructSeven, kStructSeven},
            [](TagWriter& w, const RawFields& x) { return w.writeList(0, x); },
            [](TagReader& r, RawFields& x) { return r.readList(0, x, true); },
            concat({{0x09, 0x00, 0x02}, kStructSeven, kStructSeven})),
        make(
            "struct tag 3", std::string("x"),
            [](TagWriter& w, const std::string& x) {
                // `in` is the outer writer itself, so the nested field lands in the same buffer
                // directly after the begin head 0x3A (tag 3, type 10).
                return w.writeStruct(3, [&](TagWriter& in) { return in.writeString(0, x); });
            },
            [](TagReader& r, std::string& x) {
                // Unlike the writer side, `in` is a separate reader limited to the nested fields.
                // Its error text is copied to the outer reader when the callback fails.
                return r.readStruct(
                    3, [&](TagReader& in) { return in.readString(0, x, true); }, true);
            },
            {0x3A, 0x06, 0x01, 'x', 0x0B}),
        make(
            "nested structs", int32_t{5},
            [](TagWriter& w, int32_t x) {
                // Both levels append to one buffer and each closes itself after its callback, so
                // the inner end byte comes first: 0x0A, 0x1A, the int field, 0x0B, 0x0B.
                return w.writeStruct(0, [&](TagWriter& a) {
                    return a.writeStruct(1, [&](TagWriter& b) { return b.writeInt32(0, x); });
                });
            },
            [](TagReader& r, int32_t& x) {
                return r.readStruct(
                    0,
                    [&](TagReader& a) {
                        // Tag numbers start afresh in each structure: tag 0 is found here although
                        // the enclosing look-up was already at tag 1.
                        return a.readStruct(
                            1, [&](TagReader& b) { return b.readInt32(0, x, true); }, true);
                    },
                    true);
            },
            {0x0A, 0x1A, 0x00, 0x05, 0x0B, 0x0B}),
    };
}

// Writing is checked against the literal bytes before reading, so a mistake made the same way by
// the writer and the reader cannot cancel itself out.
TEST(TagCodecTest, GoldenFieldsRoundTrip) {
    for (const Golden& g : goldenCases()) {
        SCOPED_TRACE(g.name);
        TagWriter w;
        // A failing ASSERT leaves the whole test, so later cases do not run. The EXPECT checks
        // below it let the loop go on.
        ASSERT_EQ(g.write(w), kTagOk);
        EXPECT_EQ(w.bytes(), g.expected);

        const Bytes input = w.bytes();  // exact size: a read past it is caught
        TagReader r(input);
        bool same = false;
        EXPECT_EQ(g.read(r, same), kTagOk) << r.error();
        EXPECT_TRUE(same);
        // The reader must have consumed the whole field, including a structure's end byte. A
        // correct value alone would not show bytes left behind.
        EXPECT_TRUE(r.atEnd());
    }
}

// Every strict prefix of every golden field must be refused. For 0x10 0xFF that means the empty
// input, where the tag is absent, and the lone head, where the payload is missing.
TEST(TagCodecTest, EveryCutGoldenFieldFailsInsideItsData) {
    for (const Golden& g : goldenCases()) {
        for (size_t n = 0; n < g.expected.size(); ++n) {
            SCOPED_TRACE(g.name + ", first " + std::to_string(n) + " bytes");
            // The prefix gets a vector of its own, so the bytes that were cut off do not lie
            // behind it where an overlong read could find them.
            const Bytes prefix(g.expected.begin(), g.expected.begin() + static_cast<std::ptrdiff_t>(n));
            TagReader r(prefix);
            // Starts as true, so the check below also fails if the read never sets it.
            bool same = true;
            const int rc = g.read(r, same);
            EXPECT_FALSE(same);
            if (!g.lenient) {
                EXPECT_EQ(rc, kTagDecodeError);
            }
            // Holds after a failure too: an error must not leave the position beyond the bytes
            // given.
            EXPECT_LE(r.position(), n);
        }
    }
}

// Pins the growth rule with numbers. A 1-byte head, a 1-byte length and 200 characters need 202
// bytes, more than 128, so the capacity becomes 2 * 202 = 404.
TEST(TagCodecTest, BuffersStartAt128BytesAndGrowToTwiceTheNeed) {
    TagWriter w;
    EXPECT_EQ(w.capacity(), 128u);
    ASSERT_EQ(w.writeString(0, std::string(200, 'a')), kTagOk);  // 2 + 200 bytes
    EXPECT_EQ(w.capacity(), 404u);
}

// Each reader must accept its own width and narrower fields, with the sign kept. The short 0xFFFE
// read as an int64 is -2, not 65534, and the byte 0x9C read as a short is -100.
TEST(TagCodecTest, IntegerReadersWidenNarrowerFields) {
    struct Case {
        const char* name;
        Bytes input;
        int64_t expected;
        // A plain function pointer is enough because the lambdas below capture nothing. Giving one
        // a capture would stop it from converting.
        int (*read)(TagReader&, int64_t&);
    };
    // The adapters bring every reader to one signature by widening the result to int64_t, which
    // keeps the sign, so one table can hold all widths.
    auto asChar = [](TagReader& r, int64_t& v) {
        int8_t x = 0;
        int rc = r.readChar(0, x, true);
        v = x;
        return rc;
    };
    auto asShort = [](TagReader& r, int64_t& v) {
        int16_t x = 0;
        int rc = r.readShort(0, x, true);
        v = x;
        return rc;
    };
    auto asInt32 = [](TagReader& r, int64_t& v) {
        int32_t x = 0;
        int rc = r.readInt32(0, x, true);
        v = x;
        return rc;
    };
    auto asInt64 = [](TagReader& r, int64_t& v) { return r.readInt64(0, v, true); };
    // Goes through a real bool, so the stored byte 0x02 has to come out as exactly 1.
    auto asBool = [](TagReader& r, int64_t& v) {
        bool x = false;
        int rc = r.readBool(0, x, true);
        v = x;
        return rc;
    };
    const Case cases[] = {
        {"int64 from short 0xFFFE", {0x01, 0xFF, 0xFE}, -2, asInt64},
        {"int64 from char", {0x00, 0x80}, -128, asInt64},
        {"int64 from int32", {0x02, 0xFF, 0xFF, 0xFF, 0xFE}, -2, asInt64},
        {"int64 from zero", {0x0C}, 0, asInt64},
        {"int32 from char", {0x00, 0xFF}, -1, asInt32},
        {"int32 from short", {0x01, 0x80, 0x00}, -32768, asInt32},
        {"short from char", {0x00, 0x9C}, -100, asShort},
        {"short from zero", {0x0C}, 0, asShort},
        {"char from zero", {0x0C}, 0, asChar},
        {"bool from any non-zero byte", {0x00, 0x02}, 1, asBool},
        {"bool from zero", {0x0C}, 0, asBool},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TagReader r(c.input);
        // asInt64 hands this variable straight to the reader, so 99 would remain visible if a read
        // reported success without storing a value.
        int64_t v = 99;
        EXPECT_EQ(c.read(r, v), kTagOk) << r.error();
        EXPECT_EQ(v, c.expected);
    }
}

// Reads one field of the named kind at `tag`.
using ReadOp = std::function<int(TagReader&)>;
// Returns a closure that reads into locals and drops them, since its users look only at the
// result, the error text and the position. `kind` is captured by copy, which matters because
// callers pass literals that become temporary strings.
ReadOp readAs(const std::string& kind, uint8_t tag, bool required = true) {
    return [=](TagReader& r) {
        int8_t c = 0;
        int16_t s = 0;
        int32_t i = 0;
        int64_t l = 0;
        std::string t;
        Bytes b;
        RawMap m;
        BytesMap bm;
        RawFields f;
        if (kind == "char") return r.readChar(tag, c, required);
        if (kind == "short") return r.readShort(tag, s, required);
        if (kind == "int32") return r.readInt32(tag, i, required);
        if (kind == "int64") return r.readInt64(tag, l, required);
        if (kind == "string") return r.readString(tag, t, required);
        if (kind == "bytes") return r.readBytes(tag, b, required);
        if (kind == "map") return r.readMap(tag, m, required);
        if (kind == "bytes map") return r.readBytesMap(tag, bm, required);
        if (kind == "list") return r.readList(tag, f, required);
        // The callback reads nothing and succeeds, so the outcome depends only on finding the
        // structure and its matching end.
        if (kind == "struct")
            return r.readStruct(
                tag, [](TagReader&) { return kTagOk; }, required);
        // A misspelt kind fails the test at this point and is not mistaken for a successful read.
        ADD_FAILURE() << "unknown kind " << kind;
        return kTagOk;
    };
}

// Expected texts are written in full and cut before comparing. "require field not exist, tag: 0"
// is exactly 31 characters and survives whole, while the "buffer overflow" texts lose everything
// after "peekBuf, o", so their final numbers are not compared.
TEST(TagCodecTest, BadInputGivesDecodeErrorAndItsText) {
    struct Case {
        const char* name;
        Bytes input;
        ReadOp read;
        std::string error;
    };
    // 0x06400000 is 104857600, the largest size the reader accepts, so this length is one too
    // many. The same length without the extra one appears below and fails for lack of data
    // instead.
    const Bytes tooLong = {0x07, 0x06, 0x40, 0x00, 0x01};  // 104857601 bytes
    // In the skipping cases the bad field sits at tag 0 and the read asks for tag 1, so the error
    // comes from passing over it. In the others the bad field is the one asked for. Negative
    // counts are one-byte int fields: 0x00 0xFF is -1.
    const Case cases[] = {
        // Data that ends too soon.
        {"empty, required", {}, readAs("int32", 0), "require field not exist, tag: 0"},
        {"int32 cut", {0x32, 0x00, 0x01}, readAs("int32", 3), "buffer overflow when peekBuf, over 3."},
        {"two-byte head cut", {0xF2}, readAs("int32", 20), "buffer overflow when peekBuf, over 1."},
        {"string longer than the data",
         {0x06, 0x05, 'a'},
         readAs("string", 0),
         "buffer overflow when peekBuf, over 3."},
        {"long string of the longest size, no data",
         {0x07, 0x06, 0x40, 0x00, 0x00},
         readAs("string", 0),
         "buffer overflow when peekBuf, over 5."},
        {"bytes longer than the data",
         {0x0D, 0x00, 0x00, 0x09, 1},
         readAs("bytes", 0),
         "buffer overflow when peekBuf, over 5."},
        {"struct without its end",
         {0x0A, 0x00, 0x01},
         readAs("struct", 0),
         "buffer overflow when peekBuf, over 3."},
        {"map count beyond the data",
         {0x08, 0x02, 0x7F, 0xFF, 0xFF, 0xFF},
         readAs("map", 0),
         "buffer overflow when peekBuf, over 6."},
        {"list count beyond the data",
         {0x09, 0x02, 0x7F, 0xFF, 0xFF, 0xFF},
         readAs("list", 0),
         "buffer overflow when peekBuf, over 6."},
        {"a skipped field cut",
         {0x06, 0x09, 'a', 0x10, 0x01},
         readAs("char", 1),
         "buffer overflow when peekBuf, over 5."},
        // Wrong types.
        {"char reader, int32",
         {0x02, 0, 0, 0x80, 0},
         readAs("char", 0),
         "read 'Char' type mismatch, tag: 0, get type: 2."},
        {"short reader, int32",
         {0x02, 0, 0, 0x80, 0},
         readAs("short", 0),
         "read 'Short' type mismatch, tag: 0, get type: 2."},
        {"int32 reader, int64",
         {0x03, 0, 0, 0, 0, 0, 0, 0, 1},
         readAs("int32", 0),
         "read 'Int32' type mismatch, tag: 0, get type: 3."},
        {"int64 reader, string",
         {0x06, 0x00},
         readAs("int64", 0),
         "read 'Int64' type mismatch, tag: 0, get type: 6."},
        {"string reader, int",
         {0x00, 0x01},
         readAs("string", 0),
         "read 'string' type mismatch, tag: 0, get type: 0."},
        {"string too long", tooLong, readAs("string", 0), "invalid string size, tag: 0, size: 104857601"},
        {"map reader, list",
         {0x09, 0x0C},
         readAs("map", 0),
         "read 'map' type mismatch, tag: 0, get type: 9."},
        {"map, negative count", {0x08, 0x00, 0xFF}, readAs("map", 0), "invalid map, tag: 0, size: -1"},
        {"bytes reader, string", {0x06, 0x00}, readAs("bytes", 0), "type mismatch, tag: 0, type: 6"},
        {"bytes, element head not 0",
         {0x0D, 0x01, 0x0C},
         readAs("bytes", 0),
         "type mismatch, tag: 0, type: 13, 1"},
        {"bytes, negative length",
         {0x0D, 0x00, 0x00, 0xFF},
         readAs("bytes", 0),
         "invalid size, tag: 0, type: 13, 0, size: -1"},
        {"list reader, map",
         {0x08, 0x0C},
         readAs("list", 0),
         "read 'vector' type mismatch, tag: 0, get type: 8."},
        {"list, negative count",
         {0x09, 0x00, 0xFE},
         readAs("list", 0),
         "invalid size, tag: 0, type: 9, size: -2"},
        {"struct reader, int",
         {0x00, 0x01},
         readAs("struct", 0),
         "read 'struct' type mismatch, tag: 0, get type: 0."},
        // Fields that cannot be skipped.
        {"skipping type 14",
         {0x0E, 0x10, 0x01},
         readAs("char", 1),
         "skipField with invalid type, type value:14."},
        {"skipping type 15",
         {0x0F, 0x10, 0x01},
         readAs("char", 1),
         "skipField with invalid type, type value:15."},
        {"skipping bytes whose element head is not 0",
         {0x0D, 0x01, 0x0C, 0x10, 0x01},
         readAs("char", 1),
         "skipField with invalid type, type value: 13, 1."},
        {"skipping a map with a negative count",
         {0x08, 0x00, 0xFF, 0x10, 0x01},
         readAs("char", 1),
         "invalid map, tag: 0, size: -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TagReader r(c.input);
        EXPECT_EQ(c.read(r), kTagDecodeError);
        EXPECT_EQ(std::string(r.error()), cut(c.error));
        EXPECT_LE(r.position(), c.input.size());
    }
}

// The three blocks use a fresh reader each, because a look-up only moves forwards and the position
// carries over from one read to the next.
TEST(TagCodecTest, LookupSkipsLowerTagsAndStopsAtAHigherOne) {
    const Bytes input = {0x00, 0x01, 0x10, 0x02, 0x30, 0x03};  // int tags 0, 1 and 3
    {
        TagReader r(input);
        int32_t v = 42;
        EXPECT_EQ(r.readInt32(2, v, true), kTagDecodeError);
        EXPECT_EQ(std::string(r.error()), "require field not exist, tag: 2");
        EXPECT_EQ(r.position(), 4u);  // 0 and 1 skipped, 3 not taken
        // The failed look-up stopped in front of the head of tag 3, so the same reader can go on
        // and still find that field.
        EXPECT_EQ(r.readInt32(3, v, true), kTagOk);
        EXPECT_EQ(v, 3);
    }
    {
        TagReader r(input);
        int32_t v = 42;
        EXPECT_EQ(r.readInt32(2, v, false), kTagOk);  // optional: absent is fine
        EXPECT_EQ(v, 42);
        // An absent optional field leaves a text behind although the read succeeded, so a
        // non-empty error() is no sign of failure.
        EXPECT_EQ(std::string(r.error()), "tag 2 not found");
        EXPECT_EQ(r.readInt32(1, v, false), kTagOk);  // passed: never read again
        EXPECT_EQ(v, 42);
        EXPECT_EQ(r.readInt32(3, v, false), kTagOk);
        EXPECT_EQ(v, 3);
    }
    {
        // A structure's end ends the look-up inside it: tag 1 after it is
        // not the inner structure's.
        const Bytes nested = {0x0A, 0x00, 0x07, 0x0B, 0x10, 0x09};
        // The bytes are a structure at tag 0 holding 7 (0x0A 0x00 0x07 0x0B), followed by tag 1
        // with the value 9 outside it.
        TagReader r(nested);
        int32_t inner = 0, outer = 0, missing = -5;
        EXPECT_EQ(r.readStruct(
                      0,
                      [&](TagReader& in) {
                          int rc = in.readInt32(0, inner, true);
                          // The inner reader sees only 0x00 0x07, so tag 1 is absent there and
                          // `missing` keeps -5. Taking 9 would mean the look-up had run past the
                          // structure.
                          if (rc == kTagOk) rc = in.readInt32(1, missing, false);
                          return rc;
                      },
                      true),
                  kTagOk);
        EXPECT_EQ(inner, 7);
        EXPECT_EQ(missing, -5);
        // Works only if readStruct left the outer position just after the end byte 0x0B.
        EXPECT_EQ(r.readInt32(1, outer, true), kTagOk);
        EXPECT_EQ(outer, 9);
    }
}

TEST(TagCodecTest, LookupSkipsEveryFieldType) {
    // One field of each type at tags 0..13, nested kinds included, then the
    // wanted int at tag 14.
    TagWriter w;
    // The values are picked to force the type: 5 is a char, 1000 a short, 100000 an int32 and 2^40
    // an int64. Smaller ones would shrink to narrower fields and leave types untested. Tags must
    // rise, as the reader stops at the first higher one.
    ASSERT_EQ(w.writeChar(0, 5), kTagOk);
    ASSERT_EQ(w.writeShort(1, 1000), kTagOk);
    ASSERT_EQ(w.writeInt32(2, 100000), kTagOk);
    ASSERT_EQ(w.writeInt64(3, int64_t{1} << 40), kTagOk);
    // The writer has no call for these two types, so the fields are raw bytes: 0x44 is tag 4, type
    // 4 with four bytes, and 0x55 is tag 5, type 5 with eight.
    const uint8_t floatAndDouble[] = {0x44, 1, 2, 3, 4, 0x55, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(w.append(floatAndDouble, sizeof(floatAndDouble)), kTagOk);
    ASSERT_EQ(w.writeString(6, "short"), kTagOk);
    // 300 characters need the 4-byte length, so this is a long string, while the five characters
    // before it make a short one.
    ASSERT_EQ(w.writeString(7, std::string(300, 'L')), kTagOk);
    // Two entries are four fields to skip, and the 260-character value puts a long string among
    // them.
    ASSERT_EQ(w.writeTextMap(8, {{"a", "b"}, {"c", std::string(260, 'd')}}), kTagOk);
    ASSERT_EQ(w.writeList(9, {kStructSeven, kStructSeven}), kTagOk);
    // A structure inside a structure, with a map of bytes at the bottom. The string after the
    // inner one checks that skipping returns to the outer level and goes on to its own end.
    ASSERT_EQ(w.writeStruct(10,
                            [](TagWriter& in) {
                                int rc = in.writeStruct(0, [](TagWriter& deeper) {
                                    return deeper.writeBytesMap(1, {{"x", {1, 2, 3}}});
                                });
                                return rc == kTagOk ? in.writeString(1, "in") : rc;
                            }),
              kTagOk);
    // 0xCC is tag 12 with type 12, a head with no payload. Tag 11 has no field here.
    const uint8_t endAndZero[] = {0xCC};  // zero at tag 12 (a struct end would stop the look-up)
    ASSERT_EQ(w.append(endAndZero, sizeof(endAndZero)), kTagOk);
    ASSERT_EQ(w.writeBytes(13, Bytes(40, 0xEE)), kTagOk);
    ASSERT_EQ(w.writeInt32(14, 77), kTagOk);

    const Bytes input = w.bytes();
    TagReader r(input);
    int32_t v = 0;
    EXPECT_EQ(r.readInt32(14, v, true), kTagOk) << r.error();
    EXPECT_EQ(v, 77);
    // The wanted field is the last one, so ending exactly at the end shows that no skip was too
    // short or too long.
    EXPECT_TRUE(r.atEnd());
}

// Counts and nesting depth come from the input, so the amount of work must be bound by the bytes
// present and not by what they claim.
TEST(TagCodecTest, HostileNestingAndCountsEndWithinTheData) {
    struct Case {
        const char* name;
        Bytes input;
        ReadOp read;
        int rc;
    };
    // Each 0x0A opens a structure with tag 0 inside the previous one, giving 200000 levels. A skip
    // that called itself for each level could run out of stack.
    Bytes deepStructs(200000, 0x0A);  // struct begins, never ended
    Bytes deepLists;
    // Each three bytes are a list with tag 0 and a count of 1, whose single element is the next
    // list. The innermost list lacks its element, so the skip has to fail at the end of the data.
    for (int i = 0; i < 50000; ++i) deepLists.insert(deepLists.end(), {0x09, 0x00, 0x01});
    const Case cases[] = {
        {"200000 nested struct begins, skipped", deepStructs, readAs("char", 1), kTagDecodeError},
        {"200000 nested struct begins, read", deepStructs, readAs("struct", 0), kTagDecodeError},
        {"50000 nested one-element lists, skipped", deepLists, readAs("char", 1), kTagDecodeError},
        {"map claiming 2^31-1 entries",
         {0x08, 0x02, 0x7F, 0xFF, 0xFF, 0xFF, 0x06, 0x00},
         readAs("map", 0),
         kTagDecodeError},
        // A bytes map does not end on a failing entry; one that consumes
        // nothing ends it, since every later entry would fail the same way.
        {"bytes map claiming 2^31-1 entries",
         {0x08, 0x02, 0x7F, 0xFF, 0xFF, 0xFF},
         readAs("bytes map", 0),
         kTagOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TagReader r(c.input);
        EXPECT_EQ(c.read(r), c.rc);
        EXPECT_LE(r.position(), c.input.size());
    }
}

// A value of the wrong type must cost only itself: the map still has two entries, the first keeps
// its key with empty bytes, and the second value is read.
TEST(TagCodecTest, BytesMapGoesOnAfterAFailingEntry) {
    // Entry 1: key "a", its value a char (not bytes). Entry 2: its value {9}.
    const Bytes input = {0x08, 0x00, 0x02, 0x06, 0x01, 'a',  0x10, 0x05,
                         0x06, 0x01, 'b',  0x1D, 0x00, 0x00, 0x01, 0x09};
    TagReader r(input);
    BytesMap map;
    ASSERT_EQ(r.readBytesMap(0, map, true), kTagOk);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0].first, "a");
    EXPECT_TRUE(map[0].second.empty());
    EXPECT_EQ(map[1].second, Bytes{0x09});
}

// All the reads share one reader. Tags 0 to 4 are each below the only field, so every look-up
// stops in front of tag 5 without passing it. The destinations start non-empty so that a clearing
// read would show.
TEST(TagCodecTest, OptionalReadersLeaveTheDestinationWhenAbsent) {
    const Bytes input = {0x50, 0x01};  // only tag 5
    TagReader r(input);
    std::string s = "kept";
    Bytes b = {1};
    TextMap m = {{"k", "v"}};
    RawFields f = {{2}};
    bool inside = false;
    EXPECT_EQ(r.readString(0, s, false), kTagOk);
    EXPECT_EQ(r.readBytes(1, b, false), kTagOk);
    EXPECT_EQ(r.readTextMap(2, m, false), kTagOk);
    EXPECT_EQ(r.readList(3, f, false), kTagOk);
    // The callback records that it ran, then returns kTagOk through the comma operator. It must
    // not be called for an absent structure, which is checked at the end.
    EXPECT_EQ(r.readStruct(
                  4, [&](TagReader&) { return inside = true, kTagOk; }, false),
              kTagOk);
    EXPECT_EQ(s, "kept");
    EXPECT_EQ(b, Bytes{1});
    EXPECT_EQ(m, (TextMap{{"k", "v"}}));
    EXPECT_EQ(f, RawFields{{2}});
    EXPECT_FALSE(inside);
}

}  // namespace
}  // namespace lumeta
