/*
 * Looks up the loaded ELF module that contains a given address and copies four version numbers out
 * of one of its note segments. GetModuleVersionInfoAt puts the address into a Search, and
 * dl_iterate_phdr hands that Search to visitModule for one loaded module after another. Once a
 * module holds the address, its note segments go through readNotes and the iteration ends. The
 * flags left in Search then select the error code, and the outputs are written only on success.
 */
#include "outside/corekit/module_version.h"

#include <cstdint>
#include <cstring>
#include <elf.h>
#include <link.h>

namespace corekit {
namespace {

struct Search {
    uintptr_t address = 0;
    bool inModule = false;
    bool found = false;
    uint32_t numbers[4] = {};
};

constexpr size_t align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Each record is a header, a name and a descriptor, the last two padded to 4 bytes. With the
// 12-byte header, the version note has its name at 12, its numbers at 20 (6 is padded to 8) and
// the next record at 36.
bool readNotes(const uint8_t* begin, size_t size, Search& search) {
    size_t offset = 0;
    while (offset + sizeof(ElfW(Nhdr)) <= size) {
        ElfW(Nhdr) header;
        std::memcpy(&header, begin + offset, sizeof(header));
        size_t name = offset + sizeof(header);
        size_t desc = name + align4(header.n_namesz);
        size_t next = desc + align4(header.n_descsz);
        // Ends the walk at a record that reaches past the segment or does not move forward, before
        // its name or descriptor is read.
        if (next > size || next <= offset) return false;
        // The name size of 6 includes the terminating null.
        if (header.n_type == kModuleVersionNoteType && header.n_namesz == 6 && header.n_descsz == 16 &&
            std::memcmp(begin + name, "Morva", 6) == 0) {
            std::memcpy(search.numbers, begin + desc, sizeof(search.numbers));
            return true;
        }
        offset = next;
    }
    return false;
}

int visitModule(dl_phdr_info* info, size_t, void* data) {
    auto& search = *static_cast<Search*>(data);
    bool holds = false;
    for (int i = 0; i < info->dlpi_phnum && !holds; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        holds = search.address >= start && search.address < start + segment.p_memsz;
    }
    // Zero makes dl_iterate_phdr go on to the next module.
    if (!holds) return 0;
    search.inModule = true;
    for (int i = 0; i < info->dlpi_phnum && !search.found; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE) continue;
        search.found = readNotes(reinterpret_cast<const uint8_t*>(info->dlpi_addr + segment.p_vaddr),
                                 segment.p_memsz, search);
    }
    return 1;  // the caller's module: stop here
}

}  // namespace

VersionInfoError GetModuleVersionInfoAt(const void* address, unsigned int* major, unsigned int* minor,
                                        unsigned int* revision, unsigned int* build) {
    if (major == nullptr || minor == nullptr || revision == nullptr || build == nullptr) {
        return kVersionInfoBadArgument;
    }
    Search search;
    search.address = reinterpret_cast<uintptr_t>(address);
    dl_iterate_phdr(&visitModule, &search);
    if (!search.inModule) return kVersionInfoNoModule;
    if (!search.found) return kVersionInfoNoVersion;
    *major = search.numbers[0];
    *minor = search.numbers[1];
    *revision = search.numbers[2];
    *build = search.numbers[3];
    return kVersionInfoOk;
}

}  // namespace corekit
