#pragma once

// Set-up shared by the report log tests: a private temporary folder (the
// local log file lands below it) and a settings file of the test's own.

#include "outside/configvault/storage.h"
#include "platform/testing/temp_tree.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace report_log_test {

class Sandbox {
public:
    // Points $TMPDIR at a new folder and the settings storage at a file
    // holding settings. Call before the first line is logged.
    explicit Sandbox(const std::string& settings) {
        setenv("TMPDIR", m_tree.root().c_str(), 1);
        writeSettings(settings);
    }

    void writeSettings(const std::string& settings) {
        m_tree.write("settings.ini", settings);
        cg::sys::config::StorageFactory::load(m_tree.path("settings.ini").c_str());
    }

    const std::string& root() const { return m_tree.root(); }
    std::string logFolder() const { return root() + "/norvane/morva/client/logs/"; }

private:
    morva::platform::testing::TempTree m_tree;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace report_log_test
