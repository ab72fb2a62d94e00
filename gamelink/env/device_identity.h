#pragma once

// The device id: the MD5 of a hardware text made from the product UUID, the
// firmware's system and baseboard strings (SMBIOS types 1 and 2) and the first
// fixed disk's vendor, model and serial, so the same machine gives the same id
// on every run without stored state.
//
// When every one of those sources is missing (a container, or a user who may
// not read the firmware tables), the id is a random one made once and stored
// in the user's config folder, so such machines do not all share the id of
// the empty text.
//
// Threads: a DeviceIdentity is used by one thread (the one that fills the
// facts); it caches the hardware text after the first build.

#include <string>

#include "platform/sysfs/file_tree.h"

namespace cg::client::env {

struct HardwareRecord {
    std::string sysManufacturer;
    std::string sysProduct;
    std::string sysVersion;
    std::string sysSerial;
    std::string sysSku;
    std::string sysFamily;
    std::string diskSerial;
    std::string diskVendor;
    std::string diskProduct;
    std::string boardManufacturer;
    std::string boardProduct;
    std::string boardVersion;
    std::string boardSerial;
    std::string boardAssetTag;
    std::string boardLocation;
};

class DeviceIdentity {
public:
    explicit DeviceIdentity(morva::platform::FileTree files);

    // "HDUUID:" uuid ";HDINFO:" joined record ";", built once then cached.
    const std::string& buildHardwareText();
    // Product UUID of /sys/class/dmi/id as stored, empty when unreadable or
    // all F digits (any case).
    std::string queryProductUuid() const;
    void collectHardwareRecord(HardwareRecord& record) const;
    // Thirteen record texts, each followed by ";" (the two version texts are
    // left out).
    std::string joinHardwareRecord() const;
    // After buildHardwareText: whether any source gave a non-empty text.
    bool anySourceFound() const { return m_anySource; }

private:
    morva::platform::FileTree m_files;
    std::string m_cache;
    bool m_anySource = false;
};

// 32 lower-case hex digits of the MD5 of `text`.
std::string md5Hex(const std::string& text);

// Folder of the user's configuration: $XDG_CONFIG_HOME, else $HOME/.config;
// empty when neither is set.
std::string userConfigHome();

// The id stored in <configHome>/Norvane/MORVA/device_id, made from the
// system's random source and stored there when missing or malformed. Two
// processes racing here agree on one id (the first stored wins). When it
// cannot be stored the made id is still returned, for this process only.
std::string loadOrCreateFallbackDeviceId(const std::string& configHome);

}  // namespace cg::client::env
