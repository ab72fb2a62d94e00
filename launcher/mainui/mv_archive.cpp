#include "launcher/mainui/mv_archive.h"

#include <unzip.h>

#include <utility>

namespace MORVA {
namespace UI {

MVArchive::MVArchive(std::string path, std::string password)
    : m_path(std::move(path)), m_password(std::move(password)) {}

bool MVArchive::isSafeEntryName(const std::string& name) {
    if (name.empty() || name.size() > 1024) return false;
    size_t start = 0;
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

bool MVArchive::readEntry(const std::string& name, QByteArray& bytes) const {
    bytes.clear();
    if (!isSafeEntryName(name)) return false;
    unzFile file = unzOpen64(m_path.c_str());
    if (file == nullptr) return false;
    bool ok = false;
    unz_file_info64 info{};
    if (unzLocateFile(file, name.c_str(), 1) == UNZ_OK &&
        unzGetCurrentFileInfo64(file, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK &&
        info.uncompressed_size <= kMaxEntryBytes) {
        const bool encrypted = (info.flag & 1u) != 0;
        const int opened =
            encrypted ? unzOpenCurrentFilePassword(file, m_password.c_str()) : unzOpenCurrentFile(file);
        if (opened == UNZ_OK) {
            bytes.resize(static_cast<int>(info.uncompressed_size));
            int total = 0;
            ok = true;
            while (total < bytes.size()) {
                const int n = unzReadCurrentFile(file, bytes.data() + total,
                                                 static_cast<unsigned>(bytes.size() - total));
                if (n <= 0) {
                    ok = false;
                    break;
                }
                total += n;
            }
            // One more byte would mean the header lied about the size.
            char extra = 0;
            if (ok && unzReadCurrentFile(file, &extra, 1) != 0) ok = false;
            // The CRC check is where a wrong password shows.
            if (unzCloseCurrentFile(file) != UNZ_OK) ok = false;
        }
    }
    unzClose(file);
    if (!ok) bytes.clear();
    return ok;
}

}  // namespace UI
}  // namespace MORVA
