/*
 * Builds a text from the machine's firmware and disk facts and hashes it into the hardware id. The
 * readers take a system root and keep nothing; hardwareIdText joins their results, and
 * computeHardwareId runs the chain, logs its inputs and returns the MD5. The three getters apply
 * this to "/" and keep the result in function statics, so the references they return stay valid
 * for the life of the process.
 */
#include "launcher/common/device_info.h"

#include <vector>

#include "launcher/common/mv_crypto.h"
#include "launcher/common/mv_logger.h"
#include "launcher/common/mv_string_comparator.h"
#include "platform/machine/machine_facts.h"
#include "platform/smbios/smbios_table.h"

namespace MORVA {
namespace Common {
namespace DeviceInfo {
namespace {

using morva::platform::FileTree;
using morva::platform::SmbiosTable;

constexpr uint8_t kSystemType = 1;
constexpr uint8_t kBaseboardType = 2;

}  // namespace

HardwareRecord readHardwareRecord(const FileTree& root) {
    HardwareRecord record;
    const SmbiosTable table = SmbiosTable::load(root);
    if (auto system = table.find(kSystemType)) {
        // The numbers are byte offsets into the structure, each naming the byte that holds a
        // string number. The jump from 0x07 to 0x19 passes over the UUID and the wake-up type,
        // which are not strings.
        record.systemManufacturer = SmbiosTable::stringAt(*system, 0x04);
        record.systemProductName = SmbiosTable::stringAt(*system, 0x05);
        record.systemVersion = SmbiosTable::stringAt(*system, 0x06);
        record.systemSerialNumber = SmbiosTable::stringAt(*system, 0x07);
        record.systemSku = SmbiosTable::stringAt(*system, 0x19);
        record.systemFamily = SmbiosTable::stringAt(*system, 0x1A);
    }
    if (auto board = table.find(kBaseboardType)) {
        record.boardManufacturer = SmbiosTable::stringAt(*board, 0x04);
        record.boardProduct = SmbiosTable::stringAt(*board, 0x05);
        record.boardVersion = SmbiosTable::stringAt(*board, 0x06);
        record.boardSerialNumber = SmbiosTable::stringAt(*board, 0x07);
        record.boardAssetTag = SmbiosTable::stringAt(*board, 0x08);
        // Offset 0x09 is left out because it holds feature flags, not a string number.
        record.boardLocation = SmbiosTable::stringAt(*board, 0x0A);
    }
    const std::vector<morva::platform::FixedDisk> disks = morva::platform::readFixedDisks(root);
    // The first disk listed stands for the machine, so a change in the order of readFixedDisks
    // would change the id.
    if (!disks.empty()) {
        record.diskSerialNumber = disks.front().serial;
        record.diskVendorId = disks.front().vendor;
        record.diskProductId = disks.front().model;
    }
    return record;
}

std::string readProductUuid(const FileTree& root) {
    std::string uuid = morva::platform::readDmiId(root, "product_uuid").value_or(std::string());
    if (MVStringComparator::IEquals(uuid, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF")) return std::string();
    return uuid;
}

// The order and the separators are part of the id: altering either gives machines a new one. The
// two version fields of the record do not enter. With nothing known, the info is thirteen ";" and
// the closing one makes fourteen.
std::string hardwareIdText(const std::string& uuid, const HardwareRecord& r) {
    std::string info;
    for (const std::string* field :
         {&r.systemManufacturer, &r.systemProductName, &r.systemSerialNumber, &r.systemSku, &r.systemFamily,
          &r.diskVendorId, &r.diskProductId, &r.diskSerialNumber, &r.boardManufacturer, &r.boardProduct,
          &r.boardSerialNumber, &r.boardAssetTag, &r.boardLocation})
        info += *field + ";";
    return "HDUUID:" + uuid + ";" + "HDINFO:" + info + ";";
}

std::string computeHardwareId(const FileTree& root) {
    const std::string uuid = readProductUuid(root);
    MVLogger(MVLogLevel::Info).Stream() << "hardware uuid:" << uuid;
    const HardwareRecord record = readHardwareRecord(root);
    const std::string text = hardwareIdText(uuid, record);
    // The info part, as the record gives it.
    const size_t infoAt = text.find("HDINFO:") + 7;
    MVLogger(MVLogLevel::Info).Stream() << "hardware info:" << text.substr(infoAt, text.size() - infoAt - 1);
    return MVCrypto::MD5(text);
}

const std::string& getHardwareId() {
    static std::string id;
    // An MD5 text is not empty, so the first call fills the cache for good, even when no field
    // could be read.
    if (id.empty()) id = computeHardwareId(FileTree("/"));
    return id;
}

const std::string& getMachineVender() {
    static std::string vendor;
    if (vendor.empty()) vendor = readHardwareRecord(FileTree("/")).systemManufacturer;
    return vendor;
}

const std::string& getMachineModel() {
    static std::string model;
    if (model.empty()) model = readHardwareRecord(FileTree("/")).systemProductName;
    return model;
}

}  // namespace DeviceInfo
}  // namespace Common
}  // namespace MORVA
