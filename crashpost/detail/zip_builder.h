#pragma once

// CZipBuilder: a ZIP archive built in memory. Each entry: a local header
// (version 20, flags 0, deflate or, for no bytes, stored; time 0, date
// 1 January 1980) with its CRC-32 and sizes, the name and the data; then
// the central directory and the end record. Data is raw deflate at level 9
// (32 KiB window, memory level 8). Names are UTF-8 with "\" turned into "/";
// a name that is not ASCII has the UTF-8 flag (general purpose bit 11) set
// in both headers, so readers do not take it for code page 437.
// No ZIP64: an entry or archive that would need it is refused.

#include <cstdint>
#include <string>

namespace crashpost {

class CZipBuilder {
public:
    // False (nothing added) when compression fails or a size would pass
    // 32 bits.
    bool addEntry(const std::string& name, const std::string& data);
    size_t entryCount() const { return m_entries; }
    // The archive with its central directory and end record; "" with no entries.
    std::string finish() const;

private:
    std::string m_local;
    std::string m_central;
    size_t m_entries = 0;
};

}  // namespace crashpost
