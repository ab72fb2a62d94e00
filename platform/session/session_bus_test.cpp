/*
 * Checks the choice of address and its escaping with plain arguments, then the one function that
 * changes the process environment. That last test saves both variables and puts them back, since
 * other tests in the same process would see its changes.
 */
#include "platform/session/session_bus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace morva::platform {
namespace {

// An empty expected string means the variable is to be left alone. Any non-empty current value has
// that effect, "autolaunch:" included, while null and "" both count as unset, for the address and
// for the runtime folder alike.
TEST(SessionBusAddress, NamesTheRuntimeFolderUnlessABusIsNamed) {
    struct Case {
        const char* current;
        const char* runtime;
        uid_t uid;
        const char* expected;
    } const cases[] = {
        // An address of the user's session stays as it is.
        {"unix:path=/run/user/1000/bus", "/tmp/r", 1000, ""},
        {"autolaunch:", "/tmp/r", 1000, ""},
        // None: the standard place, never autolaunch.
        {nullptr, "/tmp/morva-road-x/runtime", 1000, "unix:path=/tmp/morva-road-x/runtime/bus"},
        {"", "/tmp/r", 1000, "unix:path=/tmp/r/bus"},
        {nullptr, nullptr, 1000, "unix:path=/run/user/1000/bus"},
        {nullptr, "", 0, "unix:path=/run/user/0/bus"},
        // Bytes that would end or split the address are escaped.
        {nullptr, "/tmp/a b,c;d=e%", 5, "unix:path=/tmp/a%20b%2Cc%3Bd%3De%25/bus"},
        {nullptr, "/tmp/\xE4\xBD\xA0", 5, "unix:path=/tmp/%E4%BD%A0/bus"},
    };
    for (const Case& c : cases) {
        // Null pointers are replaced before printing, because streaming a null char pointer is
        // undefined.
        EXPECT_EQ(sessionBusAddressFor(c.current, c.runtime, c.uid), c.expected)
            << (c.current ? c.current : "(null)") << " / " << (c.runtime ? c.runtime : "(null)");
    }
}

// The first string holds the ends of each plain range and every plain punctuation mark; the second
// has bytes outside them, '~' among them.
TEST(SessionBusAddress, EscapesAllButTheOptionallyEscapedBytes) {
    EXPECT_EQ(escapeBusAddressValue("azAZ09-_/.\\*"), "azAZ09-_/.\\*");
    EXPECT_EQ(escapeBusAddressValue(std::string("\x01:~\x7F", 4)), "%01%3A%7E%7F");
}

// The process's own environment: set only when nothing names a bus.
TEST(SessionBusAddress, PinSetsTheVariableOnlyWhenItIsMissing) {
    const char* savedAddress = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied at once, since a later setenv or unsetenv may invalidate what getenv returned;
    // afterwards the pointer serves only to tell unset from empty.
    const std::string address = savedAddress ? savedAddress : "";
    const char* savedRuntime = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtime = savedRuntime ? savedRuntime : "";

    // A fixed runtime folder keeps the expected address independent of the user running the test.
    setenv("XDG_RUNTIME_DIR", "/tmp/pin-test", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_TRUE(pinSessionBusAddress());
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/tmp/pin-test/bus");
    // With an address in place the second call must report false and leave the value untouched.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/elsewhere", 1);
    EXPECT_FALSE(pinSessionBusAddress());
    EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/elsewhere");

    if (savedAddress)
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (savedRuntime)
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace morva::platform
