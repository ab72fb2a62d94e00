/*
 * Splits text at its first colon and accepts the right side only as a nonzero decimal number of 16
 * bits.
 */
#include "morvacommon/net/host_port.h"

namespace morva {

std::optional<HostPort> parseHostPort(std::string_view text, std::optional<uint16_t> portWhenBare) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        if (text.empty() || !portWhenBare) return std::nullopt;
        return HostPort{std::string(text), *portWhenBare};
    }
    const std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (host.empty() || port.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;  // also a second colon
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checking after each digit keeps the value at 655359 or less, so the 32-bit sum cannot
        // overflow however long the text is.
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

}  // namespace morva
