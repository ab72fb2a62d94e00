/*
 * Runs parseHostPort over a table of accepted and refused texts and compares host and port where a
 * result is expected.
 */
#include "morvacommon/net/host_port.h"

#include <gtest/gtest.h>

namespace morva {
namespace {

TEST(HostPort, ReadsOnlyADecimalPortInRange) {
    struct Case {
        const char* text;
        std::optional<uint16_t> bare;
        bool ok;
        const char* host;
        uint16_t port;
    };
    // The bare port does not replace a bad one, so a:70000 is refused although 20007 is given.
    // Leading zeros are accepted, and a:99999999999 is refused at its fifth digit.
    const Case cases[] = {
        {"a:1", std::nullopt, true, "a", 1},       {"1.2.3.4:65535", std::nullopt, true, "1.2.3.4", 65535},
        {"h", uint16_t{20007}, true, "h", 20007},  {"10.0.0.5", std::nullopt, false, "", 0},
        {"", uint16_t{20007}, false, "", 0},       {"a:0", std::nullopt, false, "", 0},
        {"a:65536", std::nullopt, false, "", 0},   {"a:70000", uint16_t{20007}, false, "", 0},
        {"a:x", std::nullopt, false, "", 0},       {"a:1:2", std::nullopt, false, "", 0},
        {"a:", std::nullopt, false, "", 0},        {":80", std::nullopt, false, "", 0},
        {"a:+80", std::nullopt, false, "", 0},     {"a: 80", std::nullopt, false, "", 0},
        {"a:000080", std::nullopt, true, "a", 80}, {"a:99999999999", std::nullopt, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = parseHostPort(c.text, c.bare);
        ASSERT_EQ(got.has_value(), c.ok);
        // A refused text gives an empty optional, which must not be dereferenced below.
        if (!c.ok) continue;
        EXPECT_EQ(got->host, c.host);
        EXPECT_EQ(got->port, c.port);
    }
}

}  // namespace
}  // namespace morva
