/*
 * Chooses a D-Bus session address and puts it in the environment. pinSessionBusAddress gathers the
 * variables and the user id, and sessionBusAddressFor decides from its arguments alone, which lets
 * it be tested without touching the environment.
 */
#include "platform/session/session_bus.h"

#include <cstdlib>
#include <unistd.h>

namespace morva::platform {

std::string escapeBusAddressValue(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : value) {
        // Unsigned, so that bytes from 0x80 up give a table index within 0 to 15: 0xE4 becomes
        // "%E4".
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                           b == '-' || b == '_' || b == '/' || b == '.' || b == '\\' || b == '*';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

std::string sessionBusAddressFor(const char* current, const char* runtimeFolder, uid_t uid) {
    if (current != nullptr && *current != '\0') return std::string();
    const std::string folder = runtimeFolder != nullptr && *runtimeFolder != '\0'
                                   ? std::string(runtimeFolder)
                                   : "/run/user/" + std::to_string(uid);
    // Only the path is escaped; the ':' and '=' of the prefix are address syntax.
    return "unix:path=" + escapeBusAddressValue(folder + "/bus");
}

bool pinSessionBusAddress() {
    const std::string address = sessionBusAddressFor(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                                                     std::getenv("XDG_RUNTIME_DIR"), getuid());
    // False means either that an address was kept or, below, that setenv failed.
    if (address.empty()) return false;
    return setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1) == 0;
}

}  // namespace morva::platform
