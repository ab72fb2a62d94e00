/*
 * Reads the tool's output file back into a map, splitting each line at its first '=', so a value
 * may contain more of them. Lines without one are passed over, and a repeated key keeps its last
 * value.
 */
#include "tests/peers/crash_tool/tool_output.h"

#include <fstream>

namespace morva::tests::crash_tool {

std::map<std::string, std::string> readToolOutput(const std::string& path) {
    std::map<std::string, std::string> facts;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t equals = line.find('=');
        if (equals != std::string::npos) facts[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return facts;
}

}  // namespace morva::tests::crash_tool
