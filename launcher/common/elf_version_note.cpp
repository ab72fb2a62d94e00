/*
 * Finds the file version note in an ELF file and takes four 32-bit version words from it. The two
 * public readers, for a file and for bytes in memory, differ just in the ReadAt they supply;
 * readNote checks the header and goes through the program headers with it, and scanNotes walks
 * each note segment loaded. Sizes and offsets come from the file, so each is checked before it is
 * used. The caller's words are written when the result is Found and left alone otherwise.
 */
#include "launcher/common/elf_version_note.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "launcher/common/version_note.h"

namespace MORVA {
namespace Common {
namespace {

constexpr uint32_t kPtNote = 4;

// Reads exactly `size` bytes at `offset`; false when they are not all there.
using ReadAt = std::function<bool(uint64_t offset, size_t size, uint8_t* out)>;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    // Each byte is widened before the shift, since p[3] << 24 as a signed int could run into the
    // sign bit. Reading byte by byte also works on any host order and at any address.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) {
    return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

// Rounds up to a multiple: with alignment 4, 5 becomes 8 and 8 stays 8. The alignment must not be
// 0; it is 4 or 8 here.
uint64_t alignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Walks the notes of one segment; Found, BadNote or NoNote.
VersionNoteResult scanNotes(const std::vector<uint8_t>& segment, uint64_t alignment,
                            FileVersionWords& words) {
    const uint64_t size = segment.size();
    uint64_t at = 0;
    // A note starts with three 32-bit words, 12 bytes. The subtraction cannot wrap, because at
    // moves on only to a next that is below size.
    while (size - at >= 12) {
        const uint32_t nameSize = le32(&segment[at]);
        const uint32_t descSize = le32(&segment[at + 4]);
        const uint32_t type = le32(&segment[at + 8]);
        const uint64_t nameAt = at + 12;
        const uint64_t descAt = nameAt + alignUp(nameSize, alignment);
        // With alignment 4, a 5-byte name and 16 bytes of description, a note at 0 has its
        // description at 12 + 8 = 20 and the next note at 36.
        const uint64_t next = descAt + alignUp(descSize, alignment);
        // 32-bit sizes in 64-bit sums cannot overflow; the note must lie
        // inside the segment, its padding included where present.
        if (descAt > size || descAt + descSize > size) return VersionNoteResult::NoNote;
        // The size is compared first so that memcmp stays inside the name, which the check above
        // has placed inside the segment.
        if (nameSize == sizeof kFileVersionNoteName && type == kFileVersionNoteType &&
            std::memcmp(&segment[nameAt], kFileVersionNoteName, sizeof kFileVersionNoteName) == 0) {
            if (descSize != kFileVersionNoteBytes) return VersionNoteResult::BadNote;
            const uint8_t* d = &segment[descAt];
            words.fileMS = le32(d);
            words.fileLS = le32(d + 4);
            words.productMS = le32(d + 8);
            words.productLS = le32(d + 12);
            return VersionNoteResult::Found;
        }
        // The last note may lack its final padding, which puts next past the end; that ends the
        // walk and is no error.
        if (next >= size) break;
        at = next;
    }
    return VersionNoteResult::NoNote;
}

VersionNoteResult readNote(const ReadAt& readAt, FileVersionWords& words) {
    uint8_t header[64];
    // 52 bytes are the whole header of a 32-bit file, which may be shorter than 64; the rest is
    // read once the class is known to be 64-bit.
    if (!readAt(0, 52, header)) return VersionNoteResult::NoNote;
    // The literal is split because E is a hex digit and would otherwise be taken into the \x7f
    // escape.
    if (std::memcmp(header,
                    "\x7f"
                    "ELF",
                    4) != 0)
        return VersionNoteResult::NoNote;
    const uint8_t elfClass = header[4];
    // Our builds are little-endian; any other file carries no note of ours.
    if (header[5] != 1 || (elfClass != 1 && elfClass != 2)) return VersionNoteResult::NoNote;
    const bool is64 = elfClass == 2;
    if (is64 && !readAt(0, 64, header)) return VersionNoteResult::NoNote;
    const uint64_t phOffset = is64 ? le64(header + 32) : le32(header + 28);
    const uint16_t phEntrySize = is64 ? le16(header + 54) : le16(header + 42);
    const uint16_t phCount = is64 ? le16(header + 56) : le16(header + 44);
    const size_t minEntry = is64 ? 56 : 32;
    // The minimum entry size keeps the fixed field offsets below inside entry: the furthest ends
    // at byte 56 for 64-bit and 32 for 32-bit.
    if (phEntrySize < minEntry || phCount == 0 || phCount > kMaxProgramHeaders)
        return VersionNoteResult::NoNote;

    std::vector<uint8_t> entry(phEntrySize);
    bool badNote = false;
    for (uint16_t i = 0; i < phCount; ++i) {
        const uint64_t offset = phOffset + static_cast<uint64_t>(i) * phEntrySize;
        // A sum smaller than phOffset has wrapped around. A program header that cannot be read
        // ends the search, while an unreadable segment further down is just passed over.
        if (offset < phOffset || !readAt(offset, entry.size(), entry.data()))
            return VersionNoteResult::NoNote;
        if (le32(entry.data()) != kPtNote) continue;
        const uint64_t segOffset = is64 ? le64(&entry[8]) : le32(&entry[4]);
        const uint64_t segSize = is64 ? le64(&entry[32]) : le32(&entry[16]);
        const uint64_t segAlign = is64 ? le64(&entry[48]) : le32(&entry[28]);
        // The upper bound keeps a size claimed by the file from deciding how much memory is
        // allocated.
        if (segSize == 0 || segSize > kMaxNoteSegmentBytes) continue;
        std::vector<uint8_t> segment(static_cast<size_t>(segSize));
        if (!readAt(segOffset, segment.size(), segment.data())) continue;
        const VersionNoteResult result = scanNotes(segment, segAlign == 8 ? 8 : 4, words);
        if (result == VersionNoteResult::Found) return result;
        // Remembered and not returned, since a later segment may still hold a good note, which
        // then wins.
        if (result == VersionNoteResult::BadNote) badNote = true;
    }
    return badNote ? VersionNoteResult::BadNote : VersionNoteResult::NoNote;
}

}  // namespace

VersionNoteResult readVersionNote(const std::filesystem::path& file, FileVersionWords& words) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return VersionNoteResult::Unreadable;
    bool ioError = false;
    ReadAt readAt = [fd, &ioError](uint64_t offset, size_t size, uint8_t* out) {
        // An offset past any file's end: the bytes are not there.
        if (offset > static_cast<uint64_t>(INT64_MAX) - size) return false;
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ioError = true;
            // pread may return fewer bytes than asked, hence the loop. 0 is the end of the file:
            // the bytes are missing, but ioError stays false.
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    };
    VersionNoteResult result = readNote(readAt, words);
    ::close(fd);
    // After a read error, the absence of a good note proves nothing, so the file counts as
    // unreadable; a note that was found stands.
    if (result != VersionNoteResult::Found && ioError) return VersionNoteResult::Unreadable;
    return result;
}

VersionNoteResult readVersionNoteFromBytes(const uint8_t* data, size_t size, FileVersionWords& words) {
    ReadAt readAt = [data, size](uint64_t offset, size_t length, uint8_t* out) {
        // Compared by subtraction, because offset + length could wrap around and pass.
        if (offset > size || length > size - offset) return false;
        if (length) std::memcpy(out, data + offset, length);
        return true;
    };
    return readNote(readAt, words);
}

}  // namespace Common
}  // namespace MORVA
