// The call-site decoding the stack walk trusts return addresses by, and
// the maps it reads modules from.

#include "crashpost/walk/process_maps.h"
#include "crashpost/walk/stack_walker.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

using namespace crashpost;

// Each instruction is placed so that its last byte is code[6], directly before the return address,
// as followsCall expects.
TEST(FollowsCallTest, CallFormsAreKnownAndOthersAreNot) {
    const struct {
        const char* what;
        std::vector<unsigned char> bytes;  // the instruction ending at the return address
        bool call;
    } cases[] = {
        {"call rel32", {0xE8, 0x10, 0x20, 0x30, 0x40}, true},
        {"call rax", {0xFF, 0xD0}, true},
        {"call r11 (REX)", {0x41, 0xFF, 0xD3}, true},
        {"call [rax]", {0xFF, 0x10}, true},
        {"call [rsp] (SIB)", {0xFF, 0x14, 0x24}, true},
        {"call [rax+8]", {0xFF, 0x50, 0x08}, true},
        {"call [rsp+8] (SIB, disp8)", {0xFF, 0x54, 0x24, 0x08}, true},
        {"call [rip+disp32]", {0xFF, 0x15, 0x00, 0x10, 0x00, 0x00}, true},
        {"call [rax+disp32]", {0xFF, 0x90, 0x00, 0x10, 0x00, 0x00}, true},
        {"call [rsp+disp32] (SIB)", {0xFF, 0x94, 0x24, 0x00, 0x10, 0x00, 0x00}, true},
        {"call [disp32+rcx*8] (SIB, no base)", {0xFF, 0x14, 0xCD, 0x00, 0x10, 0x00, 0x00}, true},
        {"jmp rax", {0xFF, 0xE0}, false},
        {"jmp [rip+disp32]", {0xFF, 0x25, 0x00, 0x10, 0x00, 0x00}, false},
        {"push rbp; mov rbp, rsp", {0x55, 0x48, 0x89, 0xE5}, false},
        {"FF /2 of the wrong length", {0xFF, 0x15, 0x00, 0x10}, false},
    };
    for (const auto& c : cases) {
        unsigned char code[7];
        // Shorter instructions are preceded by 0x90, a one-byte nop, so the padding cannot pass
        // for an E8 or FF opcode. The REX case shows that a prefix ahead of FF does not disturb
        // the match, and the truncated FF 15 fails because its ModR/M byte demands six bytes, not
        // four.
        memset(code, 0x90, sizeof(code));
        memcpy(code + 7 - c.bytes.size(), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(followsCall(code), c.call) << c.what;
    }
}

// The last line has no newline on purpose of the input: parseMaps must still take it as an entry.
TEST(ProcessMapsTest, ModulesTakeTheLowestMappingAndSkipOddLines) {
    const std::string text =
        "00400000-00401000 r--p 00000000 08:01 77 /opt/app/bin\n"
        "00401000-00405000 r-xp 00001000 08:01 77 /opt/app/bin\n"
        "00405000-00406000 rw-p 00005000 08:01 77 /opt/app/bin\n"
        "not a line at all\n"
        "00500000-00400000 r-xp 00000000 08:01 78 /backwards\n"
        "00600000-00601000 rw-p 00000000 00:00 0 [heap]\n"
        "00700000-00701000 r--p 00000000 08:01 79 /opt/app/data.bin\n"
        "7ffd0000-7ffd1000 rw-p 00000000 00:00 0 [stack]";
    const std::vector<MapEntry> maps = parseMaps(text);
    // Eight lines go in; the one without a hexadecimal start and the one whose end lies below its
    // start drop out.
    ASSERT_EQ(maps.size(), 6u);
    const std::vector<ModuleInfo> modules = modulesFromMaps(maps, false);
    // The heap and stack have inode 0, and data.bin has no executable mapping, which leaves
    // /opt/app/bin.
    ASSERT_EQ(modules.size(), 1u) << "only files with code";
    EXPECT_EQ(modules[0].base, 0x400000u);
    // The end comes from the writable third mapping and is exclusive, so the lookup of 0x406000
    // below gives null.
    EXPECT_EQ(modules[0].end, 0x406000u);
    EXPECT_EQ(findModule(modules, 0x404abc), &modules[0]);
    EXPECT_EQ(findModule(modules, 0x406000), nullptr);
    EXPECT_EQ(findMapping(maps, 0x7ffd0800)->path, "[stack]");
    EXPECT_EQ(fileNameWithoutExtension("/usr/lib/libc.so.6"), "libc.so");
}

TEST(ProcessMapsTest, BuildIdOfThisProgram) {
    char path[4096] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(readlink("/proc/self/exe", path, sizeof(path) - 1), 0);
    const std::string id = readElfBuildId(path);
    // Twenty bytes give forty digits, so the expectation depends on the linker writing ids of that
    // size.
    EXPECT_EQ(id.size(), 40u) << id;  // SHA-1 build ids of our toolchain
    // A readable file without the ELF magic and a path that cannot be opened both give an empty
    // string.
    EXPECT_EQ(readElfBuildId("/proc/self/maps"), "");
    EXPECT_EQ(readElfBuildId("/nonexistent"), "");
}

}  // namespace
