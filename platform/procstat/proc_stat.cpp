/*
 * Turns the kernel's text files under proc/ into numbers, reading through a FileTree so the paths
 * are relative to its root. Each reader fetches its source anew and picks out the lines or columns
 * it needs; the CPU time and memory readers then leave the digits to parseFields, which refuses
 * anything but plain unsigned decimals. A source that is absent or malformed gives nullopt rather
 * than zero, so a caller can tell a missing figure from a real 0.
 */
#include "platform/procstat/proc_stat.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace morva::platform {

namespace {

// Whitespace-separated unsigned decimal fields; false on any other token.
bool parseFields(const std::string& text, std::vector<uint64_t>* out) {
    // Values are appended as they are read, so after a false return `out` may still hold the
    // fields before the bad token.
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        // strtoull accepts a sign and would turn "-5" into a huge unsigned value, so the first
        // character must be a digit.
        if (token.empty() || !std::isdigit(static_cast<unsigned char>(token[0]))) return false;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(token.c_str(), &end, 10);
        if (*end != '\0') return false;
        out->push_back(v);
    }
    return true;
}

std::string procPath(const std::string& pid, const char* leaf) { return "proc/" + pid + "/" + leaf; }

}  // namespace

std::optional<ProcessCpuTimes> readProcessCpuTimes(const FileTree& files, const std::string& pid) {
    const auto text = files.read(procPath(pid, "stat"), 64 * 1024);
    if (!text) return std::nullopt;
    const size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After "pid (comm) ": field 3 is the state letter, utime and stime are
    // fields 14 and 15.
    std::istringstream in(text->substr(close + 1));
    // tokens[0] is field 3, so field n lies at index n - 3: utime at 11, stime at 12, and 13
    // tokens are enough.
    std::vector<std::string> tokens;
    std::string token;
    while (tokens.size() < 13 && in >> token) tokens.push_back(token);
    if (tokens.size() < 13) return std::nullopt;
    std::vector<uint64_t> times;
    if (!parseFields(tokens[11] + " " + tokens[12], &times) || times.size() != 2) return std::nullopt;
    return ProcessCpuTimes{times[0], times[1]};
}

std::optional<SystemCpuTimes> readSystemCpuTimes(const FileTree& files) {
    const auto text = files.read("proc/stat", 1024 * 1024);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // The blank is part of the match: it keeps "cpu0" and its siblings from being taken for
        // the summed line.
        if (line.compare(0, 4, "cpu ") != 0) continue;
        std::vector<uint64_t> f;
        if (!parseFields(line.substr(4), &f) || f.size() < 4) return std::nullopt;
        // The resize also drops columns past the eighth.
        f.resize(8, 0);  // older kernels stop before iowait, irq, softirq or steal
        // user nice system idle iowait irq softirq steal
        SystemCpuTimes t;
        // With "cpu  1 2 3 4" idle is 4, kernel 3 + 4 = 7 and user 1 + 2 = 3.
        t.idleTicks = f[3] + f[4];
        t.kernelTicks = f[2] + f[5] + f[6] + t.idleTicks;
        t.userTicks = f[0] + f[1] + f[7];
        return t;
    }
    return std::nullopt;
}

std::optional<int> readProcessorCount(const FileTree& files) {
    const auto text = files.read("proc/stat", 1024 * 1024);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    int count = 0;
    // The summed "cpu " line has a blank where the others have a digit, so it is not counted.
    while (std::getline(lines, line))
        if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 &&
            std::isdigit(static_cast<unsigned char>(line[3])))
            ++count;
    if (count == 0) return std::nullopt;
    return count;
}

std::optional<uint64_t> readResidentBytes(const FileTree& files, const std::string& pid) {
    const auto text = files.read(procPath(pid, "status"), 64 * 1024);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 6, "VmRSS:") != 0) continue;
        std::istringstream in(line.substr(6));
        std::string value, unit;
        in >> value >> unit;
        std::vector<uint64_t> v;
        // A line without a value leaves `value` empty, which parseFields accepts with no fields;
        // the size check catches that.
        if (!parseFields(value, &v) || v.size() != 1 || unit != "kB") return std::nullopt;
        return v[0] * 1024;
    }
    return std::nullopt;
}

std::optional<int> readOpenDescriptorCount(const FileTree& files, const std::string& pid) {
    const std::string folder = procPath(pid, "fd");
    // Asked first so that an absent folder is not reported as zero descriptors.
    if (!files.isDirectory(folder)) return std::nullopt;
    return static_cast<int>(files.list(folder).size());
}

int64_t ticksPerSecond() {
    const long hz = ::sysconf(_SC_CLK_TCK);
    return hz > 0 ? hz : 100;
}

}  // namespace morva::platform
