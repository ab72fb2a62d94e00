#include "tests/peers/testbed/crash_road.h"

#include "crashpost/base/tlg_format.h"
#include "crashpost/detail/detail_archive.h"
#include "crashpost/dump/dump_reader.h"
#include "platform/display/xvfb_server.h"
#include "tests/peers/crash_server/crash_server.h"
#include "tests/peers/testbed/launcher_stand_in.h"
#include "tests/peers/testbed/player_log.h"
#include "tests/peers/testbed/player_windows.h"
#include "tests/peers/testbed/secret_scan.h"
#include "tests/peers/testbed/testbed_services.h"
#include "tests/support/tls_test_support.h"

#include <X11/Xlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testbed {

namespace {

constexpr int kPollMs = 50;
// The crash, its reports and the restart on top of the road's own limit.
constexpr int kCrashExtraSeconds = 120;
// How long the tool may take to appear once the player ended.
constexpr int kToolAppearMs = 10000;
// How long the processes of the road get to end by themselves at the end.
constexpr int kEndWaitMs = 10000;
// A page window still there this long after its close is closed again.
constexpr int kCloseAgainMs = 3000;
constexpr char kPlayerAppName[] = "morvagamelink";
constexpr char kMidDumpEntry[] = "morvagamelinkMidDump.dmp";
constexpr char kMidDumpSuffix[] = "MidDump.dmp";  // of the file in the tool's report folder
// Under ThreadSanitizer the top of every thread's stack mapping holds the
// sanitizer's state for that thread (some 770 KB of static TLS), which the
// mid dump takes in with the stack. The player's dump then passes the
// archive's limit per file and the tool leaves it out of detail2, as it
// must; the road reads it back from the report folder instead. In any other
// build it has to arrive.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMidDumpOverArchiveLimit = true;
#else
constexpr bool kMidDumpOverArchiveLimit = false;
#endif
constexpr char kLogListEntry[] = "morvagamelinkFMD5.txt";
// The tool's report folder in the road's home, and what its dumps end in.
constexpr char kReportFolder[] = "tmp/Norvane/";
constexpr char kDumpSuffix[] = ".dmp";
// The credentials the file scans look for, in their order.
constexpr const char* kSecretNames[] = {"the one-time code", "the session key", "the launch token"};
constexpr size_t kFindingsShown = 5;
// What the user should wait at most from the fault until the crashed
// player is let go (the tool's hand-off); printed, not enforced: speed is
// the benchmark's to judge.
constexpr int64_t kHandOffTargetMs = 1000;
constexpr char kRestartPage[] = "6-50209-2";
// The address the player's fault writes to.
constexpr uint64_t kFaultAddress = 16;

const char* stateName(int state) {
    static const char* const kNames[] = {"Init",    "Login",       "EnvCheck",  "TestHall",
                                         "NetTest", "GameRunning", "GameError", "Exit"};
    return state >= 0 && state < 8 ? kNames[state] : "no state";
}

int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string exeOf(pid_t pid) {
    char target[PATH_MAX] = {};
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// A file of /proc, "" when it cannot be read. Plain reads: a process that
// ends meanwhile fails the read with ESRCH, which the standard streams
// turn into an exception.
std::string procFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || text.size() > (1u << 20)) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// MD5 of a file's bytes as 32 upper-case hexadecimal digits, "" when it
// cannot be read.
std::string md5OfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return std::string();
    }
    char piece[4096];
    while (in.read(piece, sizeof(piece)) || in.gcount() > 0)
        EVP_DigestUpdate(context, piece, static_cast<size_t>(in.gcount()));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// CLOCK_REALTIME - CLOCK_BOOTTIME in ms: turns the crash report tool's log
// ticks into the wall time the player's log lines carry.
int64_t bootToWallMs() {
    timespec wall{}, boot{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    return (int64_t{wall.tv_sec} - boot.tv_sec) * 1000 + (wall.tv_nsec - boot.tv_nsec) / 1000000;
}

// The arguments of a running process after its program name.
std::vector<std::string> argumentsOf(pid_t pid) {
    const std::string all = procFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end = all.find('\0'); end != std::string::npos; end = all.find('\0', start)) {
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!out.empty()) out.erase(out.begin());
    return out;
}

