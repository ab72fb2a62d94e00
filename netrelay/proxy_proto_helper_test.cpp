/*
 * Checks the request builders and reply parsers from two sides: against byte strings worked out by
 * hand, and through the reader of the relay-proxy test peer. The tests run tables of rows in a
 * loop, so a new case is usually a new row. Builders hand over malloc'ed buffers, which a test
 * must free, through take or directly. The tests of the two reply parsers start their output
 * variables at known values, so that a rejected reply can be seen to have left them untouched.
 */
#include "netrelay/proxy_proto_helper.h"

#include "tests/peers/relay_proxy/proxy_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the request and frees it, so the caller's pointer must not be used afterwards. A refused
// build has length 0 and gives an empty vector, which shows up as a mismatch in the test.
Bytes take(unsigned char* req, unsigned int len) {
    Bytes out(req, req + len);
    ProxyProtoHelper::freeCommReq(req);
    return out;
}

// Requests derived by hand. The checksum column: the sum of the pairs
// (first byte + 256 x second byte) over byte 4 to the end, bytes 10-11 taken
// as 0 and an odd last byte added alone, folded to 16 bits, complemented,
// stored high byte first.
TEST(ProxyProtoHelper, RequestsMatchBytesDerivedByHand) {
    struct Case {
        const char* name;
        Bytes built;
        Bytes want;
    };
    unsigned char* req = nullptr;
    std::vector<Case> cases;

    // Ability discussion, mode 3, IPv4: flags (3 << 1 | 0) << 3 = 0x30; no
    // text; P = 2; code 0x40; address 0.0.0.0; payload 00 0F.
    // Pairs: 0x0030 + 0x0200 + 0x4000 + 0x0200 + 0x0F00 = 0x5330; ~ = 0xACCF.
    unsigned int len = ProxyProtoHelper::getAbilityDiscussReq(&req, false, true, true, true, 3);
    cases.push_back(
        {"ability", take(req, len), {0xFC, 0xCF, 0x01, 0x00, 0x30, 0x00, 0x00, 0x02, 0x00, 0x40,
                                     0xAC, 0xCF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x0F}});

    // Authorisation to 10.1.2.3, mode 3, text "hi" (68 69), authorisation
    // text "k=v" (6B 3D 76): T = 2, P = 3, code 1; 16 + 2 + 2 + 3 = 23 bytes.
    // Pairs: 0x0230 + 0x0300 + 0x0100 + 0 + 0x010A + 0x0302 + 0x6968 + 0x0300
    //        + 0x3D6B, odd last byte + 0x0076 = 0xB485; ~ = 0x4B7A.
    len = ProxyProtoHelper::getAuthReq(&req, false, true, "10.1.2.3", "hi", "k=v", 3);
    cases.push_back(
        {"auth", take(req, len), {0xFC, 0xCF, 0x01, 0x00, 0x30, 0x02, 0x00, 0x03, 0x00, 0x01, 0x4B, 0x7A,
                                  0x0A, 0x01, 0x02, 0x03, 0x68, 0x69, 0x00, 0x03, 0x6B, 0x3D, 0x76}});

    // Code 2 over IPv6 to ::1, mode 1, no text, no payload: flags
    // (1 << 1 | 1) << 3 = 0x18; ends right after the 16 address bytes.
    // Pairs: 0x0018 + 0x0200 + 0x0100 = 0x0318; ~ = 0xFCE7.
    len = ProxyProtoHelper::getCommReq(&req, true, "::1", "", 2, nullptr, 0, 1);
    cases.push_back({"ipv6 no payload",
                     take(req, len),
                     {0xFC, 0xCF, 0x01, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFC, 0xE7, 0, 0,
                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 0x01}});

    for (const Case& c : cases) EXPECT_EQ(c.built, c.want) << c.name;
}

