// The player's start-up under load: the player is started many times, a
// few at once, against the testbed's services on a private Xvfb while busy
// threads keep every allowed core loaded, and each start must enter its
// first state (Init) within a generous bound or end on its own with a
// clear failure. A start that does neither is a hang: it is reported with
// what the player was doing (its threads and the processes it forked) and
// ended, and the test goes on to fail rather than wait.
//
// The starts go as the road's launcher stand-in makes them; the first
// state is read from the player's own log, as the road runner reads it.

#include "platform/display/xvfb_server.h"
#include "signkit/user.h"
#include "tests/peers/testbed/launcher_stand_in.h"
#include "tests/peers/testbed/player_log.h"
#include "tests/peers/testbed/road_script.h"
#include "tests/peers/testbed/testbed_services.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A start normally enters Init within seconds; this bound is generous for a
// loaded 2-core machine running the sanitizer build.
constexpr auto kFirstStateLimit = std::chrono::seconds(60);
// New waves of starts begin only within this time, and only while fewer
// than kMaxStarts have been made (the last wave may pass it).
constexpr auto kStartingTime = std::chrono::seconds(120);
constexpr int kMaxStarts = 50;
constexpr int kStartsAtOnce = 4;
constexpr int kMaxLoadThreads = 4;
constexpr size_t kLogTail = 6;
// Of the player's own output: the lines kept when it holds no sanitizer
// report, and the most kept of one that it does.
constexpr size_t kOutputTail = 20;
constexpr size_t kReportMaxLines = 400;

// Spinning threads, one per allowed core (at most kMaxLoadThreads), for the
// life of the object.
class BusyLoad {
public:
    BusyLoad() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        int cores = 2;
        if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) cores = CPU_COUNT(&allowed);
        const int threads = std::max(1, std::min(cores, kMaxLoadThreads));
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] {
                volatile unsigned long spin = 0;
                while (!m_stop.load(std::memory_order_relaxed)) ++spin;
            });
    }
    ~BusyLoad() {
        m_stop = true;
        for (std::thread& t : m_threads) t.join();
    }
    size_t threads() const { return m_threads.size(); }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

std::string linkTarget(const std::string& path) {
    char target[4096] = {};
    const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// What a stuck player was doing: its threads by name and state, and the
// processes it forked (a child of a threaded process that never reached
// exec is the usual sign).
std::string whatItWasDoing(pid_t pid) {
    std::ostringstream out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(tasks.c_str())) {
        out << "  threads:";
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            const std::string stat = readText(tasks + "/" + e->d_name + "/stat");
            const size_t close = stat.rfind(')');
            out << " [" << readText(tasks + "/" + e->d_name + "/comm") << " "
                << (close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?")
                << " " << readText(tasks + "/" + e->d_name + "/wchan") << "]";
        }
        closedir(dir);
        out << "\n";
    }
    if (DIR* dir = opendir("/proc")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const std::string stat = readText(std::string("/proc/") + e->d_name + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            int parent = 0;
            char state = '?';
            if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &parent) != 2 || parent != pid)
                continue;
            // A child still running the player's program has not reached
            // its exec.
            const bool sameProgram = linkTarget(std::string("/proc/") + e->d_name + "/exe") ==
                                     linkTarget("/proc/" + std::to_string(pid) + "/exe");
            out << "  child " << e->d_name << " (" << readText(std::string("/proc/") + e->d_name + "/comm")
                << ") state " << state << (sameProgram ? ", forked but never reached exec" : "") << "\n";
        }
        closedir(dir);
    }
    return out.str();
}

struct Start {
    int number = 0;
    std::unique_ptr<testbed::LauncherStandIn> standIn;
    std::unique_ptr<testbed::PlayerLog> log;
    pid_t pid = -1;
    Clock::time_point began;
    std::deque<std::string> tail;  // the last log lines, for a report
    bool done = false;
};

class PlayerStartUnderLoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_xvfb.running()) << "Xvfb did not start";
        testbed::RoadScript script;
        script.speedTestPort = 0;
        script.probePort = 0;
        m_services = std::make_unique<testbed::TestbedServices>(script);
        std::string why;
        ASSERT_TRUE(m_services->start(why)) << why;
    }
    void TearDown() override {
        if (m_services) m_services->stop();
    }

    // Signs in and starts the player of one start; false with the reason.
    bool begin(Start& start, std::string& why) {
        start.standIn = std::make_unique<testbed::LauncherStandIn>();
        // The process has one test account; each start signs it in afresh.
        if (auto* account = cg::client::user::UserFactory::instance(cg::client::user::USER_ACCOUNT_TEST))
            account->logout();
        if (!start.standIn->makeHome(why) || !start.standIn->signIn(*m_services, why)) return false;
        start.pid = start.standIn->startPlayer(*m_services, MVGAME_PATH, m_xvfb.display(), why);
        if (start.pid < 0) return false;
        start.log = std::make_unique<testbed::PlayerLog>(start.standIn->logFolder());
        start.began = Clock::now();
        return true;
    }

    // One look at a running start: its verdict once it has one.
    enum class Verdict { Running, FirstState, EndedEarly, Hung };
    Verdict look(Start& start, int& status) {
        for (const testbed::PlayerLogLine& line : start.log->readNew()) {
            start.tail.push_back(line.function + ": " + line.message);
            if (start.tail.size() > kLogTail) start.tail.pop_front();
            int from = 0, result = 0, to = 0;
            long long ms = 0;
            if (line.function == "CUIStateManager::onStateChange" &&
                std::sscanf(line.message.c_str(), "state change from %d result %d to %d at %lld ms", &from,
                            &result, &to, &ms) == 4)
                return Verdict::FirstState;
        }
        if (start.standIn->playerEnded(start.pid, status)) return Verdict::EndedEarly;
        if (Clock::now() - start.began > kFirstStateLimit) return Verdict::Hung;
        return Verdict::Running;
    }

    morva::platform::testing::XvfbServer m_xvfb{"1280x1024x24"};
    std::unique_ptr<testbed::TestbedServices> m_services;
};

std::string tailText(const Start& start) {
    std::string text;
    for (const std::string& line : start.tail) text += "    | " + line + "\n";
    return text;
}

// What a failed start printed, read before its folders go. A sanitizer
// reports to the player's standard error and ends it before its log says
// why, so a report there is kept from its first line on; else the tail.
std::string outputText(const Start& start) {
    std::ifstream in(start.standIn->playerOutputFile());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    size_t from = lines.size() > kOutputTail ? lines.size() - kOutputTail : 0;
    size_t to = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.find("WARNING: ThreadSanitizer") == std::string::npos &&
            line.find("ERROR: AddressSanitizer") == std::string::npos &&
            line.find("ERROR: LeakSanitizer") == std::string::npos &&
            line.find("runtime error:") == std::string::npos)
            continue;
        // ThreadSanitizer opens a report with a rule of '='.
        from = i > 0 && lines[i - 1].rfind("=====", 0) == 0 ? i - 1 : i;
        to = std::min(lines.size(), from + kReportMaxLines);
        break;
    }
    if (from == to) return "  the player printed nothing\n";
    std::string text = "  the player's output" +
                       std::string(from > 0 ? " from line " + std::to_string(from + 1) : "") + ":\n";
    for (size_t i = from; i < to; ++i) text += "    | " + lines[i] + "\n";
    return text;
}

TEST_F(PlayerStartUnderLoad, EveryStartReachesItsFirstState) {
    BusyLoad load;
    const Clock::time_point testBegan = Clock::now();
    int started = 0, reached = 0;
    std::vector<std::string> failures;
    while (started < kMaxStarts && Clock::now() - testBegan < kStartingTime) {
        // One wave. The stand-ins point this process's XDG folders at their
        // own in turn; they go in reverse order so each puts back what the
        // one before it had set.
        std::vector<Start> wave(kStartsAtOnce);
        for (Start& start : wave) {
            start.number = ++started;
            std::string why;
            ASSERT_TRUE(begin(start, why)) << "start " << start.number << ": " << why;
        }
        size_t open = wave.size();
        while (open > 0) {
            for (Start& start : wave) {
                if (start.done) continue;
                int status = 0;
                const Verdict verdict = look(start, status);
                if (verdict == Verdict::Running) continue;
                start.done = true;
                --open;
                if (verdict == Verdict::FirstState) {
                    ++reached;
                    start.standIn->endPlayer(start.pid);
                } else if (verdict == Verdict::EndedEarly) {
                    failures.push_back("start " + std::to_string(start.number) +
                                       ": the player ended before its first state, status " +
                                       std::to_string(status) + "\n" + tailText(start) + outputText(start));
                } else {
                    failures.push_back("start " + std::to_string(start.number) + ": no first state within " +
                                       std::to_string(kFirstStateLimit.count()) + " s (pid " +
                                       std::to_string(start.pid) + ", hung)\n" + whatItWasDoing(start.pid) +
                                       "  last log lines:\n" + tailText(start) + outputText(start));
                    start.standIn->endPlayer(start.pid);
                }
            }
            if (open > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (auto it = wave.rbegin(); it != wave.rend(); ++it) it->standIn->removeHome();
        // A hang is the finding; more starts would only add time.
        if (!failures.empty()) break;
    }
    std::printf("player starts: %d, first state reached: %d, load threads: %zu\n", started, reached,
                load.threads());
    std::string all;
    for (const std::string& f : failures) all += f;
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << started << " starts failed:\n" << all;
    EXPECT_GE(started, kStartsAtOnce);
}

}  // namespace
