#pragma once

// The SMBIOS structure table as the kernel exposes it in
// /sys/firmware/dmi/tables/DMI (structures only, no header), bounded by the
// table length of /sys/firmware/dmi/tables/smbios_entry_point.
//
// The table is firmware data and read as untrusted input: a structure whose
// formatted area is shorter than 4 bytes or runs past the table's end, or whose
// string set has no closing double zero before the end, stops the walk; string
// numbers and offsets outside a structure give empty texts. Nothing here reads
// outside the bytes it was given.
//
// Threads: a table is immutable after construction; views point into it and
// live as long as it does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sysfs/file_tree.h"

namespace morva::platform {

// One structure of the table.
struct SmbiosStructure {
    uint8_t type = 0;
    uint16_t handle = 0;
    const uint8_t* formatted = nullptr;  // the formatted area, type byte first
    size_t formattedLength = 0;          // its length byte, at least 4
    const uint8_t* strings = nullptr;    // first byte after the formatted area
    size_t stringsLength = 0;            // up to and including the first zero of the closing pair
};

class SmbiosTable {
public:
    // Structures of type 127 end the table.
    static constexpr uint8_t kEndOfTable = 127;
    // Larger tables are cut to this; real ones are a few KiB.
    static constexpr size_t kMaxTableBytes = 1024 * 1024;

    SmbiosTable() = default;
    explicit SmbiosTable(std::vector<uint8_t> data);

    // Reads the table of the system under `files`; empty when it is missing or
    // unreadable (the files are readable by root only).
    static SmbiosTable load(const FileTree& files);
    // Table length from an entry point ("_SM3_" or "_SM_"); nullopt when the
    // bytes are no entry point.
    static std::optional<size_t> tableLengthFromEntryPoint(const uint8_t* data, size_t size);

    bool empty() const { return m_data.empty(); }
    const std::vector<uint8_t>& bytes() const { return m_data; }

    // Well-formed structures in table order, up to the first malformed one or
    // the end-of-table structure.
    std::vector<SmbiosStructure> structures() const;
    // First structure of `type`.
    std::optional<SmbiosStructure> find(uint8_t type) const;

    // The 1-based string `number` of the structure's string set, bytes as
    // stored; 0, a number past the set or an empty set give an empty text.
    static std::string string(const SmbiosStructure& structure, uint8_t number);
    // The string whose number is the byte at `offset` of the formatted area;
    // empty when the structure is too short to hold that byte.
    static std::string stringAt(const SmbiosStructure& structure, size_t offset);

private:
    std::vector<uint8_t> m_data;
};

}  // namespace morva::platform
