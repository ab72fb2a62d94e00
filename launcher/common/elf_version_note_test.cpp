/*
 * Builds a small ELF image in memory, with known version words in a note, and runs the note reader
 * over it whole, cut short and damaged. elfWithNote lays the image out with the put helpers, and
 * the tests pass it, or a changed copy, through read, which calls the reader. The damage table
 * uses fixed offsets into that layout, so the two must change together.
 */
#include "launcher/common/elf_version_note.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "launcher/common/version_note.h"

namespace MORVA {
namespace Common {
namespace {

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    put32(b, at, static_cast<uint32_t>(v));
    put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

// A 64-bit little-endian ELF file of a header, one PT_NOTE program header
// and a note segment holding a GNU note and then ours.
std::vector<uint8_t> elfWithNote(uint32_t descSize = 16) {
    std::vector<uint8_t> notes;
    auto addNote = [&notes](const char* name, uint32_t nameSize, uint32_t type, std::vector<uint8_t> desc) {
        std::vector<uint8_t> n(12);
        put32(n, 0, nameSize);
        put32(n, 4, static_cast<uint32_t>(desc.size()));
        put32(n, 8, type);
        // The recorded sizes leave out the padding, which follows name and content separately. The
        // GNU note takes 12 + 4 + 20 = 36 bytes, so ours begins 36 bytes into the segment.
        n.insert(n.end(), name, name + nameSize);
        while (n.size() % 4) n.push_back(0);
        n.insert(n.end(), desc.begin(), desc.end());
        while (n.size() % 4) n.push_back(0);
        notes.insert(notes.end(), n.begin(), n.end());
    };
    addNote("GNU", 4, 3, std::vector<uint8_t>(20, 0xAB));
    std::vector<uint8_t> desc(descSize);
    // A shorter content stays zeroed, as these writes would run past its end.
    if (descSize >= 16) {
        put32(desc, 0, 0x00010002);
        put32(desc, 4, 0x00030004);
        put32(desc, 8, 0x00050006);
        put32(desc, 12, 0x00070008);
    }
    addNote(kFileVersionNoteName, sizeof kFileVersionNoteName, kFileVersionNoteType, desc);

    std::vector<uint8_t> file(64 + 56);
    // The literal is split because the E after \x7f would be read as another digit of the hex
    // escape.
    std::memcpy(file.data(),
                "\x7f"
                "ELF",
                4);
    file[4] = 2;  // 64-bit
    file[5] = 1;  // little-endian
    file[6] = 1;
    put64(file, 32, 64);  // program headers right after the header
    put16(file, 54, 56);
    put16(file, 56, 1);
    put32(file, 64, 4);  // PT_NOTE
    // Taken before the notes are appended, so the size is still 64 + 56 = 120, where the segment
    // will start.
    put64(file, 64 + 8, file.size());
    put64(file, 64 + 32, notes.size());
    put64(file, 64 + 48, 4);
    file.insert(file.end(), notes.begin(), notes.end());
    return file;
}

VersionNoteResult read(const std::vector<uint8_t>& bytes, FileVersionWords& words) {
    // A copy of exactly the given size, so a read past it is caught (ASan).
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
    // An empty vector may return a null pointer, which memcpy must not get even for zero bytes.
    if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
    return readVersionNoteFromBytes(exact.get(), bytes.size(), words);
}

TEST(ElfVersionNoteTest, FindsOurNoteBehindOthers) {
    FileVersionWords words;
    ASSERT_EQ(read(elfWithNote(), words), VersionNoteResult::Found);
    EXPECT_EQ(words.fileMS, 0x00010002u);
    EXPECT_EQ(words.fileLS, 0x00030004u);
    EXPECT_EQ(words.productMS, 0x00050006u);
    EXPECT_EQ(words.productLS, 0x00070008u);
    // Name and type match but 12 bytes cannot hold four words, so this is BadNote and not NoNote.
    EXPECT_EQ(read(elfWithNote(12), words), VersionNoteResult::BadNote);
}

TEST(ElfVersionNoteTest, DamagedFilesGiveNoNoteAndNoReadOutside) {
    const std::vector<uint8_t> good = elfWithNote();
    FileVersionWords words;
    // Every cut of the file: the note is whole or not found.
    for (size_t size = 0; size < good.size(); ++size) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(size));
        EXPECT_EQ(read(cut, words), VersionNoteResult::NoNote) << size;
    }
    // Offsets 120 and 124 are the name and content sizes of the GNU note, so damage there must
    // stop the walk before ours. Some values would wrap in unchecked sums: 0xFFFFFFF0 plus 12
    // header and 4 name bytes is 0 in 32 bits.
    struct Damage {
        const char* name;
        size_t at;
        uint64_t value;
        int width;
    } damages[] = {
        {"program headers far away", 32, 0xFFFFFFFFFFFFFF00ull, 8},
        {"program header count too large", 56, 0xFFFF, 2},
        {"program header entry too small", 54, 8, 2},
        {"segment offset far away", 64 + 8, 0xFFFFFFFFFFFFFFF0ull, 8},
        {"segment longer than the file", 64 + 32, 4096, 8},
        {"note name size huge", 120, 0xFFFFFFFF, 4},
        {"note desc size huge", 124, 0xFFFFFFF0, 4},
        {"big-endian", 5, 2, 1},
    };
    for (const Damage& d : damages) {
        std::vector<uint8_t> bad = good;
        if (d.width == 1) bad[d.at] = static_cast<uint8_t>(d.value);
        if (d.width == 2) put16(bad, d.at, static_cast<uint16_t>(d.value));
        if (d.width == 4) put32(bad, d.at, static_cast<uint32_t>(d.value));
        if (d.width == 8) put64(bad, d.at, d.value);
        EXPECT_EQ(read(bad, words), VersionNoteResult::NoNote) << d.name;
    }
}

}  // namespace
}  // namespace Common
}  // namespace MORVA
