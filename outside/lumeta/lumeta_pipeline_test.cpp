/*
 * Checks the event pipeline layer by layer and then as a whole. Parameter text, request and packet
 * are compared with bytes written out by hand, so a change in the encoding shows up even if writer
 * and reader change together. Padding, cipher and gzip are tested on their own, and the fake
 * collector's decoder and answer builder act as the other end for complete frames. Further cases
 * make sure that damaged, cut or oversized data is refused. The tests share only a constant key
 * pair and small helpers, so their order does not matter.
 */
#include "outside/lumeta/lumeta_pipeline.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/peers/collector/fake_collector.h"

namespace lumeta {
namespace {

// packageKey has the 16 characters that encodeRequest demands. The wrapped text is copied into the
// lum_key header as it stands.
const PackageKeys kKeys{"d93e41f7a2c06b58", std::string(172, 'W')};

// Joins the pieces in order, so that expected bytes can be listed field by field with computed
// lengths between them.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Takes two digits at a time, so "2b7e" becomes the bytes 2B 7E; a single digit left at the end is
// ignored.
Bytes hex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// The space in the model is there to appear as "X+1" in A10. Tests that compare the full parameter
// text depend on these values.
ClientFields sampleFields() {
    ClientFields f;
    f.appKey = "7RZL0VEN6PNC2NVZ";
    f.appVersion = "2.3.4";
    f.model = "X 1";
    f.osText = "Linux 6.1 64bit";
    f.userId = "u1";
    f.deviceId = "d1";
    f.manufacturer = "Acme";
    f.channel = "ch";
    f.productWord = "morva";
    return f;
}

TEST(LumetaPipelineTest, ParameterTextEncodesAndBoundsEachEntry) {
    struct Case {
        const char* name;
        // Applied to a fresh copy of the sample fields for each case, so no case sees another's
        // change.
        void (*change)(ClientFields&);
        const char* callerText;
        std::string expected;
    };
    // Starts with "&", so it is both the tail behind A1 and the complete text expected when A1 is
    // left out.
    const std::string rest = "&A3=d1&A9=Acme&A10=X+1&A23=ch&A67=morva";
    // The two limits act differently: 1025 raw bytes remove the whole entry, whereas 1024 slashes
    // pass the raw limit, encode to 3072 characters and leave "A1=" with no value.
    const Case cases[] = {
        {"the launch event: fixed part only", [](ClientFields&) {}, nullptr, "A1=u1" + rest},
        {"caller text appended unencoded", [](ClientFields&) {}, "lumeta_report_version=1&a=b c",
         "A1=u1" + rest + "&lumeta_report_version=1&a=b c"},
        {"space and ampersand in the user id", [](ClientFields& f) { f.userId = "a b&c"; }, nullptr,
         "A1=a+b%26c" + rest},
        {"kept characters and upper-case escapes",
         [](ClientFields& f) { f.userId = "*-._AZaz09/~%\xC3\xA9"; }, nullptr,
         "A1=*-._AZaz09%2F%7E%25%C3%A9" + rest},
        {"value of 1025 bytes left out, with its place", [](ClientFields& f) { f.userId.assign(1025, 'a'); },
         nullptr, rest},
        {"value of 1024 bytes kept", [](ClientFields& f) { f.userId.assign(1024, 'a'); }, nullptr,
         "A1=" + std::string(1024, 'a') + rest},
        {"encoded value over 3071 characters sent empty", [](ClientFields& f) { f.userId.assign(1024, '/'); },
         nullptr, "A1=" + rest},
        {"encoded value of 3069 characters kept", [](ClientFields& f) { f.userId.assign(1023, '/'); },
         nullptr,
         [] {
             // Each slash becomes three characters, so 1023 of them make 3069, just within the
             // limit of 3071.
             std::string s = "A1=";
             for (int i = 0; i < 1023; ++i) s += "%2F";
             return s;
         }() +
             rest},
        {"a middle entry left out", [](ClientFields& f) { f.model.assign(2000, 'm'); }, nullptr,
         "A1=u1&A3=d1&A9=Acme&A23=ch&A67=morva"},
        {"empty channel", [](ClientFields& f) { f.channel.clear(); }, nullptr,
         "A1=u1&A3=d1&A9=Acme&A10=X+1&A23=&A67=morva"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientFields f = sampleFields();
        c.change(f);
        EXPECT_EQ(buildParameterText(f, c.callerText), c.expected);
    }
}

// In these bytes the upper half of a field's first byte is the tag and the lower half the kind of
// value. 0x26 is thus tag 2 with a short string, whose length byte follows, and 0x8C is tag 8 with
// the value zero and no further bytes.
TEST(LumetaPipelineTest, EventRequestHasTheGoldenBytes) {
    ClientFields f;
    f.appKey = "K";
    f.appVersion = "1.0";
    f.model = "M";
    f.productWord = "morva";
    auto request = buildEvent(f, "e", nullptr, 1700000000123);
    ASSERT_TRUE(request);

    // Unset fields keep their key with an empty value. The text is 32 characters long, so its
    // length fits the single byte in front of it.
    const std::string params = "A1=&A3=&A9=&A10=M&A23=&A67=morva";
    const Bytes record = concat({
        {0x0A},             // struct, tag 0
        {0x06, 0x00},       // 0: ""
        {0x16, 0x00},       // 1: ""
        {0x26, 0x01, 'e'},  // 2: event name
        {0x30, 0x01},       // 3: true
        {0x40, 0xFF},       // 4: -1
        {0x50, 0xFF},       // 5: -1
        {0x66, static_cast<uint8_t>(params.size())},
        text(params),                                            // 6: parameter text
        {0x73, 0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x7B},  // 7: creation ms
        {0x8C},                                                  // 8: 0
        {0x0B},
    });
    // The record takes 59 bytes and the list head 3, which makes a body of 62, small enough for
    // the one-byte length used in the request below.
    const Bytes body = concat({{0x09, 0x00, 0x01}, record});  // list at tag 0, one element
    EXPECT_EQ(request->body, body);

    TagWriter w;
    ASSERT_EQ(request->write(w), kTagOk);
    const Bytes expected = concat({
        {0x00, 0x02},                 // 0: kind 2
        {0x16, 0x01, 'K'},            // 1: application key
        {0x26, 0x03, '1', '.', '0'},  // 2: version
        {0x36, 0x07},
        text("lumetac"),  // 3: SDK name
        {0x46, 0x07},
        text("0.1.1.1"),  // 4: SDK version
        {0x50, 0x02},     // 5: command 2
        {0x6D, 0x00, 0x00, static_cast<uint8_t>(body.size())},
        body,               // 6: the records
        {0x70, 0x03},       // 7
        {0x80, 0x02},       // 8
        {0x96, 0x01, 'M'},  // 9: model; 10 and 11 empty, left out
    });
    EXPECT_EQ(w.bytes(), expected);
}

// Builds the expected packet from the inside out: the response structure, the data map around it,
// the packet fields and finally the length.
TEST(LumetaPipelineTest, PacketEnvelopeHasTheGoldenBytes) {
    RequestPacket packet;
    ASSERT_TRUE(encodeDataMap(ResponsePackage{}, packet.data));
    // A default response: 0A and 0B open and close the structure, zero numbers take one byte each,
    // and the empty optional texts at tags 7 and 8 are missing.
    const Bytes response = {0x0A, 0x0C, 0x1C, 0x2D, 0x00, 0x0C, 0x36, 0x00, 0x4C, 0x5C, 0x6C, 0x0B};
    const Bytes dataMap = concat({{0x08, 0x00, 0x01, 0x06, 0x06},
                                  text("detail"),
                                  {0x1D, 0x00, 0x00, static_cast<uint8_t>(response.size())},
                                  response});
    EXPECT_EQ(packet.data, dataMap);

    Bytes encoded;
    ASSERT_TRUE(encodePacket(packet, encoded));
    const Bytes fields = concat({
        {0x10, 0x03},  // 1: version 3
        {0x2C},        // 2: 0
        {0x3C},        // 3: 0
        {0x40, 0x01},  // 4: request id 1
        {0x56, 0x04},
        text("test"),  // 5
        {0x66, 0x04},
        text("test"),  // 6
        {0x7D, 0x00, 0x00, static_cast<uint8_t>(dataMap.size())},
        dataMap,       // 7
        {0x8C},        // 8: 0
        {0x98, 0x0C},  // 9: empty map
        {0xA8, 0x0C},  // 10: empty map
    });
    // The length counts its own four bytes: 54 bytes of fields give a total of 58.
    const uint8_t total = static_cast<uint8_t>(fields.size() + 4);
    EXPECT_EQ(encoded, concat({{0x00, 0x00, 0x00, total}, fields}));

    // Reads the same bytes back, through the packet and then through the map entry, to show that
    // the decoders accept what the encoders wrote.
    RequestPacket back;
    ASSERT_TRUE(decodePacket(encoded.data(), encoded.size(), back));
    ResponsePackage detail;
    EXPECT_TRUE(decodeDataMap(back.data, detail));
}

// Sends a request through every layer and lets the fake collector take it apart, so the frame is
// judged by a decoder other than decodeAnswer.
TEST(LumetaPipelineTest, RequestFrameDecodesWithTheSameKey) {
    auto request = buildEvent(sampleFields(), "EVENT_COMMON", "morva_event_id=3", 42);
    ASSERT_TRUE(request);
    Bytes frame;
    ASSERT_TRUE(encodeRequest(*request, kKeys, frame));

    collector_peer::CollectedRequest got;
    std::string why;
    ASSERT_TRUE(collector_peer::decodeRequestFrame(frame.data(), frame.size(), kKeys.packageKey, got, why))
        << why;
    EXPECT_EQ(got.headers, (TextMap{{"qem_version", "3.0"},
                                    {"TYPE_COMPRESS", "2"},
                                    {"encr_type", "rsapost"},
                                    {"lum_key", kKeys.wrappedPackageKey}}));
    // The packet's leading length must equal the size of the unpacked packet, the four length
    // bytes included.
    EXPECT_EQ(got.packetLengthField, got.packetSize);
    EXPECT_EQ(got.packet.version, 3);
    EXPECT_EQ(got.packet.requestId, 1);
    EXPECT_EQ(got.packet.target, "test");
    EXPECT_EQ(got.packet.call, "test");
    EXPECT_EQ(got.package.appKey, "7RZL0VEN6PNC2NVZ");
    EXPECT_EQ(got.package.appVersion, "2.3.4");
    EXPECT_EQ(got.package.osText, "Linux 6.1 64bit");
    EXPECT_EQ(got.package.command, 2);
    ASSERT_EQ(got.records.size(), 1u);
    EXPECT_EQ(got.records[0].eventName, "EVENT_COMMON");
    EXPECT_EQ(got.records[0].params, "A1=u1&A3=d1&A9=Acme&A10=X+1&A23=ch&A67=morva&morva_event_id=3");
    EXPECT_EQ(got.records[0].createdMs, 42);

    // One flipped bit in the first character is enough; since the key is also the IV, both change
    // together.
    std::string wrongKey = kKeys.packageKey;
    wrongKey[0] ^= 1;
    EXPECT_FALSE(collector_peer::decodeRequestFrame(frame.data(), frame.size(), wrongKey, got, why));
}

TEST(LumetaPipelineTest, RequestThatCannotBeFramedIsRefused) {
    // Random text does not compress: the frame would pass 65535 bytes.
    std::mt19937 rng(7);
    std::string noise(100000, '\0');
    // Draws from the 90 characters "!" to "z", about 6.5 bits each, so 100000 of them still need
    // some 81000 bytes when compressed. None is a null character, so c_str() passes on the full
    // length, and the fixed seed repeats the same text on each run.
    for (char& c : noise) c = static_cast<char>('!' + rng() % 90);
    auto request = buildEvent(sampleFields(), "big", noise.c_str(), 1);
    ASSERT_TRUE(request);
    Bytes frame;
    EXPECT_FALSE(encodeRequest(*request, kKeys, frame));

    // The longest payload gives a frame of exactly 65535 bytes, which fills the two length bytes
    // with FF FF. One byte more can no longer be expressed and is refused.
    EXPECT_TRUE(framePayload(Bytes(kMaxFramePayload), frame));
    EXPECT_EQ(frame.size(), 0xFFFFu);
    EXPECT_EQ(frame[0], 0xFF);
    EXPECT_EQ(frame[1], 0xFF);
    EXPECT_FALSE(framePayload(Bytes(kMaxFramePayload + 1), frame));

    // A 15-byte key is turned away before any encoding starts.
    PackageKeys shortKey = kKeys;
    shortKey.packageKey.pop_back();
    EXPECT_FALSE(encodeRequest(*request, shortKey, frame));
}

// Sizes that are already whole blocks gain a full extra block, 16 becoming 32, so at least one
// padding byte is there in every case. Each added byte holds the number of bytes added: size 15
// gets a single 01, size 16 gets sixteen bytes of 0x10.
TEST(LumetaPipelineTest, PaddingFillsToTheNextWholeBlock) {
    const struct {
        size_t size;
        size_t padded;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {31, 32}, {32, 48}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes data(c.size, 0xAB);
        pkcs7Pad(data);
        ASSERT_EQ(data.size(), c.padded);
        const uint8_t pad = static_cast<uint8_t>(c.padded - c.size);
        for (size_t i = c.size; i < data.size(); ++i) EXPECT_EQ(data[i], pad);
        Bytes cipher;
        ASSERT_TRUE(aes128CbcEncrypt(reinterpret_cast<const uint8_t*>(kKeys.packageKey.data()),
                                     reinterpret_cast<const uint8_t*>(kKeys.packageKey.data()), data.data(),
                                     data.size(), cipher));
        // Equal sizes show that the cipher adds no padding of its own; the caller must have padded
        // before.
        EXPECT_EQ(cipher.size(), c.padded);
    }
}

TEST(LumetaPipelineTest, CbcMatchesTheStandardVectorsBothWays) {
    // CBC-AES128 example of NIST SP 800-38A, first two blocks.
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    // Key and IV differ here, unlike in the pipeline, so a mix-up of the two arguments would be
    // noticed.
    const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const Bytes cipher = hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
    Bytes out;
    ASSERT_TRUE(aes128CbcEncrypt(key.data(), iv.data(), plain.data(), plain.size(), out));
    EXPECT_EQ(out, cipher);
    ASSERT_TRUE(aes128CbcDecrypt(key.data(), iv.data(), cipher.data(), cipher.size(), out));
    EXPECT_EQ(out, plain);
    // 17 bytes are one block and one byte over, which the decryption must refuse.
    EXPECT_FALSE(aes128CbcDecrypt(key.data(), iv.data(), cipher.data(), 17, out));
}

TEST(LumetaPipelineTest, GzipIsReadBackAndCutStreamsAreRefused) {
    const Bytes plain = text(std::string(5000, 'z') + "tail");
    Bytes gz, back;
    ASSERT_TRUE(gzipCompress(plain.data(), plain.size(), gz));
    // Ten bytes is the fixed part of a gzip header; the check also keeps the two reads below
    // within the data.
    ASSERT_GE(gz.size(), 10u);
    EXPECT_EQ(gz[0], 0x1F);  // a gzip member
    EXPECT_EQ(gz[1], 0x8B);
    // Same situation as in decodeAnswer, which hands decrypted bytes to the inflater with the
    // padding still on them.
    Bytes padded = gz;
    pkcs7Pad(padded);
    ASSERT_TRUE(inflateAny(padded.data(), padded.size(), back));  // bytes after the end are ignored
    EXPECT_EQ(back, plain);
    // A gzip member ends with eight bytes of checksum and length, so cutting three damages only
    // that trailer and must still count as a failure.
    EXPECT_FALSE(inflateAny(gz.data(), gz.size() - 3, back));
    Bytes broken = gz;
    // Index 12 lies behind the fixed ten-byte header, so the start and its two marker bytes stay
    // intact.
    broken[12] ^= 0xFF;
    EXPECT_FALSE(inflateAny(broken.data(), broken.size(), back));
}

TEST(LumetaPipelineTest, AnswersDecodeOnlyWhenWhole) {
    using collector_peer::AnswerOptions;
    using collector_peer::buildAnswerFrame;
    struct Case {
        const char* name;
        Bytes frame;
        bool answered;
    };
    // The variants below are copies of this one, each with a single change, so a differing outcome
    // can be traced to that change. Result 1 instead of the default 0 proves that the value was
    // really read from the answer.
    AnswerOptions plain;
    plain.result = 1;
    AnswerOptions zlib = plain;
    zlib.zlibWrapper = true;
    AnswerOptions longer = plain;
    longer.extraTextSize = 6000;
    AnswerOptions noDetail = plain;
    // One letter longer than the expected key, which shows that the lookup compares the whole name
    // and not just its beginning.
    noDetail.detailKey = "details";

    Bytes good = buildAnswerFrame(plain, 2, kKeys.packageKey);
    // The same answer with its first cipher block changed.
    SocketResponsePackage outer;
    // Skips the two length bytes in front and leaves out the two bytes at the end, as decodeAnswer
    // does.
    TagReader goodReader(good.data() + 2, good.size() - 4);
    ASSERT_EQ(outer.read(goodReader), kTagOk);
    // In CBC mode a changed cipher byte garbles its whole plain block and one byte of the next.
    // The first block holds the gzip header, so inflating fails. The package is written and framed
    // again afterwards, which keeps everything around the cipher text valid.
    outer.body[0] ^= 0x55;
    TagWriter corruptWriter;
    ASSERT_EQ(outer.write(corruptWriter), kTagOk);
    Bytes corrupt;
    ASSERT_TRUE(framePayload(corruptWriter.bytes(), corrupt));
    std::string otherKey = kKeys.packageKey;
    otherKey[3] ^= 1;

    // A socket answer whose cipher text is not whole blocks.
    SocketResponsePackage odd;
    // 31 bytes are one block and 15 more, so the answer parses as a package and is then refused
    // for its length.
    odd.body = Bytes(31, 0x11);
    TagWriter w;
    ASSERT_EQ(odd.write(w), kTagOk);
    Bytes oddFrame;
    ASSERT_TRUE(framePayload(w.bytes(), oddFrame));

    // The last two cases stay below the 4 bytes that the frame's length and ending take up.
    const Case cases[] = {
        {"gzip", good, true},
        {"zlib wrapper", buildAnswerFrame(zlib, 2, kKeys.packageKey), true},
        {"6000-byte text beside the body", buildAnswerFrame(longer, 2, kKeys.packageKey), true},
        {"no \"detail\" in the data map", buildAnswerFrame(noDetail, 2, kKeys.packageKey), false},
        {"another key", buildAnswerFrame(plain, 2, otherKey), false},
        {"first cipher block changed", corrupt, false},
        {"cipher text not whole blocks", oddFrame, false},
        {"cut in half", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)),
         false},
        {"three bytes", {0x00, 0x03, 0x0D}, false},
        {"nothing", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = decodeAnswer(c.frame.data(), c.frame.size(), kKeys);
        EXPECT_EQ(answer != nullptr, c.answered);
        // The first condition has been reported above without ending the test, so the pointer is
        // checked again before it is used.
        if (answer && c.answered) {
            EXPECT_EQ(answer->result, 1);
            EXPECT_EQ(answer->command, 2);
        }
    }
}

}  // namespace
}  // namespace lumeta
