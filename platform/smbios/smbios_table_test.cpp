/*
 * Builds SMBIOS tables in memory and checks lookup by type, string access, where the walk over
 * structures ends and how load() bounds the table. The load test writes the bytes as files in a
 * temporary folder and reads them through FileTree; the others hand them to the constructor.
 * Offsets such as 4, 7 and 0x19 count from the type byte, and the byte found there is a 1-based
 * string number, not text.
 */
#include "platform/smbios/smbios_table.h"

#include <gtest/gtest.h>

#include "platform/testing/smbios_builder.h"
#include "platform/testing/temp_tree.h"

namespace morva::platform {
namespace {

using testing::SmbiosBuilder;

TEST(SmbiosTable, FindsTheFirstStructureOfATypeAndItsStrings) {
    SmbiosBuilder b;
    b.add({0, 0, 0, 0, 1, 2}, {"Vendor BIOS", "1.0"})
        .add(SmbiosBuilder::system(), {"Acme", "Box 9", "v2", "SN-1", "SKU-7", "Family"})
        .add(SmbiosBuilder::system(), {"Second", "Other"})
        .add(SmbiosBuilder::baseboard(1, 2, 0, 3, 0, 4), {"Board Co", "B-1", "BSN", "Slot 1"})
        .end();
    SmbiosTable table(b.bytes());

    // The table holds two structures of type 1, so "Acme" rather than "Second" shows that the
    // first one wins.
    const auto system = table.find(1);
    ASSERT_TRUE(system.has_value());
    EXPECT_EQ(SmbiosTable::stringAt(*system, 4), "Acme");
    EXPECT_EQ(SmbiosTable::stringAt(*system, 7), "SN-1");
    EXPECT_EQ(SmbiosTable::stringAt(*system, 0x19), "SKU-7");
    EXPECT_EQ(SmbiosTable::stringAt(*system, 0x1A), "Family");

    const auto board = table.find(2);
    ASSERT_TRUE(board.has_value());
    EXPECT_EQ(SmbiosTable::stringAt(*board, 6), "");  // string number 0
    EXPECT_EQ(SmbiosTable::stringAt(*board, 0x0A), "Slot 1");
    EXPECT_EQ(SmbiosTable::string(*board, 5), "");  // past the set
    EXPECT_FALSE(table.find(3).has_value());
    // Five counts the end-of-table structure too: the walk returns it before it stops.
    EXPECT_EQ(table.structures().size(), 5u);
}

TEST(SmbiosTable, StringsKeepEveryByteAsStored) {
    SmbiosBuilder b;
    // Trimming spaces or filtering unprintable bytes would change one of these strings.
    b.add(SmbiosBuilder::system(1, 2), {"  padded  ", std::string("\xff\x01\x7f", 3)});
    SmbiosTable table(b.bytes());
    const auto system = table.find(1);
    ASSERT_TRUE(system);
    EXPECT_EQ(SmbiosTable::stringAt(*system, 4), "  padded  ");
    EXPECT_EQ(SmbiosTable::stringAt(*system, 5), std::string("\xff\x01\x7f", 3));
}

// A structure shorter than the offsets a reader asks for (SMBIOS 2.0 system
// structures end at 8 bytes, before the SKU and family) gives empty texts and
// never the bytes of whatever follows it.
TEST(SmbiosTable, OffsetsPastAShortStructureGiveEmptyTexts) {
    SmbiosBuilder b;
    b.add({1, 0, 0, 0, 1, 2, 0, 3}, {"Old Co", "Old Box", "OSN"}).add({0x1A, 0, 0, 0, 1, 1}, {"next"});
    SmbiosTable table(b.bytes());
    const auto system = table.find(1);
    ASSERT_TRUE(system);
    EXPECT_EQ(SmbiosTable::stringAt(*system, 7), "OSN");
    // The formatted area covers offsets 0 to 7, so 8 is the first one outside. In the table that
    // byte is already the "O" of "Old Co", which must not be taken for a string number.
    EXPECT_EQ(SmbiosTable::stringAt(*system, 8), "");
    EXPECT_EQ(SmbiosTable::stringAt(*system, 0x19), "");
    EXPECT_EQ(SmbiosTable::stringAt(*system, 0x1A), "");
}

TEST(SmbiosTable, MalformedTablesStopTheWalkInsideTheirBytes) {
    const auto good = SmbiosBuilder().add(SmbiosBuilder::system(), {"Acme"});
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t structures;
    } cases[] = {
        {"empty", {}, 0},
        {"three bytes", {1, 4, 0}, 0},
        {"length below four", SmbiosBuilder().add({1, 0, 0, 0}, {}, 3).bytes(), 0},
        {"length past the end", SmbiosBuilder().add({1, 0, 0, 0}, {}, 200).bytes(), 0},
        {"string set without its end", {1, 4, 0, 0, 'A', 'c', 'm', 'e', 0}, 0},
        {"formatted area only", {1, 4, 0, 0}, 0},
        {"good then truncated",
         [&] {
             // The added structure claims 15 bytes but only 5 are there, so the walk keeps the
             // good one before it and stops.
             auto v = good.bytes();
             v.insert(v.end(), {2, 15, 0, 0, 1});
             return v;
         }(),
         1},
        {"end of table stops", SmbiosBuilder().end().add(SmbiosBuilder::system(), {"x"}).bytes(), 1},
    };
    for (const auto& c : cases) {
        SmbiosTable table(c.bytes);
        const auto all = table.structures();
        EXPECT_EQ(all.size(), c.structures) << c.name;
        // The texts are dropped on purpose: offsets up to 0x1F run past short structures, so a
        // read outside the table can show up under a memory checker.
        for (const auto& s : all) {
            for (size_t offset = 0; offset < 0x20; ++offset) (void)SmbiosTable::stringAt(s, offset);
        }
    }
}

TEST(SmbiosTable, LoadIsBoundedByTheEntryPointsTableLength) {
    testing::TempTree tree;
    SmbiosBuilder b;
    b.add(SmbiosBuilder::system(), {"Acme"});
    // Taken before the second structure is added, so a table cut to this length ends right after
    // the first.
    const size_t firstLength = b.bytes().size();
    b.add(SmbiosBuilder::baseboard(), {"Board"});
    tree.write("sys/firmware/dmi/tables/DMI", b.text());

    std::string entry(0x18, '\0');
    entry.replace(0, 5, "_SM3_");
    // Only one byte of the length is written and the others stay zero, so the built table has to
    // stay shorter than 256 bytes.
    entry[0x0C] = static_cast<char>(firstLength);
    tree.write("sys/firmware/dmi/tables/smbios_entry_point", entry);
    SmbiosTable table = SmbiosTable::load(FileTree(tree.root()));
    EXPECT_TRUE(table.find(1).has_value());
    EXPECT_FALSE(table.find(2).has_value());

    std::string entry32(0x1F, '\0');
    entry32.replace(0, 4, "_SM_");
    entry32.replace(0x10, 5, "_DMI_");
    // This length covers both structures, so the same DMI file now gives the baseboard as well.
    entry32[0x16] = static_cast<char>(b.bytes().size());
    tree.write("sys/firmware/dmi/tables/smbios_entry_point", entry32);
    EXPECT_TRUE(SmbiosTable::load(FileTree(tree.root())).find(2).has_value());

    // No entry point: the file's size bounds the table.
    tree.remove("sys/firmware/dmi/tables/smbios_entry_point");
    EXPECT_TRUE(SmbiosTable::load(FileTree(tree.root())).find(2).has_value());
    tree.remove("sys/firmware/dmi/tables/DMI");
    EXPECT_TRUE(SmbiosTable::load(FileTree(tree.root())).empty());
}

}  // namespace
}  // namespace morva::platform
