#pragma once

// Shared set-up of the feedback tests: a configuration storage file that
// points the feedback code at a loopback peer with test signing constants.
// Log lines are caught with tests/support/log_capture.h.

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include "outside/configvault/storage.h"

namespace feedback::testing {

constexpr const char* kTestSignPrefix = "TstPfx12";
constexpr const char* kTestSignSuffix = "z";

// Writes the pairs as one INI file under the temp folder and loads it as
// the process's configuration storage.
inline bool loadConfig(const std::map<std::string, std::string>& values) {
    const std::string path = "/tmp/feedback_test_" + std::to_string(getpid()) + ".ini";
    std::map<std::string, std::map<std::string, std::string>> sections;
    for (const auto& [key, value] : values) {
        const size_t colon = key.find(':');
        sections[key.substr(0, colon)][key.substr(colon + 1)] = value;
    }
    {
        std::ofstream file(path, std::ios::trunc);
        for (const auto& [section, pairs] : sections) {
            file << "[" << section << "]\n";
            for (const auto& [name, value] : pairs) file << name << " = " << value << "\n";
        }
    }
    const bool loaded = cg::sys::config::StorageFactory::load(path.c_str());
    std::remove(path.c_str());
    return loaded;
}

}  // namespace feedback::testing
