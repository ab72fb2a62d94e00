#pragma once

#include "netrelay/net_relay_export.h"

// Builds the requests a client sends first on a relay-proxy connection and
// parses the proxy's replies. The only definition of that wire format.
//
// Request (big-endian): magic FC CF, type 1, 0, flags (bits 4-7 the mode, bit
// 3 IPv6), text length T, payload length P, request code, checksum, the
// address (4 or 16 bytes), T text bytes, and when P > 0: P again and the P
// payload bytes. The checksum is the Internet checksum over byte 4 to the
// end, taken with the pairs read low byte first and stored high byte first.
//
// Requests are malloc'ed and belong to the caller, who frees them with
// freeCommReq, also after a failed build (0 returned).

// What parseRspType finds at the start of a buffer.
enum ProxyProtoType {
    kProxyProtoInvalid = 0,  // wrong magic or unknown type
    kProxyProtoRequest = 1,
    kProxyProtoAuthRsp = 2,
    kProxyProtoAbilityDiscussRsp = 3,
};

class NETRELAY_EXPORT ProxyProtoHelper {
public:
    ProxyProtoHelper() = delete;

    // The largest packet callers expect; the builders do not check it.
    static constexpr int k_proxyProtoMaxLen = 1024;

    // Request codes of this system.
    static constexpr unsigned short kAuthCode = 1;
    static constexpr unsigned short kAbilityDiscussCode = 0x40;

    // Parser results besides 0.
    static constexpr int kRspBadMagic = -1;
    static constexpr int kRspBadType = -2;
    static constexpr int kRspRefused = -3;    // ability reply whose result is not 0
    static constexpr int kRspBadLength = -4;  // fewer bytes than the reply (or, for the ability reply, more)

    // One request; returns its length with the buffer in *out. 0 when the
    // allocation fails (*out null), when address does not convert to an
    // address of the family (*out holds the part built), when text is longer
    // than 255 bytes or payloadLen > 0 with a null payload (*out null).
    // A null text is taken as empty.
    static unsigned int getCommReq(unsigned char** out, bool isIPv6, const char* address, const char* text,
                                   unsigned short code, char* payload, unsigned short payloadLen, int mode);
    // The authorisation request: code 1, payload = authText's bytes (an
    // authText of more than 65535 bytes is refused with 0).
    // rateControlOff is accepted and ignored.
    static unsigned int getAuthReq(unsigned char** out, bool isIPv6, bool rateControlOff, const char* address,
                                   const char* text, const char* authText, int mode);
    // The ability-discussion request: code 64, address 0.0.0.0, no text,
    // payload 00 0F (every ability asked; the three flags are ignored). Only
    // the IPv4 form exists: asking for IPv6 gives 0.
    static unsigned int getAbilityDiscussReq(unsigned char** out, bool isIPv6, bool tcp, bool udp, bool multi,
                                             int mode);
    static void freeCommReq(unsigned char* request);

    static unsigned int getAuthRspLen();            // 8
    static unsigned int getAbilityDiscussRspLen();  // 10

    // The forms without a length trust the caller to pass at least the
    // reply's length. The forms with one read nothing beyond length bytes
    // and answer kRspBadLength (or kProxyProtoInvalid) when it is too short.
    static ProxyProtoType parseRspType(unsigned char* reply);
    static ProxyProtoType parseRspType(const unsigned char* reply, int length);

    // 0 with the result (zero-extended) and value stored, whatever the
    // result; kRspBadMagic or kRspBadType otherwise. Bytes after the 8 of
    // the reply belong to the stream that follows and are not looked at.
    static int parseAuthRsp(unsigned char* reply, int& result, unsigned short& value);
    static int parseAuthRsp(const unsigned char* reply, int length, int& result, unsigned short& value);

    // 0 after setting to true each flag whose mask bit is present (bit 0
    // tcp, bit 1 udp, bit 2 or 3 multi; others left as they were) and
    // printing "tcpsupport\n", "udpsupport\n", "multisupport\n" for them on
    // stdout; kRspBadMagic, kRspBadType or kRspRefused otherwise. The form
    // with a length also refuses any length other than 10: the reply travels
    // alone on its probe connection.
    static int parseAbilityDiscussRsp(unsigned char* reply, bool& tcp, bool& udp, bool& multi);
    static int parseAbilityDiscussRsp(const unsigned char* reply, int length, bool& tcp, bool& udp,
                                      bool& multi);

private:
    // Bytes 0 to the end of the text; false when the address does not
    // convert.
    static bool fillFixedData(unsigned char* target, bool isIPv6, const char* address, unsigned char textLen,
                              const char* text, unsigned short payloadLen, unsigned short code, int mode);
    static unsigned short make_checksum(const unsigned char* data, unsigned int length);
    static unsigned int getReqLen(bool isIPv6, unsigned char textLen, unsigned short payloadLen);
};
