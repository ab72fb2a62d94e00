#pragma once

// The file version of a module (the program or a shared library) of the
// player family: four numbers, most significant first, that the module
// carries in an ELF note ("Morva", type kModuleVersionNoteType, four 32-bit
// numbers) put there by COREKIT_MODULE_VERSION in one of its sources:
//
//     COREKIT_MODULE_VERSION(0, 11, 0, 5238);
//
// Threads: any thread.

#include "outside/corekit/corekit_export.h"

namespace corekit {

enum VersionInfoError {
    kVersionInfoOk = 0,
    kVersionInfoBadArgument = 1,  // a null output
    kVersionInfoNoModule = 2,     // the caller's address lies in no loaded module
    kVersionInfoNoVersion = 3,    // the caller's module carries no version note
};

constexpr unsigned int kModuleVersionNoteType = 0x4d560001;

// The four numbers of the version of the module that holds `address`. The
// outputs are written only with kVersionInfoOk (callers preset them to 0).
COREKIT_API VersionInfoError GetModuleVersionInfoAt(const void* address, unsigned int* major,
                                                    unsigned int* minor, unsigned int* revision,
                                                    unsigned int* build);

namespace module_version_detail {
// One per translation unit (internal linkage), so its address lies in the
// module the unit is linked into.
static inline void anchor() {}
}  // namespace module_version_detail

// The four numbers of the calling module's version. Compiled into the
// caller, so the module is the one that holds the calling code whatever the
// optimiser makes of the call (a caller's tail call would otherwise lead a
// return-address lookup into the caller's caller).
static inline VersionInfoError GetCurrentModuleVersionInfo(unsigned int* major, unsigned int* minor,
                                                           unsigned int* revision, unsigned int* build) {
    return GetModuleVersionInfoAt(reinterpret_cast<const void*>(&module_version_detail::anchor), major, minor,
                                  revision, build);
}

}  // namespace corekit

// Emits the module's version note; use once per module, at namespace scope.
#define COREKIT_MODULE_VERSION(major, minor, revision, build)                    \
    __asm__(                                                                     \
        ".pushsection .note.morva.version,\"a\",@note\n"                         \
        ".balign 4\n"                                                            \
        ".long 6\n"                                                              \
        ".long 16\n"                                                             \
        ".long 0x4d560001\n"                                                     \
        ".asciz \"Morva\"\n"                                                     \
        ".balign 4\n"                                                            \
        ".long " #major "\n.long " #minor "\n.long " #revision "\n.long " #build \
        "\n"                                                                     \
        ".popsection\n")
