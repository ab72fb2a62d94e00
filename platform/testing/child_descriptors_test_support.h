#pragma once

// What the tests of child start-up use to see which descriptors a child
// holds: the descriptor lister (descriptor_lister.cpp), a program that
// writes its own open descriptors to the file named by
// kDescriptorReportVariable and ends with code 0, and stray descriptors of
// the test process that no child may inherit. Header-only.

#include "platform/testing/temp_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace morva::platform::testing {

// The lister writes its report to this file (through "<file>.part" renamed
// once complete, so a file that is there is whole).
constexpr const char* kDescriptorReportVariable = "MORVA_DESCRIPTOR_REPORT";

// Descriptor number -> readlink target of every descriptor the calling
// process holds, the one that reads the folder left out.
inline std::map<int, std::string> ownDescriptors() {
    std::map<int, std::string> out;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        out[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
    }
    closedir(dir);
    return out;
}

// "<fd>\t<target>" lines.
inline std::string descriptorLines(const std::map<int, std::string>& descriptors) {
    std::string text;
    for (const auto& [fd, target] : descriptors) text += std::to_string(fd) + "\t" + target + "\n";
    return text;
}

// Writes the report of `descriptors` to `path`, whole or not at all.
inline bool writeDescriptorReport(const std::string& path, const std::map<int, std::string>& descriptors) {
    const std::string part = path + ".part";
    {
        std::ofstream out(part, std::ios::trunc);
        out << descriptorLines(descriptors);
        if (!out) return false;
    }
    return std::rename(part.c_str(), path.c_str()) == 0;
}

// The report the lister wrote; empty when there is none (yet).
inline std::map<int, std::string> readDescriptorReport(const std::string& path) {
    std::map<int, std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        out[std::atoi(line.substr(0, tab).c_str())] = line.substr(tab + 1);
    }
    return out;
}

// What a report holds beyond 0, 1, 2 (as the test has them) and the
// `handed` ones at 3, 4, ..., and which of those it lacks: "<fd> <target>"
// or "<fd> missing" each; empty when it holds exactly those.
inline std::string unexpectedDescriptors(const std::map<int, std::string>& report, size_t handed) {
    std::string text;
    for (const auto& [fd, target] : report)
        if (fd < 0 || fd >= 3 + static_cast<int>(handed)) text += std::to_string(fd) + " " + target + "; ";
    for (int fd = 3; fd < 3 + static_cast<int>(handed); ++fd)
        if (report.count(fd) == 0) text += std::to_string(fd) + " missing; ";
    return text;
}

// Descriptors of the test process without close-on-exec, of the kinds the
// launcher's libraries leave open (a pipe, a socket pair, shared memory, a
// log file), closed again at destruction. A child that inherits any of them
// shows one of their targets.
class StrayDescriptors {
public:
    explicit StrayDescriptors(const std::string& fileInFolder) {
        int pipeFds[2];
        if (pipe(pipeFds) == 0) m_fds.insert(m_fds.end(), {pipeFds[0], pipeFds[1]});
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) m_fds.insert(m_fds.end(), {pair[0], pair[1]});
        const int memory = memfd_create("stray_shared_memory", 0);
        if (memory >= 0) m_fds.push_back(memory);
        const int file = open(fileInFolder.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (file >= 0) m_fds.push_back(file);
        const auto own = ownDescriptors();
        for (int fd : m_fds) m_targets.push_back(own.count(fd) ? own.at(fd) : std::string());
    }
    ~StrayDescriptors() {
        for (int fd : m_fds) close(fd);
    }
    StrayDescriptors(const StrayDescriptors&) = delete;
    StrayDescriptors& operator=(const StrayDescriptors&) = delete;

    // All six were made, none close-on-exec.
    bool made() const {
        if (m_fds.size() != 6) return false;
        for (int fd : m_fds)
            if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) return false;
        return true;
    }
    const std::vector<int>& fds() const { return m_fds; }
    const std::vector<std::string>& targets() const { return m_targets; }

private:
    std::vector<int> m_fds;
    std::vector<std::string> m_targets;
};

// One check of what a started child inherits: stray descriptors it must not
// get (beside a log file named `strayLog` in a temporary folder) and the
// report file that the lister writes, named in the environment while the
// check lives.
class ChildDescriptorCheck {
public:
    explicit ChildDescriptorCheck(const std::string& strayLog)
        : m_strays(m_tree.path(strayLog)), m_report(m_tree.path("report")) {
        setenv(kDescriptorReportVariable, m_report.c_str(), 1);
    }
    ~ChildDescriptorCheck() { unsetenv(kDescriptorReportVariable); }
    ChildDescriptorCheck(const ChildDescriptorCheck&) = delete;
    ChildDescriptorCheck& operator=(const ChildDescriptorCheck&) = delete;

    // The strays are open, none close-on-exec.
    bool ready() const { return m_strays.made(); }
    const TempTree& tree() const { return m_tree; }

    // The lister's report; for a child nobody waits for, waits up to
    // `limitMs` for it to appear. Empty when there is none.
    std::map<int, std::string> report(int limitMs = 0) const {
        auto listed = readDescriptorReport(m_report);
        for (int waited = 0; listed.empty() && waited < limitMs; waited += 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            listed = readDescriptorReport(m_report);
        }
        return listed;
    }

private:
    TempTree m_tree;
    StrayDescriptors m_strays;
    std::string m_report;
};

}  // namespace morva::platform::testing
