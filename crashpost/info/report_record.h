#pragma once

// What the tool keeps of its reports in the report folder (report_folder.h),
// a folder every program of the user shares: each report has a record,
// "<base>.rec", beside its files "<base>" + ".txt", ".dmp", "MidDump.dmp",
// "FullDump.dmp" and "FMD5.txt". The tool that makes the report writes the
// record before any of them and holds an exclusive flock on it while it
// runs; the record names the report's program (its application name), the
// order it was made in (one past every record in the folder then) and its
// state (running, sent, not sent), and lists each file the tool wrote with
// its device and inode.
//
// A tool removes only files of a record, by the report's names, and only
// while the name is still the file recorded and a regular file of this user
// (a link, a folder, a FIFO or another user's file is never touched).
// Nothing else in the folder goes, whatever its name or date, and nothing
// of a report whose tool still runs (its record is locked). The record of a
// tool that was killed is never locked and lists no file: its state stays
// "running" and it counts as not sent; the five names are then removed
// while they are regular files of this user.
//
// Bounds, over the reports whose tools have ended, newest first by the
// order the records hold (never by a file's date):
//   - a report that went has no mini or mid dump: its tool removes them;
//   - the kKeptUnsentReports newest reports that did not go keep their
//     dumps, and older ones lose them;
//   - those, and the kKeptReports newest reports of any state, keep their
//     report text and log-file list;
//   - a full dump (written only when it was asked for) stays whatever the
//     state, but only the newest of each program;
//   - a record with none of its files left goes.
// Every tool applies them when it starts (after taking its own record) and
// once its report has settled, so what a killed tool left is pruned by the
// next one.
//
// Two reports never share names: when another running tool holds a
// report's base, the report takes the base + "_2" (then "_3", ...). An
// ended report under the base is retired first (its files go, but a full
// dump becomes the new report's), since the new files take its names.
//
// Threads: one thread at a time per object; PruneReports from any thread.
// Every lock is taken without waiting, but the one on a record just made.

#include <cstddef>
#include <cstdint>
#include <string>

namespace crashpost {

constexpr size_t kKeptUnsentReports = 3;
constexpr size_t kKeptReports = 3;
constexpr char kReportRecordSuffix[] = ".rec";
// A longer file is no record.
constexpr size_t kMaxReportRecordBytes = 4096;
// The records one pass over the folder reads; the rest wait for a later one.
constexpr size_t kMaxReportRecords = 4096;
// Bases tried for one report: the base, then "_2" up to "_<this>".
constexpr int kMaxReportBases = 16;

class CReportRecord {
public:
    CReportRecord() = default;
    // Lets the record go (its lock) as it stands.
    ~CReportRecord();
    CReportRecord(const CReportRecord&) = delete;
    CReportRecord& operator=(const CReportRecord&) = delete;

    // Takes the names of a report of `program` in `folder` (ending in "/"),
    // `base` or the first free one after it (see above), and records it as
    // running. False, with nothing taken, when the folder cannot be used or
    // every base is held.
    bool take(const std::string& folder, const std::string& base, const std::string& program);
    bool taken() const { return m_fd >= 0; }
    // The base taken; "" before take() succeeded.
    const std::string& base() const { return m_base; }

    // Records the report's files as they are now and its end: when `sent`,
    // its mini and mid dumps go first. Then lets the record go, so the
    // bounds apply to it. Nothing without a record taken.
    void finish(bool sent);

private:
    std::string m_folder;
    std::string m_base;
    std::string m_program;
    uint64_t m_order = 0;
    uint64_t m_timeNs = 0;
    // The full dump of an ended report this one retired: its device and
    // inode, 0 when none.
    uint64_t m_adoptedDevice = 0;
    uint64_t m_adoptedInode = 0;
    int m_fd = -1;  // the record, locked
};

struct ReportPruning {
    size_t filesRemoved = 0;
    size_t recordsRemoved = 0;
};

// Applies the bounds above to the reports in `folder` whose tools have ended.
ReportPruning PruneReports(const std::string& folder);

}  // namespace crashpost
