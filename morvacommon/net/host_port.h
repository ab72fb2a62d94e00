#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morva {

struct HostPort {
    std::string host;
    uint16_t port = 0;
};

// Reads "host:port" as the region list and the schedule service give a relay
// proxy. The port must be decimal digits only, 1..65535; the host must not be
// empty and carries no further colon. Text without any colon is a bare host:
// it takes `portWhenBare` when one is given, else it is refused.
std::optional<HostPort> parseHostPort(std::string_view text,
                                      std::optional<uint16_t> portWhenBare = std::nullopt);

}  // namespace morva
