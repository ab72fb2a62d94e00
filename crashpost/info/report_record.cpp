/*
 * Keeps a small locked text file for each report and decides from those files which report files
 * in a shared folder may be deleted. take() claims a base name and writes a running record;
 * finish() lists the files left by device and inode, writes the end state and drops the lock.
 * PruneReports() reads the records it can lock, sorts them newest first, chooses what each may
 * keep, and locks a record again before deleting. The flock on the record is what keeps processes
 * apart, so a change to a record or its files belongs inside it. recordText() and parseRecord()
 * must stay in step.
 */
#include "crashpost/info/report_record.h"

#include "crashpost/base/tool_logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

namespace crashpost {
namespace {

constexpr char kTag[] = "crashpost";
constexpr char kMagicLine[] = "crashpost report record 1";
// A name taken by a record that another tool removes meanwhile is tried again, this often.
constexpr int kRetriesPerBase = 4;

// The values index kKindNames, Record::files and the present and drop arrays, so a new kind goes
// before kKinds, with its table row at the same position.
enum Kind { kText, kMini, kMid, kFull, kList, kKinds };
struct KindName {
    const char* key;  // in the record
    const char* suffix;
};
constexpr KindName kKindNames[kKinds] = {{"text", ".txt"},
                                         {"mini", ".dmp"},
                                         {"mid", "MidDump.dmp"},
                                         {"full", "FullDump.dmp"},
                                         {"list", "FMD5.txt"}};

// Writing casts a state to an index into kStateNames and reading casts the index back, so both
// lists need the same order.
enum class State { kRunning, kSent, kUnsent };
constexpr const char* kStateNames[] = {"running", "sent", "unsent"};

// Device and inode identify a file whatever its name, so a name that now leads to another inode no
// longer matches the record.
struct FileId {
    bool listed = false;
    uint64_t device = 0;
    uint64_t inode = 0;
};

// parseRecord() insists on order and state only; a missing time, program or file line leaves the
// default given here.
struct Record {
    uint64_t order = 0;
    uint64_t timeNs = 0;
    std::string program;
    State state = State::kRunning;
    FileId files[kKinds];
};

// The program's name as one word: blanks, control bytes and "%" as "%XX".
std::string escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // "my app" becomes "my%20app". A raw newline would end the record's line early, and a raw
        // "%" could not be told from an escape. Bytes from 0x80 up pass unchanged.
        if (c <= 0x20 || c == 0x7F || c == '%') {
            char hex[4];
            snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool unescape(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        // Two characters must follow the "%": in "%41" the index 2 is below the size 3, while "%4"
        // is refused.
        if (i + 2 >= text.size()) return false;
        char hex[3] = {text[i + 1], text[i + 2], 0};
        char* end = nullptr;
        const long value = strtol(hex, &end, 16);
        if (end != hex + 2) return false;
        *out += static_cast<char>(value);
        // Two here and one from the loop step over the whole escape.
        i += 2;
    }
    return true;
}

bool parseNumber(const std::string& text, uint64_t* value) {
    // The largest uint64_t has 20 digits. The digit test keeps out signs and blanks that strtoull
    // would accept, and errno catches a 20-digit number that is too large, such as
    // 18446744073709551616.
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    errno = 0;
    const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    if (errno != 0) return false;
    *value = v;
    return true;
}

// nextOrder() expects the order line directly after the magic line, so these two stay first and in
// this form. parseRecord() takes the other lines in any order.
std::string recordText(const Record& r) {
    std::string text = std::string(kMagicLine) + "\n";
    text += "order " + std::to_string(r.order) + "\n";
    text += "time " + std::to_string(r.timeNs) + "\n";
    text += "program " + escape(r.program) + "\n";
    text += std::string("state ") + kStateNames[static_cast<int>(r.state)] + "\n";
    for (int k = 0; k < kKinds; ++k) {
        if (!r.files[k].listed) continue;
        text += std::string("file ") + kKindNames[k].key + " " + std::to_string(r.files[k].device) + " " +
                std::to_string(r.files[k].inode) + "\n";
    }
    return text;
}

// A record's text; false for anything that is not one of ours.
bool parseRecord(const std::string& text, Record* r) {
    *r = Record();
    size_t at = 0;
    // On false the record may be partly filled, so callers use it only after true.
    bool first = true, hasOrder = false, hasState = false;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;  // cut short
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (first) {
            if (line != kMagicLine) return false;
            first = false;
            continue;
        }
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) return false;
        const std::string key = line.substr(0, blank);
        const std::string value = line.substr(blank + 1);
        if (key == "order") {
            if (!parseNumber(value, &r->order)) return false;
            hasOrder = true;
        } else if (key == "time") {
            if (!parseNumber(value, &r->timeNs)) return false;
        } else if (key == "program") {
            if (!unescape(value, &r->program)) return false;
        } else if (key == "state") {
            const auto* found = std::find_if(std::begin(kStateNames), std::end(kStateNames),
                                             [&](const char* s) { return value == s; });
            if (found == std::end(kStateNames)) return false;
            r->state = static_cast<State>(found - std::begin(kStateNames));
            hasState = true;
        } else if (key == "file") {
            const size_t second = value.find(' ');
            // Without a first blank the search is skipped and npos is carried over, so one test
            // covers both. "mini 2049 77" has its blanks at 4 and 9, which gives device 2049 and
            // inode 77.
            const size_t third = second == std::string::npos ? second : value.find(' ', second + 1);
            if (third == std::string::npos) return false;
            const std::string kind = value.substr(0, second);
            int k = 0;
            while (k < kKinds && kind != kKindNames[k].key) ++k;
            if (k == kKinds) return false;
            FileId& f = r->files[k];
            if (!parseNumber(value.substr(second + 1, third - second - 1), &f.device) ||
                !parseNumber(value.substr(third + 1), &f.inode))
                return false;
            f.listed = true;
        } else {
            return false;
        }
    }
    // Empty text never reaches the magic line and fails here, which is how a record just created
    // but not yet written is turned down.
    return !first && hasOrder && hasState;
}