// The processes below this one: pid -> parent pid, from /proc/<pid>/stat.
std::vector<pid_t> descendants() {
    std::map<pid_t, pid_t> parent;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* e = readdir(dir)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (*end != '\0' || pid <= 0) continue;
            const std::string stat = procFile(std::string("/proc/") + e->d_name + "/stat");
            // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int ppid = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
                parent[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
        }
        closedir(dir);
    }
    const pid_t self = getpid();
    std::vector<pid_t> out;
    for (const auto& entry : parent) {
        pid_t at = entry.second;
        for (int depth = 0; depth < 64 && at > 1 && at != self; ++depth) {
            auto up = parent.find(at);
            at = up == parent.end() ? 0 : up->second;
        }
        if (at == self) out.push_back(entry.first);
    }
    return out;
}

// "page <file> shown, code "<text>"" of CommonDialog::showEvent.
bool pageLine(const PlayerLogLine& line, std::string& file, std::string& code) {
    if (line.function != "cg::ui::custom::CommonDialog::showEvent" || !startsWith(line.message, "page "))
        return false;
    const size_t shown = line.message.find(" shown, code \"");
    if (shown == std::string::npos) return false;
    file = line.message.substr(5, shown - 5);
    code = line.message.substr(shown + 14);
    if (!code.empty() && code.back() == '"') code.pop_back();
    return true;
}

std::string pageName(const std::string& file) {
    std::string name = file.substr(file.rfind('/') + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) name.resize(name.size() - 4);
    return name;
}

std::string statusText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "death by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// A process of the road that may or may not be this one's child yet.
struct Watched {
    pid_t pid = -1;
    bool ended = false;
    int status = -1;  // waitpid's, -1 when another process collected it
    int64_t endedMs = -1;

