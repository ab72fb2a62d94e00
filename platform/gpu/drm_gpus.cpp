/*
 * Builds the adapter list by walking the card entries of sysfs through a FileTree, whose paths are
 * given without a leading slash. Each card needs both PCI ids to be listed; names and driver
 * version are extras with fallbacks. The id list is loaded when the first usable card is met and
 * then searched again from its start for each card.
 */
#include "platform/gpu/drm_gpus.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace morva::platform {

namespace {

bool isCard(const std::string& name) {
    // A bare "card" is refused as well, since at least one digit must follow.
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return false;
    // The cast is needed because isdigit is undefined for negative char values. "card0-HDMI-A-1"
    // fails at the first '-'.
    for (size_t i = 4; i < name.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Vendor and device names of one id pair from the pci.ids text.
void lookupNames(const std::string& ids, uint32_t vendor, uint32_t device, std::string* vendorName,
                 std::string* deviceName) {
    char vendorKey[8], deviceKey[8];
    // The list writes ids as four lowercase hex digits, so 0x10DE must become "10de" to match. The
    // caller masks ids to 16 bits, which keeps the key at four digits.
    std::snprintf(vendorKey, sizeof vendorKey, "%04x", vendor);
    std::snprintf(deviceKey, sizeof deviceKey, "%04x", device);
    std::istringstream lines(ids);
    std::string line;
    bool inVendor = false;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] != '\t') {
            // The next unindented line ends the vendor's block. Searching on would match the same
            // device id under another vendor.
            if (inVendor) return;
            // Four digits and two spaces precede the name, hence offset 6; device lines have a
            // leading tab, hence 7. Lines with two tabs are subsystems and are skipped.
            if (line.compare(0, 4, vendorKey) == 0 && line.size() > 6) {
                inVendor = true;
                *vendorName = line.substr(6);
            }
        } else if (inVendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, deviceKey) == 0) {
            *deviceName = line.substr(7);
            return;
        }
    }
}

}  // namespace

std::vector<DrmGpu> readDrmGpus(const FileTree& files) {
    std::vector<DrmGpu> gpus;
    std::optional<std::string> ids;
    bool idsRead = false;
    for (const auto& name : files.list("sys/class/drm")) {
        if (!isCard(name)) continue;
        const std::string device = "sys/class/drm/" + name + "/device";
        const auto vendor = files.readNumber(device + "/vendor");
        const auto deviceId = files.readNumber(device + "/device");
        if (!vendor || !deviceId) continue;
        DrmGpu gpu;
        gpu.vendorId = static_cast<uint32_t>(*vendor) & 0xFFFF;
        gpu.deviceId = static_cast<uint32_t>(*deviceId) & 0xFFFF;

        // A separate flag, because ids stays empty when neither file exists and would otherwise
        // cause both reads to be repeated for every card.
        if (!idsRead) {
            ids = files.read("usr/share/misc/pci.ids");
            if (!ids) ids = files.read("usr/share/hwdata/pci.ids");
            idsRead = true;
        }
        std::string vendorName, deviceName;
        if (ids) lookupNames(*ids, gpu.vendorId, gpu.deviceId, &vendorName, &deviceName);
        // A vendor name alone is not used: without the device name the text falls back to the
        // numeric ids.
        if (!vendorName.empty() && !deviceName.empty()) {
            gpu.description = vendorName + " " + deviceName;
        } else {
            char text[32];
            std::snprintf(text, sizeof text, "PCI device %04x:%04x", gpu.vendorId, gpu.deviceId);
            gpu.description = text;
        }

        const std::string driver = files.linkName(device + "/driver");
        gpu.driverVersion = driver;
        // Without a driver name there is no module path to ask. A driver without a version keeps
        // its bare name, with no trailing space.
        if (!driver.empty()) {
            const auto version = files.readAttribute("sys/module/" + driver + "/version");
            if (version && !version->empty()) gpu.driverVersion += " " + *version;
        }
        gpus.push_back(std::move(gpu));
    }
    return gpus;
}

}  // namespace morva::platform
