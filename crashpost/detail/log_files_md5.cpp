/*
 * Writes a text list of the regular files under a set of folders, one line each, and can do so on
 * a background thread. LogFilesMd5ToFile opens the output for appending and hands each top folder
 * to listFolder, which recurses with one Listing shared by the whole walk, so the file limit and
 * the stop counts run across folders. A stop flag is polled before each name and before each read.
 * CLogListThread owns the flag that its thread polls, so it stops and joins that thread before it
 * goes away.
 */
#include "crashpost/detail/log_files_md5.h"

#include "crashpost/base/tool_logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace crashpost {
namespace {

constexpr char kTag[] = "crashpost";

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t at = text.find(';', start);
        // The last part ends at the text's end. Left as npos, `at + 1` would wrap to 0 and the
        // loop would start over. Empty parts are dropped: "a;;b" gives "a" and "b".
        if (at == std::string::npos) at = text.size();
        if (at > start) parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    return parts;
}

// Changes ASCII letters only, so the bytes of a UTF-8 name stay as they are and the result does
// not depend on the locale.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The MD5 of what `fd` holds; `whole` tells whether the end was reached (a
// stop request or a read error cut it short).
std::string hashOfDescriptor(int fd, const std::atomic<bool>* stop, bool* whole = nullptr) {
    // Cleared first, so that every way out except a read of 0 bytes reports an incomplete sum.
    if (whole != nullptr) *whole = false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return std::string(32, '0');
    // A negative `fd` skips the reading, and the result is the MD5 of no bytes.
    if (fd >= 0) {
        char piece[4096];
        for (;;) {
            if (stop != nullptr && stop->load()) break;
            ssize_t n = read(fd, piece, sizeof(piece));
            // A signal that interrupts the read is no error: the same piece is read again.
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 && whole != nullptr) *whole = true;
            if (n <= 0) break;
            EVP_DigestUpdate(context.get(), piece, static_cast<size_t>(n));
        }
    }
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// A name as the list shows it: one line whatever it holds. Control bytes
// and the backslash (the escape's own sign) become "\xHH".
std::string listedText(const std::string& text) {
    std::string shown;
    for (char c : text) {
        // Where char is signed, a UTF-8 byte of 0x80 or more would be negative and pass the `<
        // 0x20` test. As unsigned it is copied unchanged, while a tab becomes "\x09" and a
        // backslash "\x5C".
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || byte == '\\') {
            char escaped[5];
            snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

struct Listing {
    FILE* out;
    std::vector<std::string> excluded;  // lower case
    const std::atomic<bool>* stop;
    int files = 0;
    // Counts every name looked at after the stop, including folders and names that give no line.
    int namedAfterStop = 0;
    // Past the stop's naming bound: what was left, summed.
    bool walkEnded = false;
    uint64_t namesNotReached = 0;
    uint64_t foldersNotReached = 0;
    bool depthLogged = false;
    bool linkLogged = false;
    bool stopped() const { return stop != nullptr && stop->load(); }
};

// Takes ownership of `dirFd`: closedir closes it at the end, or close does when fdopendir fails.
// Files are listed before subfolders are entered, and `dir` stays open meanwhile because the
// subfolders are opened relative to it. A walk therefore holds one open directory per level, up to
// 17 (depths 0 to 16).
void listFolder(Listing& l, int dirFd, const std::string& path, int depth) {
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
        close(dirFd);
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.push_back(e->d_name);
        if (names.size() > static_cast<size_t>(kMaxListedFiles)) break;
    }
    // readdir gives names in no set order; sorting makes the order in the list repeatable.
    std::sort(names.begin(), names.end());
    std::vector<std::string> folders;
    for (size_t index = 0; index < names.size(); ++index) {
        const std::string& name = names[index];
        if (l.files >= kMaxListedFiles) break;
        if (l.stopped()) {
            if (l.namedAfterStop >= kMaxNamedAfterStop) {
                // The rest of this folder's names (files and folders alike)
                // are only counted, with no look at any of them.
                l.walkEnded = true;
                // With 500 names and the stop first seen at index 100, names 100 to 299 are looked
                // at; at index 300 the remaining 200 are added here.
                l.namesNotReached += names.size() - index;
                break;
            }
            ++l.namedAfterStop;
        }
        struct stat info;
        // A name removed since readdir fails here and is skipped. AT_SYMLINK_NOFOLLOW describes
        // the link itself, which the next test needs.
        if (fstatat(dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
            if (!l.linkLogged)
                Log(kTag, "LogFilesMd5ToFile passes over links, first %s/%s", path.c_str(), name.c_str());
            l.linkLogged = true;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            // Compares the bare name, not the path, so an excluded name is left out at every depth
            // below a top folder.
            if (std::find(l.excluded.begin(), l.excluded.end(), lower(name)) == l.excluded.end())
                folders.push_back(name);
            continue;
        }
        if (!S_ISREG(info.st_mode) || name[0] == '~') continue;
        const std::string full = path + "/" + name;
        std::string hash;
        if (l.stopped()) {
            // Past the stop the rest is only named: no file is read.
            hash = kUnreadMark;
        } else {
            // The name may stand for something else by now: O_NOFOLLOW fails on a link, and
            // O_NONBLOCK keeps the open from hanging on a FIFO with no writer.
            int fd =
                openat(dirfd(dir), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
            if (fd < 0)
                Log(kTag, "GetModuleHashStr open file [%s] fail errno[%lu]", full.c_str(),
                    static_cast<unsigned long>(errno));
            bool whole = false;
            hash = hashOfDescriptor(fd, l.stop, &whole);
            if (fd >= 0) {
                close(fd);
                // A read error ends here as well as a stop. A file that could not be opened keeps
                // the sum of no bytes instead.
                if (!whole) hash = kPartialMark;
            }
        }
        struct tm local;
        const time_t when = info.st_mtime;
        localtime_r(&when, &local);
        // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
        fprintf(l.out, "[%04d-%02d-%02d %02d-%02d-%02d] [%s] [%" PRIu64 "]\t%s\r\n", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, hash.c_str(),
                static_cast<uint64_t>(info.st_size), listedText(full).c_str());
        ++l.files;
    }
    for (size_t index = 0; index < folders.size(); ++index) {
        const std::string& name = folders[index];
        if (l.files >= kMaxListedFiles) break;
        if (l.walkEnded) {
            // walkEnded may come from this folder's names or from a deeper call. Each level on the
            // way back adds its own remaining folders: with 5 folders and the end inside index 1,
            // index 2 adds 3.
            l.foldersNotReached += folders.size() - index;
            break;
        }
        if (depth + 1 > kMaxListingDepth) {
            if (!l.depthLogged)
                Log(kTag, "LogFilesMd5ToFile stops %d folders down at %s", kMaxListingDepth, path.c_str());
            l.depthLogged = true;
            // The other folders here lie at the same depth, so none of them could be entered
            // either.
            break;
        }
        int fd = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) listFolder(l, fd, path + "/" + name, depth + 1);
    }
    closedir(dir);
}

}  // namespace

std::string GetModuleHashStr(const std::string& path, const std::atomic<bool>* stop) {
    // Has no O_NOFOLLOW, unlike the opens of the walk, so a link is followed to its target.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        Log(kTag, "GetModuleHashStr open file [%s] fail errno[%lu]", path.c_str(),
            static_cast<unsigned long>(errno));
    std::string hash = hashOfDescriptor(fd, stop);
    if (fd >= 0) close(fd);
    return hash;
}

