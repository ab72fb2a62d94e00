#pragma once

// Mains and battery state from /sys/class/power_supply, in the codes the
// machine facts report.

#include <optional>

#include "platform/sysfs/file_tree.h"

namespace morva::platform {

struct PowerStatus {
    int acLine = 2;   // 0 off line, 1 on line, 2 unknown
    int battery = 2;  // 0 no system battery, 1 battery present, 2 unknown
};

// nullopt when the power supply class cannot be read at all. Batteries of
// devices (a wireless mouse: scope "Device") are not the system's. Without a
// mains supply the line state comes from the system battery's status
// ("Discharging" is off line); a machine with neither runs on mains.
std::optional<PowerStatus> readPowerStatus(const FileTree& files);

}  // namespace morva::platform
