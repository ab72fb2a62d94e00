/*
 * Encodes relay-proxy requests into heap buffers and decodes the proxy's fixed-length replies. The
 * authorisation and ability builders only choose a code and a payload; getCommReq does the work
 * for both: it sizes and allocates the buffer, fills the fixed part, appends the payload and seals
 * the result with the checksum. That order matters, because the checksum covers the bytes written
 * before it. The reply parsers check length, magic and type before they store anything, so a
 * rejected reply leaves the caller's variables as they were. No state is kept between calls.
 */
#include "netrelay/proxy_proto_helper.h"

#include "brisel-sdk/common/byte_order.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned char kMagic0 = 0xFC;
constexpr unsigned char kMagic1 = 0xCF;
constexpr unsigned char kRequestType = 1;
constexpr unsigned int kAuthRspLen = 8;
constexpr unsigned int kAbilityRspLen = 10;
constexpr unsigned int kMaxTextLen = 255;
constexpr unsigned short kAskAllAbilities = 0x000F;

// Reads two bytes unchecked, so callers test for null and length first.
bool hasMagic(const unsigned char* p) { return p[0] == kMagic0 && p[1] == kMagic1; }

}  // namespace

// 12 fixed bytes come before the 4 or 16 of the address, and a payload brings its second length
// field with it: IPv4 without text and with 2 payload bytes gives 16 + 0 + 2 + 2 = 20.
unsigned int ProxyProtoHelper::getReqLen(bool isIPv6, unsigned char textLen, unsigned short payloadLen) {
    return (isIPv6 ? 28u : 16u) + textLen + (payloadLen > 0 ? payloadLen + 2u : 0u);
}

unsigned short ProxyProtoHelper::make_checksum(const unsigned char* data, unsigned int length) {
    if (data == nullptr || length == 0) return 0;
    uint32_t sum = 0;
    unsigned int i = 0;
    for (; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i]) + 256u * data[i + 1];
    if (length % 2 != 0) sum += data[length - 1];
    // Folding adds the carries back in. One fold can carry again: 0x1FFFF becomes 0xFFFF + 1 =
    // 0x10000, and the second fold makes that 1.
    sum = (sum & 0xFFFF) + (sum >> 16);
    if (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<unsigned short>(~sum & 0xFFFF);
}

bool ProxyProtoHelper::fillFixedData(unsigned char* target, bool isIPv6, const char* address,
                                     unsigned char textLen, const char* text, unsigned short payloadLen,
                                     unsigned short code, int mode) {
    target[0] = kMagic0;
    target[1] = kMagic1;
    target[2] = kRequestType;
    target[3] = 0;
    // The cast to one byte drops mode bits above the fourth: mode 2 with IPv6 gives (4 | 1) << 3 =
    // 0x28, and mode 0x12 gives the same.
    target[4] = static_cast<unsigned char>(((static_cast<unsigned>(mode) << 1) | (isIPv6 ? 1u : 0u)) << 3);
    target[5] = textLen;
    brisel::putUint16(target + 6, payloadLen);
    brisel::putUint16(target + 8, code);
    // The checksum field counts as 0 while the sum is taken; getCommReq stores the real value
    // last.
    target[10] = 0;
    target[11] = 0;
    if (address == nullptr) return false;
    // inet_pton takes numeric text only and resolves no names, so a host name ends the build here.
    if (inet_pton(isIPv6 ? AF_INET6 : AF_INET, address, target + 12) != 1) return false;
    unsigned int at = isIPv6 ? 28 : 16;
    if (textLen > 0) std::memcpy(target + at, text, textLen);
    return true;
}

unsigned int ProxyProtoHelper::getCommReq(unsigned char** out, bool isIPv6, const char* address,
                                          const char* text, unsigned short code, char* payload,
                                          unsigned short payloadLen, int mode) {
    if (out == nullptr) return 0;
    *out = nullptr;
    if (text == nullptr) text = "";
    size_t fullTextLen = std::strlen(text);
    // The length field has 8 bits: a longer text would be announced with a
    // wrong length and corrupt the request, so it is refused.
    if (fullTextLen > kMaxTextLen) return 0;
    if (payloadLen > 0 && payload == nullptr) return 0;
    unsigned char textLen = static_cast<unsigned char>(fullTextLen);
    unsigned int length = getReqLen(isIPv6, textLen, payloadLen);
    unsigned char* buf = static_cast<unsigned char*>(std::malloc(length));
    if (buf == nullptr) return 0;
    // A build that stops at the address still hands this buffer out; the bytes it never reached
    // are then zero, not leftover heap contents.
    std::memset(buf, 0, length);
    *out = buf;
    if (!fillFixedData(buf, isIPv6, address, textLen, text, payloadLen, code, mode)) return 0;
    if (payloadLen > 0) {
        unsigned int at = (isIPv6 ? 28u : 16u) + textLen;
        brisel::putUint16(buf + at, payloadLen);
        std::memcpy(buf + at + 2, payload, payloadLen);
    }
    // Needs the text and payload in place already. The sum starts at byte 4, so magic, type and
    // byte 3 are not covered.
    brisel::putUint16(buf + 10, make_checksum(buf + 4, length - 4));
    return length;
}