// One descriptor serves the *at() calls of a whole pass, so they all work in the same directory
// even if its path is renamed meanwhile.
int openFolder(const std::string& folder) {
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool ownRegular(const struct stat& info) { return S_ISREG(info.st_mode) && info.st_uid == geteuid(); }

// Fails at once when another open of the file holds the lock, even one in this process; that is
// why a pass skips the record its own tool still holds. Closing the descriptor releases the lock.
bool lockNow(int fd) {
    int result;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// The name still names the file open as `fd` (a record removed or replaced
// after its open is no record to use).
bool sameFile(int fd, int dirFd, const std::string& name) {
    // A lock belongs to the open file and not to its name. Without this comparison a tool could
    // lock a record already unlinked while another stands under the name.
    struct stat held, named;
    return fstat(fd, &held) == 0 && fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool readRecord(int fd, Record* r) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !ownRegular(info) ||
        static_cast<uint64_t>(info.st_size) > kMaxReportRecordBytes)
        return false;
    // One byte more than the limit, so a file that grew after fstat() reads as too long and is
    // refused instead of being cut.
    std::string text(kMaxReportRecordBytes + 1, '\0');
    ssize_t n;
    do {
        n = pread(fd, &text[0], text.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) > kMaxReportRecordBytes) return false;
    text.resize(static_cast<size_t>(n));
    return parseRecord(text, r);
}

bool writeRecord(int fd, const Record& r) {
    const std::string text = recordText(r);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    // Truncation comes last and is needed when the new text is shorter: 200 bytes written over 300
    // would leave 100 bytes of old lines behind for parseRecord().
    return ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

// The file of kind `k` of the report `base` is there and is the record's: a
// listed file by its device and inode, an unlisted one only in the record
// of a tool that was killed (`anyOwn`), as a regular file of this user.
bool present(int dirFd, const std::string& base, int k, const FileId& id, bool anyOwn) {
    // A running record can list a file too, the full dump that take() adopted; that one is still
    // matched by device and inode even with `anyOwn`.
    if (!id.listed && !anyOwn) return false;
    struct stat info;
    const std::string name = base + kKindNames[k].suffix;
    if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !ownRegular(info)) return false;
    return !id.listed || (static_cast<uint64_t>(info.st_dev) == id.device &&
                          static_cast<uint64_t>(info.st_ino) == id.inode);
}

// True only when this call removed the file. One already gone gives false without a log line, so
// the counts hold real removals.
bool removeFile(int dirFd, const std::string& base, int k) {
    const std::string name = base + kKindNames[k].suffix;
    if (unlinkat(dirFd, name.c_str(), 0) == 0) return true;
    if (errno != ENOENT) Log(kTag, "cannot remove the report file %s: %s", name.c_str(), strerror(errno));
    return false;
}

// The name must be longer than the suffix, so the base is never empty; baseOf() relies on this
// test having passed.
bool isRecordName(const std::string& name) {
    const size_t n = strlen(kReportRecordSuffix);
    return name.size() > n && name[0] != '.' && name.compare(name.size() - n, n, kReportRecordSuffix) == 0;
}

std::string baseOf(const std::string& recordName) {
    return recordName.substr(0, recordName.size() - strlen(kReportRecordSuffix));
}

// The records' names in the folder, at most kMaxReportRecords of them.
std::vector<std::string> recordNames(int dirFd) {
    std::vector<std::string> names;
    // closedir() closes the descriptor given to fdopendir(), so it gets a copy and `dirFd` stays
    // usable. The copy shares the read position, so an open folder yields its list once; take()
    // and PruneReports() each list it once per open.
    const int listFd = dup(dirFd);
    DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        if (listFd >= 0) close(listFd);
        return names;
    }
    bool more = false;
    while (dirent* e = readdir(dir)) {
        if (!isRecordName(e->d_name)) continue;
        // Tested only when a further record turns up, so a folder with exactly the maximum logs
        // nothing.
        if (names.size() >= kMaxReportRecords) {
            more = true;
            break;
        }
        names.push_back(e->d_name);
    }
    closedir(dir);
    if (more) Log(kTag, "the report folder holds more than %zu records; the rest wait", kMaxReportRecords);
    return names;
}

