/*
 * Checks JSON building and dumping, then two network-state functions. The JSON tests compare exact
 * dump text and read values back through the index operators. The interface test links hand-made
 * ifaddrs records into a list, so its answers do not depend on the machine it runs on. The clock
 * test brackets one call between two readings of the system clock.
 */
#include "outside/corekit/json11.h"
#include "outside/corekit/network_state.h"

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

namespace {

using json11::Json;

TEST(CorekitJsonBuild, DumpOrdersMembersByNameAndEscapesTexts) {
    const Json built = Json::object{
        {"zeta", 1},
        {"alpha", "quote \" backslash \\ line\nend\ttab \x01"},
        {"Beta", Json::array{Json(2.5), Json("x"), Json::object{{"b", 0}, {"a", -3}}, Json()}},
        {"\xe4\xb8\xad", "\xe6\x96\x87"},
    };
    // Names sort by unsigned byte: B (0x42) comes before a (0x61), and the name starting with 0xe4
    // comes after z (0x7a). The Json() element must appear as null in its place.
    EXPECT_EQ(built.dump(),
              "{\"Beta\":[2.5,\"x\",{\"a\":-3,\"b\":0},null],"
              "\"alpha\":\"quote \\\" backslash \\\\ line\\nend\\ttab \\u0001\","
              "\"zeta\":1,\"\xe4\xb8\xad\":\"\xe6\x96\x87\"}");
    // A parsed object dumps in the same order, and built values read back.
    std::string err;
    const Json parsed = Json::parse("{\"b\":[1,2],\"a\":{\"d\":1,\"c\":\"v\"}}", err);
    ASSERT_TRUE(err.empty());
    EXPECT_EQ(parsed.dump(), "{\"a\":{\"c\":\"v\",\"d\":1},\"b\":[1,2]}");
    EXPECT_EQ(built["zeta"].int_value(), 1);
    EXPECT_EQ(built["Beta"][2]["a"].int_value(), -3);
    // The reference from string_value outlives the temporary Json it was read from, because built
    // still holds the document.
    EXPECT_EQ(built["Beta"][1].string_value(), "x");
    // A member that holds a parsed value keeps all of it.
    const Json nested = Json::object{{"inner", parsed["a"]}};
    // The value parsed["a"] points into a larger document, but building copies just that subtree,
    // so member b does not show up here.
    EXPECT_EQ(nested.dump(), "{\"inner\":{\"c\":\"v\",\"d\":1}}");
}

TEST(CorekitJsonBuild, TextsThatAreNotUtf8DumpAsReplacementCharacters) {
    // The literals are split before b because a hex escape swallows all hex digits that follow,
    // and b is one. The single bad byte comes out as the three bytes of U+FFFD.
    EXPECT_EQ(Json("a\xff"
                   "b")
                  .dump(),
              "\"a\xef\xbf\xbd"
              "b\"");
    // The cast selects the const char* constructor; a bare nullptr would also match other pointer
    // overloads. Empty containers below must stay distinct from null.
    EXPECT_EQ(Json(static_cast<const char*>(nullptr)).dump(), "null");
    EXPECT_EQ(Json(Json::array{}).dump(), "[]");
    EXPECT_EQ(Json(Json::object{}).dump(), "{}");
}

// --- network state -------------------------------------------------------

struct FakeInterface {
    const char* name;
    unsigned flags;
    int family;  // AF_UNSPEC: no address
};

TEST(CorekitNetworkState, AnUpNonLoopbackInterfaceWithAnAddressCounts) {
    struct Case {
        const char* what;
        std::vector<FakeInterface> interfaces;
        bool usable;
    } cases[] = {
        {"nothing", {}, false},
        {"loopback only", {{"lo", IFF_UP | IFF_LOOPBACK, AF_INET}}, false},
        {"down wired", {{"lo", IFF_UP | IFF_LOOPBACK, AF_INET}, {"eth0", 0, AF_INET}}, false},
        {"up but no address", {{"eth0", IFF_UP, AF_UNSPEC}}, false},
        {"link-layer entry only", {{"eth0", IFF_UP, AF_PACKET}}, false},
        {"up wired IPv4", {{"lo", IFF_UP | IFF_LOOPBACK, AF_INET}, {"eth0", IFF_UP, AF_INET}}, true},
        {"up wireless IPv6", {{"wlan0", IFF_UP | IFF_RUNNING, AF_INET6}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both vectors get their final size here, since ifa_next and ifa_addr point into them and
        // a reallocation would leave those pointers dangling.
        std::vector<ifaddrs> list(c.interfaces.size());
        std::vector<sockaddr_storage> addresses(c.interfaces.size());
        for (size_t i = 0; i < c.interfaces.size(); ++i) {
            std::memset(&list[i], 0, sizeof(ifaddrs));
            std::memset(&addresses[i], 0, sizeof(sockaddr_storage));
            list[i].ifa_name = const_cast<char*>(c.interfaces[i].name);
            list[i].ifa_flags = c.interfaces[i].flags;
            addresses[i].ss_family = static_cast<sa_family_t>(c.interfaces[i].family);
            // A null address models an interface that is listed without one.
            list[i].ifa_addr =
                c.interfaces[i].family == AF_UNSPEC ? nullptr : reinterpret_cast<sockaddr*>(&addresses[i]);
            list[i].ifa_next = i + 1 < list.size() ? &list[i + 1] : nullptr;
        }
        EXPECT_EQ(corekit::HasUsableInterface(list.empty() ? nullptr : list.data()), c.usable);
    }
}

TEST(CorekitNetworkState, UtcMillisecondsFollowTheSystemClock) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const uint64_t now = corekit::CGGetCurrentUTCMSec();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // Equality is accepted because the readings can fall within the same millisecond.
    EXPECT_GE(now, static_cast<uint64_t>(before));
    EXPECT_LE(now, static_cast<uint64_t>(after));
}

}  // namespace
