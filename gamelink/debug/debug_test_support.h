#pragma once

// Helpers of the debug capture's tests: a temporary folder, whole-file
// reads and a capture of the lines the capture logs.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "gamelink/base/core_services_test_support.h"
#include "gamelink/debug/debug_services.h"
#include "platform/testing/temp_tree.h"

namespace cg::client::debug::testing {

// A fresh folder under $TMPDIR (else /tmp), ours alone (mode 0700), removed
// with everything in it; `dir / "name"` is a path inside it.
class TempDir : public morva::platform::testing::TempTree {
public:
    using TempTree::path;
    const std::string& path() const { return root(); }
    std::string operator/(const std::string& name) const { return path(name); }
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

    std::vector<Line> take() {
        std::vector<Line> out;
        for (auto& line : m_recorder.takeLines()) out.push_back({line.level, line.function, line.text});
        return out;
    }

    // Lines whose text equals `text`.
    size_t count(const std::string& text) {
        size_t n = 0;
        for (const auto& line : m_recorder.lines())
            if (line.text == text) ++n;
        return n;
    }

private:
    cg::client::base::testing::CoreServiceRecorder m_recorder;
};

}  // namespace cg::client::debug::testing