// The order a new record takes: one past every record's in the folder. Read
// without a lock: a record's first lines never change once written.
uint64_t nextOrder(int dirFd, const std::vector<std::string>& names) {
    uint64_t highest = 0;
    for (const std::string& name : names) {
        // O_NONBLOCK keeps the open from waiting on a FIFO that has a record's name; ownRegular()
        // then turns it down.
        const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info;
        if (fstat(fd, &info) == 0 && ownRegular(info) &&
            static_cast<uint64_t>(info.st_size) <= kMaxReportRecordBytes) {
            // The magic line, "order ", 20 digits and both newlines take 53 bytes, so the order
            // always fits in this head.
            char text[128] = {};
            const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
            const std::string head(text, n > 0 ? static_cast<size_t>(n) : 0);
            const std::string field = std::string(kMagicLine) + "\norder ";
            uint64_t order = 0;
            if (head.compare(0, field.size(), field) == 0) {
                const size_t end = head.find('\n', field.size());
                if (end != std::string::npos &&
                    parseNumber(head.substr(field.size(), end - field.size()), &order))
                    highest = std::max(highest, order);
            }
        }
        close(fd);
    }
    // Orders 4 and 9 give 10; a folder without a readable record gives 1. No lock covers the
    // folder as a whole, so two tools starting together can both get 10, and newerFirst() then
    // goes by time.
    return highest + 1;
}

// Wall-clock time, since the value is compared between processes. It ranks reports of equal order
// and helps to recognise a record read before.
uint64_t realtimeNs() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// A snapshot taken under the record's lock. The lock is released before anything is decided, so
// the snapshot may be out of date by the time files are deleted.
struct Ended {
    std::string base;
    Record record;
    bool present[kKinds] = {};
};

// Bases are unique within a folder, so the last comparison leaves no ties and gives std::sort the
// strict order it needs.
bool newerFirst(const Ended& a, const Ended& b) {
    if (a.record.order != b.record.order) return a.record.order > b.record.order;
    if (a.record.timeNs != b.record.timeNs) return a.record.timeNs > b.record.timeNs;
    return a.base > b.base;
}

}  // namespace

CReportRecord::~CReportRecord() {
    // Nothing is rewritten here: without finish() the state stays "running", and a later pass
    // treats the report like that of a killed tool.
    if (m_fd >= 0) close(m_fd);
}

