/*
 * Serves typed settings from an INI file, held in memory as one map of text keyed "section:name".
 * Text is converted at each typed read: a getter returns false when the key is absent or its text
 * does not fit the type, and then leaves the caller's variable untouched, so a preset default
 * survives. One process-wide object is built and loaded on first use. A later load replaces the
 * whole map under the exclusive lock, while readers copy values out under the shared one.
 */
#include "outside/configvault/storage.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <strings.h>

namespace cg {
namespace sys {
namespace config {
namespace {

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Parses INI text into "section:name" -> value. Lines it does not understand
// are skipped, so a damaged file still yields whatever it holds intact.
std::map<std::string, std::string> parseSettings(std::istream& in) {
    std::map<std::string, std::string> values;
    std::string section;
    std::string raw;
    while (std::getline(in, raw)) {
        std::string line = trim(raw);
        // Comment marks count only at the start of a line: "fps=60 ; high" keeps "60 ; high" as
        // its value, which the integer getters then reject.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            if (close == std::string::npos) {
                section.clear();  // a broken header: keys below it belong to no section
                continue;
            }
            // The bracket at index 0 puts close at 1 or more, so close - 1 cannot wrap. "[]"
            // yields an empty section, and the keys below it are dropped.
            section = trim(line.substr(1, close - 1));
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || section.empty()) continue;
        std::string name = trim(line.substr(0, eq));
        if (name.empty()) continue;
        // Only the first "=" splits: under [game], "a = b=c" stores "game:a" as "b=c". A repeated
        // name keeps its last value.
        values[section + ":" + name] = trim(line.substr(eq + 1));
    }
    return values;
}

class StorageImpl : public IStorage {
public:
    bool hasKey(const char* key) override {
        std::string value;
        return find(key, &value);
    }

    bool getBool(const char* key, bool* out) override {
        std::string value;
        if (!out || !find(key, &value)) return false;
        static const char* const kTrue[] = {"true", "on", "yes", "1"};
        static const char* const kFalse[] = {"false", "off", "no", "0"};
        for (const char* word : kTrue) {
            if (strcasecmp(value.c_str(), word) == 0) {
                *out = true;
                return true;
            }
        }
        for (const char* word : kFalse) {
            if (strcasecmp(value.c_str(), word) == 0) {
                *out = false;
                return true;
            }
        }
        return false;
    }

    bool getInt64(const char* key, int64_t* out) override {
        long long parsed = 0;
        if (!out || !getInteger(key, &parsed)) return false;
        *out = parsed;
        return true;
    }

    bool getInt(const char* key, int* out) override {
        long long parsed = 0;
        if (!out || !getInteger(key, &parsed)) return false;
        // Checked before narrowing: 3000000000 passes getInt64 but fails here instead of wrapping.
        if (parsed < std::numeric_limits<int>::min() || parsed > std::numeric_limits<int>::max())
            return false;
        *out = static_cast<int>(parsed);
        return true;
    }

    bool getString(const char* key, std::string* out) override {
        std::string value;
        if (!out || !find(key, &value)) return false;
        *out = value;
        return true;
    }

    bool load(const std::string& path) {
        std::map<std::string, std::string> values;
        std::ifstream in(path, std::ios::binary);
        bool ok = static_cast<bool>(in);
        if (ok) values = parseSettings(in);
        // Parsing is done by now, so readers wait only for the swap. The swap also happens when
        // the file could not be opened, which empties the settings.
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        m_values.swap(values);
        return ok;
    }

private:
    bool find(const char* key, std::string* value) {
        if (!key) return false;
        // The value is copied while the lock is held, because a concurrent load may discard the
        // map the iterator points into.
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        auto it = m_values.find(key);
        if (it == m_values.end()) return false;
        *value = it->second;
        return true;
    }

    bool getInteger(const char* key, long long* out) {
        std::string value;
        if (!find(key, &value) || value.empty()) return false;
        // strtoll sets errno on overflow but never clears it, so a stale error would reject a good
        // number.
        errno = 0;
        char* end = nullptr;
        long long parsed = std::strtoll(value.c_str(), &end, 10);
        // Rejects out-of-range numbers, text without digits, and trailing text such as "60fps".
        if (errno != 0 || end == value.c_str() || *end != '\0') return false;
        *out = parsed;
        return true;
    }

    std::shared_mutex m_mutex;
    std::map<std::string, std::string> m_values;
};

StorageImpl& storage() {
    // Built on first use, loaded once from the default file; lives to exit.
    static StorageImpl* impl = [] {
        auto* created = new StorageImpl;
        created->load(StorageFactory::defaultFilePath());
        return created;
    }();
    return *impl;
}

}  // namespace

IStorage* StorageFactory::instance() { return &storage(); }

bool StorageFactory::load(const char* path) { return storage().load(path ? path : ""); }

std::string StorageFactory::defaultFilePath() {
    // An empty variable counts as unset at this step and the next.
    const char* named = std::getenv("MORVA_CONFIGVAULT_FILE");
    if (named && *named) return named;
    std::string base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.config";
    }
    return base + "/norvane/morva/configvault.ini";
}

}  // namespace config
}  // namespace sys
}  // namespace cg
