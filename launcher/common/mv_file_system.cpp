/*
 * Finds the program's own path and the usual folders from /proc, the environment, the account
 * database and fixed system paths. Each getter hands a function-local static and a lambda to
 * cached, which runs the lambda only while the static is empty. The program's folder derives from
 * its full path, and the per-user folders build on homeFolder when their XDG variable gives
 * nothing.
 */
#include "launcher/common/mv_file_system.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace MORVA {
namespace Common {
namespace MVFileSystem {
namespace {

namespace fs = std::filesystem;

// Longest executable path we accept; beyond it the path stays empty.
constexpr size_t kMaxExePathBytes = 64 * 1024;

std::string readSelfExe() {
    // readlink adds no terminator and does not report a cut, so n is the only guide. A 600-byte
    // path fills the first buffer (n = 512) and fits the second of 1024; the last try is 65536.
    for (size_t size = 512; size <= kMaxExePathBytes; size *= 2) {
        std::vector<char> buffer(size);
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::string();
        // A result that fills the buffer may have been cut: try a larger one.
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    }
    return std::string();
}

std::string absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    // An empty value fails the same test, as its first character is the terminator.
    if (!value || value[0] != '/') return std::string();
    return value;
}

std::string homeFolder() {
    std::string home = absoluteEnv("HOME");
    if (!home.empty()) return home;
    std::vector<char> buffer(16 * 1024);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // The call returns 0 with found null for an unknown user. pw_dir points into buffer, so it is
    // copied into the returned string before buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    return std::string();
}

// $variable, else <home>/<fallback>; empty without either.
fs::path xdgFolder(const char* variable, const char* fallback) {
    std::string value = absoluteEnv(variable);
    if (!value.empty()) return fs::path(value);
    std::string home = homeFolder();
    if (home.empty()) return fs::path();
    // fallback must be relative: an absolute right-hand side would replace the home folder.
    return fs::path(home) / fallback;
}

bool isFolder(const char* path) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as one.
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// slot must be a static, since callers keep the returned reference.
template <typename Compute>
const fs::path& cached(fs::path& slot, Compute compute) {
    if (slot.empty()) slot = compute();
    return slot;
}

}  // namespace

const fs::path& GetAppFullPath() {
    static fs::path path;
    return cached(path, [] { return fs::path(readSelfExe()); });
}

const fs::path& GetAppDir() {
    static fs::path path;
    return cached(path, [] { return GetAppFullPath().parent_path(); });
}

const fs::path& GetProgramFilesDir() {
    static fs::path path;
    return cached(path, [] { return isFolder("/opt") ? fs::path("/opt") : fs::path(); });
}

const fs::path& GetTempDir() {
    static fs::path path;
    return cached(path, [] {
        std::string temp = absoluteEnv("TMPDIR");
        if (temp.empty()) temp = "/tmp";
        // "/var/tmp" becomes "/var/tmp/", while "/tmp/" stays as it is.
        if (temp.back() != '/') temp += '/';
        return fs::path(temp);
    });
}

const fs::path& GetAppDataRoamingDir() {
    static fs::path path;
    return cached(path, [] { return xdgFolder("XDG_DATA_HOME", ".local/share"); });
}

const fs::path& GetAppDataLocalDir() {
    static fs::path path;
    return cached(path, [] { return xdgFolder("XDG_STATE_HOME", ".local/state"); });
}

const fs::path& GetCommonAppDataDir() {
    static fs::path path;
    return cached(path, [] { return isFolder("/var/lib") ? fs::path("/var/lib") : fs::path(); });
}

const fs::path& GetStartupDir() {
    static fs::path path;
    return cached(path, [] {
        fs::path config = xdgFolder("XDG_CONFIG_HOME", ".config");
        // Appending to an empty path would give the relative "autostart", which would then be
        // kept.
        return config.empty() ? config : config / "autostart";
    });
}

const fs::path& GetCurrentUserProfileFolder() {
    static fs::path path;
    return cached(path, [] { return fs::path(homeFolder()); });
}

}  // namespace MVFileSystem
}  // namespace Common
}  // namespace MORVA
