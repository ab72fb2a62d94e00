#include "platform/instance/single_instance.h"

#include "platform/instance/instance_lock.h"

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Answer { kNone, kFirst, kOther };

std::mutex g_lock;
Answer g_answer = Answer::kNone;
int g_fd = -1;  // the held lock file while kFirst (may be -1 when none could be made)

std::string narrowName(const wchar_t* eventName) {
    std::string name;
    // Characters outside ASCII never survive the path rules; any byte above
    // 0x7F becomes "_" there as well.
    for (const wchar_t* c = eventName; *c != L'\0'; ++c) name += *c < 0x80 ? static_cast<char>(*c) : '\x80';
    return name;
}

}  // namespace

int checkSingleInstance(const wchar_t* eventName) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_answer == Answer::kFirst) return 0;
    if (g_answer == Answer::kOther) return -1;
    g_answer = Answer::kFirst;  // unless another process is found below
    if (eventName == nullptr || eventName[0] == L'\0') return 0;
    std::string path = morva::platform::instanceLockPath(narrowName(eventName));
    if (path.empty()) return 0;
    int fd = morva::platform::tryInstanceLock(path);
    if (fd == morva::platform::kInstanceLockHeld) {
        g_answer = Answer::kOther;
        return -1;
    }
    if (fd >= 0) g_fd = fd;
    return 0;
}

void releaseSingleInstance() {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_fd >= 0) close(g_fd);  // closing the last descriptor drops the lock
    g_fd = -1;
    g_answer = Answer::kNone;
}
