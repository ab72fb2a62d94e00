// The game server's answer to the direct connection's "/requestGame" is
// peer bytes: any body must be read without reading past it (it is not
// NUL-terminated), crashing or leaking, and a port is given only when it is
// one (1..65535).
//
// Input: the reply body.

#include "gamelink/game/direct_connect.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    // An exact-size heap copy, so a read past the body is caught.
    std::vector<char> body(data, data + size);
    int port = -7;
    const bool ok = cg::client::game::parseRequestGameReply(body.data(), static_cast<int>(size), &port);
    if (ok && (port < 1 || port > 65535)) std::abort();
    if (!ok && port != -7) std::abort();
    return 0;
}
