#pragma once

// Set-up shared by the report log tests: a private temporary folder (the
// local log file lands below it) and a settings file of the test's own.

#include "outside/configvault/storage.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace report_log_test {

class Sandbox {
public:
    // Points $TMPDIR at a new folder and the settings storage at a file
    // holding settings. Call before the first line is logged.
    explicit Sandbox(const std::string& settings) {
        char root[] = "/tmp/report_log_testXXXXXX";
        m_root = mkdtemp(root);
        setenv("TMPDIR", m_root.c_str(), 1);
        writeSettings(settings);
    }
    ~Sandbox() {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    void writeSettings(const std::string& settings) {
        std::string path = m_root + "/settings.ini";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << settings;
        cg::sys::config::StorageFactory::load(path.c_str());
    }

    const std::string& root() const { return m_root; }
    std::string logFolder() const { return m_root + "/norvane/morva/client/logs/"; }

private:
    std::string m_root;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace report_log_test
