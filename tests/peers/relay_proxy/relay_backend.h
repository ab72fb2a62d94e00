#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace relay_proxy {

// What sits behind the proxy once a client's authorisation is accepted: it
// is handed the connected socket and the bytes that arrived right after the
// request. serve runs on the connection's own thread, possibly for several
// connections at once; it returns when the client closes or stopping is set
// (the proxy then also shuts the socket down to wake it). The proxy closes
// the socket afterwards.
class IRelayBackend {
public:
    virtual ~IRelayBackend() = default;
    virtual void serve(int fd, std::vector<uint8_t> early, const std::atomic<bool>& stopping) = 0;
};

// Writes back every byte it reads.
std::shared_ptr<IRelayBackend> makeEchoBackend();
// Reads and drops every byte, never writes; *received (optional) counts the
// bytes, so a benchmark can wait for them.
std::shared_ptr<IRelayBackend> makeSilentBackend(std::atomic<int64_t>* received = nullptr);
// Closes the connection at once (the peer-close case).
std::shared_ptr<IRelayBackend> makeCloseBackend();
// Resets the connection at once (a TCP peer: the close sends RST).
std::shared_ptr<IRelayBackend> makeResetBackend();
// Writes count bytes of a fixed pattern (byte i is i % 251), then reads and
// drops until the client closes.
std::shared_ptr<IRelayBackend> makeSourceBackend(int64_t count);

}  // namespace relay_proxy
