#pragma once

// The version note the launcher suite's build puts into its own ELF files
// (programs and shared libraries), read back by MVVersion::GetFileVersion:
// an ELF note named "MORVA" of type kFileVersionNoteType whose 16 bytes are
// four little-endian 32-bit words: the file version's most and least
// significant words, then the product version's, each word holding two
// 16-bit numbers (major << 16 | minor, build << 16 | revision).
//
// A target gets its note from the build (mvcommon_add_version_note in
// CMake, which writes one use of the macro below with the suite's version).

#include <cstdint>

namespace MORVA {
namespace Common {

constexpr uint32_t kFileVersionNoteType = 0x4d560002;
constexpr const char kFileVersionNoteName[] = "MORVA";
constexpr uint32_t kFileVersionNoteBytes = 16;

}  // namespace Common
}  // namespace MORVA

// Emits the note; once per ELF file, at namespace scope.
#define MVCOMMON_FILE_VERSION_NOTE(major, minor, build, revision) \
    __asm__(                                                      \
        ".pushsection .note.morva.fileversion,\"a\",@note\n"      \
        ".balign 4\n"                                             \
        ".long 6\n"                                               \
        ".long 16\n"                                              \
        ".long 0x4d560002\n"                                      \
        ".asciz \"MORVA\"\n"                                      \
        ".balign 4\n"                                             \
        ".long ((" #major ") << 16) | (" #minor                   \
        ")\n"                                                     \
        ".long ((" #build ") << 16) | (" #revision                \
        ")\n"                                                     \
        ".long ((" #major ") << 16) | (" #minor                   \
        ")\n"                                                     \
        ".long ((" #build ") << 16) | (" #revision                \
        ")\n"                                                     \
        ".popsection\n")
