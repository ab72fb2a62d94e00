#pragma once

// Read-only access to the front end's ZIP archive (minizip for the directory,
// zlib and our own traditional decryption for the data), entries
// encrypted with the archive password or stored in the clear.
//
// readEntry looks an entry up by its exact name and returns its bytes; it
// refuses (returns false) names with an empty, "." or ".." segment, entries
// larger than kMaxEntryBytes, a wrong password (the CRC check fails) and a
// missing or damaged archive. The archive is opened per call, so a replaced
// file is picked up and no handle outlives a request.
//
// Threads: any; no shared state.

#include <cstddef>
#include <string>

#include <QByteArray>

namespace MORVA {
namespace UI {

class MVArchive {
public:
    // Bound on one entry's uncompressed size, in bytes.
    static constexpr size_t kMaxEntryBytes = 32u * 1024 * 1024;

    MVArchive(std::string path, std::string password);

    bool readEntry(const std::string& name, QByteArray& bytes) const;

    // Whether `name` is a relative entry name without empty, "." or ".."
    // segments.
    static bool isSafeEntryName(const std::string& name);

private:
    std::string m_path;
    std::string m_password;
};

}  // namespace UI
}  // namespace MORVA
