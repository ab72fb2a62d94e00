#pragma once

#include <cstdint>

struct sockaddr_in;

namespace brisel {

// An endpoint: a 16-byte address in IPv6 form (an IPv4 address is stored
// mapped, ::ffff:a.b.c.d) and a port in host order. Not shared between
// threads while toString's text is in use.
class SocketAddr {
public:
    SocketAddr();
    // text is a dotted IPv4 address, optionally followed by ":port" (that
    // port is read past and always replaced by port). A text that is not a
    // dotted IPv4 address, or a port outside 0..65535, leaves the address all
    // zero and isValid() false; callers refuse such an endpoint.
    SocketAddr(const char* text, int port);
    ~SocketAddr() = default;

    uint16_t port() const { return m_port; }
    // The text parsed and the port fitted.
    bool isValid() const { return m_valid; }
    const uint8_t* address() const { return m_address; }

    // Family IPv4, the port in network order and the IPv4 address. Nothing
    // for null.
    void toSockaddrIn(sockaddr_in* out);
    // "a.b.c.d:port" or "a.b.c.d" in the record's own buffer (valid until the
    // next call on this record).
    const char* toString(bool withPort);

private:
    uint8_t m_address[16] = {};
    uint16_t m_port = 0;
    bool m_valid = false;
    char m_text[64] = {};
};

}  // namespace brisel
