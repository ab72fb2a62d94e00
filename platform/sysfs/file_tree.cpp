/*
 * Turns paths relative to a root folder into absolute ones and reads files, folders and links
 * there with plain POSIX calls. Each access goes through path(), and number parsing builds on
 * readAttribute(), which builds on read(). Failures come back as nullopt, false or an empty
 * result, never as an error code.
 */
#include "platform/sysfs/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace morva::platform {

FileTree::FileTree(std::string root) : m_root(std::move(root)) {
    while (m_root.size() > 1 && m_root.back() == '/') m_root.pop_back();
    // With this, a root is either exactly "/" or has no trailing slash, which path() and resolve()
    // rely on.
    if (m_root.empty()) m_root = "/";
}

std::string FileTree::path(const std::string& relative) const {
    size_t start = 0;
    while (start < relative.size() && relative[start] == '/') ++start;
    // Joining as below would give "//sys" for the root "/".
    if (m_root == "/") return "/" + relative.substr(start);
    if (start == relative.size()) return m_root;
    return m_root + "/" + relative.substr(start);
}

std::optional<std::string> FileTree::read(const std::string& relative, size_t maxBytes) const {
    const int fd = ::open(path(relative).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[4096];
    bool ok = true;
    while (out.size() < maxBytes) {
        // Capping each request keeps the result within the bound: for 5000 bytes it asks for 4096,
        // then at most 904. A short read is not the end of the file; only 0 is.
        const size_t want = std::min(sizeof buffer, maxBytes - out.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            // What was read so far is dropped, so a caller never takes part of a file for the
            // whole.
            ok = false;
            break;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return out;
}

std::optional<std::string> FileTree::readAttribute(const std::string& relative) const {
    auto text = read(relative, 64 * 1024);
    if (text && !text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

std::optional<long long> FileTree::readNumber(const std::string& relative) const {
    const auto text = readAttribute(relative);
    if (!text || text->empty()) return std::nullopt;
    const char* begin = text->c_str();
    char* end = nullptr;
    // strtoll reports overflow only through errno and leaves it alone on success, so an old error
    // would reject a good number.
    errno = 0;
    // Base 0 lets the prefix choose: "0x10" is 16, "010" is octal 8.
    const long long value = std::strtoll(begin, &end, 0);
    if (errno != 0 || end == begin) return std::nullopt;
    while (*end == ' ' || *end == '\n' || *end == '\t') ++end;
    if (*end != '\0') return std::nullopt;
    return value;
}

bool FileTree::exists(const std::string& relative) const {
    struct stat st;
    // stat follows links, so a link whose target is gone does not exist here.
    return ::stat(path(relative).c_str(), &st) == 0;
}

bool FileTree::isDirectory(const std::string& relative) const {
    struct stat st;
    return ::stat(path(relative).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> FileTree::list(const std::string& relative) const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path(relative).c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // readdir gives no fixed order. The sort is by bytes, so "eth10" comes before "eth2".
    std::sort(names.begin(), names.end());
    return names;
}

std::string FileTree::linkName(const std::string& relative) const {
    char target[PATH_MAX];
    // readlink adds no closing zero, so the text is built from the returned length. The target
    // itself need not exist.
    const ssize_t n = ::readlink(path(relative).c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    std::string text(target, static_cast<size_t>(n));
    while (!text.empty() && text.back() == '/') text.pop_back();
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::string FileTree::resolve(const std::string& relative) const {
    char* resolved = ::realpath(path(relative).c_str(), nullptr);
    if (!resolved) return {};
    std::string text = resolved;
    std::free(resolved);
    if (m_root == "/") return text;
    // The root may itself lie behind a link, so it is resolved too before the prefixes are
    // compared.
    char* rootResolved = ::realpath(m_root.c_str(), nullptr);
    if (!rootResolved) return {};
    const std::string root = rootResolved;
    std::free(rootResolved);
    if (text == root) return "/";
    // The slash check keeps a sibling out: "/tmp/ab" starts with "/tmp/a" but is not inside it.
    if (text.compare(0, root.size(), root) == 0 && text.size() > root.size() && text[root.size()] == '/')
        return text.substr(root.size());
    return {};
}

}  // namespace morva::platform
