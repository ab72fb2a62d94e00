/*
 * Reads the firmware's SMBIOS table and walks its structures. load fetches the raw bytes and trims
 * them to the length the entry point gives; structures then steps from one structure to the next,
 * and find and the string functions work on what it yields. A SmbiosStructure holds pointers into
 * the table's own bytes, so it must not outlive the SmbiosTable it came from.
 */
#include "platform/smbios/smbios_table.h"

#include <cstring>

namespace morva::platform {

SmbiosTable::SmbiosTable(std::vector<uint8_t> data) : m_data(std::move(data)) {
    if (m_data.size() > kMaxTableBytes) m_data.resize(kMaxTableBytes);
}

// Each size check comes before the bytes it covers are read. Lengths are little-endian: 0x34 at
// 0x16 and 0x12 at 0x17 give 0x1234, or 4660 bytes.
std::optional<size_t> SmbiosTable::tableLengthFromEntryPoint(const uint8_t* data, size_t size) {
    if (!data) return std::nullopt;
    // 64-bit entry point: table maximum size, 32 bits at 0x0C.
    if (size >= 0x18 && std::memcmp(data, "_SM3_", 5) == 0) {
        return static_cast<size_t>(data[0x0C]) | static_cast<size_t>(data[0x0D]) << 8 |
               static_cast<size_t>(data[0x0E]) << 16 | static_cast<size_t>(data[0x0F]) << 24;
    }
    // 32-bit entry point: "_DMI_" at 0x10, table length, 16 bits at 0x16.
    if (size >= 0x1F && std::memcmp(data, "_SM_", 4) == 0 && std::memcmp(data + 0x10, "_DMI_", 5) == 0)
        return static_cast<size_t>(data[0x16]) | static_cast<size_t>(data[0x17]) << 8;
    return std::nullopt;
}

SmbiosTable SmbiosTable::load(const FileTree& files) {
    const auto table = files.read("sys/firmware/dmi/tables/DMI", kMaxTableBytes);
    if (!table || table->empty()) return {};
    std::vector<uint8_t> data(table->begin(), table->end());
    if (const auto entry = files.read("sys/firmware/dmi/tables/smbios_entry_point", 64)) {
        const auto length =
            tableLengthFromEntryPoint(reinterpret_cast<const uint8_t*>(entry->data()), entry->size());
        // The stated length can only shorten the data; a larger one is ignored, and without a
        // usable entry point all bytes read are kept.
        if (length && *length < data.size()) data.resize(*length);
    }
    return SmbiosTable(std::move(data));
}

std::vector<SmbiosStructure> SmbiosTable::structures() const {
    std::vector<SmbiosStructure> out;
    const uint8_t* data = m_data.data();
    const size_t size = m_data.size();
    size_t pos = 0;
    // The subtraction cannot wrap: pos moves to end + 2 only when end + 1 < size. Four bytes are
    // the header: type, length and a two-byte handle.
    while (size - pos >= 4) {
        const size_t length = data[pos + 1];
        // A length that misses its own header or runs past the data ends the walk; the structures
        // found so far are still returned.
        if (length < 4 || length > size - pos) break;
        // The string set ends at the first double zero at or after the end of
        // the formatted area; an empty set is the double zero itself.
        size_t end = pos + length;
        while (end + 1 < size && !(data[end] == 0 && data[end + 1] == 0)) ++end;
        if (end + 1 >= size) break;
        SmbiosStructure s;
        s.type = data[pos];
        s.handle = static_cast<uint16_t>(data[pos + 2] | data[pos + 3] << 8);
        s.formatted = data + pos;
        s.formattedLength = length;
        s.strings = data + pos + length;
        // Counts the last string's terminator but not the second zero: "A" followed by two zeros
        // gives 2, an empty set gives 1.
        s.stringsLength = end + 1 - (pos + length);
        out.push_back(s);
        if (s.type == kEndOfTable) break;
        pos = end + 2;
    }
    return out;
}

std::optional<SmbiosStructure> SmbiosTable::find(uint8_t type) const {
    // The vector is temporary, but the returned copy points into m_data, not into the vector.
    for (const auto& s : structures())
        if (s.type == type) return s;
    return std::nullopt;
}

std::string SmbiosTable::string(const SmbiosStructure& structure, uint8_t number) {
    // Strings are numbered from 1; 0 in a field means it has no string.
    if (number == 0 || !structure.strings) return {};
    const char* p = reinterpret_cast<const char*>(structure.strings);
    const char* end = p + structure.stringsLength;
    for (unsigned index = 1; p < end; ++index) {
        const void* zero = std::memchr(p, 0, static_cast<size_t>(end - p));
        const char* stop = zero ? static_cast<const char*>(zero) : end;
        if (stop == p) return {};  // the empty string closing the set
        if (index == number) return std::string(p, stop);
        // With "A", zero, "BC", zero, number 2 skips past the first zero and returns "BC".
        p = stop + 1;
    }
    return {};
}

std::string SmbiosTable::stringAt(const SmbiosStructure& structure, size_t offset) {
    // A structure too short to have this field gives an empty string instead of reading into the
    // string set.
    if (offset >= structure.formattedLength) return {};
    return string(structure, structure.formatted[offset]);
}

}  // namespace morva::platform