    // Collects it when it is ours and has ended; true once it ended.
    bool poll() {
        if (pid <= 0 || ended) return ended;
        int s = 0;
        const pid_t done = waitpid(pid, &s, WNOHANG);
        if (done == pid) {
            ended = true;
            status = s;
        } else if (done < 0 && errno == ECHILD && kill(pid, 0) != 0) {
            ended = true;  // not ours, and gone
        }
        if (ended) endedMs = steadyNowMs();
        return ended;
    }
    void end() {
        if (pid <= 0 || poll()) return;
        kill(pid, SIGKILL);
        for (int i = 0; i < 100 && !poll(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

class CrashRoad {
public:
    CrashRoad(const RoadScript& script, std::FILE* out) : m_script(script), m_out(out), m_services(script) {}
    ~CrashRoad();
    int run();

private:
    void say(const std::string& text);
    void step(const char* name, const std::string& detail);
    void fail(const char* name, const std::string& why) {
        if (m_failure.empty()) m_failure = std::string("FAILED in ") + name + ": " + why;
    }
    int64_t sinceStartMs() const { return steadyNowMs() - m_startMs; }
    void onLog(const PlayerLogLine& line);
    void findProcesses();
    void checkRequests();
    void checkCmd3(const crash_server::Request& cmd3);
    void checkCmd4(const crash_server::Request& cmd4);
    bool midDumpOnDisk(std::string& bytes, std::string& why) const;
    void checkRestart();
    void checkLogList(const std::string& list);
    void scanFiles(const std::string& when, bool unsentDumpsMayHoldThem);
    void checkHandOff();
    void answerPage();
    bool done() const;
    void tailPlayerOutput();
    void tailToolLog();
    std::string toolLogPath() const { return m_launcher.home() + "/config/Norvane/Logs/crashpost.tlg"; }

    const RoadScript m_script;
    std::FILE* m_out;
    TestbedServices m_services;
    LauncherStandIn m_launcher;
    // The service's certificate comes from an authority of the road's own,
    // which the player and the tool (children of this process) trust.
    std::unique_ptr<test_support::ThrowawayCa> m_ca;
    std::unique_ptr<test_support::TrustedCa> m_trust;
    std::unique_ptr<crash_server::CrashServer> m_crashServer;
    std::unique_ptr<morva::platform::testing::XvfbServer> m_xvfb;
    std::unique_ptr<PlayerWindows> m_windows;
    std::unique_ptr<PlayerLog> m_log;
    std::string m_playerPath;  // resolved
    std::string m_toolPath;    // resolved
    int64_t m_startMs = 0;
    std::string m_failure;

    Watched m_player;
    Watched m_tool;
    Watched m_restarted;
    int m_state = -1;
    std::string m_crashedLogFile;            // the log file of the player that crashes: the first one written
    std::vector<PlayerLogLine> m_heldLines;  // the restarted player's, until its start is seen
    bool m_firstFrame = false;
    bool m_faultLogged = false;
    int64_t m_faultWallMs = 0;  // the fault's log line, ms since 1970
    bool m_handOffSaid = false;
    bool m_cmd3Said = false;
    bool m_cmd4Said = false;
    std::string m_restartPage;  // "<name>, code <code>" once the restarted player showed a page
    bool m_pageAnswered = false;
    std::map<unsigned long, int64_t> m_closed;  // windows of the restarted player -> when last closed
};

CrashRoad::~CrashRoad() {
    m_restarted.end();
    m_tool.end();
    m_player.end();
    unsetenv("CRASHPOST_REPORT_URL");
    unsetenv("CRASHPOST_CMD5_URL");
}

void CrashRoad::say(const std::string& text) {
    std::string line = text;
    for (const std::string* secret :
         {&m_launcher.oneTimeCode(), &m_launcher.sessionKey(), &m_launcher.launchToken()}) {
        if (secret->empty()) continue;
        for (size_t at = line.find(*secret); at != std::string::npos; at = line.find(*secret))
            line.replace(at, secret->size(), "***");
    }
    std::fprintf(m_out, "%s\n", line.c_str());
    std::fflush(m_out);
}

void CrashRoad::step(const char* name, const std::string& detail) {
    char head[64];
    std::snprintf(head, sizeof(head), "%7.1f s  %-12s", sinceStartMs() / 1000.0, name);
    say(std::string(head) + detail);
}

void CrashRoad::onLog(const PlayerLogLine& line) {
    // By the file, not by whether the crashed player was collected yet: the
    // tool starts the player again without waiting for the crashed one to be
    // gone, and the new one may write while the old one is still ending.
    if (m_crashedLogFile.empty()) m_crashedLogFile = line.file;
    const bool restarted = line.file != m_crashedLogFile;
    // The road tells the restart before what the restarted player did; the
    // restart is seen once the crashed player was collected.
    if (restarted && m_restarted.pid <= 0) {
        m_heldLines.push_back(line);
        return;
    }
    if (line.function == "CUIStateManager::onStateChange") {
        int from = 0, result = 0, to = 0;
        long long ms = 0;
        if (std::sscanf(line.message.c_str(), "state change from %d result %d to %d at %lld ms", &from,
                        &result, &to, &ms) == 4) {
            m_state = to;
            say(std::string("           ") + (restarted ? "restarted player" : "player") + " in state " +
                stateName(to));
        }
        return;
    }
    std::string file, code;
    if (pageLine(line, file, code)) {
        if (!restarted) {
            fail(stateName(m_state), pageName(file) + ", " + (code.empty() ? "no code" : code));
            return;
        }
        if (!m_restartPage.empty()) return;
        m_restartPage = pageName(file) + ", code " + code;
        step("Login", "the restarted player shows page " + m_restartPage);
        if (code.find(kRestartPage) == std::string::npos)
            fail("Login", "page " + m_restartPage + ", not " + kRestartPage);
        return;
    }
    if (!restarted && !m_firstFrame && line.message.find("firsts frame in") != std::string::npos) {
        m_firstFrame = true;
        step("GameRunning", "first frame shown");
        return;
    }
    if (!restarted && line.message.find("crash road: faulting after the first frame") != std::string::npos) {
        m_faultLogged = true;
        m_faultWallMs = line.wallMs;
        if (!m_firstFrame) fail("GameRunning", "the player faulted before its first frame");
    }
}

void CrashRoad::findProcesses() {
    if (m_tool.pid > 0 && m_restarted.pid > 0) return;
    for (const pid_t pid : descendants()) {
        if (pid == m_player.pid || pid == m_tool.pid || pid == m_restarted.pid) continue;
        const std::string exe = exeOf(pid);
        if (m_tool.pid <= 0 && exe == m_toolPath) {
            m_tool.pid = pid;
            step("Crash", "the crash report tool runs (pid " + std::to_string(pid) + ")");
        } else if (m_restarted.pid <= 0 && exe == m_playerPath && m_player.ended) {
            m_restarted.pid = pid;
            // The tool restarts once the details were answered: they are
            // told first even when both came since the last look.
            checkRequests();
            checkRestart();
            std::vector<PlayerLogLine> held;
            held.swap(m_heldLines);
            for (const PlayerLogLine& line : held) onLog(line);
        }
    }
}

void CrashRoad::checkRestart() {
    const std::vector<std::string> args = argumentsOf(m_restarted.pid);
    std::string shown;
    bool launchData = false;
    for (const std::string& a : args) {
        shown += " " + (a.find(' ') != std::string::npos ? "\"" + a + "\"" : a);
        if (a == "-s" || a == "--sd" || startsWith(a, "--sd=") || startsWith(a, "-s=") || a == "-m" ||
            a == "--mbsig")
            launchData = true;
    }
    step("Restart", "the tool started the player again (pid " + std::to_string(m_restarted.pid) +
                        "), arguments:" + (shown.empty() ? " none" : shown));
    if (launchData) fail("Restart", "the restarted player was handed launch data");
    const bool hasGame = std::find(args.begin(), args.end(), kRoadGameId) != args.end() &&
                         std::find(args.begin(), args.end(), kRoadGameName) != args.end();
    if (!hasGame) fail("Restart", "the restarted player lost its game id or name");
}

void CrashRoad::checkCmd3(const crash_server::Request& cmd3) {
    const std::vector<std::string> names = cmd3.names();
    const bool ordered = std::is_sorted(names.begin(), names.end());
    const std::string mid = cmd3.field("MID");
    // The service answers TLS only: whatever arrived came over it.
    step("CMD3", "over https, " + std::to_string(names.size()) + " fields" +
                     (ordered ? " in byte order" : " out of order") + ", AppName " + cmd3.field("AppName") +
                     ", MID " + mid);
    if (!cmd3.decoded) fail("CMD3", "the body was not of the service's form");
    if (!ordered || names.empty() || names.back() != "Version") fail("CMD3", "fields not in byte order");
    if (cmd3.field("AppName") != kPlayerAppName)
        fail("CMD3", "AppName is not " + std::string(kPlayerAppName));
    if (!startsWith(mid, "uid:") || mid.find(std::string("|gid:") + kRoadGameId) == std::string::npos)
        fail("CMD3", "the player's extra text did not arrive");
}

void CrashRoad::checkCmd4(const crash_server::Request& cmd4) {
    const std::string report = cmd4.decodedField("detail1");
    const std::map<std::string, std::string> entries = crash_server::zipEntries(cmd4.decodedField("detail2"));
    std::string names;
    for (const auto& entry : entries) names += (names.empty() ? "" : ", ") + entry.first;
    std::string detail = "detail1 " + std::to_string(report.size()) + " bytes of report text, detail2 " +
                         std::to_string(entries.size()) + " entries (" + names + ")";
    auto dump = entries.find(kMidDumpEntry);
    if (report.find("morvagamelink") == std::string::npos && report.find("mvgame") == std::string::npos)
        fail("CMD4", "detail1 holds no report of the player");
    std::string midDump;
    if (dump != entries.end()) {
        midDump = dump->second;
    } else if (kMidDumpOverArchiveLimit) {
        std::string why;
        if (!midDumpOnDisk(midDump, why)) {
            step("CMD4", detail);
            fail("CMD4", std::string("no ") + kMidDumpEntry + " in detail2, and " + why);
            return;
        }
        detail += "; the mid dump (" + std::to_string(midDump.size()) +
                  " bytes, over the archive's limit per file) left out, read from the report folder";
    } else {
        step("CMD4", detail);
        fail("CMD4", std::string("no ") + kMidDumpEntry + " in detail2");
        return;
    }
    crashpost::CrashDumpReader reader;
    std::string why;
    if (!reader.parse(midDump, &why)) {
        step("CMD4", detail);
        fail("CMD4", "the mid dump does not read back: " + why);
        return;
    }
    if (!reader.hasCrash()) {
        step("CMD4", detail);
        fail("CMD4", "the mid dump holds no crash record");
        return;
    }
    const auto& crash = reader.crash();
    char figures[160];
    std::snprintf(figures, sizeof(figures),
                  "; mid dump read back: signal %d at 0x%llx, process %u, %zu threads", crash.signalNumber,
                  static_cast<unsigned long long>(crash.faultAddress), crash.processId,
                  reader.threads().size());
    step("CMD4", detail + figures);
    if (crash.signalNumber != SIGSEGV || crash.faultAddress != kFaultAddress)
        fail("CMD4", "the dump does not hold the player's fault");
    if (crash.processId != static_cast<uint32_t>(m_player.pid))
        fail("CMD4", "the dump is not of the crashed player");
    auto list = entries.find(kLogListEntry);
    if (list == entries.end()) {
        fail("CMD4", std::string("no ") + kLogListEntry + " in detail2");
        return;
    }
    checkLogList(list->second);
}

// The one mid dump in the tool's report folder, which must be too large
// for the archive to explain its absence; false with the reason.
bool CrashRoad::midDumpOnDisk(std::string& bytes, std::string& why) const {
    const std::string folder = m_launcher.home() + "/tmp/Norvane";
    std::vector<std::string> found;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            const size_t suffix = sizeof(kMidDumpSuffix) - 1;
            if (name.size() > suffix && name.compare(name.size() - suffix, suffix, kMidDumpSuffix) == 0)
                found.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    if (found.size() != 1) {
        why = std::to_string(found.size()) + " mid dumps in the tool's report folder";
        return false;
    }
    std::ifstream in(found.front(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes.size() <= crashpost::kMaxArchiveFileBytes) {
        why = "the one in the report folder (" + std::to_string(bytes.size()) +
              " bytes) was small enough to go in";
        return false;
    }
    return true;
}

// The log-file list the tool made: the player's log folder, and its files
// with their MD5 sums and sizes. The crashed player's files are final by
// now, so at least one of them must match the file as it is on disk.
void CrashRoad::checkLogList(const std::string& list) {
    const std::string folder = m_launcher.logFolder();
    size_t listed = 0, matching = 0;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // "[<time>] [<MD5>] [<size>]\t<path>"
        const size_t tab = line.find('\t');
        const size_t md5At = line.find("] [");
        if (tab == std::string::npos || md5At == std::string::npos) continue;
        const std::string path = line.substr(tab + 1);
        if (path.rfind(folder + "/", 0) != 0) continue;
        ++listed;
        const std::string md5 = line.substr(md5At + 3, 32);
        const size_t sizeAt = line.find("] [", md5At + 3);
        const unsigned long long size =
            sizeAt == std::string::npos ? 0 : std::strtoull(line.c_str() + sizeAt + 3, nullptr, 10);
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && static_cast<unsigned long long>(info.st_size) == size &&
            md5OfFile(path) == md5)
            ++matching;
    }
    const bool hasFolder = list.find("\r\n" + folder + "\r\n") != std::string::npos;
    step("CMD4", std::string("log-file list: ") +
                     (hasFolder ? "the player's log folder, " : "no log folder, ") + std::to_string(listed) +
                     " of its files, " + std::to_string(matching) + " with the MD5 and size they have now");
    if (!hasFolder) fail("CMD4", "the log-file list does not name the player's log folder");
    if (listed == 0) fail("CMD4", "the log-file list holds none of the player's log files");
    if (listed > 0 && matching == 0) fail("CMD4", "no listed log file has its real MD5 and size");
}

// Every file of the road's home (the player's folders, the tool's report
// folder and log) read for the credentials in any form. While the report
// has not gone only the tool's dumps may hold them (they hold the crashed
// player's memory); once the tool ended, nothing may.
void CrashRoad::scanFiles(const std::string& when, bool unsentDumpsMayHoldThem) {
    const SecretScanResult scan = findSecrets(
        m_launcher.home(), {m_launcher.oneTimeCode(), m_launcher.sessionKey(), m_launcher.launchToken()});
    if (!scan.unread.empty()) {
        fail("Files",
             std::to_string(scan.unread.size()) + " files unread " + when + ", " + scan.unread.front());
        return;
    }
    std::string list;
    size_t shown = 0, found = 0, inDumps = 0;
    for (const SecretFinding& f : scan.findings) {
        const bool dump =
            f.file.rfind(kReportFolder, 0) == 0 && f.file.size() > sizeof(kDumpSuffix) &&
            f.file.compare(f.file.size() - (sizeof(kDumpSuffix) - 1), std::string::npos, kDumpSuffix) == 0;
        if (unsentDumpsMayHoldThem && dump) {
            ++inDumps;
            continue;
        }
        ++found;
        if (shown++ < kFindingsShown)
            list += (list.empty() ? "" : "; ") + std::string(kSecretNames[f.secret]) + " (" + f.form +
                    ") in " + f.file;
    }
    if (found > kFindingsShown) list += "; " + std::to_string(found - kFindingsShown) + " more";
    if (found > 0) {
        fail("Files", "credentials in clear " + when + ": " + list);
        return;
    }
    step("Files", "no credential in the " + std::to_string(scan.filesRead) +
                      " files of the player's and the tool's folders " + when +
                      (inDumps > 0 ? " (but in the report's dumps, not sent yet)" : ""));
}

// Fault (the player's log line right before it) to hand-off (the tool's
// log line right before it sets the event), and the tool's first line
// between them. Read once the tool's log holds the hand-off.
void CrashRoad::checkHandOff() {
    if (m_handOffSaid || !m_player.ended || m_faultWallMs == 0) return;
    std::vector<crashpost::TlgRecord> records;
    std::string error;
    crashpost::decodeTlgRecords(procFile(toolLogPath()), &records, &error);
    const crashpost::TlgRecord* start = nullptr;
    const crashpost::TlgRecord* handOff = nullptr;
    for (const crashpost::TlgRecord& r : records) {
        if (start == nullptr && r.message.rfind("crashpost cmdline:", 0) == 0) start = &r;
        if (start != nullptr && handOff == nullptr && r.message == "通知崩溃进程退出") handOff = &r;
    }
    if (handOff == nullptr) {
        if (m_tool.ended) {
            m_handOffSaid = true;
            fail("Crash", "the crash report tool's log holds no hand-off");
        }
        return;
    }
    m_handOffSaid = true;
    // The ticks are CLOCK_BOOTTIME in whole ms, cut to 32 bits.
    const int64_t offset = bootToWallMs();
    const uint32_t faultTick = static_cast<uint32_t>(m_faultWallMs - offset);
    const int64_t toStartMs = static_cast<int32_t>(start->tickCountMs - faultTick);
    const int64_t toHandOffMs = static_cast<int32_t>(handOff->tickCountMs - faultTick);
    step("Crash", "fault to hand-off " + std::to_string(toHandOffMs) + " ms (to the tool's first line " +
                      std::to_string(toStartMs) + " ms), target <= " + std::to_string(kHandOffTargetMs) +
                      " ms: " + (toHandOffMs <= kHandOffTargetMs ? "met" : "NOT MET"));
}

void CrashRoad::checkRequests() {
    if (!m_cmd3Said) {
        const auto cmd3 = m_crashServer->requestsOf("3");
        if (!cmd3.empty()) {
            m_cmd3Said = true;
            checkCmd3(cmd3.front());
        }
    }
    if (!m_cmd4Said) {
        const auto cmd4 = m_crashServer->requestsOf("4");
        if (!cmd4.empty()) {
            m_cmd4Said = true;
            checkCmd4(cmd4.front());
            // The tool waits for this answer: its files are as they are
            // while it runs, the dumps of the report still there.
            scanFiles("while the crash report tool runs", true);
            m_crashServer->holdRepliesTo("4", false);
        }
    }
}

void CrashRoad::answerPage() {
    if (m_restartPage.empty() || m_restarted.pid <= 0 || m_restarted.ended) return;
    // The restarted player shows nothing but the page: every window of it
    // is the page's.
    // A close that came before the window listened for it is sent again.
    for (const PlayerWindow& window : m_windows->windowsOf(m_restarted.pid)) {
        auto closed = m_closed.find(window.id);
        if (closed != m_closed.end() && steadyNowMs() - closed->second < kCloseAgainMs) continue;
        m_windows->close(window);
        m_closed[window.id] = steadyNowMs();
        if (!m_pageAnswered) {
            m_pageAnswered = true;
            say("           page answered: closed by the window manager");
        }
    }
}

bool CrashRoad::done() const {
    if (!m_player.ended) return false;
    if (m_restarted.pid > 0) return m_restarted.ended && (m_tool.pid <= 0 || m_tool.ended);
    // No restart (yet): over once the tool ended, or never came.
    if (m_tool.pid > 0) return m_tool.ended && steadyNowMs() - m_tool.endedMs > kEndWaitMs;
    return steadyNowMs() - m_player.endedMs > kToolAppearMs;
}

void CrashRoad::tailPlayerOutput() {
    std::ifstream in(m_launcher.playerOutputFile());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    if (lines.empty()) return;
    say("player output, last lines:");
    for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) say("  | " + lines[i]);
}

// The tool's own log says why a report went as it did (a dump it could not
// write or left out of the archive); its records are scrambled on disk.
void CrashRoad::tailToolLog() {
    std::vector<crashpost::TlgRecord> records;
    std::string error;
    crashpost::decodeTlgRecords(procFile(toolLogPath()), &records, &error);
    if (records.empty()) return;
    say("crash report tool log, last lines:");
    for (size_t i = records.size() > 30 ? records.size() - 30 : 0; i < records.size(); ++i)
        say("  | " + records[i].message);
}

int CrashRoad::run() {
    m_startMs = steadyNowMs();
#if !MORVA_TEST_FAULTS
    say("FAILED in Init: this build has no test faults (the release build); the player would not crash");
    return 2;
#endif
    const std::string player = m_script.playerPath.empty() ? std::string(MVGAME_PATH) : m_script.playerPath;
    m_playerPath = realPath(player);
    const std::string tool = player.substr(0, player.rfind('/') + 1) + "crashpost";
    m_toolPath = realPath(tool);
    if (m_playerPath.empty() || access(m_playerPath.c_str(), X_OK) != 0) {
        say("FAILED in Init: the player program " + player + " is not there");
        return 2;
    }
    if (m_toolPath.empty() || access(m_toolPath.c_str(), X_OK) != 0) {
        say("FAILED in Init: no crash report tool beside the player (" + tool + ")");
        return 2;
    }
    // The tool and the player it restarts outlive their parents: they come
    // back to this process, which collects them.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        say("FAILED in Init: cannot collect the road's processes");
        return 2;
    }

    const std::string display = chooseRoadDisplay(m_xvfb);
    if (display.empty()) {
        say("FAILED in Init: no display and Xvfb did not start");
        return 2;
    }
    say(m_xvfb ? "crash road: on a private Xvfb " + display + " of " + kRoadScreen + " (pid " +
                     std::to_string(m_xvfb->pid()) + ")"
               : "crash road: on display " + display);
    m_windows = std::make_unique<PlayerWindows>(display);
    if (!m_windows->connected()) {
        say("FAILED in Init: cannot open display " + display);
        return 2;
    }

    std::string why;
    if (!m_services.start(why)) {
        say("FAILED in Init: " + why);
        return 2;
    }
    m_ca = std::make_unique<test_support::ThrowawayCa>("Morva crash road CA");
    m_trust = std::make_unique<test_support::TrustedCa>(*m_ca);
    m_crashServer = std::make_unique<crash_server::CrashServer>(m_ca->issue());
    if (m_crashServer->port() <= 0) {
        say("FAILED in Init: the fake crash-report service did not start");
        return 2;
    }
    // The summary's answer asks for the details.
    m_crashServer->setReply("3", 200, m_crashServer->cmd3Reply("nRet=0&Config=x"));
    // The details are answered once the road has looked at the tool's files.
    m_crashServer->holdRepliesTo("4", true);
    // The player hands its environment down to the tool.
    setenv("CRASHPOST_REPORT_URL", m_crashServer->url("/cgi-bin/crashpost").c_str(), 1);
    setenv("CRASHPOST_CMD5_URL", m_crashServer->url("/cgi-bin/faultpostex").c_str(), 1);
    say("crash road: testbed on 127.0.0.1, crash-report service " + m_crashServer->url("/") +
        " (its certificate from the road's own authority)");

    if (!m_launcher.makeHome(why) || !m_launcher.signIn(m_services, why)) {
        say("FAILED in Init: the launcher stand-in: " + why);
        return 2;
    }
    if (!m_script.secretsFile.empty()) {
        std::ofstream secrets(m_script.secretsFile, std::ios::trunc);
        secrets << m_launcher.oneTimeCode() << "\n"
                << m_launcher.sessionKey() << "\n"
                << m_launcher.launchToken() << "\n";
    }
    say("crash road: private folders of the player in " + m_launcher.home());
    m_launcher.addPlayerSettings("[test]\ncrash_after_first_frame = true\n");
    m_log = std::make_unique<PlayerLog>(m_launcher.logFolder());
    m_log->watchFor({m_launcher.oneTimeCode(), m_launcher.sessionKey(), m_launcher.launchToken()});
    m_player.pid = m_launcher.startPlayer(m_services, player, display, why);
    if (m_player.pid < 0) {
        say("FAILED in Init: the launcher stand-in: " + why);
        return 2;
    }
    say("crash road: signed in, player started (pid " + std::to_string(m_player.pid) +
        ") to crash after its first frame");

    const int64_t deadlineMs = m_startMs + (m_script.timeoutSeconds + kCrashExtraSeconds) * 1000LL;
    bool timedOut = false;
    while (true) {
        for (const PlayerLogLine& line : m_log->readNew()) onLog(line);
        if (!m_player.ended && m_player.poll()) {
            for (const PlayerLogLine& line : m_log->readNew()) onLog(line);
            const bool crashed = m_player.status >= 0 && WIFEXITED(m_player.status) &&
                                 WEXITSTATUS(m_player.status) == 128 + SIGSEGV;
            step("Crash", "the player ended with " + statusText(m_player.status) +
                              (crashed ? " (128 + SIGSEGV)" : ""));
            if (!m_firstFrame) fail("GameRunning", "no frame shown before the player ended");
            if (!m_faultLogged) fail("Crash", "the player did not reach its fault");
            if (!crashed) fail("Crash", "the player did not end with 128 + SIGSEGV");
        }
        checkRequests();
        findProcesses();
        checkHandOff();
        if (m_tool.pid > 0 && !m_tool.ended && m_tool.poll())
            step("Crash",
                 "the crash report tool ended with " +
                     (m_tool.status >= 0 ? statusText(m_tool.status) : std::string("an unknown status")));
        if (m_restarted.pid > 0 && !m_restarted.ended && m_restarted.poll()) {
            for (const PlayerLogLine& line : m_log->readNew()) onLog(line);
            step("Exit", "the restarted player ended with " + (m_restarted.status >= 0
                                                                   ? statusText(m_restarted.status)
                                                                   : std::string("an unknown status")));
        }
        answerPage();
        if (!m_failure.empty() || done()) break;
        if (steadyNowMs() > deadlineMs) {
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    checkRequests();
    checkHandOff();
    m_crashServer->holdRepliesTo("4", false);

    std::string result = m_failure;
    if (result.empty() && timedOut) {
        const char* where = !m_firstFrame           ? "GameRunning"
                            : !m_player.ended       ? "Crash"
                            : m_restarted.pid <= 0  ? "Restart"
                            : m_restartPage.empty() ? "Login"
                                                    : "Exit";
        result = std::string("FAILED in ") + where + ": no end within " +
                 std::to_string(m_script.timeoutSeconds + kCrashExtraSeconds) +
                 " s, the player's last state " + stateName(m_state);
    }
    if (result.empty() && !m_cmd3Said) result = "FAILED in CMD3: the summary never came";
    if (result.empty() && !m_cmd4Said) result = "FAILED in CMD4: the details never came";
    if (result.empty() && !m_handOffSaid) result = "FAILED in Crash: the hand-off was not timed";
    if (result.empty() && m_restarted.pid <= 0)
        result = "FAILED in Restart: the tool did not start the player again";
    if (result.empty() && m_restartPage.empty())
        result = "FAILED in Login: the restarted player showed no page";
    if (result.empty() && (m_restarted.status < 0 || !WIFEXITED(m_restarted.status)))
        result = "FAILED in Exit: the restarted player did not end by itself";
    if (result.empty() && m_log->leaks() > 0)
        result =
            "FAILED in Exit: credentials in " + std::to_string(m_log->leaks()) + " lines of the player's log";
    if (!result.empty()) tailPlayerOutput();

    // Whatever is still running ends here, by its pid; a restart made in
    // the last moments too.
    findProcesses();
    // A failed road waits for the tool as well: its log is written out
    // as it ends, and says what it did.
    const int64_t endBy = steadyNowMs() + kEndWaitMs;
    while (steadyNowMs() < endBy && !(m_tool.poll() || m_tool.pid <= 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    m_restarted.end();
    m_tool.end();
    m_player.end();
    // What the crash left on disk once the report went.
    if (result.empty() && m_tool.pid > 0) {
        scanFiles("after the crash report tool ended", false);
        result = m_failure;
    }
    if (!result.empty()) tailToolLog();
    const int64_t tookMs = sinceStartMs();
    m_crashServer.reset();
    m_trust.reset();
    m_services.stop();
    m_launcher.removeHome();
    m_windows.reset();
    m_xvfb.reset();
    if (!result.empty()) {
        say(result);
        return 1;
    }
    say("crash road ok in " + std::to_string((tookMs + 500) / 1000) + " s");
    return 0;
}

}  // namespace

const char* crashRoadUsage() {
    return "  --crash-road           the crash road: the player crashes after its first frame, the crash\n"
           "                         report tool reports it and starts the player again\n";
}

int runCrashRoad(const RoadScript& script, std::FILE* out) {
    CrashRoad road(script, out);
    return road.run();
}

}  // namespace testbed
