#pragma once

// Reads the spool file of the stand-in event reporter (outside/statsrelay):
// one JSON object per line. A line that is not JSON becomes a discarded
// value, so a test can tell a broken line from a missing one.

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

inline std::vector<nlohmann::json> readSpool(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line, nullptr, false));
    return lines;
}

}  // namespace test_support
