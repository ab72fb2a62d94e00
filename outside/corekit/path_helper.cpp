/*
 * Builds the per-game data folder path from the environment, creates the folder and returns it as
 * wide text with a trailing slash. Each failure on the way gives an empty string, and the game id
 * is checked before anything touches the disk.
 */
#include "outside/corekit/path_helper.h"

#include "outside/corekit/string_convert.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace corekit {
namespace path_helper {
namespace {

// Slashes are not accepted, so the id stays a single path component and cannot lead out of the
// games folder.
bool isPlainName(const std::string& name) {
    if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// mkdir -p; true when path is a folder afterwards.
bool makeFolders(const std::string& path) {
    // Starting at 1 skips a leading slash: "/a/b" makes "/a", then "/a/b".
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') continue;
        std::string prefix = path.substr(0, at);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // EEXIST is also reported for a plain file, so the final path is checked to be a folder.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::wstring GetMorvaGameFolder(const std::string& gameId) {
    if (!isPlainName(gameId)) return std::wstring();
    std::string base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // An empty variable counts as unset.
    if (xdg && *xdg) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return std::wstring();
        base = std::string(home) + "/.local/share";
    }
    std::string folder = base + "/norvane/morva/games/" + gameId;
    if (!makeFolders(folder)) return std::wstring();
    return ANSIToUnicode(folder + "/", 65001);
}

}  // namespace path_helper
}  // namespace corekit
