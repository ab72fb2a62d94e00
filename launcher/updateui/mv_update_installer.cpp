/*
 * Builds the installer's argument vector and starts it as a separate process. launchInstaller
 * checks that the file exists and is not the running program, spawns it, and leaves a detached
 * thread to collect its exit status. Each failure maps to one of the header's result codes, and
 * the caller is not held up while the installer runs.
 */
#include "launcher/updateui/mv_update_installer.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "launcher/common/mv_logger.h"
#include "platform/process/child_spawn.h"

extern char** environ;

namespace MORVA {
namespace UI {
namespace {

using Common::MVLogger;
using Common::MVLogLevel;

// Exact, case-sensitive matches: "tessa" yields "/specialvers=tessa", while "Tessa" or "tessa3" is
// logged and dropped.
bool isKnownEdition(const std::string& tags) {
    return tags == "gvhold" || tags == "tessa" || tags == "tessa2";
}

// Compares resolved paths, so a symbolic link to the launcher is recognised too. When either path
// can't be resolved the answer is false and the launch goes on.
bool isOwnProgram(const std::string& path) {
    char self[PATH_MAX] = {};
    // readlink adds no terminating zero, so its returned length n bounds the string built below.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    char resolved[PATH_MAX] = {};
    if (::realpath(path.c_str(), resolved) == nullptr) return false;
    return std::string(self, static_cast<size_t>(n)) == resolved;
}

}  // namespace

std::vector<std::string> installerArguments(const std::string& installer, const std::string& package,
                                            const std::string& specialTags) {
    std::vector<std::string> arguments = {installer, package};
    if (isKnownEdition(specialTags)) {
        arguments.push_back("/specialvers=" + specialTags);
    } else if (!specialTags.empty()) {
        MVLogger(MVLogLevel::Error).Stream()
            << "unknown special tags not passed to the installer: " << specialTags;
    }
    return arguments;
}

int launchInstaller(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return kInstallerMissing;
    const std::string& installer = arguments.front();
    struct stat st {};
    if (::stat(installer.c_str(), &st) != 0) {
        MVLogger(MVLogLevel::Info).Stream() << "File not found.";
        return kInstallerMissing;
    }
    if (isOwnProgram(installer)) return kInstallerMissing;
    std::printf("Installer file downloaded successfully\n");
    // Flushed so that the line goes out now instead of waiting in the buffer.
    std::fflush(stdout);

    // argv needs writable char pointers, hence the copy. They point into the strings of words,
    // which must stay unchanged until the spawn returns. Two arguments give three entries, the
    // last one the terminating null.
    std::vector<std::string> words = arguments;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The standard streams only: the launcher's log, the browser engine's
    // sockets and memory stay with the launcher, which ends soon after.
    const morva::platform::ChildDescriptors standardOnly;
    const int rc = morva::platform::spawnChild(&pid, installer.c_str(), argv.data(), environ, standardOnly);
    if (rc != 0) {
        MVLogger(MVLogLevel::Info).Stream() << "Failed to launch the installer";
        return kInstallerNotStarted;
    }
    // The launcher normally ends right after; until then nobody else waits
    // for the child, and it must not stay a zombie.
    std::thread([pid] {
        int status = 0;
        // Only an interrupted wait is repeated; the child's end or another error finishes the
        // thread.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    MVLogger(MVLogLevel::Info).Stream() << "Installer launched successfully";
    return kInstallStarted;
}

}  // namespace UI
}  // namespace MORVA
