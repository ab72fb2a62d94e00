#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace relay_proxy {

// A client request as the relay proxy sees it, read independently of the
// client's own builder so that tests compare two readings of the format.
struct ProxyRequest {
    uint8_t flags = 0;
    int mode = 0;         // bits 4-7 of flags
    bool isIPv6 = false;  // bit 3 of flags
    uint16_t code = 0;    // 1 authorisation, 0x40 ability discussion
    std::string address;  // dotted IPv4 or IPv6 text
    std::string text;
    std::vector<uint8_t> payload;
    bool checksumOk = false;
    std::vector<uint8_t> raw;  // every byte of the request
};

// Outcome of readProxyRequest.
enum class RequestParse { kComplete, kNeedMore, kMalformed };

// Reads one request from the start of data. On kComplete, *used is its
// length and out is filled. kMalformed: wrong magic or type, non-zero byte
// 3, or flag bits 0-2 set. Never reads past size.
RequestParse readProxyRequest(const uint8_t* data, size_t size, ProxyRequest& out, size_t* used);

// The checksum the proxy expects in bytes 10-11 of a request of len bytes
// (computed with bytes 10-11 taken as zero): the textbook Internet checksum
// over bytes 4..end in network order, stored with its two bytes swapped.
void expectedChecksum(const uint8_t* request, size_t len, uint8_t out[2]);

}  // namespace relay_proxy
