#pragma once

// Reads the version note (version_note.h) out of an ELF file. The file is
// untrusted input: every offset and size from it is checked against the
// bytes actually read, the program headers and note segments read are
// bounded, and nothing is read outside them. Internal to MVCommon, exported
// for its tests.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "launcher/common/mvcommon_export.h"

namespace MORVA {
namespace Common {

struct FileVersionWords {
    uint32_t fileMS = 0;
    uint32_t fileLS = 0;
    uint32_t productMS = 0;
    uint32_t productLS = 0;
};

enum class VersionNoteResult {
    Found,
    Unreadable,  // the file cannot be opened or read
    NoNote,      // no ELF file, or one without the note
    BadNote,     // a note of our name and type whose content has the wrong size
};

// Bounds of what is read: program headers and the bytes of one note segment.
constexpr size_t kMaxProgramHeaders = 4096;
constexpr size_t kMaxNoteSegmentBytes = 1024 * 1024;

MVCOMMON_API VersionNoteResult readVersionNote(const std::filesystem::path& file, FileVersionWords& words);

// The same over the bytes of a whole file in memory (fuzzing and tests).
MVCOMMON_API VersionNoteResult readVersionNoteFromBytes(const uint8_t* data, size_t size,
                                                        FileVersionWords& words);

}  // namespace Common
}  // namespace MORVA