// Encodes with the builder and decodes with the peer's reader, so a field placed where the two
// disagree fails here even if each is consistent with itself.
TEST(ProxyProtoHelper, RequestsReadBackThroughTheProxysOwnReader) {
    struct Case {
        bool v6;
        const char* address;
        std::string text;
        std::string payload;
        unsigned short code;
        int mode;
        // Counted as header and address, text, then 2 + P when there is a payload: the first row
        // is 16 + 5 + 2 + 30 = 53.
        size_t wantLen;
        // The mode sits above the IPv6 bit: mode 0x1F over IPv4 gives 0x1F << 4 = 0x1F0, of which
        // the byte keeps 0xF0; mode 3 over IPv6 gives (6 | 1) << 3 = 0x38.
        uint8_t wantFlags;
    } cases[] = {
        {false, "10.1.2.3", "abcde", std::string(30, 'x'), 1, 3, 53, 0x30},
        {false, "127.0.0.1", std::string(255, 't'), std::string(2000, 'p'), 1, 2, 16 + 255 + 2 + 2000, 0x20},
        {false, "1.2.3.4", "", "", 7, 0x1F, 16, 0xF0},  // only the mode's low four bits travel
        {true, "2001:db8::7", "v6", "payload", 1, 3, 28 + 2 + 2 + 7, 0x38},
    };
    // The second row has the longest text the length byte can hold and, at 2273 bytes, exceeds
    // k_proxyProtoMaxLen, so it also pins down that the builder applies no such limit.
    for (const Case& c : cases) {
        unsigned char* req = nullptr;
        unsigned int len = ProxyProtoHelper::getCommReq(
            &req, c.v6, c.address, c.text.c_str(), c.code, const_cast<char*>(c.payload.data()),
            static_cast<unsigned short>(c.payload.size()), c.mode);
        Bytes bytes = take(req, len);
        // Stops the test before bytes[5] is read: a failed build would leave the vector empty. The
        // request is already freed, so returning here leaks nothing.
        ASSERT_EQ(bytes.size(), c.wantLen) << c.address;
        EXPECT_EQ(bytes[5], static_cast<unsigned char>(c.text.size()));
        relay_proxy::ProxyRequest r;
        size_t used = 0;
        ASSERT_EQ(relay_proxy::readProxyRequest(bytes.data(), bytes.size(), r, &used),
                  relay_proxy::RequestParse::kComplete);
        // The reader must stop exactly at the end; a smaller count would mean that the lengths in
        // the request do not describe all of its bytes.
        EXPECT_EQ(used, bytes.size());
        EXPECT_TRUE(r.checksumOk) << c.address;
        EXPECT_EQ(r.flags, c.wantFlags);
        EXPECT_EQ(r.isIPv6, c.v6);
        EXPECT_EQ(r.code, c.code);
        // Compared as text, so the table must spell an address as the reader prints it;
        // 2001:db8::7 is the compressed form.
        EXPECT_EQ(r.address, c.address);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), c.payload);
    }
}

// A refusal is a return of 0, but ownership differs: a refusal before allocation leaves null,
// while an address that does not convert leaves a buffer to be freed.
TEST(ProxyProtoHelper, BuildersRefuseWhatTheyCannotEncode) {
    const std::string tooLong(256, 't');
    struct Case {
        const char* name;
        bool v6;
        const char* address;
        const char* text;
        char* payload;
        unsigned short payloadLen;
        bool outNull;  // nothing left to free
    } cases[] = {
        {"host name", false, "proxy.example", "t", nullptr, 0, false},
        {"octet out of range", false, "300.1.2.3", "t", nullptr, 0, false},
        {"null address", false, nullptr, "t", nullptr, 0, false},
        {"IPv4 text as IPv6", true, "1.2.3.4", "t", nullptr, 0, false},
        {"text over 255 bytes", false, "1.2.3.4", tooLong.c_str(), nullptr, 0, true},
        {"payload length without payload", false, "1.2.3.4", "t", nullptr, 4, true},
    };
    for (const Case& c : cases) {
        // A non-null start value makes the null check below meaningful: a builder that left *out
        // alone would be noticed.
        unsigned char* req = reinterpret_cast<unsigned char*>(1);
        EXPECT_EQ(ProxyProtoHelper::getCommReq(&req, c.v6, c.address, c.text, 1, c.payload, c.payloadLen, 3),
                  0u)
            << c.name;
        if (c.outNull) {
            EXPECT_EQ(req, nullptr) << c.name;
        }
        // Runs for both kinds of row: it releases the partial buffer, and free ignores null.
        ProxyProtoHelper::freeCommReq(req);
    }
    unsigned char* req = nullptr;
    EXPECT_EQ(ProxyProtoHelper::getAbilityDiscussReq(&req, true, true, true, true, 3), 0u)
        << "0.0.0.0 is no IPv6 address";
    ProxyProtoHelper::freeCommReq(req);
    req = nullptr;
    EXPECT_EQ(ProxyProtoHelper::getAuthReq(&req, false, false, "1.2.3.4", tooLong.c_str(), "a", 3), 0u);
    EXPECT_EQ(req, nullptr);
    ProxyProtoHelper::freeCommReq(nullptr);
}

