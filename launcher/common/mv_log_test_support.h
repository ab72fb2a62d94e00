#pragma once

// The launcher logger's output for tests of what a module logs. The first
// use sets the logger up in a temporary folder for the rest of the process
// (the logger is set up once per process). Tests take a mark before the
// step they check and read what was logged since.
//
// Including this header also clears the proxy variables of the test runner
// before main, so that tests of web requests never go through a proxy of the
// machine (the proxy decision is cached for the life of the process).

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/common/mv_logger.h"
#include "platform/testing/temp_tree.h"

namespace MORVA {
namespace Common {
namespace testing {

inline const bool kRunnerProxyVariablesCleared = [] {
    for (const char* name :
         {"http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"})
        ::unsetenv(name);
    return true;
}();

class LauncherLog {
public:
    static LauncherLog& instance() {
        static LauncherLog log;
        return log;
    }

    // Everything logged so far, lines in order.
    std::string text() const {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(m_tree.root()))
            if (entry.path().extension() == ".log") files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        std::string all;
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            all += s.str();
        }
        return all;
    }
    size_t mark() const { return text().size(); }
    std::string since(size_t mark) const {
        const std::string all = text();
        return mark < all.size() ? all.substr(mark) : std::string();
    }
    // Lines logged since `mark` that hold `needle`.
    size_t count(const std::string& needle, size_t mark) const {
        std::istringstream lines(since(mark));
        size_t n = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }

private:
    LauncherLog() { InitializeLogger(m_tree.root()); }

    morva::platform::testing::TempTree m_tree;
};

}  // namespace testing
}  // namespace Common
}  // namespace MORVA