bool LogFilesMd5ToFile(const std::string& file, const std::string& application, const std::string& installDir,
                       const std::string& excDir, const std::atomic<bool>* stop) {
    Log(kTag, "开始创建MD5文件, file=%s, app=%s", file.c_str(), application.c_str());
    const std::vector<std::string> folders = splitList(installDir);
    if (folders.empty()) {
        Log(kTag, "LogFilesMd5ToFile failed, MD5=%s", application.c_str());
        return false;
    }
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    // "a+b" needs a descriptor open for both reading and writing, hence O_RDWR above. Once fdopen
    // succeeds, fclose closes `fd` too; until then it must be closed by hand.
    FILE* out = fd >= 0 ? fdopen(fd, "a+b") : nullptr;
    if (out == nullptr) {
        if (fd >= 0) close(fd);
        Log(kTag, "open file (%s) failed", file.c_str());
        return false;
    }
    struct stat info;
    // The UTF-8 byte order mark belongs only at the very start, so a list appended to an existing
    // one gets none.
    if (fstat(fileno(out), &info) == 0 && info.st_size == 0) fputs("\xEF\xBB\xBF", out);
    Listing l{out, {}, stop};
    for (const std::string& name : splitList(excDir)) l.excluded.push_back(lower(name));
    for (size_t index = 0; index < folders.size(); ++index) {
        if (l.walkEnded) {
            l.foldersNotReached += folders.size() - index;
            break;
        }
        // Trailing slashes are removed first because O_NOFOLLOW does not refuse a link written as
        // "link/". The loop keeps the last character, so "/" does not become empty.
        std::string folder = folders[index];
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        // Passes over paths of one or two characters, such as "/" or "/a/" once trimmed.
        if (folder.size() <= 2) continue;
        int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd < 0) {
            if (errno == ELOOP || errno == ENOTDIR)
                Log(kTag, "LogFilesMd5ToFile passes over %s: a link or no folder", folder.c_str());
            continue;
        }
        fprintf(out, "\r\n%s\r\n\r\n", listedText(folder).c_str());
        listFolder(l, dirFd, folder, 0);
    }
    if (l.walkEnded) {
        fprintf(out, "Not reached: %" PRIu64 " names, %" PRIu64 " folders\r\n", l.namesNotReached,
                l.foldersNotReached);
        Log(kTag, "LogFilesMd5ToFile stopped: %" PRIu64 " names and %" PRIu64 " folders not reached",
            l.namesNotReached, l.foldersNotReached);
    }
    fprintf(out, "----------------------------------------\r\nTotal Files: %d", l.files);
    // fclose writes out what is still buffered, so a failure of that last write makes the result
    // false.
    const bool ok = fclose(out) == 0;
    return ok;
}

