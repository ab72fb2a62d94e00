/*
 * Checks the text behind the hardware id and the hash made of it. A recorded machine folder covers
 * the whole chain, while a table of built DMI images, written with a UUID and a disk into
 * temporary trees, covers short, cut and inconsistent tables. Comparing the text rather than the
 * hash shows which field went wrong. The last test asks for the id of the machine it runs on, so
 * it can check the form but no value.
 */
#include "launcher/common/device_info.h"

#include <gtest/gtest.h>

#include "launcher/common/mv_crypto.h"
#include "platform/testing/smbios_builder.h"
#include "platform/testing/temp_tree.h"

namespace MORVA {
namespace Common {
namespace {

using morva::platform::FileTree;
using morva::platform::testing::SmbiosBuilder;
using morva::platform::testing::TempTree;

// An empty UUID, then fourteen ";": one for each of the thirteen fields and the closing one.
const std::string kNothing = "HDUUID:;HDINFO:;;;;;;;;;;;;;;";

// A root with a product UUID, a DMI table and one fixed disk.
void writeMachine(const TempTree& tree, const std::string& uuid, const std::string& table) {
    // The newline stands for the one the kernel ends an attribute with, and the expected texts do
    // not have it. An empty uuid leaves the file out altogether.
    if (!uuid.empty()) tree.write("sys/class/dmi/id/product_uuid", uuid + "\n");
    tree.write("sys/firmware/dmi/tables/DMI", table);
    tree.write("sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/vendor", "ATA     \n");
    tree.write("sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/model", "Disk One  \n");
    tree.write("sys/block/sda/serial", " SER 1 \n");
    tree.write("sys/block/sda/size", "1000\n");
    tree.write("sys/block/sda/removable", "0\n");
    // The target is relative to sys/block/sda, so ../../ leads to sys. Vendor and model are
    // reached through this link, while serial, size and removable lie in the block folder itself.
    tree.link("sys/block/sda/device", "../../devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0");
}

std::string textOf(const TempTree& tree) {
    const FileTree root(tree.root());
    return DeviceInfo::hardwareIdText(DeviceInfo::readProductUuid(root),
                                      DeviceInfo::readHardwareRecord(root));
}

TEST(DeviceInfoTest, IdOfAMachineFixtureIsTheMd5OfItsText) {
    const FileTree desktop(std::string(MORVA_MACHINE_FIXTURES) + "/desktop");
    const std::string text = DeviceInfo::hardwareIdText(DeviceInfo::readProductUuid(desktop),
                                                        DeviceInfo::readHardwareRecord(desktop));
    // This disk has no vendor, hence the empty field after "Desktop;". The blanks that pad its
    // model and serial number stay in the text.
    EXPECT_EQ(
        text,
        "HDUUID:03000200-0400-0500-0006-000700080009;HDINFO:"
        "Micro-Star International Co., Ltd.;MS-7C02;To be filled by O.E.M.;To be filled by O.E.M.;Desktop;"
        ";Samsung SSD 970 EVO Plus 1TB            ;S4EWNX0R123456J     ;"
        "Micro-Star International Co., Ltd.;B450 TOMAHAWK MAX (MS-7C02);07C0211_K91E123456;Default string;"
        "Default string;;");
    const std::string id = DeviceInfo::computeHardwareId(desktop);
    EXPECT_EQ(id, MVCrypto::MD5(text));
    EXPECT_EQ(id.size(), 32u);
}

TEST(DeviceInfoTest, TextTable) {
    SmbiosBuilder full;
    // "v1" and "bv" are the version strings; they are missing from the expected texts because
    // versions do not enter the id.
    full.add(SmbiosBuilder::system(), {"Acme ", "Box\xE9", "v1", "S1", "SKU", "Fam"})
        .add(SmbiosBuilder::baseboard(), {"BoardCo", "B1", "bv", "BS", "Tag", "Slot"})
        .end();
    SmbiosBuilder noBoard;
    noBoard.add(SmbiosBuilder::system(), {"Acme", "Box", "v1", "S1", "SKU", "Fam"}).end();
    // An early type 1 of 8 bytes: SKU and family lie outside it.
    SmbiosBuilder early;
    // Type 1, length 8, a two-byte handle, then the string numbers: manufacturer 1, product 2, no
    // version (0) and serial 3, which gives Old, PC and S9.
    early.add({1, 8, 0, 0, 1, 2, 0, 3}, {"Old", "PC", "S9"}).end();
    // String numbers past the set give empty texts.
    SmbiosBuilder pastStrings;
    // One string is stored, so number 1 gives "Acme" while 7 and 9 point past it and 0 means no
    // string.
    pastStrings.add(SmbiosBuilder::system(1, 7, 0, 9, 0, 0), {"Acme"}).end();
    // Cut inside the first structure's strings, and inside the second's
    // formatted area.
    const std::string cutStrings = full.text().substr(0, 0x1B + 3);
    // The strings follow the formatted area directly, so stepping back 6 from the first one
    // removes the area's last 6 bytes. The system structure before it stays whole and is still
    // read.
    const std::string cutBoard = full.text().substr(0, full.text().find("BoardCo") - 6);

    struct Case {
        const char* name;
        std::string uuid;
        std::string table;
        std::string text;
    } cases[] = {
        {"full", "4C4C4544-0042", full.text(),
         "HDUUID:4C4C4544-0042;HDINFO:Acme ;Box\xE9;S1;SKU;Fam;ATA     ;Disk One  ; SER 1 "
         ";BoardCo;B1;BS;Tag;Slot;;"},
        {"all-F UUID counts as none", "ffffffff-FFFF-ffff-FFFF-ffffffffffff", full.text(),
         "HDUUID:;HDINFO:Acme ;Box\xE9;S1;SKU;Fam;ATA     ;Disk One  ; SER 1 ;BoardCo;B1;BS;Tag;Slot;;"},
        {"no type 2", "", noBoard.text(),
         "HDUUID:;HDINFO:Acme;Box;S1;SKU;Fam;ATA     ;Disk One  ; SER 1 ;;;;;;;"},
        {"early type 1", "", early.text(), "HDUUID:;HDINFO:Old;PC;S9;;;ATA     ;Disk One  ; SER 1 ;;;;;;;"},
        {"string numbers past the set", "", pastStrings.text(),
         "HDUUID:;HDINFO:Acme;;;;;ATA     ;Disk One  ; SER 1 ;;;;;;;"},
        {"table cut in the strings", "", cutStrings,
         "HDUUID:;HDINFO:;;;;;ATA     ;Disk One  ; SER 1 ;;;;;;;"},
        {"table cut in the board", "", cutBoard,
         "HDUUID:;HDINFO:Acme ;Box\xE9;S1;SKU;Fam;ATA     ;Disk One  ; SER 1 ;;;;;;;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, so that a UUID file of an earlier case cannot show up in one
        // that has none.
        TempTree tree;
        writeMachine(tree, c.uuid, c.table);
        EXPECT_EQ(textOf(tree), c.text);
    }
}

TEST(DeviceInfoTest, MachineWithNothingReadableGetsTheFixedId) {
    TempTree tree;
    EXPECT_EQ(textOf(tree), kNothing);
    EXPECT_EQ(DeviceInfo::computeHardwareId(FileTree(tree.root())), MVCrypto::MD5(kNothing));
}

TEST(DeviceInfoTest, ProcessIdIsComputedOnceAndKept) {
    const std::string& id = DeviceInfo::getHardwareId();
    // Equal addresses show that both calls return the same kept string and not two equal ones.
    EXPECT_EQ(&id, &DeviceInfo::getHardwareId());
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
}

}  // namespace
}  // namespace Common
}  // namespace MORVA