bool CReportRecord::take(const std::string& folder, const std::string& base, const std::string& program) {
    // An object holds one record at a time; finish() must let it go before another take().
    if (m_fd >= 0 || folder.empty() || base.empty()) return false;
    const int dirFd = openFolder(folder);
    if (dirFd < 0) {
        Log(kTag, "the report's record cannot be made: %s: %s", folder.c_str(), strerror(errno));
        return false;
    }
    Record mine;
    // Order and time are fixed before the search for a name, so moving on to "_2" does not change
    // them.
    mine.order = nextOrder(dirFd, recordNames(dirFd));
    mine.timeNs = realtimeNs();
    mine.program = program;
    for (int n = 1; n <= kMaxReportBases && m_fd < 0; ++n) {
        const std::string candidate = n == 1 ? base : base + "_" + std::to_string(n);
        const std::string name = candidate + kReportRecordSuffix;
        // Inside this loop `break` gives up the candidate and moves to the next base, while
        // `continue` tries the same name again because its record vanished or was replaced.
        for (int attempt = 0; attempt < kRetriesPerBase && m_fd < 0; ++attempt) {
            // O_EXCL lets one tool create the name; the others get EEXIST and look at the record
            // that is there. O_CLOEXEC keeps the descriptor, and the lock with it, out of programs
            // started later.
            int fd = openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                // Only another tool's look at a record that is not written
                // yet holds this lock, and only for that look.
                int locked;
                do {
                    locked = flock(fd, LOCK_EX);
                } while (locked != 0 && errno == EINTR);
                if (locked == 0 && writeRecord(fd, mine)) {
                    m_fd = fd;
                    break;
                }
                Log(kTag, "the report's record %s cannot be written: %s", name.c_str(), strerror(errno));
                // An empty or half-written record that cannot be parsed would be passed over by
                // every pruning and would block this base, so a failed one is removed.
                unlinkat(dirFd, name.c_str(), 0);
                close(fd);
                close(dirFd);
                return false;
            }
            if (errno != EEXIST) {
                Log(kTag, "the report's record %s cannot be made: %s", name.c_str(), strerror(errno));
                close(dirFd);
                return false;
            }
            fd = openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT) continue;  // removed meanwhile: made afresh
                break;
            }
            struct stat info;
            if (fstat(fd, &info) != 0 || !ownRegular(info) || !lockNow(fd)) {
                close(fd);  // no record of ours, or a running tool's
                break;
            }
            if (!sameFile(fd, dirFd, name)) {
                close(fd);
                continue;
            }
            Record old;
            if (!readRecord(fd, &old)) {
                close(fd);  // not one to take over
                break;
            }
            // An ended report under these names: the new files would take
            // them, so it goes now, but for its full dump, which is kept.
            size_t retired = 0;
            for (int k = 0; k < kKinds; ++k) {
                // The lock was free, so "running" here means that the tool ended without finish().
                const bool killed = old.state == State::kRunning;
                if (!present(dirFd, candidate, k, old.files[k], killed)) continue;
                if (k == kFull) {
                    struct stat full;
                    if (fstatat(dirFd, (candidate + kKindNames[k].suffix).c_str(), &full,
                                AT_SYMLINK_NOFOLLOW) == 0) {
                        m_adoptedDevice = static_cast<uint64_t>(full.st_dev);
                        m_adoptedInode = static_cast<uint64_t>(full.st_ino);
                        // The dump is listed by identity in the new record at once, so it stays
                        // known even if this tool is killed before finish().
                        mine.files[kFull] = {true, m_adoptedDevice, m_adoptedInode};
                    }
                    continue;
                }
                if (removeFile(dirFd, candidate, k)) ++retired;
            }
            // Written in place over the old record, not as a new file, so the lock already held
            // covers the change of owner and the name is never free in between.
            if (!writeRecord(fd, mine)) {
                Log(kTag, "the report's record %s cannot be written: %s", name.c_str(), strerror(errno));
                close(fd);
                close(dirFd);
                return false;
            }
            Log(kTag, "the ended report %s made way for this one: %zu files removed", candidate.c_str(),
                retired);
            m_fd = fd;
        }
        if (m_fd >= 0) m_base = candidate;
    }
    close(dirFd);
    if (m_fd < 0) {
        Log(kTag, "every name of the report %s is held by a running tool", base.c_str());
        return false;
    }
    m_folder = folder;
    m_program = program;
    // finish() writes a complete new record, so it needs these values to keep the report's place
    // in the order.
    m_order = mine.order;
    m_timeNs = mine.timeNs;
    if (m_base != base)
        Log(kTag, "a running tool holds the report %s; this one is %s", base.c_str(), m_base.c_str());
    return true;
}

