#pragma once

// Helpers of the debug capture's tests: a temporary folder, whole-file
// reads and a capture of the lines the capture logs.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "gamelink/debug/debug_services.h"

namespace cg::client::debug::testing {

// A fresh folder under $TMPDIR (else /tmp), removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/morva-debug-XXXXXX";
        m_path = mkdtemp(&pattern[0]) ? pattern : std::string();
    }
    ~TempDir() {
        if (!m_path.empty()) std::system(("rm -rf '" + m_path + "'").c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Collects the lines the capture logs while it lives (one at a time).
class LogCapture {
public:
    struct Line {
        int level;
        std::string function;
        std::string text;
    };

    LogCapture() { services::setLogHook(&LogCapture::hook); }
    ~LogCapture() {
        services::setLogHook(nullptr);
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }

    std::vector<Line> take() {
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<Line> out;
        out.swap(lines());
        return out;
    }

    // Lines whose text equals `text`.
    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex());
        size_t n = 0;
        for (const Line& line : lines())
            if (line.text == text) ++n;
        return n;
    }

private:
    static int hook(int level, const char*, int, const char* function, const char* message) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back({level, function, message});
        return 0;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Line>& lines() {
        static std::vector<Line> l;
        return l;
    }
};

}  // namespace cg::client::debug::testing
