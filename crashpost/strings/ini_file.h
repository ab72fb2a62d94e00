#pragma once

// The tool's own INI reader and writer, in the manner of the Windows profile
// functions: "[section]" lines, then "key=value" lines; section and key
// names compare without regard to ASCII case; lines starting with ";" are
// comments. Files are read whole (at most kMaxIniFileBytes) and written
// whole through a temporary file and a rename.

#include <string>
#include <utility>
#include <vector>

namespace crashpost {

constexpr size_t kMaxIniFileBytes = 1024 * 1024;

class IniFile {
public:
    // False when the file is missing, no regular file, larger than
    // kMaxIniFileBytes or unreadable; `why` (may be null) says which.
    bool load(const std::string& path, std::string* why);
    void parse(const std::string& text);

    // The lines of `section` as they stand (a trailing CR dropped), comments
    // and blank lines left out; the section's first occurrence only.
    std::vector<std::string> sectionLines(const std::string& section) const;
    // The value after the first "=" of the key's line, trimmed; "" when
    // missing.
    std::string value(const std::string& section, const std::string& key) const;
    // Replaces the key's line, or adds one (and the section) when missing.
    void setValue(const std::string& section, const std::string& key, const std::string& value);

    std::string text() const;
    // Writes text() to `path` (mode 0600) through "<path>.tmp" and a rename;
    // while it exists, the temporary file is one of the tool's
    // (temporary_files.h). Two writers of one path must take turns.
    bool save(const std::string& path, std::string* why) const;

private:
    struct Section {
        std::string name;
        std::vector<std::string> lines;
    };
    const Section* find(const std::string& name) const;
    std::vector<std::string> m_preamble;  // lines before the first section
    std::vector<Section> m_sections;
};

// ASCII blanks (space, tab, CR, LF) at both ends removed.
std::string trimBlanks(const std::string& text);

}  // namespace crashpost
