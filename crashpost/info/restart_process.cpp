/*
 * Vets a program path and spawns it as a new process with the caller's environment. startProgram
 * runs isStartableProgram first and spawns only when it passes; both hand a refusal back through
 * the same optional `why`. No code here waits for the new process.
 */
#include "crashpost/info/restart_process.h"

#include "platform/process/child_spawn.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace crashpost {

bool isStartableProgram(const std::string& path, std::string* why) {
    auto refuse = [why](const std::string& reason) {
        if (why != nullptr) *why = reason;
        return false;
    };
    if (path.empty() || path[0] != '/') return refuse("not an absolute path: " + path);
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return refuse("no such file: " + path);
    // A folder usually passes the X_OK test too, so the type is checked on its own. stat has
    // followed links, so a link to a regular file passes.
    if (!S_ISREG(info.st_mode)) return refuse("not a regular file: " + path);
    if (access(path.c_str(), X_OK) != 0) return refuse("not executable: " + path);
    return true;
}

bool startProgram(const std::string& path, const std::vector<std::string>& args, pid_t* started,
                  std::string* why) {
    auto refuse = [why](const std::string& reason) {
        if (why != nullptr) *why = reason;
        return false;
    };
    if (!isStartableProgram(path, why)) return false;

    // The pointers borrow from `path` and `args`, which must stay unchanged until the spawn
    // returns; args {"-r"} gives {path, "-r", nullptr}.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // Nothing of the tool's (the crashed process's pidfd, the event, log
    // files) reaches the new program.
    const morva::platform::ChildDescriptors standardOnly;
    pid_t pid = 0;
    const int error = morva::platform::spawnChild(&pid, path.c_str(), argv.data(), environ, standardOnly);
    if (error != 0) return refuse("posix_spawn failed: " + std::string(strerror(error)));
    if (started != nullptr) *started = pid;
    return true;
}

}  // namespace crashpost
