#pragma once

// The launcher's device id and the machine's vendor and model.
//
// The hardware id is the upper-case hex MD5 of
//     "HDUUID:" <product UUID> ";" "HDINFO:" <info> ";"
// where <info> is thirteen fields, each followed by ";": system
// manufacturer, product name, serial number, SKU number and family (SMBIOS
// type 1), disk vendor, model and serial number (the first fixed disk), and
// baseboard manufacturer, product, serial number, asset tag and location in
// chassis (SMBIOS type 2). The product UUID is the firmware's
// (/sys/class/dmi/id/product_uuid); the all-F UUID, in any case, counts as
// none. Texts enter as the firmware and the kernel give them (blanks and
// bytes above 0x7F kept; the kernel's final newline of an attribute
// dropped). A source that cannot be read gives empty fields; nothing fails.
// The SMBIOS table is firmware data and read with every structure and string
// bounds-checked (platform/smbios): a field the table does not hold within a
// well-formed structure is empty.
//
// The SMBIOS table and the product UUID are readable by root only, so a
// user's id is built from the fields the user can read; it is the same from
// run to run for that user.
//
// Threads: the caches' storage is built once in a thread-safe way; filling
// them is not guarded (the launcher asks on its main thread at start-up).

#include <string>

#include "launcher/common/mvcommon_export.h"
#include "platform/sysfs/file_tree.h"

namespace MORVA {
namespace Common {
namespace DeviceInfo {

// The process's hardware id, computed on the first call (logging the UUID
// and the info text once) and kept.
MVCOMMON_API const std::string& getHardwareId();
// System manufacturer and product name of the hardware record; kept once
// not empty, read again while empty.
MVCOMMON_API const std::string& getMachineVender();
MVCOMMON_API const std::string& getMachineModel();

struct HardwareRecord {
    std::string systemManufacturer, systemProductName, systemVersion, systemSerialNumber, systemSku,
        systemFamily;
    std::string diskSerialNumber, diskVendorId, diskProductId;
    std::string boardManufacturer, boardProduct, boardVersion, boardSerialNumber, boardAssetTag,
        boardLocation;
};

// The uncached readers under a system root ("/" in the product, a fixture
// folder in tests).
MVCOMMON_API HardwareRecord readHardwareRecord(const morva::platform::FileTree& root);
MVCOMMON_API std::string readProductUuid(const morva::platform::FileTree& root);
// The text the id is the MD5 of.
MVCOMMON_API std::string hardwareIdText(const std::string& uuid, const HardwareRecord& record);
MVCOMMON_API std::string computeHardwareId(const morva::platform::FileTree& root);

}  // namespace DeviceInfo
}  // namespace Common
}  // namespace MORVA
