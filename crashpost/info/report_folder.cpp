/*
 * Picks the temporary root, makes and checks the private folder below it, and derives the base
 * name that report files share. The functions keep no state between calls. An empty string from
 * the folder step means the folder was refused.
 */
#include "crashpost/info/report_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace crashpost {

std::string temporaryRoot() {
    const char* tmp = getenv("TMPDIR");
    // A relative value would tie the folder to the current directory, so it counts as unset.
    // "/tmp//" becomes "/tmp", while "/" alone stays.
    if (tmp != nullptr && tmp[0] == '/') {
        std::string root = tmp;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        return root;
    }
    return "/tmp";
}

std::string prepareReportFolder(const std::string& root, std::string* why) {
    auto refuse = [why](const std::string& reason) {
        if (why != nullptr) *why = reason;
        return std::string();
    };
    const std::string folder = root + "/Norvane";
    // EEXIST is no failure here: whoever made the folder, the checks on the descriptor decide.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return refuse("cannot make " + folder + ": " + strerror(errno));
    }
    // Opened without following a link, then checked through the descriptor,
    // so the folder checked is the folder narrowed.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return refuse(errno == ELOOP || errno == ENOTDIR ? folder + " is a symbolic link or no folder"
                                                         : "cannot open " + folder + ": " + strerror(errno));
    }
    struct stat info;
    std::string reason;
    if (fstat(fd, &info) != 0) {
        reason = "cannot stat " + folder;
    } else if (!S_ISDIR(info.st_mode)) {
        reason = folder + " is no folder";
    } else if (info.st_uid != geteuid()) {
        // Ownership is settled before the mode is touched. The mask 07777 takes in the sticky and
        // set-id bits, so 01700 is narrowed too.
        reason = folder + " belongs to user " + std::to_string(info.st_uid);
    } else if ((info.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
        reason = "cannot narrow " + folder + " to 0700";
    }
    close(fd);
    if (!reason.empty()) return refuse(reason);
    return folder + "/";
}

std::string reportFileBase(const std::string& exePath, uint64_t tick, bool withTick) {
    // Without a slash, npos + 1 wraps to 0 and the whole path is the name. "/opt/app.bin" with
    // tick 255 gives "appff"; ".profile" is emptied and becomes "crash".
    std::string name = exePath.substr(exePath.rfind('/') + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    if (name.empty() || name == "." || name == "..") name = "crash";
    if (withTick) {
        char hex[24];
        snprintf(hex, sizeof(hex), "%" PRIx64, tick);
        name += hex;
    }
    return name;
}

}  // namespace crashpost
