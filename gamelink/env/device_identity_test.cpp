/*
 * Checks the hardware text and its digest against recorded machines, then the SMBIOS reading
 * against small tables built in the test, and last the stored random id. Each FileTree is rooted
 * in a fixture or a temporary folder, so the firmware of the host plays no part. The fallback
 * tests use a temporary folder as config home and look at the id file directly as well as at the
 * returned id.
 */
#include "gamelink/env/device_identity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "platform/testing/smbios_builder.h"
#include "platform/testing/temp_tree.h"

namespace cg::client::env {
namespace {

using morva::platform::FileTree;
using morva::platform::testing::SmbiosBuilder;
using morva::platform::testing::TempTree;

// The build has to define MORVA_MACHINE_FIXTURES as the folder that holds one tree per machine.
FileTree fixture(const char* machine) {
    return FileTree(std::string(MORVA_MACHINE_FIXTURES) + "/" + machine);
}

// Digests computed outside this code base from the texts below.
TEST(DeviceIdentity, FixtureMachines) {
    // The texts are compared byte for byte. The padding spaces of the disk model and serial and
    // vendor fillers such as "Default string" are part of the hashed text, so trimming or
    // filtering them would change the ids.
    const struct {
        const char* machine;
        const char* text;
        const char* id;
    } cases[] = {
        {"desktop",
         "HDUUID:03000200-0400-0500-0006-000700080009;HDINFO:Micro-Star International Co., Ltd.;MS-7C02;"
         "To be filled by O.E.M.;To be filled by O.E.M.;Desktop;;Samsung SSD 970 EVO Plus 1TB            ;"
         "S4EWNX0R123456J     ;Micro-Star International Co., Ltd.;B450 TOMAHAWK MAX "
         "(MS-7C02);07C0211_K91E123456;"
         "Default string;Default string;;",
         "3f2f513cdd6c47776fd7771117207d35"},
        {"laptop",
         "HDUUID:5b1c2d4e-7f80-11eb-9a03-0242ac130003;HDINFO:LENOVO;20XW0055GE;PF2ABCDE;"
         "LENOVO_MT_20XW_BU_Think_FM_ThinkPad X1 Carbon Gen 9;ThinkPad X1 Carbon Gen 9;;"
         "SAMSUNG MZVL21T0HCLR-00BL7              ;S64PNX0T512345      ;LENOVO;20XW0055GE;L1HF12345678;"
         "Not Available;;;",
         "000298c7da70172ea3ad1746429826e8"},
        // No serials, SKU or family (string number 0) and no baseboard structure.
        {"vm",
         "HDUUID:8d5e4a3c-1b2f-4c6d-9e8f-0a1b2c3d4e5f;HDINFO:QEMU;Standard PC (Q35 + ICH9, "
         "2009);;;;0x1af4;;;;;;;;;",
         "f674e70320eb6b340b91719a76bae082"},
    };
    for (const auto& c : cases) {
        DeviceIdentity identity(fixture(c.machine));
        EXPECT_EQ(identity.buildHardwareText(), c.text) << c.machine;
        // Means something only after the buildHardwareText call above, which sets the flag.
        EXPECT_TRUE(identity.anySourceFound()) << c.machine;
        EXPECT_EQ(md5Hex(identity.buildHardwareText()), c.id) << c.machine;
    }
}

TEST(DeviceIdentity, EverySourceMissingGivesTheBareText) {
    TempTree tree;
    DeviceIdentity identity{FileTree(tree.root())};
    // Thirteen separators of the empty record plus the closing one make fourteen after "HDINFO:".
    EXPECT_EQ(identity.buildHardwareText(), "HDUUID:;HDINFO:;;;;;;;;;;;;;;");
    EXPECT_FALSE(identity.anySourceFound());
    // All bare machines would share this digest, which is why the flag above has to be false for
    // them.
    EXPECT_EQ(md5Hex(identity.buildHardwareText()), "7f8efb84ccbe87be0481cd2f2628fdde");
}

TEST(DeviceIdentity, ProductUuidOfAllFIsNoUuid) {
    // The last case differs from all F in one digit and has to come through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", ""},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", ""},
        {"ffffffff-ffff-ffff-ffff-fffffffffffe", "ffffffff-ffff-ffff-ffff-fffffffffffe"},
    };
    for (const auto& [stored, expected] : cases) {
        TempTree tree;
        // Written with a line end that the expected text lacks, so the read has to strip it.
        tree.write("sys/class/dmi/id/product_uuid", std::string(stored) + "\n");
        EXPECT_EQ(DeviceIdentity(FileTree(tree.root())).queryProductUuid(), expected) << stored;
    }
}

// The versions are not part of the id: a firmware update that changes them
// keeps the machine's id.
TEST(DeviceIdentity, VersionsDoNotChangeTheId) {
    std::string ids[2];
    const char* versions[] = {"1.0", "2.7"};
    for (int i = 0; i < 2; ++i) {
        TempTree tree;
        SmbiosBuilder b;
        // The arguments are string numbers counted from 1 in the list that follows. For the system
        // structure they are manufacturer 1, product 2, version 3, serial 4, no SKU, and family 5.
        b.add(SmbiosBuilder::system(1, 2, 3, 4, 0, 5), {"Acme", "Box", versions[i], "SN", "Fam"})
            .add(SmbiosBuilder::baseboard(1, 2, 3, 4, 5, 6),
                 {"Acme", "Board", versions[i], "BSN", "Tag", "Loc"})
            .end();
        tree.write("sys/firmware/dmi/tables/DMI", b.text());
        DeviceIdentity identity{FileTree(tree.root())};
        HardwareRecord record;
        identity.collectHardwareRecord(record);
        // The record does carry the versions, which shows that the two tables really differ and
        // that it is the join that leaves them out.
        EXPECT_EQ(record.sysVersion, versions[i]);
        EXPECT_EQ(record.boardVersion, versions[i]);
        EXPECT_EQ(record.sysSku, "");  // string number 0
        // The three empty fields between "Fam" and "Acme" are those of the disk, which this tree
        // does not have.
        EXPECT_EQ(identity.joinHardwareRecord(), "Acme;Box;SN;;Fam;;;;Acme;Board;BSN;Tag;Loc;");
        ids[i] = md5Hex(identity.buildHardwareText());
    }
    EXPECT_EQ(ids[0], ids[1]);
}

// A 2.0 system structure ends before the SKU and family bytes: those read as
// empty, not as bytes of the next structure.
TEST(DeviceIdentity, ShortStructuresReadOnlyTheirOwnBytes) {
    TempTree tree;
    SmbiosBuilder b;
    // Index equals offset: byte 4 names string 1, byte 5 string 2, byte 6 none and byte 7 string
    // 3. With eight bytes in all, offsets 0x19 and 0x1A lie outside the structure.
    b.add({1, 0, 0, 0, 1, 2, 0, 3}, {"Old Co", "Old Box", "OSN"})
        .add({2, 0, 0, 0, 1, 2}, {"Board Co", "Board"})
        .add(std::vector<uint8_t>(0x20, 2), {"x", "y"});
    tree.write("sys/firmware/dmi/tables/DMI", b.text());
    EXPECT_EQ(DeviceIdentity(FileTree(tree.root())).joinHardwareRecord(),
              "Old Co;Old Box;OSN;;;;;;Board Co;Board;;;;");
}

// Each test gets a new object and with it an empty config home. stored() returns the first line of
// the id file without its line end, or an empty string when there is no file.
class FallbackDeviceId : public ::testing::Test {
protected:
    TempTree home;
    std::string stored() const {
        std::ifstream in(home.path("Norvane/MORVA/device_id"));
        std::string line;
        std::getline(in, line);
        return line;
    }
};

TEST_F(FallbackDeviceId, MadeOnceAndStored) {
    const std::string first = loadOrCreateFallbackDeviceId(home.root());
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(stored(), first);
    EXPECT_EQ(loadOrCreateFallbackDeviceId(home.root()), first);
    EXPECT_NE(first, md5Hex("HDUUID:;HDINFO:;;;;;;;;;;;;;;"));

    TempTree otherHome;
    // A second home on the same machine gets a different id, so the id is random and not derived
    // from the machine.
    EXPECT_NE(loadOrCreateFallbackDeviceId(otherHome.root()), first);
}

TEST_F(FallbackDeviceId, MalformedStoreIsReplaced) {
    // An empty file, one too short, one of the right length without hex digits, and one with
    // upper-case digits.
    const char* contents[] = {"", "short\n", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ\n",
                              "0123456789ABCDEF0123456789ABCDEF\n"};
    for (const char* content : contents) {
        // From the second round on this overwrites the good id that the round before left behind.
        home.write("Norvane/MORVA/device_id", content);
        const std::string id = loadOrCreateFallbackDeviceId(home.root());
        EXPECT_EQ(id.size(), 32u) << content;
        EXPECT_EQ(stored(), id) << content;
        EXPECT_EQ(loadOrCreateFallbackDeviceId(home.root()), id) << content;
    }
}

TEST_F(FallbackDeviceId, UnwritableFolderStillGivesAnId) {
    // mkdir reports that the name exists, which makeFolders accepts, and the next level then fails
    // because its parent is no folder. This works without relying on permissions, so it also holds
    // for root.
    home.write("Norvane", "a file where the folder should be");
    EXPECT_EQ(loadOrCreateFallbackDeviceId(home.root()).size(), 32u);
    EXPECT_EQ(loadOrCreateFallbackDeviceId("").size(), 32u);
}

}  // namespace
}  // namespace cg::client::env