TEST(ProxyProtoHelper, ReplyTypeIsReadFromMagicAndTypeByte) {
    struct Case {
        Bytes reply;
        ProxyProtoType want;
    } cases[] = {
        {{0xFC, 0xCF, 1}, kProxyProtoRequest},
        {{0xFC, 0xCF, 2}, kProxyProtoAuthRsp},
        {{0xFC, 0xCF, 3}, kProxyProtoAbilityDiscussRsp},
        {{0xFC, 0xCF, 0}, kProxyProtoInvalid},
        {{0xFC, 0xCF, 4}, kProxyProtoInvalid},
        {{0xCF, 0xFC, 2}, kProxyProtoInvalid},
        {{0xFC, 0xCF}, kProxyProtoInvalid},  // too short to hold a type
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProxyProtoHelper::parseRspType(c.reply.data(), static_cast<int>(c.reply.size())), c.want);
        // The form without a length reads three bytes, so the two-byte row must not reach it. It
        // takes a non-const pointer, hence the copy.
        if (c.reply.size() >= 3) {
            Bytes copy = c.reply;
            EXPECT_EQ(ProxyProtoHelper::parseRspType(copy.data()), c.want);
        }
    }
    EXPECT_EQ(ProxyProtoHelper::parseRspType(nullptr, 10), kProxyProtoInvalid);
}

TEST(ProxyProtoHelper, AuthorisationRepliesParseWhateverTheirResult) {
    struct Case {
        Bytes reply;
        int want;
        // For rejected rows this and value repeat the start values -7 and 7, which shows that the
        // parser stored nothing.
        int result;
        unsigned short value;
    } cases[] = {
        {{0xFC, 0xCF, 2, 0, 0x00, 0x00, 0x00, 0x00}, 0, 0, 0},
        {{0xFC, 0xCF, 2, 9, 0x01, 0x02, 0x03, 0x04}, 0, 0x0102, 0x0304},
        {{0xFC, 0xCF, 2, 0, 0xFF, 0xFF, 0xAB, 0xCD}, 0, 65535, 0xABCD},     // zero-extended
        {{0xFC, 0xCF, 2, 0, 0x00, 0x05, 0x00, 0x00, 0xEE, 0xEE}, 0, 5, 0},  // stream bytes follow
        {{0xCF, 0xFC, 2, 0, 0, 0, 0, 0}, ProxyProtoHelper::kRspBadMagic, -7, 7},
        {{0xFC, 0xCF, 3, 0, 0, 0, 0, 0}, ProxyProtoHelper::kRspBadType, -7, 7},
        {{0xFC, 0xCF, 2, 0, 0, 0, 0}, ProxyProtoHelper::kRspBadLength, -7, 7},  // 7 bytes
        {{}, ProxyProtoHelper::kRspBadLength, -7, 7},
    };
    for (const Case& c : cases) {
        int result = -7;
        unsigned short value = 7;
        // Exactly the reply's bytes on the heap, so a read past them is caught.
        std::vector<unsigned char>* heap = new std::vector<unsigned char>(c.reply);
        EXPECT_EQ(ProxyProtoHelper::parseAuthRsp(heap->data(), static_cast<int>(heap->size()), result, value),
                  c.want);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(value, c.value);
        // The form without a length assumes 8 bytes, so shorter rows are kept from it. Rows with a
        // bad magic or type still go through and must give the same code.
        if (heap->size() >= 8) {
            int r2 = -7;
            unsigned short v2 = 7;
            EXPECT_EQ(ProxyProtoHelper::parseAuthRsp(heap->data(), r2, v2), c.want);
            EXPECT_EQ(r2, c.result);
        }
        delete heap;
    }
    EXPECT_EQ(ProxyProtoHelper::getAuthRspLen(), 8u);
    EXPECT_EQ(ProxyProtoHelper::getAbilityDiscussRspLen(), 10u);
}

