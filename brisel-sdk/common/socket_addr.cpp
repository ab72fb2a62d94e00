/*
 * Parses a dotted IPv4 address into the mapped 16-byte form and turns it back into a socket
 * structure or text. The constructor returns from a refused input before it writes any member, so
 * address and port stay zero. The other methods do not test validity and would yield that zero
 * endpoint.
 */
#include "brisel-sdk/common/socket_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace brisel {

SocketAddr::SocketAddr() = default;

SocketAddr::SocketAddr(const char* text, int port) {
    if (text == nullptr || port < 0 || port > 65535) return;
    // Host part: everything before an optional ":port".
    char host[64] = {};
    const char* colon = std::strchr(text, ':');
    size_t hostLen = colon != nullptr ? static_cast<size_t>(colon - text) : std::strlen(text);
    // Refuses an empty host such as ":80", and one that leaves no room for the closing zero: 63
    // characters still fit.
    if (hostLen == 0 || hostLen >= sizeof(host)) return;
    std::memcpy(host, text, hostLen);
    in_addr v4{};
    // inet_pton takes only four decimal numbers of 0..255 separated by dots,
    // so host names, out-of-range numbers and trailing junk are refused.
    if (inet_pton(AF_INET, host, &v4) != 1) return;
    m_address[10] = 0xFF;
    m_address[11] = 0xFF;
    // inet_pton delivers network order, so the bytes go in as they are, first number first.
    std::memcpy(m_address + 12, &v4, 4);
    m_port = static_cast<uint16_t>(port);
    m_valid = true;
}

void SocketAddr::toSockaddrIn(sockaddr_in* out) {
    if (out == nullptr) return;
    std::memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    // Only the port needs swapping; the address bytes are already in network order.
    out->sin_port = htons(m_port);
    std::memcpy(&out->sin_addr, m_address + 12, 4);
}

const char* SocketAddr::toString(bool withPort) {
    std::memset(m_text, 0, sizeof(m_text));
    if (withPort) {
        std::snprintf(m_text, sizeof(m_text), "%u.%u.%u.%u:%u", m_address[12], m_address[13], m_address[14],
                      m_address[15], static_cast<unsigned>(m_port));
    } else {
        std::snprintf(m_text, sizeof(m_text), "%u.%u.%u.%u", m_address[12], m_address[13], m_address[14],
                      m_address[15]);
    }
    return m_text;
}

}  // namespace brisel
