/*
 * Reduces the supplies listed in sysfs to one line code and one battery code. The loop only
 * gathers what it sees; the codes are chosen after it, because a mains supply may be listed after
 * a battery and still takes precedence over the battery's status.
 */
#include "platform/power/power_status.h"

namespace morva::platform {

std::optional<PowerStatus> readPowerStatus(const FileTree& files) {
    const std::string base = "sys/class/power_supply";
    if (!files.isDirectory(base)) return std::nullopt;
    bool mainsSeen = false, mainsOnline = false, batterySeen = false;
    int batteryLine = 2;
    for (const auto& name : files.list(base)) {
        if (name.empty() || name[0] == '.') continue;
        const std::string dir = base + "/" + name + "/";
        const std::string type = files.readAttribute(dir + "type").value_or("");
        if (type == "Mains") {
            mainsSeen = true;
            // One supply on line is enough: 0 on the first and 1 on the second gives 1. An
            // unreadable value counts as off line.
            if (files.readNumber(dir + "online").value_or(0) == 1) mainsOnline = true;
        } else if (type == "Battery") {
            if (files.readAttribute(dir + "scope").value_or("System") == "Device") continue;
            // A battery without this attribute counts as present.
            if (files.readNumber(dir + "present").value_or(1) == 0) continue;
            batterySeen = true;
            const std::string status = files.readAttribute(dir + "status").value_or("");
            if (status == "Discharging") {
                batteryLine = 0;
            } else if (status == "Charging" || status == "Full" || status == "Not charging") {
                // Any other status, such as "Unknown", leaves the line code as it was, 2 at the
                // start.
                batteryLine = 1;
            }
        }
    }
    PowerStatus status;
    status.battery = batterySeen ? 1 : 0;
    if (mainsSeen) {
        status.acLine = mainsOnline ? 1 : 0;
    } else if (batterySeen) {
        status.acLine = batteryLine;
    } else {
        status.acLine = 1;
    }
    return status;
}

}  // namespace morva::platform