TEST(ProxyProtoHelper, AbilityRepliesSetTheFlagsOfTheirMask) {
    // r0 and r1 are the result, m0 and m1 the mask. The 0x55 and 0x66 between them fill bytes the
    // parser does not read: a mask taken from byte 7 would be 0x66 and set udp and multi in rows
    // that expect neither.
    auto reply = [](uint8_t r0, uint8_t r1, uint8_t m0, uint8_t m1) {
        return Bytes{0xFC, 0xCF, 3, 0, r0, r1, 0x55, 0x66, m0, m1};
    };
    struct Case {
        const char* name;
        Bytes reply;
        int want;
        // The refused rows carry mask 0x0F and still expect false here: the result is tested
        // before the mask.
        bool tcp, udp, multi;
    } cases[] = {
        {"none", reply(0, 0, 0x00, 0x00), 0, false, false, false},
        {"tcp", reply(0, 0, 0x00, 0x01), 0, true, false, false},
        {"udp", reply(0, 0, 0x00, 0x02), 0, false, true, false},
        {"multi bit 2", reply(0, 0, 0x00, 0x04), 0, false, false, true},
        {"multi bit 3", reply(0, 0, 0x00, 0x08), 0, false, false, true},
        {"multi both", reply(0, 0, 0x00, 0x0C), 0, false, false, true},
        {"all", reply(0, 0, 0x00, 0x0F), 0, true, true, true},
        {"high byte ignored", reply(0, 0, 0xFF, 0x00), 0, false, false, false},
        {"refused", reply(0, 1, 0x00, 0x0F), ProxyProtoHelper::kRspRefused, false, false, false},
        {"refused high", reply(0x80, 0, 0x00, 0x0F), ProxyProtoHelper::kRspRefused, false, false, false},
        {"bad magic", Bytes{0xCF, 0xFC, 3, 0, 0, 0, 0, 0, 0, 0x0F}, ProxyProtoHelper::kRspBadMagic, false,
         false, false},
        {"auth type", Bytes{0xFC, 0xCF, 2, 0, 0, 0, 0, 0, 0, 0x0F}, ProxyProtoHelper::kRspBadType, false,
         false, false},
        {"truncated", Bytes{0xFC, 0xCF, 3, 0, 0, 0, 0, 0, 0}, ProxyProtoHelper::kRspBadLength, false, false,
         false},
        {"oversized", Bytes{0xFC, 0xCF, 3, 0, 0, 0, 0, 0, 0, 0x0F, 0}, ProxyProtoHelper::kRspBadLength, false,
         false, false},
    };
    for (const Case& c : cases) {
        bool tcp = false, udp = false, multi = false;
        auto* heap = new Bytes(c.reply);
        EXPECT_EQ(ProxyProtoHelper::parseAbilityDiscussRsp(heap->data(), static_cast<int>(heap->size()), tcp,
                                                           udp, multi),
                  c.want)
            << c.name;
        EXPECT_EQ(tcp, c.tcp) << c.name;
        EXPECT_EQ(udp, c.udp) << c.name;
        EXPECT_EQ(multi, c.multi) << c.name;
        // Exactly 10, not at least 10: the form without a length assumes 10 bytes and would accept
        // the 11-byte row that the other form rejects.
        if (heap->size() == 10) {
            bool t2 = false, u2 = false, m2 = false;
            EXPECT_EQ(ProxyProtoHelper::parseAbilityDiscussRsp(heap->data(), t2, u2, m2), c.want) << c.name;
            EXPECT_EQ(m2, c.multi) << c.name;
        }
        delete heap;
    }
    // Flags whose bits are absent keep what they held.
    bool tcp = true, udp = true, multi = false;
    // Mask 0x04 names only multi. tcp and udp start true, so a parser that assigned false for
    // absent bits would fail the checks below.
    Bytes r = reply(0, 0, 0, 0x04);
    EXPECT_EQ(ProxyProtoHelper::parseAbilityDiscussRsp(r.data(), 10, tcp, udp, multi), 0);
    EXPECT_TRUE(tcp);
    EXPECT_TRUE(udp);
    EXPECT_TRUE(multi);
}

}  // namespace
