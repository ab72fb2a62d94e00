/*
 * Follows the log files of a folder as they grow and turns their finished lines into records. A
 * read resumes each file it can open at its remembered byte offset, gathers bytes in that file's
 * partial line and, at a newline, searches the raw line for the watched texts before parsing it.
 * Offset and partial line belong together: the offset has already passed the unfinished bytes, so
 * dropping the partial text would lose them.
 */
#include "tests/peers/testbed/player_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace testbed {

namespace {

// The text between `open` at `from` and the next ']', advancing `from`.
bool bracket(const std::string& text, size_t& from, std::string& out) {
    // On failure `from` and `out` stay as they were. The first ']' closes the field, so a field
    // cannot itself hold one.
    if (from >= text.size() || text[from] != '[') return false;
    const size_t close = text.find(']', from + 1);
    if (close == std::string::npos) return false;
    out = text.substr(from + 1, close - from - 1);
    from = close + 1;
    return true;
}

bool digits(const std::string& text, size_t at, size_t count, int& out) {
    if (at + count > text.size()) return false;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
}

// "2024-05-01 12:00:00.123" as local time, ms since 1970.
bool stampMs(const std::string& stamp, int64_t& out) {
    if (stamp.size() != 23) return false;
    int year, month, day, hour, minute, second, ms;
    if (!digits(stamp, 0, 4, year) || !digits(stamp, 5, 2, month) || !digits(stamp, 8, 2, day) ||
        !digits(stamp, 11, 2, hour) || !digits(stamp, 14, 2, minute) || !digits(stamp, 17, 2, second) ||
        !digits(stamp, 20, 3, ms))
        return false;
    std::tm parts{};
    // tm counts years from 1900 and months from 0: 2024-05 becomes 124 and 4.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // Lets mktime work out whether daylight saving applied on that date; 0 would move summer
    // stamps by an hour where it does.
    parts.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&parts);
    if (seconds == static_cast<std::time_t>(-1)) return false;
    out = static_cast<int64_t>(seconds) * 1000 + ms;
    return true;
}

}  // namespace

bool parsePlayerLogLine(const std::string& text, PlayerLogLine& out) {
    // The log module's own notices ("report_log_init in" and the like) are
    // written without a header or a line end, so they run on into the front
    // of the next line: the line starts at its header.
    size_t at = text.find("[morva][");
    if (at == std::string::npos) return false;
    std::string tag, stamp, level, place, function;
    if (!bracket(text, at, tag) || tag != "morva") return false;
    // The stamp goes into `out` before the later fields are checked, so `out` counts only when the
    // result is true.
    if (!bracket(text, at, stamp) || !stampMs(stamp, out.wallMs)) return false;
    if (!bracket(text, at, level)) return false;
    // The level is padded to one width.
    while (at < text.size() && text[at] == ' ') ++at;
    if (!bracket(text, at, place) || !bracket(text, at, function)) return false;
    out.level = level;
    out.function = function;
    // Drops the one separating space and keeps further ones; a header with nothing behind it gives
    // an empty message.
    out.message = at < text.size() && text[at] == ' ' ? text.substr(at + 1) : text.substr(at);
    return true;
}

std::vector<PlayerLogLine> PlayerLog::readNew() {
    std::vector<PlayerLogLine> out;
    std::vector<std::string> names;
    if (DIR* dir = opendir(m_folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) names.push_back(name);
        }
        closedir(dir);
    }
    // Names are the files' opening times: their order is the writing order.
    std::sort(names.begin(), names.end());
    // One budget for all files of the call; what it leaves unread waits for the next call, since
    // offsets move only by the bytes read.
    size_t budget = kMaxRead;
    for (const std::string& name : names) {
        if (budget == 0) break;
        const int fd = ::open((m_folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        uint64_t& offset = m_offsets[name];
        std::string& partial = m_partial[name];
        char buffer[64 * 1024];
        while (budget > 0) {
            const ssize_t n =
                ::pread(fd, buffer, std::min(sizeof(buffer), budget), static_cast<off_t>(offset));
            // Zero is the end of what is written so far; the next call tries again from the same
            // offset.
            if (n <= 0) break;
            offset += static_cast<uint64_t>(n);
            budget -= static_cast<size_t>(n);
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == '\n') {
                    if (!partial.empty() && partial.back() == '\r') partial.pop_back();
                    take(partial, name, out);
                    partial.clear();
                } else if (partial.size() < kMaxLine) {
                    partial += buffer[i];
                }
            }
        }
        ::close(fd);
    }
    return out;
}

void PlayerLog::take(const std::string& line, const std::string& file, std::vector<PlayerLogLine>& out) {
    for (const std::string& secret : m_secrets) {
        if (!secret.empty() && line.find(secret) != std::string::npos) {
            ++m_leaks;
            // A line counts once, however many of the texts it holds.
            break;
        }
    }
    PlayerLogLine parsed;
    if (!parsePlayerLogLine(line, parsed)) return;
    parsed.file = file;
    out.push_back(std::move(parsed));
}

}  // namespace testbed
