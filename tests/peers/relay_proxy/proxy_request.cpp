/*
 * Parses a relay-proxy request from the front of a buffer that may still be filling, and computes
 * the checksum it should carry. No state is kept between calls, so after kNeedMore the caller
 * passes the same bytes again with more appended. The result is built locally; out and *used
 * change only on kComplete.
 */
#include "tests/peers/relay_proxy/proxy_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace relay_proxy {

void expectedChecksum(const uint8_t* request, size_t len, uint8_t out[2]) {
    uint32_t sum = 0;
    for (size_t i = 4; i < len; i += 2) {
        uint32_t hi = (i == 10 || i == 11) ? 0 : request[i];
        uint32_t lo = 0;
        // With an odd length the last byte is the high half of a word whose low half is zero.
        if (i + 1 < len) lo = (i + 1 == 11) ? 0 : request[i + 1];
        sum += (hi << 8) | lo;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // For example, a folded sum of 0x85B4 inverts to 0x7A4B and is stored as 4B 7A.
    uint16_t c = static_cast<uint16_t>(~sum);
    out[0] = static_cast<uint8_t>(c & 0xFF);
    out[1] = static_cast<uint8_t>(c >> 8);
}

RequestParse readProxyRequest(const uint8_t* data, size_t size, ProxyRequest& out, size_t* used) {
    // Each check needs only its own byte, so a foreign start is refused before 12 bytes arrive.
    if (size >= 1 && data[0] != 0xFC) return RequestParse::kMalformed;
    if (size >= 2 && data[1] != 0xCF) return RequestParse::kMalformed;
    if (size >= 3 && data[2] != 1) return RequestParse::kMalformed;
    if (size >= 4 && data[3] != 0) return RequestParse::kMalformed;
    if (size >= 5 && (data[4] & 0x07) != 0) return RequestParse::kMalformed;
    if (size < 12) return RequestParse::kNeedMore;
    const bool v6 = (data[4] & 0x08) != 0;
    const size_t textLen = data[5];
    const size_t payloadLen = (static_cast<size_t>(data[6]) << 8) | data[7];
    const size_t addrLen = v6 ? 16 : 4;
    // The second length field exists only with a payload: IPv4, 2 text bytes and 3 payload bytes
    // give 12+4+2+2+3 = 23.
    const size_t total = 12 + addrLen + textLen + (payloadLen > 0 ? 2 + payloadLen : 0);
    if (size < total) return RequestParse::kNeedMore;

    ProxyRequest r;
    r.flags = data[4];
    r.mode = data[4] >> 4;
    r.isIPv6 = v6;
    r.code = static_cast<uint16_t>((data[8] << 8) | data[9]);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, data + 12, text, sizeof(text));
    r.address = text;
    size_t at = 12 + addrLen;
    r.text.assign(reinterpret_cast<const char*>(data + at), textLen);
    at += textLen;
    if (payloadLen > 0) {
        const size_t repeated = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
        if (repeated != payloadLen) return RequestParse::kMalformed;
        r.payload.assign(data + at + 2, data + at + 2 + payloadLen);
    }
    uint8_t want[2];
    expectedChecksum(data, total, want);
    // A wrong checksum still yields kComplete; callers must test checksumOk.
    r.checksumOk = data[10] == want[0] && data[11] == want[1];
    r.raw.assign(data, data + total);
    out = std::move(r);
    *used = total;
    return RequestParse::kComplete;
}

}  // namespace relay_proxy
