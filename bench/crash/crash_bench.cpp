// A crash reported the default way, timed from the fault. A child set up
// with the player's crash hooks (no dialog, no restart) writes to a page
// without access; its crash client starts the real crashpost, which writes
// the report text, the mini and the mid dump while the child waits, sends
// the summary (CMD3) over https to the fake crash-report service on
// loopback, which answers at once, and sets the hand-off event; the child then ends with
// status 128 + 11. Timed: the child's clock just before the fault to its
// end as this process reaps it. The baseline, in the same run, is the same
// child without hooks: the fault, the kernel's SIGSEGV and the reaping.
// The hooked crash twice: a child with no other thread, and one with a
// current software OpenGL context, whose renderer and disk-cache threads
// block every signal as they do in the player.
// Beside them, crashpost started without a crash (it refuses at once):
// the tool's start-up alone. The tool's own log splits the crash (in its
// whole milliseconds): the fault to the tool's first line (the client's
// work and the tool's start), and that line to the hand-off (the report,
// the dumps and CMD3).
//
// Second table: the tool's WriteDump of a live stopped process (a child
// that forged its own crash block and stopped itself), mini and mid.
//
// Every crash is checked: the status, the CMD3 and the CMD4 that came, both
// dump files, the tool's end with 0. A run that fails prints FAILED and no
// figures. About 20 crashes of each kind: a few seconds.

#include "crashpost/base/tlg_format.h"
#include "crashpost/base/tool_logger.h"
#include "crashpost/dump/dump_format.h"
#include "crashpost/dump/dump_writer.h"
#include "crashpost/info/crash_post_info.h"

#include "bench/support/percentile.h"
#include "tests/peers/crash_server/crash_server.h"
#include "tests/support/tls_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kCrashes = 20;
constexpr int kDumpRuns = 20;
constexpr double kHandOffTargetMs = 1000;
// Any one step of a run that takes longer has failed.
constexpr int kStepLimitMs = 30000;
// The descriptor the child writes its fault time to.
constexpr int kChildClockFd = 100;

int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

