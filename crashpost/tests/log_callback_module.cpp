// A module a crashed program could name as its log callback's home. Loading
// it writes a marker file (the path in $CRASHPOST_MARKER), so a test sees
// whether the tool ever loaded it.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void writeMarker() {
    const char* path = getenv("CRASHPOST_MARKER");
    if (path == nullptr) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!write(fd, "loaded", 6);
        close(fd);
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int GetLogInfo(void*, const char*, const char*, const char*,
                                                                 const char*, void**, unsigned long*, void*) {
    return 0;
}
