/*
 * Runs the machine fact readers on directory trees instead of the live system and compares the
 * results with known values. Stored fixture machines cover whole systems, while small temporary
 * trees cover single cases such as a raw serial page or a root with no files. Locale tests use no
 * files and pass a lookup over a map in place of the real environment.
 */
#include "platform/machine/machine_facts.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/testing/temp_tree.h"

namespace morva::platform {
namespace {

// MORVA_MACHINE_FIXTURES must be a string literal set by the build: the directory that holds one
// system root per machine.
FileTree fixture(const char* machine) {
    return FileTree(std::string(MORVA_MACHINE_FIXTURES) + "/" + machine);
}

TEST(MachineFacts, FixtureMachines) {
    // The cases are filled by position, so a new field has to go into every row at the same place.
    const struct {
        const char* machine;
        const char* cpu;
        int mhz;
        int count;
        // In bytes, written as the KiB figure of MemTotal times 1024.
        uint64_t memory;
        const char* os;
        uint32_t kernel[3];
        const char* host;
        const char* vendor;
    } cases[] = {
        {"desktop",
         "Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz",
         4700,
         4,
         32768000ull * 1024,
         "Debian GNU/Linux 12 (bookworm)",
         {6, 1, 0},
         "desk-01",
         "Micro-Star International Co., Ltd."},
        {"laptop",
         "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz",
         4700,
         8,
         16062680ull * 1024,
         "Ubuntu 22.04.3 LTS",
         {6, 5, 0},
         "thinkpad",
         "LENOVO"},
        // No cpufreq in the guest: the clock is cpuinfo's, rounded.
        {"vm",
         "QEMU Virtual CPU version 2.5+",
         2096,
         2,
         4028440ull * 1024,
         "Debian GNU/Linux 12 (bookworm)",
         {6, 1, 0},
         "vm-guest",
         "QEMU"},
    };
    for (const auto& c : cases) {
        const FileTree files = fixture(c.machine);
        const CpuFacts cpu = readCpuFacts(files);
        EXPECT_EQ(cpu.name, c.cpu) << c.machine;
        EXPECT_EQ(cpu.mhz, c.mhz) << c.machine;
        EXPECT_EQ(cpu.count, c.count) << c.machine;
        // The reader returns an optional; nullopt compares unequal to any number, so an unreadable
        // file fails here too.
        EXPECT_EQ(readTotalMemoryBytes(files), c.memory) << c.machine;
        const OsFacts os = readOsFacts(files);
        EXPECT_EQ(os.name, c.os) << c.machine;
        EXPECT_EQ(os.kernelMajor, c.kernel[0]) << c.machine;
        EXPECT_EQ(os.kernelMinor, c.kernel[1]) << c.machine;
        EXPECT_EQ(os.kernelPatch, c.kernel[2]) << c.machine;
        // A fixture without proc/sys/kernel/arch would take this from uname of the machine that
        // runs the test.
        EXPECT_TRUE(os.is64Bit) << c.machine;
        EXPECT_EQ(readHostName(files), c.host) << c.machine;
        EXPECT_EQ(readDmiId(files, "sys_vendor"), c.vendor) << c.machine;
    }
}

TEST(MachineFacts, FixedDisksSkipRemovableAndDevicelessDisks) {
    const auto disks = readFixedDisks(fixture("desktop"));
    // Has to be an ASSERT, since the lines below index the vector.
    ASSERT_EQ(disks.size(), 2u);  // sdb is a USB stick, loop0 has no device
    EXPECT_EQ(disks[0].name, "nvme0n1");
    EXPECT_EQ(disks[0].sizeBytes, 1953525168ull * 512);
    EXPECT_EQ(disks[0].model, "Samsung SSD 970 EVO Plus 1TB            ");  // padding kept
    EXPECT_EQ(disks[0].serial, "S4EWNX0R123456J     ");
    // A disk without a vendor attribute gives empty text and is still listed.
    EXPECT_EQ(disks[0].vendor, "");
    EXPECT_EQ(disks[1].name, "sda");
    EXPECT_EQ(disks[1].vendor, "ATA     ");

    const auto vm = readFixedDisks(fixture("vm"));
    ASSERT_EQ(vm.size(), 1u);
    EXPECT_EQ(vm[0].name, "vda");
    // None of the three serial sources gave a value, which leaves the field empty rather than
    // dropping the disk.
    EXPECT_EQ(vm[0].serial, "");
}

TEST(MachineFacts, SerialFromTheUnitSerialNumberPage) {
    testing::TempTree tree;
    tree.mkdir("sys/devices/target0/0:0:0:0");
    // The target is relative to sys/block/sda, so two steps up lead to sys. Without this link the
    // disk would count as one with no device and be skipped.
    tree.link("sys/block/sda/device", "../../devices/target0/0:0:0:0");
    tree.write("sys/block/sda/size", "100\n");
    // The explicit length of 12 is needed because the page starts with a zero byte, which would
    // end a plain C string. It covers 4 header bytes and 8 of serial; the header's length byte, 8,
    // must cut off the text appended after it. No serial file is written, as either one would be
    // used before the page.
    tree.write("sys/devices/target0/0:0:0:0/vpd_pg80",
               std::string("\x00\x80\x00\x08  WD-123", 12) + "garbage");
    const auto disks = readFixedDisks(FileTree(tree.root()));
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].serial, std::string("  WD-123", 8));
}

// is64Bit is not checked here, because with an empty root it depends on the machine running the
// test.
TEST(MachineFacts, MissingFilesGiveEmptyFacts) {
    testing::TempTree tree;
    const FileTree files(tree.root());
    EXPECT_EQ(readCpuFacts(files).count, 0);
    EXPECT_EQ(readCpuFacts(files).mhz, 0);
    EXPECT_FALSE(readTotalMemoryBytes(files).has_value());
    EXPECT_TRUE(readFixedDisks(files).empty());
    EXPECT_EQ(readOsFacts(files).name, "Linux");
    EXPECT_EQ(readOsFacts(files).kernelMajor, 0u);
    EXPECT_EQ(readHostName(files), "");
    EXPECT_FALSE(readDmiId(files, "product_uuid").has_value());
}

// The rows cover the order of the variables, the cut at a dot or an at sign, the two names that
// mean no locale, and an empty LC_ALL that lets LANG decide.
TEST(MachineFacts, LocaleNameFromTheEnvironment) {
    const struct {
        std::map<std::string, std::string> env;
        const char* expected;
    } cases[] = {
        {{{"LANG", "en_US.UTF-8"}}, "en-US"},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "zh_CN.GB18030"}}, "zh-CN"},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "fr_CA@euro"}}, "fr-CA"},
        {{{"LANG", "C.UTF-8"}}, ""},
        {{{"LC_ALL", "POSIX"}}, ""},
        {{{"LC_ALL", ""}, {"LANG", "ja_JP"}}, "ja-JP"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        // Behaves like getenv: nullptr for an unset name, otherwise a pointer into the case's map,
        // which outlives the call.
        const auto lookup = [&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(localeName(lookup), c.expected);
    }
}

}  // namespace
}  // namespace morva::platform
