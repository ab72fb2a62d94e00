// Stands in for the installer bootstrapper. Writes, into the file named by
// $MORVA_FAKE_INSTALLER_RECORD, one line per fact:
//     folder=<the folder this program runs from>
//     mode=<that folder's permission bits, octal>
//     argv=<argument>            (argv[0] first, each on a line of its own)
// The file is written under a temporary name and renamed, so a reader sees
// it whole or not at all. Exits 0, or 1 when it could not record.

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    const char* record = std::getenv("MORVA_FAKE_INSTALLER_RECORD");
    if (record == nullptr || *record == '\0') return 1;
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    folder = folder.substr(0, folder.rfind('/'));
    struct stat st {};
    const unsigned mode = ::stat(folder.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    const std::string partial = std::string(record) + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        char octal[16];
        std::snprintf(octal, sizeof octal, "%o", mode);
        out << "folder=" << folder << "\nmode=" << octal << "\n";
        for (int i = 0; i < argc; ++i) out << "argv=" << argv[i] << "\n";
        if (!out) return 1;
    }
    return std::rename(partial.c_str(), record) == 0 ? 0 : 1;
}