CLogListThread::~CLogListThread() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
}

void CLogListThread::start(const std::string& file, const std::string& application,
                           const std::string& installDir, const std::string& excDir) {
    // A thread stays joinable after its function returns, so a second start does nothing, even
    // when the first list is complete.
    if (m_thread.joinable()) return;
    // Set before the thread exists: set afterwards, it could overwrite the false of a thread that
    // had already finished.
    m_running.store(true);
    m_thread = std::thread([this, file, application, installDir, excDir] {
        LogFilesMd5ToFile(file, application, installDir, excDir, &m_stop);
        m_running.store(false);
        // m_done changes under the lock, so a waiter cannot miss the notification between testing
        // it and going to sleep.
        std::lock_guard<std::mutex> hold(m_lock);
        m_done = true;
        m_ended.notify_all();
    });
}

bool CLogListThread::waitForEnd(int waitMs, int stopWaitMs) {
    // A thread that was never started counts as ended.
    if (!m_thread.joinable()) return true;
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_ended.wait_for(hold, std::chrono::milliseconds(waitMs), [this] { return m_done; })) {
        m_running.store(false);
        m_stop.store(true);
        Log(kTag, "the log-file list still runs after %d ms; asked to stop", waitMs);
        // Both waits release the lock while they sleep, so the thread can set m_done. If this one
        // runs out too, the result is false and the thread is left for the destructor to join.
        m_ended.wait_for(hold, std::chrono::milliseconds(stopWaitMs), [this] { return m_done; });
    }
    return m_done;
}

}  // namespace crashpost
