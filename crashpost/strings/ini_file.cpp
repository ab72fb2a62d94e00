/*
 * Reads an INI file into sections of raw lines and writes them back whole. load checks and reads
 * the file and hands the text to parse; value, sectionLines and setValue then work on the lines in
 * memory, and save puts the result of text() on disk. Lines are kept as they stand and split at
 * "=" only when asked for, so comments, blank lines and unknown keys survive a load, a change and
 * a save.
 */
#include "crashpost/strings/ini_file.h"

#include "crashpost/base/temporary_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace crashpost {
namespace {

// Only A to Z are folded, by adding 32 ('A' is 65, 'a' is 97), without regard to the locale; other
// bytes, those of UTF-8 names included, have to match exactly.
bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

// The key of a "key=value" line, trimmed; "" for other lines.
std::string keyOf(const std::string& line) {
    size_t equals = line.find('=');
    return equals == std::string::npos ? std::string() : trimBlanks(line.substr(0, equals));
}

// write may take fewer bytes than offered, so it goes on from `done`. A result of 0 counts as
// failure, which keeps the loop from spinning.
bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string trimBlanks(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::string();
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

bool IniFile::load(const std::string& path, std::string* why) {
    auto refuse = [why](const std::string& reason) {
        if (why != nullptr) *why = reason;
        return false;
    };
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return refuse(std::string("cannot open: ") + strerror(errno));
    struct stat info;
    // Asked of the open descriptor, not of the path, so the answer is about the very file that is
    // read below.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return refuse("no regular file");
    }
    if (static_cast<unsigned long long>(info.st_size) > kMaxIniFileBytes) {
        close(fd);
        return refuse("larger than " + std::to_string(kMaxIniFileBytes) + " bytes");
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return refuse(std::string("cannot read: ") + strerror(errno));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // The file may grow after fstat gave its size, so the limit is checked again on what was
        // read.
        if (text.size() > kMaxIniFileBytes) {
            close(fd);
            return refuse("grew past " + std::to_string(kMaxIniFileBytes) + " bytes");
        }
    }
    close(fd);
    parse(text);
    return true;
}

// Replaces what was held before, so one object can load again and again. "x=1\n[a]\ny=2" gives the
// preamble line "x=1" and a section "a" with "y=2".
void IniFile::parse(const std::string& text) {
    m_preamble.clear();
    m_sections.clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        // text() ends lines with LF alone, so a file with CR LF loses its CRs at the next save.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string trimmed = trimBlanks(line);
        // The name ends at the first "]" and is trimmed: "[ a ]" is section "a". A "[" without a
        // "]" is kept as an ordinary line.
        if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.find(']') != std::string::npos) {
            m_sections.push_back(Section{trimBlanks(trimmed.substr(1, trimmed.find(']') - 1)), {}});
            continue;
        }
        (m_sections.empty() ? m_preamble : m_sections.back().lines).push_back(line);
    }
}

// The first match wins. The pointer goes into m_sections and is void once a section is added.
const IniFile::Section* IniFile::find(const std::string& name) const {
    for (const Section& s : m_sections)
        if (sameName(s.name, name)) return &s;
    return nullptr;
}

std::vector<std::string> IniFile::sectionLines(const std::string& section) const {
    std::vector<std::string> lines;
    const Section* s = find(section);
    if (s == nullptr) return lines;
    for (const std::string& line : s->lines) {
        std::string trimmed = trimBlanks(line);
        // The trimmed copy serves this test only; the line goes out with its blanks.
        if (trimmed.empty() || trimmed[0] == ';') continue;
        lines.push_back(line);
    }
    return lines;
}

std::string IniFile::value(const std::string& section, const std::string& key) const {
    const Section* s = find(section);
    if (s == nullptr) return std::string();
    for (const std::string& line : s->lines) {
        if (trimBlanks(line).compare(0, 1, ";") == 0) continue;
        // For "a = b=c" and the key "a" this gives "b=c".
        if (sameName(keyOf(line), key)) return trimBlanks(line.substr(line.find('=') + 1));
    }
    return std::string();
}

void IniFile::setValue(const std::string& section, const std::string& key, const std::string& value) {
    // The object is not const here, so the cast only undoes what find's signature adds.
    Section* s = const_cast<Section*>(find(section));
    if (s == nullptr) {
        m_sections.push_back(Section{section, {}});
        // Taken after push_back, which may move the sections.
        s = &m_sections.back();
    }
    for (std::string& line : s->lines) {
        if (trimBlanks(line).compare(0, 1, ";") != 0 && sameName(keyOf(line), key)) {
            // This is the line that value() reads, so a later duplicate of the key stays in the
            // file without effect. The caller's spelling of the key replaces the old one.
            line = key + "=" + value;
            return;
        }
    }
    s->lines.push_back(key + "=" + value);
}

std::string IniFile::text() const {
    std::string out;
    for (const std::string& line : m_preamble) out += line + "\n";
    for (const Section& s : m_sections) {
        out += "[" + s.name + "]\n";
        for (const std::string& line : s.lines) out += line + "\n";
    }
    return out;
}

bool IniFile::save(const std::string& path, std::string* why) const {
    const std::string temporary = path + ".tmp";
    // A file left by a run that ended early would make the O_EXCL open below fail.
    unlink(temporary.c_str());
    // Registered before it is made, so it never exists unregistered.
    AddTemporaryFile(temporary);
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        DropTemporaryFile(temporary);
        if (why != nullptr) *why = std::string("cannot create ") + temporary + ": " + strerror(errno);
        return false;
    }
    bool ok = writeAll(fd, text());
    // close can report a write error as well; it stands first so that it runs even when writeAll
    // failed.
    ok = close(fd) == 0 && ok;
    // Replaces the target in one step: a reader finds the old file or the new one, never half of
    // one.
    if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        // The reason is taken before unlink, which may change errno.
        if (why != nullptr) *why = std::string("cannot write ") + path + ": " + strerror(errno);
        unlink(temporary.c_str());
    }
    DropTemporaryFile(temporary);
    return ok;
}

}  // namespace crashpost