void CReportRecord::finish(bool sent) {
    if (m_fd < 0) return;
    const int dirFd = openFolder(m_folder);
    Record r;
    r.order = m_order;
    r.timeNs = m_timeNs;
    r.program = m_program;
    r.state = sent ? State::kSent : State::kUnsent;
    size_t removed = 0;
    for (int k = 0; k < kKinds && dirFd >= 0; ++k) {
        // While the record is held, the report's names are this tool's.
        struct stat info;
        // The files are looked up by name and not remembered, so a full dump adopted from the
        // retired report is listed again even if this tool wrote none.
        if (fstatat(dirFd, (m_base + kKindNames[k].suffix).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !ownRegular(info))
            continue;
        // Dumps of a sent report stay out of the record; its text, list and full dump go on to be
        // listed.
        if (sent && (k == kMini || k == kMid)) {
            if (removeFile(dirFd, m_base, k)) ++removed;
            continue;
        }
        r.files[k] = {true, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    }
    if (dirFd >= 0) close(dirFd);
    if (sent) Log(kTag, "the report went: its %zu dump files removed", removed);
    // Written before the close: once the lock is gone another tool may act on the record, and it
    // must find the end state and the file list.
    if (!writeRecord(m_fd, r)) Log(kTag, "the report's record cannot be written: %s", strerror(errno));
    close(m_fd);
    m_fd = -1;
}

ReportPruning PruneReports(const std::string& folder) {
    ReportPruning pruning;
    const int dirFd = openFolder(folder);
    if (dirFd < 0) return pruning;
    std::vector<Ended> ended;
    for (const std::string& name : recordNames(dirFd)) {
        const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        Ended e;
        e.base = baseOf(name);
        // The order matters: the lock first, then the check that the name still leads to this
        // file, then the content. A record that fails one step is left out entirely and takes no
        // place among the kept reports.
        if (lockNow(fd) && sameFile(fd, dirFd, name) && readRecord(fd, &e.record)) {
            const bool killed = e.record.state == State::kRunning;
            for (int k = 0; k < kKinds; ++k)
                e.present[k] = present(dirFd, e.base, k, e.record.files[k], killed);
            ended.push_back(std::move(e));
        }
        close(fd);
    }
    // The counters below stand for the newer reports already passed, which holds only in this
    // order.
    std::sort(ended.begin(), ended.end(), newerFirst);

    size_t unsentSeen = 0, seen = 0;
    std::set<std::string> programsWithFull;
    for (const Ended& e : ended) {
        const bool unsent = e.record.state != State::kSent;
        // Take orders 9 sent, 8 unsent, 7 sent, then 6, 5 and 4 unsent. Reports 8, 6 and 5 keep
        // their dumps and texts, 9 and 7 keep their texts as two of the three newest, and 4 loses
        // both.
        const bool keepDumps = unsent && unsentSeen < kKeptUnsentReports;
        if (unsent) ++unsentSeen;
        const bool keepTexts = keepDumps || seen < kKeptReports;
        ++seen;
        bool keepFull = false;
        // insert() reports true only for the first full dump met for a program, which is the
        // newest. A report without one does not use up the program's place.
        if (e.present[kFull]) keepFull = programsWithFull.insert(e.record.program).second;
        bool drop[kKinds] = {};
        // A sent report never has `keepDumps`, so a mini or mid dump recorded for it is dropped
        // here as well.
        drop[kMini] = drop[kMid] = !keepDumps;
        drop[kText] = drop[kList] = !keepTexts;
        drop[kFull] = !keepFull;
        bool change = false, left = false;
        for (int k = 0; k < kKinds; ++k) {
            if (!e.present[k]) continue;
            if (drop[k])
                change = true;
            else
                left = true;
        }
        // Skipped only when files remain and none is to go. A report with no file present passes
        // on, so that its empty record can be removed below.
        if (!change && left) continue;

        // Looked at again under its lock: a tool may have taken it over meanwhile.
        const std::string name = e.base + kReportRecordSuffix;
        const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        Record now;
        // A takeover rewrites the record with its own order and time, so a difference means the
        // choices made above no longer apply to it.
        if (lockNow(fd) && sameFile(fd, dirFd, name) && readRecord(fd, &now) && now.order == e.record.order &&
            now.timeNs == e.record.timeNs && now.state == e.record.state) {
            const bool killed = now.state == State::kRunning;
            bool remaining = false;
            for (int k = 0; k < kKinds; ++k) {
                // Checked again and not taken from the snapshot, since a name may lead to another
                // file by now.
                if (!present(dirFd, e.base, k, now.files[k], killed)) continue;
                // A file that is kept or could not be removed counts as remaining, so its record
                // stays and a later pass can still find the file through it.
                if (drop[k] && removeFile(dirFd, e.base, k))
                    ++pruning.filesRemoved;
                else
                    remaining = true;
            }
            // Removed while still held, so no tool takes a record on its way out.
            if (!remaining && unlinkat(dirFd, name.c_str(), 0) == 0) ++pruning.recordsRemoved;
        }
        close(fd);
    }
    close(dirFd);
    if (pruning.filesRemoved > 0 || pruning.recordsRemoved > 0)
        Log(kTag, "older reports: %zu files and %zu records removed", pruning.filesRemoved,
            pruning.recordsRemoved);
    return pruning;
}

}  // namespace crashpost
