/*
 * Packs a folder tree into a zip archive with minizip. deflate_dir_to_zip opens the archive,
 * prepares one time stamp for all entries and starts a recursive walk that carries two paths side
 * by side: where an item is on disk and what it is called in the archive. The walk writes a
 * folder's own entry, then its files and sub-folders. The first failure stops it and passes up
 * through the levels as a non-zero result, and the archive is closed either way.
 */
#include "gamelink/util/deflate.h"

#include "gamelink/report/report_log.h"

#include <minizip/zip.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

namespace {

const char kSource[] = "cg/client/util/deflate";

// A macro rather than a function so that __LINE__ gives the line of the logging call.
#define DEFLATE_LOG(function, ...) report_log(REPORT_LOG_INFO, kSource, function, __LINE__, __VA_ARGS__)

// Opens the archive entry before the file on disk, so a file that cannot be opened leaves an empty
// entry under its name and returns -1, which ends the walk.
int deflate_zip_add_file(zipFile zip, const zip_fileinfo* info, const std::string& diskPath,
                         const std::string& name) {
    if (!zip || !info || diskPath.empty() || name.empty()) {
        DEFLATE_LOG("deflate_zip_add_file", "param is invalid");
        return -1;
    }
    int err = zipOpenNewFileInZip(zip, name.c_str(), info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION);
    if (err != ZIP_OK) {
        DEFLATE_LOG("deflate_zip_add_file", "zipOpenNewFileInZip failed with %d", err);
        return -1;
    }
    FILE* file = std::fopen(diskPath.c_str(), "rb");
    if (!file) {
        DEFLATE_LOG("deflate_zip_add_file", "fopen %s failed with errno %d", diskPath.c_str(), errno);
        // minizip has one entry open at a time, so the entry is closed on this path too.
        zipCloseFileInZip(zip);
        return -1;
    }
    // The file is streamed, so memory use does not grow with its size: 5004 bytes go through as
    // four full chunks and one of 908.
    char chunk[1024];
    int result = 0;
    while (true) {
        size_t n = std::fread(chunk, 1, sizeof(chunk), file);
        // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
        if (n == 0) {
            if (std::ferror(file)) {
                DEFLATE_LOG("deflate_zip_add_file", "fread failed with error %d", errno);
                result = -1;
            }
            break;
        }
        err = zipWriteInFileInZip(zip, chunk, static_cast<unsigned>(n));
        if (err != ZIP_OK) {
            DEFLATE_LOG("deflate_zip_add_file", "zipWriteInFileInZip failed with %d", err);
            result = -1;
            break;
        }
    }
    std::fclose(file);
    // Runs after a failed read or write as well; result then still carries that earlier failure.
    err = zipCloseFileInZip(zip);
    if (err != ZIP_OK) {
        DEFLATE_LOG("deflate_zip_add_file", "zipCloseFileInZip failed with %d", err);
        return -1;
    }
    return result;
}

int deflate_zip_add_directory(zipFile zip, const zip_fileinfo* info, const std::string& prefix) {
    if (!zip || !info) {
        DEFLATE_LOG("deflate_zip_add_directory", "param is invalid");
        DEFLATE_LOG("deflate_zip_add_directory", "deflate_zip_add_directory failed with %d", -1);
        return -1;
    }
    // The top folder has no name inside the archive, so it gets no entry and counts as success.
    if (prefix.empty()) return 0;
    // Opened and closed with no data in between; the "/" at the end of the name marks the entry as
    // a folder.
    int err = zipOpenNewFileInZip(zip, prefix.c_str(), info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION);
    if (err != ZIP_OK) {
        DEFLATE_LOG("deflate_zip_add_directory", "zipOpenNewFileInZip failed with %d", err);
        DEFLATE_LOG("deflate_zip_add_directory", "deflate_zip_add_directory failed with %d", -1);
        return -1;
    }
    err = zipCloseFileInZip(zip);
    if (err != ZIP_OK) {
        DEFLATE_LOG("deflate_zip_add_directory", "zipCloseFileInZip failed with %d", err);
        DEFLATE_LOG("deflate_zip_add_directory", "deflate_zip_add_directory failed with %d", -1);
        return -1;
    }
    return 0;
}

// diskPath ends in "/"; prefix is the in-archive name of the folder ("" for
// the top, else ending in "/").
int deflate_zip_add_directory_include_files(zipFile zip, const zip_fileinfo* info,
                                            const std::string& diskPath, const std::string& prefix) {
    if (diskPath.empty()) {
        DEFLATE_LOG("deflate_zip_add_directory_include_files", "param is invalid");
        return -1;
    }
    // This call also checks zip and info for null on behalf of the code below.
    if (deflate_zip_add_directory(zip, info, prefix) != 0) return -1;
    // PATH_MAX counts the terminating null, so a path of exactly that length is already too long.
    if (diskPath.size() >= PATH_MAX) {
        DEFLATE_LOG("deflate_zip_add_directory_include_files", "param is invalid");
        return -1;
    }
    DIR* dir = ::opendir(diskPath.c_str());
    if (!dir) {
        DEFLATE_LOG("deflate_zip_add_directory_include_files", "FindFirstFile failed with last error %d",
                    errno);
        return -1;
    }
    int result = 0;
    while (dirent* entry = ::readdir(dir)) {
        // Following "." would walk the same folder again without end, and ".." would climb out of
        // it.
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::string childPath = diskPath + entry->d_name;
        std::string childName = prefix + entry->d_name;
        struct stat linkStat {};
        struct stat st {};
        // lstat describes the item itself and stat what a link leads to. If either fails, as for a
        // link with no target, the item is skipped and the walk goes on.
        if (::lstat(childPath.c_str(), &linkStat) != 0 || ::stat(childPath.c_str(), &st) != 0) continue;
        // Tests the item itself, so a link to a folder fails here and, its target being no regular
        // file, fails the next test too. That keeps links from leading the walk out of the tree or
        // round in a loop.
        if (S_ISDIR(linkStat.st_mode)) {
            // Both paths get the "/" the callee relies on: for "audio" below "/d/" they are
            // "/d/audio/" and "audio/".
            int child = deflate_zip_add_directory_include_files(zip, info, childPath + "/", childName + "/");
            if (child != 0) {
                DEFLATE_LOG("deflate_zip_add_directory_include_files", "add directory and files %s failed",
                            childPath.c_str());
                // Leaves the loop instead of returning, so that closedir still runs.
                result = child;
                break;
            }
        } else if (S_ISREG(st.st_mode)) {
            int child = deflate_zip_add_file(zip, info, childPath, childName);
            if (child != 0) {
                DEFLATE_LOG("deflate_zip_add_directory_include_files", "add file %s failed", entry->d_name);
                result = child;
                break;
            }
        }
    }
    ::closedir(dir);
    return result;
}

}  // namespace

