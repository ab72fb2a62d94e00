#include "platform/process/open_url.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/process/child_spawn.h"

extern char** environ;

namespace morva::platform {

int openWithDesktop(const std::string& url) {
    if (url.empty()) return EINVAL;
    static const ChildDescriptors kStandardStreamsOnly;
    std::string program = "xdg-open";
    std::string address = url;
    char* argv[] = {program.data(), address.data(), nullptr};
    pid_t pid = -1;
    const int error = spawnChild(&pid, program.c_str(), argv, environ, kStandardStreamsOnly,
                                 ProgramLookup::kSearchPath);
    if (error != 0) return error;
    // The opener may stay as long as the browser it started; nobody waits
    // for its outcome, but it must not be left a zombie.
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: it stays a zombie until we exit.
    }
    return 0;
}

}  // namespace morva::platform
