// Firmware bytes through the SMBIOS table reader: as a bare structure table,
// and, when the input starts like an entry point, as an entry point followed by
// the table it bounds (the layout of /sys/firmware/dmi/tables).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/smbios/smbios_table.h"

namespace {

using morva::platform::SmbiosStructure;
using morva::platform::SmbiosTable;

void walk(const std::vector<uint8_t>& bytes) {
    SmbiosTable table(bytes);
    const uint8_t* begin = table.bytes().data();
    const uint8_t* end = begin + table.bytes().size();
    for (const SmbiosStructure& s : table.structures()) {
        if (s.formattedLength < 4 || s.formatted < begin || s.formatted + s.formattedLength > end)
            __builtin_trap();
        if (s.strings != s.formatted + s.formattedLength || s.strings + s.stringsLength + 1 > end)
            __builtin_trap();
        for (size_t offset = 0; offset < 0x20; ++offset) (void)SmbiosTable::stringAt(s, offset);
        for (unsigned number = 0; number < 256; number += 17) (void)SmbiosTable::string(s, uint8_t(number));
    }
    (void)table.find(1);
    (void)table.find(2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    walk(std::vector<uint8_t>(data, data + size));
    constexpr size_t kEntryPointBytes = 0x20;
    if (size >= kEntryPointBytes) {
        const auto length = SmbiosTable::tableLengthFromEntryPoint(data, kEntryPointBytes);
        if (length) {
            std::vector<uint8_t> table(data + kEntryPointBytes, data + size);
            if (*length < table.size()) table.resize(*length);
            walk(table);
        }
    }
    return 0;
}
