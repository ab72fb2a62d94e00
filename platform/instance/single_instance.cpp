#include "platform/instance/single_instance.h"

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

bool isPrivateFolder(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder of the lock file, or "" when there is no safe one.
std::string lockFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && isPrivateFolder(runtime)) return runtime;
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    std::string folder = base + "/morva-" + std::to_string(geteuid());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    return isPrivateFolder(folder) ? folder : std::string();
}

std::string lockFileName(const wchar_t* eventName) {
    std::wstring name(eventName);
    for (const wchar_t* prefix : {L"Global\\", L"Local\\"}) {
        size_t length = std::wcslen(prefix);
        if (name.compare(0, length, prefix) == 0) {
            name.erase(0, length);
            break;
        }
    }
    std::string file;
    for (wchar_t c : name) {
        bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                     c == L'.' || c == L'-' || c == L'_' || c == L'{' || c == L'}';
        file += plain ? static_cast<char>(c) : '_';
    }
    return file + ".lock";
}

}  // namespace

int checkSingleInstance(const wchar_t* eventName) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_answer == Answer::kFirst) return 0;
    if (g_answer == Answer::kOther) return -1;
    g_answer = Answer::kFirst;  // unless another process is found below
    if (eventName == nullptr || eventName[0] == L'\0') return 0;
    std::string folder = lockFolder();
    if (folder.empty()) return 0;
    std::string path = folder + "/" + lockFileName(eventName);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return 0;
    int result;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        bool held = errno == EWOULDBLOCK;
        close(fd);
        if (held) {
            g_answer = Answer::kOther;
            return -1;
        }
        return 0;
    }
    g_fd = fd;
    return 0;
}

void releaseSingleInstance() {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_fd >= 0) close(g_fd);  // closing the last descriptor drops the lock
    g_fd = -1;
    g_answer = Answer::kNone;
}
