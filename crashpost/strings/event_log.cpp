/*
 * Counts one crash of an application in an INI file in the report folder. AddEventLog checks the
 * name, locks the folder, makes the file when it is missing, and then loads, raises and saves the
 * count through IniFile. The lock is held from before the file is made until the function returns,
 * so that reading the old count and writing the new one are one step to other tools.
 */
#include "crashpost/strings/event_log.h"

#include "crashpost/base/command_line_utils.h"
#include "crashpost/base/tool_logger.h"
#include "crashpost/strings/ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

namespace crashpost {
namespace {

// The report folder locked for one count: two tools that count at once
// would each add one to the same old count, and their saves share the
// temporary file. -1 when the lock did not come.
int lockFolder(const std::string& folder) {
    // The folder is locked, not the file: each save renames a new file into place, and a lock on
    // the old one would no longer keep others out.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCounterLockWaitMs);
    // A blocking flock could wait without end; trying every 10 ms lets the deadline be checked in
    // between.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= end) {
            close(fd);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fd;
}

}  // namespace

bool AddEventLog(const std::string& reportFolder, const char* appName) {
    if (appName == nullptr || appName[0] == '\0' || reportFolder.empty()) return false;
    const std::string name = appName;
    // Such a name would not read back as itself: "a]b" would come back as section "a".
    if (name.find_first_of("[]\r\n") != std::string::npos) {
        Log("crashpost", "[AddEventLog] application name %s cannot be a section", name.c_str());
        return false;
    }
    const std::string path = reportFolder + kEventLogFileName;
    const int lock = lockFolder(reportFolder);
    if (lock < 0) {
        Log("crashpost", "[AddEventLog] the counter of %s is busy or cannot be locked", name.c_str());
        return false;
    }
    // Closing the descriptor releases the lock, on each way out below.
    struct Unlock {
        int fd;
        ~Unlock() { close(fd); }
    } unlock{lock};
    // EEXIST is the usual case from the second count on. A symbolic link gives it too, and is then
    // refused by load.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        close(fd);
    } else if (errno != EEXIST) {
        Log("crashpost", "[AddEventLog] create file (%s) failed (%ld)", path.c_str(),
            static_cast<long>(errno));
        return false;
    }
    IniFile ini;
    std::string why;
    if (!ini.load(path, &why)) {
        Log("crashpost", "[AddEventLog] read file (%s) failed: %s", path.c_str(), why.c_str());
        return false;
    }
    unsigned count = 0;
    // A count that does not parse is taken as 0, so this crash makes it 1.
    if (!parseUnsignedText(ini.value(name, "CrashCount").c_str(), count)) count = 0;
    if (count < UINT_MAX) ++count;
    Log("crashpost", "%s:%s=%lu", name.c_str(), "CrashCount", static_cast<unsigned long>(count));
    ini.setValue(name, "CrashCount", std::to_string(count));
    if (!ini.save(path, &why)) {
        Log("crashpost", "[AddEventLog] write file (%s) failed (%ld): %s", path.c_str(),
            static_cast<long>(errno), why.c_str());
        return false;
    }
    return true;
}

}  // namespace crashpost