unsigned int ProxyProtoHelper::getAuthReq(unsigned char** out, bool isIPv6, bool rateControlOff,
                                          const char* address, const char* text, const char* authText,
                                          int mode) {
    size_t authLen = authText != nullptr ? std::strlen(authText) : 0;
    // Without this test the cast below would wrap: 65536 bytes would become length 0 and go out as
    // a request without payload. *out is cleared here because getCommReq, which otherwise does it,
    // is not reached.
    if (authLen > 0xFFFF) {
        if (out != nullptr) *out = nullptr;
        return 0;
    }
    return getCommReq(out, isIPv6, address, text, kAuthCode, const_cast<char*>(authText),
                      static_cast<unsigned short>(authLen), mode);
}

unsigned int ProxyProtoHelper::getAbilityDiscussReq(unsigned char** out, bool isIPv6, bool tcp, bool udp,
                                                    bool multi, int mode) {
    unsigned char ask[2];
    brisel::putUint16(ask, kAskAllAbilities);
    return getCommReq(out, isIPv6, "0.0.0.0", "", kAbilityDiscussCode, reinterpret_cast<char*>(ask), 2, mode);
}

void ProxyProtoHelper::freeCommReq(unsigned char* request) { std::free(request); }

unsigned int ProxyProtoHelper::getAuthRspLen() { return kAuthRspLen; }

unsigned int ProxyProtoHelper::getAbilityDiscussRspLen() { return kAbilityRspLen; }

ProxyProtoType ProxyProtoHelper::parseRspType(unsigned char* reply) { return parseRspType(reply, 3); }

ProxyProtoType ProxyProtoHelper::parseRspType(const unsigned char* reply, int length) {
    if (reply == nullptr || length < 3 || !hasMagic(reply)) return kProxyProtoInvalid;
    switch (reply[2]) {
        case kProxyProtoRequest:
        case kProxyProtoAuthRsp:
        case kProxyProtoAbilityDiscussRsp:
            return static_cast<ProxyProtoType>(reply[2]);
        default:
            return kProxyProtoInvalid;
    }
}

int ProxyProtoHelper::parseAuthRsp(unsigned char* reply, int& result, unsigned short& value) {
    return parseAuthRsp(reply, static_cast<int>(kAuthRspLen), result, value);
}

int ProxyProtoHelper::parseAuthRsp(const unsigned char* reply, int length, int& result,
                                   unsigned short& value) {
    if (reply == nullptr || length < static_cast<int>(kAuthRspLen)) return kRspBadLength;
    if (!hasMagic(reply)) return kRspBadMagic;
    if (reply[2] != kProxyProtoAuthRsp) return kRspBadType;
    uint16_t r = 0;
    brisel::getUint16(reply + 4, &r);
    result = r;
    brisel::getUint16(reply + 6, &value);
    return 0;
}

int ProxyProtoHelper::parseAbilityDiscussRsp(unsigned char* reply, bool& tcp, bool& udp, bool& multi) {
    return parseAbilityDiscussRsp(reply, static_cast<int>(kAbilityRspLen), tcp, udp, multi);
}

int ProxyProtoHelper::parseAbilityDiscussRsp(const unsigned char* reply, int length, bool& tcp, bool& udp,
                                             bool& multi) {
    if (reply == nullptr || length != static_cast<int>(kAbilityRspLen)) return kRspBadLength;
    if (!hasMagic(reply)) return kRspBadMagic;
    if (reply[2] != kProxyProtoAbilityDiscussRsp) return kRspBadType;
    if (reply[4] != 0 || reply[5] != 0) return kRspRefused;
    // Only the low byte of the mask is examined.
    const unsigned char mask = reply[9];
    // The three tests are independent, and none clears a flag: mask 0x05 sets tcp and multi and
    // leaves udp alone, so the caller decides the starting values.
    if (mask & 0x01) {
        tcp = true;
        std::fputs("tcpsupport\n", stdout);
    }
    if (mask & 0x02) {
        udp = true;
        std::fputs("udpsupport\n", stdout);
    }
    if (mask & 0x0C) {
        multi = true;
        std::fputs("multisupport\n", stdout);
    }
    return 0;
}
