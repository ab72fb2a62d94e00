/*
 * Reads single entries out of a zip archive, undoing encryption and compression itself. readEntry
 * checks the name, has minizip find the entry and deliver its stored bytes untouched, then
 * decrypts them with ZipCryptoKeys if they are encrypted and unpacks them with inflateRaw if they
 * are deflated. Size and CRC are compared last, on the final bytes. A failure at any stage gives
 * false and an empty result.
 */
#include "launcher/mainui/mv_archive.h"

#include <unzip.h>
#include <zlib.h>

#include <cstdint>

#include <utility>

namespace MORVA {
namespace UI {

MVArchive::MVArchive(std::string path, std::string password)
    : m_path(std::move(path)), m_password(std::move(password)) {}

bool MVArchive::isSafeEntryName(const std::string& name) {
    if (name.empty() || name.size() > 1024) return false;
    size_t start = 0;
    // The "<=" gives a trailing slash its own empty last segment. For "a/", start becomes 2, equal
    // to the size, the segment is empty and the name is refused; for "a" it becomes 2, past the
    // size, and the loop ends.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string segment = name.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == ".." || segment.find('\\') != std::string::npos ||
            segment.find('\0') != std::string::npos)
            return false;
        start = end + 1;
    }
    return true;
}

namespace {

// Traditional PKWARE encryption, which the system's minizip is built
// without: the entry is read raw and decrypted here.
class ZipCryptoKeys {
public:
    explicit ZipCryptoKeys(const std::string& password) {
        for (unsigned char c : password) update(c);
    }
    // The keys advance with each plain byte, so bytes must be decrypted once each, in order,
    // starting with the encryption header. Skipping one would garble all that follow.
    unsigned char decrypt(unsigned char cipher) {
        const uint32_t temp = (m_keys[2] | 2u) & 0xFFFFu;
        const unsigned char plain = cipher ^ static_cast<unsigned char>(((temp * (temp ^ 1u)) >> 8) & 0xFFu);
        update(plain);
        return plain;
    }

private:
    static uint32_t crcByte(uint32_t crc, unsigned char b) {
        static const z_crc_t* table = get_crc_table();
        return table[(crc ^ b) & 0xFFu] ^ (crc >> 8);
    }
    void update(unsigned char c) {
        m_keys[0] = crcByte(m_keys[0], c);
        m_keys[1] = (m_keys[1] + (m_keys[0] & 0xFFu)) * 134775813u + 1u;
        m_keys[2] = crcByte(m_keys[2], static_cast<unsigned char>(m_keys[1] >> 24));
    }
    uint32_t m_keys[3] = {0x12345678u, 0x23456789u, 0x34567890u};
};

constexpr int kEncryptionHeaderBytes = 12;

bool inflateRaw(const QByteArray& input, QByteArray& output, size_t expected) {
    z_stream stream{};
    // Negative window bits select raw deflate data, which is how zip stores it, without a zlib
    // header or checksum.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
    output.resize(static_cast<int>(expected));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    // The output has exactly the expected size and there is no second call, so the stream must end
    // within it. A longer stream does not reach Z_STREAM_END, and a shorter one fails the
    // total_out test.
    const int status = inflate(&stream, Z_FINISH);
    const bool ok = status == Z_STREAM_END && stream.total_out == expected;
    inflateEnd(&stream);
    return ok;
}

}  // namespace

bool MVArchive::readEntry(const std::string& name, QByteArray& bytes) const {
    bytes.clear();
    if (!isSafeEntryName(name)) return false;
    unzFile file = unzOpen64(m_path.c_str());
    if (file == nullptr) return false;
    bool ok = false;
    unz_file_info64 info{};
    int method = 0;
    int level = 0;
    // The 1 makes the name comparison case-sensitive. Both sizes are bounded before anything is
    // allocated, which also keeps the casts to int below in range.
    if (unzLocateFile(file, name.c_str(), 1) == UNZ_OK &&
        unzGetCurrentFileInfo64(file, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK &&
        info.uncompressed_size <= kMaxEntryBytes && info.compressed_size <= kMaxEntryBytes &&
        unzOpenCurrentFile2(file, &method, &level, 1) == UNZ_OK) {
        QByteArray raw;
        raw.resize(static_cast<int>(info.compressed_size));
        int total = 0;
        ok = true;
        while (total < raw.size()) {
            const int n =
                unzReadCurrentFile(file, raw.data() + total, static_cast<unsigned>(raw.size() - total));
            // Zero means the data ended before the size the directory gives, so it counts as a
            // failure like a negative error code.
            if (n <= 0) {
                ok = false;
                break;
            }
            total += n;
        }
        unzCloseCurrentFile(file);
        if (ok && (info.flag & 1u) != 0) {
            // The header's last byte checks the password: the CRC's high byte,
            // or the time's when the sizes follow the data.
            ok = raw.size() >= kEncryptionHeaderBytes;
            if (ok) {
                ZipCryptoKeys keys(m_password);
                for (char& c : raw) c = static_cast<char>(keys.decrypt(static_cast<unsigned char>(c)));
                const unsigned char check = static_cast<unsigned char>(raw[kEncryptionHeaderBytes - 1]);
                const unsigned char expected = (info.flag & 8u) != 0
                                                   ? static_cast<unsigned char>((info.dosDate >> 8) & 0xFFu)
                                                   : static_cast<unsigned char>((info.crc >> 24) & 0xFFu);
                // One byte lets about 1 in 256 wrong passwords through; the CRC at the end catches
                // those.
                ok = check == expected;
                // The header is part of the compressed size: of 100 stored bytes, 88 are left as
                // data.
                raw.remove(0, kEncryptionHeaderBytes);
            }
        }
        if (ok) {
            if (method == 0)
                bytes = raw;
            else if (method == Z_DEFLATED)
                ok = inflateRaw(raw, bytes, static_cast<size_t>(info.uncompressed_size));
            else
                ok = false;
        }
        // This applies to stored and inflated entries alike, encrypted or not.
        ok = ok && static_cast<uint64_t>(bytes.size()) == info.uncompressed_size &&
             crc32(0, reinterpret_cast<const Bytef*>(bytes.constData()), static_cast<uInt>(bytes.size())) ==
                 info.crc;
    }
    unzClose(file);
    // inflateRaw may have filled part of the buffer before failing, and the caller must not see
    // that.
    if (!ok) bytes.clear();
    return ok;
}

}  // namespace UI
}  // namespace MORVA
