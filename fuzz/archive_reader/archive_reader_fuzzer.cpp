// The packed front end is read from a file the user's machine holds, so its
// bytes are untrusted: any archive must be read without crashing, reading
// outside what it holds or hanging, an entry comes back only whole (within
// kMaxEntryBytes) and a refused one leaves nothing behind.
//
// Input: the archive file. Every name its directory lists (the first few)
// is read with the front end's password, and so are a few fixed names.

#include "launcher/mainui/mv_archive.h"

#include <sys/mman.h>
#include <unistd.h>
#include <unzip.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using MORVA::UI::MVArchive;

constexpr char kPassword[] = "Mv7fe-q";
constexpr int kMaxNames = 16;

// The input as a file that minizip opens by path; one per process.
const std::string& inputPath(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("archive_reader_fuzzer", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    return path;
}

// The names in the archive's directory, as minizip lists them.
std::vector<std::string> listedNames(const std::string& path) {
    std::vector<std::string> names;
    unzFile file = unzOpen64(path.c_str());
    if (file == nullptr) return names;
    for (int status = unzGoToFirstFile(file); status == UNZ_OK && names.size() < kMaxNames;
         status = unzGoToNextFile(file)) {
        char name[1025] = {};
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(file, &info, name, sizeof(name) - 1, nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        names.emplace_back(name);
    }
    unzClose(file);
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = inputPath(data, size);
    std::vector<std::string> names = listedNames(path);
    for (const char* fixed : {"index.html", "app.js", "a/../index.html", ""}) names.emplace_back(fixed);

    const MVArchive archive(path, kPassword);
    for (const std::string& name : names) {
        QByteArray bytes("left over");
        const bool read = archive.readEntry(name, bytes);
        if (!read && !bytes.isEmpty()) std::abort();
        if (read && (!MVArchive::isSafeEntryName(name) ||
                     static_cast<size_t>(bytes.size()) > MVArchive::kMaxEntryBytes))
            std::abort();
    }
    return 0;
}
