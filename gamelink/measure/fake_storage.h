/*
 * Keeps settings as text and converts them at each read, so a test can also supply malformed
 * values. A getter that finds no key or can't convert the text returns false and leaves the output
 * untouched. No lock guards the map, so set must not overlap a read on another thread.
 */
#pragma once

// A settings storage for tests: the keys and texts given, read with the
// conversions of the real storage's contract.

#include <cstdlib>
#include <map>
#include <string>

#include "outside/configvault/storage.h"

namespace cg::client::game::testing {

class FakeStorage final : public cg::sys::config::IStorage {
public:
    FakeStorage() = default;
    explicit FakeStorage(std::map<std::string, std::string> values) : m_values(std::move(values)) {}
    void set(const std::string& key, const std::string& value) { m_values[key] = value; }

    bool hasKey(const char* key) override { return m_values.count(key) != 0; }
    bool getBool(const char* key, bool* out) override {
        auto it = m_values.find(key);
        if (it == m_values.end()) return false;
        // The comma expression stores the value and then returns true. Only these exact spellings
        // count; "TRUE" fails.
        if (it->second == "true" || it->second == "1") return *out = true, true;
        if (it->second == "false" || it->second == "0") return *out = false, true;
        return false;
    }
    bool getInt64(const char* key, int64_t* out) override {
        auto it = m_values.find(key);
        // Empty text is refused here because strtoll would stop at its terminator and pass for a
        // 0.
        if (it == m_values.end() || it->second.empty()) return false;
        char* end = nullptr;
        const long long v = std::strtoll(it->second.c_str(), &end, 10);
        // The number must reach the end of the text: "12" converts, "12ms" fails.
        if (*end != '\0') return false;
        *out = v;
        return true;
    }
    bool getInt(const char* key, int* out) override {
        int64_t v = 0;
        // A value such as 2147483648 fails instead of wrapping to a negative int.
        if (!getInt64(key, &v) || v < INT32_MIN || v > INT32_MAX) return false;
        *out = static_cast<int>(v);
        return true;
    }
    bool getString(const char* key, std::string* out) override {
        auto it = m_values.find(key);
        if (it == m_values.end()) return false;
        *out = it->second;
        return true;
    }

private:
    std::map<std::string, std::string> m_values;
};

}  // namespace cg::client::game::testing
