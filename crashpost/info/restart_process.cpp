#include "crashpost/info/restart_process.h"

#include <spawn.h>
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

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing of the tool's (the crashed process's pidfd, the event, log
    // files) reaches the new program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int error = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return refuse("posix_spawn failed: " + std::string(strerror(error)));
    if (started != nullptr) *started = pid;
    return true;
}

}  // namespace crashpost
