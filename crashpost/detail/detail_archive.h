#pragma once

// What CMD4 sends as details: one in-memory ZIP archive of the dump, the
// report text, the log-file list and the program's extra files
// ("ExtRptFile"). A file above kMaxArchiveFileBytes is left out unless the
// tool runs in internal mode, where the first kMaxInternalArchiveFileBytes
// of a larger file go in under its name with kCutEntrySuffix. Whatever the
// mode, no more than that bound is read of any file, and only regular files
// are read: a link (never followed), a pipe or a device is left out with one
// log line.
//
// Entry names never leave the archive's root: every "/" and "\", every
// ".." and every control byte or ":" of a name becomes "_" (the names come
// from the crashed program's settings and block, and the service unpacks
// the archive), and a name is cut to kMaxArchiveEntryNameBytes, keeping
// its extension and whole UTF-8 characters. No two entries share a name:
// the report's own ("<app>MidDump.dmp", "<app>.dmp", "<app>.txt",
// "<app>FMD5.txt") are reserved, and an extra file whose name is taken gets
// "-2", "-3", ... before its extension. An extra file whose name was not
// UTF-8 (the settings hold U+FFFD in its place) cannot be found; it is
// named in the log. The files read, whole or cut, come to at most
// kMaxArchiveTotalBytes (kMaxInternalArchiveTotalBytes in internal mode); a
// file past that is left out and named in the log.
//
// The program's log callback (a module path and offset in the crash block)
// is never loaded or called: both came out of the crashed process's memory,
// and running its code here would run whatever that memory says. The
// archive is built as without one, and the log says so.

#include "crashpost/detail/log_files_md5.h"
#include "crashpost/info/crash_post_info.h"

#include <cstdint>
#include <string>

namespace crashpost {

constexpr uint64_t kMaxArchiveFileBytes = 5242880;
constexpr uint64_t kMaxInternalArchiveFileBytes = 64 * 1024 * 1024;
// What all the files of one archive may add up to.
constexpr uint64_t kMaxArchiveTotalBytes = 16 * 1024 * 1024;
constexpr uint64_t kMaxInternalArchiveTotalBytes = 256 * 1024 * 1024;
// Ends the entry name of a file cut at the bound.
constexpr const char* kCutEntrySuffix = ".partial";
// An archive this large is logged (it is still sent).
constexpr uint64_t kArchiveWarnBytes = 716800;
// What unzip and most file systems take as one name.
constexpr size_t kMaxArchiveEntryNameBytes = 255;

// `name` as an entry of the archive's root, cut to its bound (see above);
// "file" for a name that is left empty.
std::string ArchiveEntryName(const std::string& name);

struct DetailArchiveWaits {
    int logListWaitMs = kLogListWaitMs;
    int logListStopWaitMs = kLogListStopWaitMs;
};

// Entries, in this order: the dump of `dumpType` (mid: "<app>MidDump.dmp",
// else "<app>.dmp"), "<app>.txt", then, after waiting for `logList` (may be
// null), "<app>FMD5.txt" and the ExtRptFile files by their names. Missing
// files are skipped (an ExtRptFile one silently). "" when nothing went in.
std::string BuildDetailArchive(CCrashPostInfo& info, uint32_t dumpType, CLogListThread* logList,
                               const DetailArchiveWaits& waits = DetailArchiveWaits());

}  // namespace crashpost
