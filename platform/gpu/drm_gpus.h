#pragma once

// Graphics adapters from /sys/class/drm: one entry per card (card0, card1;
// connector entries such as card0-HDMI-A-1 are not cards), named from the PCI
// id list when the system has one (/usr/share/misc/pci.ids or
// /usr/share/hwdata/pci.ids).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sysfs/file_tree.h"

namespace morva::platform {

struct DrmGpu {
    uint32_t vendorId = 0;  // PCI vendor id (0x8086 Intel, 0x10DE NVIDIA, 0x1002 AMD)
    uint32_t deviceId = 0;
    // "<vendor name> <device name>" from the id list, else "PCI device vvvv:dddd".
    std::string description;
    // The kernel driver and, when its module states one, its version
    // ("nvidia 535.104.05", "i915"); empty without a bound driver.
    std::string driverVersion;
};

std::vector<DrmGpu> readDrmGpus(const FileTree& files);

}  // namespace morva::platform
