// Build tool: packs the front end's files into the archive the plug-in
// serves, each entry encrypted with the archive password.
//   morvafe_pack <archive> <password> <folder> <file>...
// Each file is stored under its path relative to <folder>.

#include <zip.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

// Writes a new zip archive from the given files, one at a time: each is read whole into memory,
// named relative to the folder, then compressed and encrypted. The first failure sets the status,
// which ends the loop; the archive is still closed and then removed, so that a failed run does not
// pass for a finished one. The exit code is 0 for success, 1 for a failed step and 2 for wrong
// usage.
int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: morvafe_pack <archive> <password> <folder> <file>...\n");
        return 2;
    }
    const std::string password = argv[2];
    std::string folder = argv[3];
    if (!folder.empty() && folder.back() != '/') folder += '/';
    zipFile zip = zipOpen64(argv[1], APPEND_STATUS_CREATE);
    if (zip == nullptr) {
        std::fprintf(stderr, "morvafe_pack: cannot create %s\n", argv[1]);
        return 1;
    }
    int status = 0;
    for (int i = 4; i < argc && status == 0; ++i) {
        const std::string path = argv[i];
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "morvafe_pack: cannot read %s\n", path.c_str());
            status = 1;
            break;
        }
        // With the folder "web/", "web/js/app.js" is stored as "js/app.js", and the slash keeps
        // "webapp/x" from matching. A path outside the folder is stored as given.
        const std::string name =
            path.compare(0, folder.size(), folder) == 0 ? path.substr(folder.size()) : path;
        // The CRC must be known before the data is written, because the encryption header in front
        // of the data carries a check byte taken from it.
        const uLong crc =
            crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
        zip_fileinfo info{};
        if (zipOpenNewFileInZip3_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_BEST_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                    password.c_str(), crc, 0) != ZIP_OK ||
            zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())) != ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK) {
            std::fprintf(stderr, "morvafe_pack: cannot add %s\n", name.c_str());
            status = 1;
        }
    }
    // Closing writes the zip's central directory, so a failure here spoils the whole archive.
    if (zipClose(zip, nullptr) != ZIP_OK) status = 1;
    if (status != 0) std::remove(argv[1]);
    return status;
}
