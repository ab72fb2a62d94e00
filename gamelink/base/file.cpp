/*
 * Creates folder chains, finds the temporary folder and deletes files or whole trees with plain
 * POSIX calls. Both delete functions look at a path with lstat before acting, so a link counts as
 * a link and not as its target. Only the temporary folder's text is kept between calls; the other
 * functions hold no state.
 */
#include "gamelink/base/file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char g_tmpPath[1024];

// `folder` must end in "/", because entry names are appended to it directly. The final rmdir
// succeeds only on an empty folder, so an entry that could not be removed also keeps the folders
// above it.
void deleteTree(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::string path = folder + entry->d_name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            deleteTree(path + "/");
        } else {
            ::unlink(path.c_str());
        }
    }
    ::closedir(dir);
    ::rmdir(folder.c_str());
}

}  // namespace

extern "C" {

int file_mkdirs(const char* path) {
    if (!path) return EINVAL;
    size_t length = std::strlen(path);
    if (length >= PATH_MAX) return ENAMETOOLONG;
    std::string work(path);
    // Cuts the copy at each "/" in turn: "/a/b" is tried as "/a" here and as a whole after the
    // loop. Starting at 1 skips a leading "/", which would leave an empty path.
    for (size_t i = 1; i < work.size(); ++i) {
        if (work[i] != '/') continue;
        work[i] = '\0';
        // The result of mkdir is not looked at; the existence check at the end decides what is
        // returned.
        if (::access(work.c_str(), F_OK) != 0) ::mkdir(work.c_str(), 0755);
        work[i] = '/';
    }
    if (!work.empty() && ::access(work.c_str(), F_OK) != 0) ::mkdir(work.c_str(), 0755);
    return ::access(path, F_OK) == 0 ? 0 : errno;
}

const char* file_tmp_path() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string folder = tmp && *tmp ? tmp : "/tmp";
        if (folder.back() != '/') folder += '/';
        // The size leaves out the terminator, so 1023 characters still fit and 1024 fall back to
        // "/tmp/".
        if (folder.size() >= sizeof(g_tmpPath)) folder = "/tmp/";
        std::memcpy(g_tmpPath, folder.c_str(), folder.size() + 1);
    });
    return g_tmpPath;
}

void file_delete_file(const char* path) {
    if (!path || !*path) return;
    struct stat st {};
    if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) return;
    ::unlink(path);
}

void file_delete_dir(const char* path) {
    if (!path || !*path) return;
    std::string folder(path);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The added 1 is the slash appended for deleteTree. A path of slashes only has been trimmed to
    // "/" and is refused here.
    if (folder == "/" || folder.size() + 1 >= PATH_MAX) return;
    struct stat st {};
    // A link to a folder is not walked through.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    deleteTree(folder + "/");
}

}  // extern "C"