double msBetween(int64_t fromNs, int64_t toNs) { return static_cast<double>(toNs - fromNs) / 1e6; }

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void removeTree(const std::string& path) {
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// Waits at most `limitMs` for `pid` (our child) to end; its wait status, or
// -1 at the limit (the child is then left as it is).
int waitForChild(pid_t pid, int limitMs) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd ended{fd, POLLIN, 0};
        int ready = 0;
        while ((ready = poll(&ended, 1, limitMs)) < 0 && errno == EINTR) {
        }
        close(fd);
        if (ready == 0) return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Our children now: the crashpost a dead child left is reparented to us.
std::vector<pid_t> ownChildren() {
    std::vector<pid_t> pids;
    for (const std::string& task : filesIn("/proc/self/task")) {
        std::ifstream in("/proc/self/task/" + task + "/children");
        for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    }
    return pids;
}

// Waits for every child to end (at most `limitMs`); false at the limit,
// when those still there are ended. `statuses` gets the wait statuses.
bool reapAll(int limitMs, std::vector<int>* statuses) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            statuses->push_back(status);
            continue;
        }
        if (pid < 0 && errno == ECHILD) return true;
        if (std::chrono::steady_clock::now() > deadline) {
            for (pid_t left : ownChildren()) kill(left, SIGKILL);
            while (waitpid(-1, &status, 0) > 0) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// A crash_bench_child with `args`, its descriptor kChildClockFd the write
// end of a pipe whose read end comes back in `readEnd`. 0 or an errno.
int spawnChild(const std::vector<std::string>& args, pid_t* pid, int* readEnd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    std::vector<std::string> all = {CRASH_BENCH_CHILD, std::to_string(kChildClockFd)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kChildClockFd);
    const int spawned = posix_spawn(pid, CRASH_BENCH_CHILD, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return spawned;
    }
    *readEnd = fds[0];
    return 0;
}

// The child's 8 bytes, waited for at most kStepLimitMs; closes `fd`.
bool readWord(int fd, uint64_t* word) {
    pollfd readable{fd, POLLIN, 0};
    const bool got = poll(&readable, 1, kStepLimitMs) == 1 &&
                     read(fd, word, sizeof(*word)) == static_cast<ssize_t>(sizeof(*word));
    close(fd);
    return got;
}

struct Crash {
    bool ok = false;
    std::string why;
    double faultToEndMs = 0;
    int64_t faultNs = 0;  // CLOCK_MONOTONIC
    int status = 0;
};

// One faulting child, timed from its fault to its end.
Crash crashChild(const std::vector<std::string>& args) {
    Crash crash;
    pid_t pid = 0;
    int clock = -1;
    if (const int error = spawnChild(args, &pid, &clock)) {
        crash.why = std::string("cannot start the child: ") + strerror(error);
        return crash;
    }
    uint64_t faultNs = 0;
    const bool told = readWord(clock, &faultNs);
    crash.status = waitForChild(pid, kStepLimitMs);
    const int64_t endNs = monotonicNs();
    if (crash.status == -1) {
        kill(pid, SIGKILL);
        waitForChild(pid, kStepLimitMs);
        crash.why = "the child did not end";
        return crash;
    }
    if (!told) {
        crash.why = "the child did not fault (status " + std::to_string(crash.status) + ")";
        return crash;
    }
    crash.faultNs = static_cast<int64_t>(faultNs);
    crash.faultToEndMs = msBetween(crash.faultNs, endNs);
    crash.ok = true;
    return crash;
}

// crashpost started without a crash to read: its start-up (loading, the
// log's first line) and its refusal, from the spawn to the reaping. 0 or
// an errno; -1 when it did not end with 2.
int refusedToolRun(double* ms) {
    char* argv[] = {const_cast<char*>(CRASHPOST_PROGRAM), nullptr};
    const int64_t t0 = monotonicNs();
    pid_t pid = 0;
    if (const int error = posix_spawn(&pid, CRASHPOST_PROGRAM, nullptr, nullptr, argv, environ)) return error;
    const int status = waitForChild(pid, kStepLimitMs);
    *ms = msBetween(t0, monotonicNs());
    if (status == -1) {
        kill(pid, SIGKILL);
        waitForChild(pid, kStepLimitMs);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 2 ? 0 : -1;
}

// The log's ticks (CLOCK_BOOTTIME in whole ms, 32 bits) of the tool's first
// line and of its hand-off.
struct ToolTicks {
    uint32_t startMs = 0;
    uint32_t handOffMs = 0;
};

bool toolTicks(const std::string& logPath, ToolTicks* ticks) {
    std::vector<crashpost::TlgRecord> records;
    std::string error;
    crashpost::decodeTlgRecords(readAll(logPath), &records, &error);
    bool started = false;
    for (const crashpost::TlgRecord& r : records) {
        if (!started && r.message.rfind("crashpost cmdline:", 0) == 0) {
            started = true;
            ticks->startMs = r.tickCountMs;
        } else if (started && r.message == "通知崩溃进程退出") {
            ticks->handOffMs = r.tickCountMs;
            return true;
        }
    }
    return false;
}

// CLOCK_BOOTTIME - CLOCK_MONOTONIC: the time suspended, fixed during a run.
int64_t bootOffsetNs() {
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    return int64_t{boot.tv_sec} * 1000000000 + boot.tv_nsec - monotonicNs();
}

struct DumpTimes {
    bool ok = false;
    std::string why;
    double miniMs = 0;
    double midMs = 0;
    uint64_t miniBytes = 0;
    uint64_t midBytes = 0;
};

uint64_t fileBytes(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A child that forged its own crash block and stopped itself; the tool's
// WriteDump reads it as it reads a crashed process.
DumpTimes dumpStoppedChild(const std::string& root) {
    DumpTimes times;
    pid_t pid = 0;
    int channel = -1;
    if (const int error = spawnChild({"stop"}, &pid, &channel)) {
        times.why = std::string("cannot start the child: ") + strerror(error);
        return times;
    }
    uint64_t block = 0;
    const bool told = readWord(channel, &block);
    int status = 0;
    while (waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (!told || !WIFSTOPPED(status)) {
        if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
            kill(pid, SIGKILL);
            waitForChild(pid, kStepLimitMs);
        }
        times.why = "the dump child did not stop";
        return times;
    }
    {
        crashpost::CCrashPostInfo parsed;
        parsed.setTemporaryRoot(root);
        const int event = eventfd(0, EFD_CLOEXEC);  // owned by `parsed` once given
        char arg[160];
        // A process descriptor of 0: the tool opens its own.
        snprintf(arg, sizeof(arg), "/buginfo:%016X:%016X:%016llX:%d", event, 0,
                 static_cast<unsigned long long>(block), pid);
        if (!parsed.PaseCmdLine({"/opt/crashpost", arg})) {
            times.why = "the forged block was refused: " + parsed.failureReason();
        } else {
            int64_t t0 = monotonicNs();
            const bool mini = crashpost::WriteDump(parsed, crashpost::kDumpTypeMini);
            int64_t t1 = monotonicNs();
            const bool mid = mini && crashpost::WriteDump(parsed, crashpost::kDumpTypeMid);
            const int64_t t2 = monotonicNs();
            times.miniBytes = fileBytes(parsed.miniDumpPath());
            times.midBytes = fileBytes(parsed.midDumpPath());
            times.miniMs = msBetween(t0, t1);
            times.midMs = msBetween(t1, t2);
            times.ok = mini && mid && times.miniBytes > 0 && times.midBytes > 0;
            if (!times.ok) times.why = "WriteDump failed (see the tool log)";
            unlink(parsed.miniDumpPath().c_str());
            unlink(parsed.midDumpPath().c_str());
        }
    }
    kill(pid, SIGKILL);
    waitForChild(pid, kStepLimitMs);
    return times;
}

void printRow(const char* what, const std::vector<double>& samples, const char* tail) {
    std::printf("  %-44s p50 %8.1f  p99 %8.1f%s\n", what, bench_support::percentile(samples, 0.5),
                bench_support::percentile(samples, 0.99), tail);
}

int failed(const std::string& what) {
    std::printf("FAILED: %s; no figures\n", what.c_str());
    return 1;
}

// The crashes of one kind of hooked child and their figures.
struct HookedRun {
    HookedRun(const char* m, const char* w) : mode(m), what(w) {}
    const char* mode;  // crash_bench_child's
    const char* what;
    std::vector<double> handOff, toolStarts, toolShares;
};

// kCrashes crashes of `run`'s child, each checked; 0, or failed()'s result.
// `sent` counts the reports the service has had before and after.
int runHookedCrashes(HookedRun* run, crash_server::CrashServer& server, const std::string& reportFolder,
                     const std::string& toolLog, int64_t bootOffset, size_t* sent) {
    for (int i = 0; i < kCrashes; ++i) {
        unlink(toolLog.c_str());
        const std::string name = std::string(run->mode) + " crash " + std::to_string(i);
        const Crash c = crashChild({run->mode, CRASHPOST_PROGRAM});
        std::vector<int> tools;
        const bool toolsEnded = reapAll(kStepLimitMs, &tools);
        if (!c.ok) {
            if (WIFEXITED(c.status) && WEXITSTATUS(c.status) == 70)
                return failed(name +
                              ": no thread of the child blocks the park signal (no software GL here?)");
            if (WIFEXITED(c.status) && WEXITSTATUS(c.status) == 71)
                return failed(name + ": the child could make no OpenGL context");
            return failed(name + ": " + c.why);
        }
        if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 128 + SIGSEGV)
            return failed(name + ": the child ended with status " + std::to_string(c.status) +
                          ", not at the hand-off");
        if (!toolsEnded || tools.size() != 1 || !WIFEXITED(tools[0]) || WEXITSTATUS(tools[0]) != 0)
            return failed(name + ": crashpost did not end with 0");
        ++*sent;
        if (server.requestsOf("3").size() != *sent || server.requestsOf("4").size() != *sent)
            return failed(name + ": the service did not get one CMD3 and one CMD4");
        // The dumps went with the report: one is in its details, none is
        // left in the report folder.
        bool dumpSent = false, dumpLeft = false;
        for (const auto& entry :
             crash_server::zipEntries(server.requestsOf("4").back().decodedField("detail2")))
            dumpSent |= endsWith(entry.first, ".dmp");
        for (const std::string& f : filesIn(reportFolder)) {
            dumpLeft |= endsWith(f, ".dmp");
            if (f != "PXEvent.ini") unlink((reportFolder + "/" + f).c_str());
        }
        if (!dumpSent) return failed(name + ": the details hold no dump");
        if (dumpLeft) return failed(name + ": a dump outlived its report");
        ToolTicks ticks;
        if (!toolTicks(toolLog, &ticks)) return failed(name + ": the tool's log has no hand-off");
        const uint32_t faultTick = static_cast<uint32_t>((c.faultNs + bootOffset) / 1000000);
        run->handOff.push_back(c.faultToEndMs);
        run->toolStarts.push_back(static_cast<double>(static_cast<int32_t>(ticks.startMs - faultTick)));
        run->toolShares.push_back(static_cast<double>(ticks.handOffMs - ticks.startMs));
    }
    return 0;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/crash_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return failed("no temporary folder");
    const std::string root = pattern;
    mkdir((root + "/config").c_str(), 0700);
    mkdir((root + "/tmp").c_str(), 0700);
    mkdir((root + "/dumps").c_str(), 0700);
    // The tool's log and store, and its report folder, stay in this run's folder.
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    const std::string reportFolder = root + "/tmp/Norvane";
    const std::string toolLog = root + "/config/Norvane/Logs/crashpost.tlg";
    // A crashpost whose child ended comes to us, so each run ends with the tool.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return failed("cannot become the tools' reaper");

    int result = 0;
    std::vector<double> bare, refused;
    HookedRun hooked{"hooked", "child with hooks"};
    HookedRun hookedGl{"hooked-gl", "child with hooks and a software GL context"};
    size_t sent = 0;
    const int64_t bootOffset = bootOffsetNs();
    {
        // Over TLS, as the tool reports by default; the tool trusts the
        // service's authority through SSL_CERT_FILE.
        const test_support::ThrowawayCa authority("Morva crash bench CA");
        const test_support::TrustedCa trust(authority);
        crash_server::CrashServer server(authority.issue());
        if (server.port() <= 0) return failed("the fake crash-report service did not start");
        server.setReply("3", 200, server.cmd3Reply("nRet=0&Config=x"));
        setenv("CRASHPOST_REPORT_URL", server.url("/cgi-bin/crashpost").c_str(), 1);
        setenv("CRASHPOST_CMD5_URL", server.url("/cgi-bin/faultpostex").c_str(), 1);

        for (int i = 0; i < kCrashes && result == 0; ++i) {
            const Crash c = crashChild({"bare"});
            if (!c.ok) {
                result = failed("bare crash " + std::to_string(i) + ": " + c.why);
            } else if (!WIFSIGNALED(c.status) || WTERMSIG(c.status) != SIGSEGV) {
                result = failed("bare crash " + std::to_string(i) + " ended with status " +
                                std::to_string(c.status));
            } else {
                bare.push_back(c.faultToEndMs);
            }
        }
        for (int i = 0; i < kCrashes && result == 0; ++i) {
            double ms = 0;
            if (refusedToolRun(&ms) != 0) {
                result = failed("crashpost without a crash did not end with 2");
            } else {
                refused.push_back(ms);
            }
        }
        for (HookedRun* run : {&hooked, &hookedGl}) {
            if (result == 0) result = runHookedCrashes(run, server, reportFolder, toolLog, bootOffset, &sent);
        }
        unsetenv("CRASHPOST_REPORT_URL");
        unsetenv("CRASHPOST_CMD5_URL");
    }

    std::vector<double> miniMs, midMs;
    uint64_t miniBytes = 0, midBytes = 0;
    for (int i = 0; i < kDumpRuns && result == 0; ++i) {
        const DumpTimes t = dumpStoppedChild(root + "/dumps");
        if (!t.ok) {
            result = failed("dump run " + std::to_string(i) + ": " + t.why);
            break;
        }
        miniMs.push_back(t.miniMs);
        midMs.push_back(t.midMs);
        miniBytes = t.miniBytes;
        midBytes = t.midBytes;
    }
    crashpost::CToolLogger::instance().close();
    removeTree(root);
    if (result != 0) return result;

    const double bare50 = bench_support::percentile(bare, 0.5);
    char tail[160];
    std::printf(
        "crash to hand-off, default flow without dialog (mini and mid dump, CMD3 answered at once), "
        "%d crashes each (milliseconds)\n",
        kCrashes);
    printRow("fault to reaped, child without hooks", bare, " (baseline)");
    printRow("crashpost without a crash, spawn to reaped", refused, " (its start-up alone)");
    for (const HookedRun* run : {&hooked, &hookedGl}) {
        const double handOff50 = bench_support::percentile(run->handOff, 0.5);
        const double handOff99 = bench_support::percentile(run->handOff, 0.99);
        snprintf(
            tail, sizeof(tail), "  target < %.0f: %s  ratio to baseline p50 %.0f", kHandOffTargetMs,
            handOff99 < kHandOffTargetMs ? "met" : (handOff50 < kHandOffTargetMs ? "p50 only" : "NOT MET"),
            handOff50 / bare50);
        std::printf("  %s:\n", run->what);
        printRow("  fault to hand-off, reaped", run->handOff, tail);
        printRow("    fault to crashpost's first log line", run->toolStarts, " (log ticks, whole ms)");
        printRow("    crashpost's first log line to hand-off", run->toolShares, " (log ticks, whole ms)");
    }
    std::printf("crashpost WriteDump of a live stopped process, %d runs (milliseconds)\n", kDumpRuns);
    snprintf(tail, sizeof(tail), "  %llu KiB", static_cast<unsigned long long>(miniBytes / 1024));
    printRow("mini dump", miniMs, tail);
    snprintf(tail, sizeof(tail), "  %llu KiB", static_cast<unsigned long long>(midBytes / 1024));
    printRow("mid dump", midMs, tail);
    return 0;
}
