/*
 * Builds a ZIP archive in two growing strings: addEntry appends a header and the packed data to
 * m_local and the matching directory record to m_central, and finish joins them and adds the end
 * record. The checks in addEntry come before the first append, so a refused entry leaves the
 * archive as it was.
 */
#include "crashpost/detail/zip_builder.h"

#include <zlib.h>

#include <cstring>
#include <vector>

namespace crashpost {
namespace {

// A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day below: 0 + 1
// * 32 + 1 = 33.
constexpr uint16_t kDosDate1980 = 33;  // 1 January 1980
constexpr size_t kOutPieceBytes = 4096;
constexpr uint16_t kFlagUtf8Name = 0x800;  // general purpose bit 11

// Low byte first, as ZIP requires: 0x04034B50 is written as 50 4B 03 04, which starts with "PK".
void put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

bool rawDeflate(const std::string& data, std::string* out) {
    z_stream z{};
    // The negative window size makes zlib leave out its own header and checksum, which a ZIP entry
    // must not contain.
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    unsigned char piece[kOutPieceBytes];
    int rc = Z_OK;
    // Z_OK means the piece filled up before the stream ended, so another round is needed;
    // Z_STREAM_END leaves the loop.
    while (rc == Z_OK) {
        z.next_out = piece;
        z.avail_out = sizeof(piece);
        rc = deflate(&z, Z_FINISH);
        out->append(reinterpret_cast<const char*>(piece), sizeof(piece) - z.avail_out);
    }
    deflateEnd(&z);
    return rc == Z_STREAM_END;
}

}  // namespace

bool CZipBuilder::addEntry(const std::string& rawName, const std::string& data) {
    std::string name = rawName;
    for (char& c : name)
        if (c == '\\') c = '/';
    if (data.size() >= 0xFFFFFFFFu || name.size() > 0xFFFF || m_entries >= 0xFFFF) return false;
    std::string packed;
    const bool stored = data.empty();
    if (!stored && !rawDeflate(data, &packed)) return false;
    // Taken before anything is appended: the directory record must point at the start of this
    // entry's local header.
    const uint64_t offset = m_local.size();
    // 30 is the length of the local header without its name.
    if (offset + 30 + name.size() + packed.size() >= 0xFFFFFFFFu) return false;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const uint16_t method = stored ? 0 : 8;
    // Without it, readers take a name for code page 437.
    bool ascii = true;
    for (unsigned char c : name) ascii = ascii && c < 0x80;
    const uint16_t flags = ascii ? 0 : kFlagUtf8Name;

    put32(m_local, 0x04034B50);
    put16(m_local, 20);
    put16(m_local, flags);
    put16(m_local, method);
    put16(m_local, 0);
    put16(m_local, kDosDate1980);
    put32(m_local, crc);
    put32(m_local, static_cast<uint32_t>(packed.size()));
    put32(m_local, static_cast<uint32_t>(data.size()));
    put16(m_local, static_cast<uint32_t>(name.size()));
    put16(m_local, 0);
    m_local += name;
    m_local += packed;

    put32(m_central, 0x02014B50);
    put16(m_central, 20);
    put16(m_central, 20);
    put16(m_central, flags);
    put16(m_central, method);
    put16(m_central, 0);
    put16(m_central, kDosDate1980);
    put32(m_central, crc);
    put32(m_central, static_cast<uint32_t>(packed.size()));
    put32(m_central, static_cast<uint32_t>(data.size()));
    put16(m_central, static_cast<uint32_t>(name.size()));
    put16(m_central, 0);
    put16(m_central, 0);
    put16(m_central, 0);
    put16(m_central, 0);
    // 0x10 is the DOS directory attribute, set for a name that ends in "/".
    put32(m_central, !name.empty() && name.back() == '/' ? 0x10 : 0);
    put32(m_central, static_cast<uint32_t>(offset));
    m_central += name;
    ++m_entries;
    return true;
}

std::string CZipBuilder::finish() const {
    if (m_entries == 0) return std::string();
    // Works on a copy, so more entries can be added afterwards and finish called again. The
    // directory follows the local part, so its offset is m_local.size().
    std::string out = m_local + m_central;
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(m_entries));
    // The count appears twice: entries on this disk and entries in total, equal in a single-part
    // archive.
    put16(out, static_cast<uint32_t>(m_entries));
    put32(out, static_cast<uint32_t>(m_central.size()));
    put32(out, static_cast<uint32_t>(m_local.size()));
    put16(out, 0);
    return out;
}

}  // namespace crashpost
