#pragma once

// The tool's texts, keyed by PX_* names: built-in defaults, replaced by the
// lines of section "STRINGTABLE" of "crashpost.ini" beside the tool. Each
// line is trimmed at both ends and split at its first "=" (key before,
// text after; blanks next to the "=" stay), so any key may be set. The
// report address PX_SERVER_URL is put back after the overrides: the file
// cannot move the reports elsewhere. A missing key gives "".
//
// Threads: instance() is built once (thread-safe); lookups from any thread.

#include <map>
#include <string>

namespace crashpost {

// Characters of the section the override file may fill, terminators
// included, as the profile functions' buffer holds them.
constexpr size_t kStringTableSectionChars = 16384;

struct UiStringDefault {
    const char* key;
    int id;
    const char* text;
};
// The built-in table, in id order; ends with a null key.
extern const UiStringDefault kUiStringDefaults[];

class UiStrings {
public:
    // Defaults, then the overrides of `iniPath` (none when it is empty,
    // missing or unreadable).
    explicit UiStrings(const std::string& iniPath);

    // The one of the process, with "crashpost.ini" from the tool's folder.
    static const UiStrings& instance();

    std::string Lookup(const std::string& key) const;

private:
    std::map<std::string, std::string> m_texts;
};

// "<folder of the running program>/crashpost.ini".
std::string defaultStringTablePath();

}  // namespace crashpost