extern "C" {

int deflate_dir_to_zip(const char* zipPath, const char* folder) {
    if (!zipPath || !*zipPath || !folder || !*folder) {
        DEFLATE_LOG("deflate_dir_to_zip", "param is invalid");
        return -1;
    }
    zipFile zip = zipOpen(zipPath, APPEND_STATUS_CREATE);
    if (!zip) {
        DEFLATE_LOG("deflate_dir_to_zip", "gzopen %s failed", zipPath);
        return -1;
    }
    zip_fileinfo info;
    // A zero dosDate makes minizip take the time from tmz_date, filled in below.
    std::memset(&info, 0, sizeof(info));
    // Entries carry the time the archive was made, not the files' own times.
    time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    info.tmz_date.tm_sec = local.tm_sec;
    info.tmz_date.tm_min = local.tm_min;
    info.tmz_date.tm_hour = local.tm_hour;
    info.tmz_date.tm_mday = local.tm_mday;
    info.tmz_date.tm_mon = local.tm_mon;
    // struct tm counts years from 1900, so 100 becomes 2000. Months start at 0 on both sides and
    // need no change.
    info.tmz_date.tm_year = local.tm_year + 1900;

    std::string diskPath(folder);
    // The walk appends names directly to diskPath. back() needs a non-empty string, which the
    // check at the top ensures.
    if (diskPath.back() != '/') diskPath += '/';
    int result = deflate_zip_add_directory_include_files(zip, &info, diskPath, std::string());
    // Writes the archive's central directory, so after a failed walk the entries added so far can
    // still be listed.
    zipClose(zip, nullptr);
    return result;
}

}  // extern "C"
