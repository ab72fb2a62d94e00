// The player's own start: from the launcher stand-in's start of mvgame (the
// credentials block, the settings that point it at the testbed's services,
// the exec) to the player's log line of its first state change, which the
// state machine writes as it enters Init. Beside it, in the same run and on
// the same display, the reference: qt_window_reference, a program built for
// it that links Qt alone (a QApplication and one window), from its spawn to
// the first turn of its event loop.
//
// The two programs take turns, kStarts times each. Prints the median,
// fastest and slowest start in ms and the medians' difference and ratio. A
// start that does not reach its mark prints FAILED with the reason and no
// figure. The player is ended once it entered its first state.
//
// Runs on $DISPLAY, or on a private Xvfb when there is none. Takes some
// seconds; the testbed's services run in this process.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/start_rows.h"
#include "platform/display/xvfb_server.h"
#include "signkit/user.h"
#include "tests/peers/testbed/launcher_stand_in.h"
#include "tests/peers/testbed/player_log.h"
#include "tests/peers/testbed/road_script.h"
#include "tests/peers/testbed/testbed_services.h"

extern char** environ;

namespace {

using Clock = bench_support::StartClock;
using bench_support::msSince;

constexpr int kStarts = 7;
constexpr int kStartLimitMs = 60000;
constexpr int kPollMs = 2;
// What qt_window_reference.cpp prints at its event loop's first turn.
constexpr const char* kReferenceTurn = "reference event loop turned";

using bench_support::Start;

Start startPlayer(testbed::TestbedServices& services, const std::string& display) {
    Start result;
    testbed::LauncherStandIn standIn;
    // The process has one test account; each start signs it in afresh.
    if (auto* account = cg::client::user::UserFactory::instance(cg::client::user::USER_ACCOUNT_TEST))
        account->logout();
    std::string why;
    if (!standIn.makeHome(why) || !standIn.signIn(services, why)) {
        result.why = why;
        return result;
    }
    const auto t0 = Clock::now();
    const pid_t pid = standIn.startPlayer(services, MVGAME_PATH, display, why);
    if (pid < 0) {
        result.why = why;
        return result;
    }
    testbed::PlayerLog log(standIn.logFolder());
    while (msSince(t0) < kStartLimitMs) {
        for (const testbed::PlayerLogLine& line : log.readNew()) {
            int from = 0, code = 0, to = 0;
            long long ms = 0;
            if (line.function == "CUIStateManager::onStateChange" &&
                std::sscanf(line.message.c_str(), "state change from %d result %d to %d at %lld ms", &from,
                            &code, &to, &ms) == 4) {
                result.ms = msSince(t0);
                result.ok = true;
                standIn.endPlayer(pid);
                return result;
            }
        }
        int status = 0;
        if (standIn.playerEnded(pid, status)) {
            result.why = "mvgame ended before its first state, status " + std::to_string(status);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    standIn.endPlayer(pid);
    result.why = "no first state within " + std::to_string(kStartLimitMs / 1000) + " s";
    return result;
}

Start startReference() {
    Start result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.why = "no pipe";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = QT_WINDOW_REFERENCE_PATH;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    const auto t0 = Clock::now();
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        result.why = "the reference did not start";
        return result;
    }
    const std::string out = bench_support::readFirstLine(pipeFds[0], t0, kStartLimitMs);
    const double ms = msSince(t0);
    ::close(pipeFds[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (out.find(kReferenceTurn) != std::string::npos) {
        result.ok = true;
        result.ms = ms;
    } else {
        result.why = "the reference reported nothing";
    }
    return result;
}

}  // namespace

int main() {
    std::unique_ptr<morva::platform::testing::XvfbServer> xvfb;
    const char* fromEnvironment = std::getenv("DISPLAY");
    std::string display = fromEnvironment ? fromEnvironment : "";
    if (display.empty()) {
        xvfb = std::make_unique<morva::platform::testing::XvfbServer>("1280x1024x24");
        if (!xvfb->running()) {
            std::printf("player start to first state: FAILED: Xvfb did not start\n");
            return 1;
        }
        display = xvfb->display();
        ::setenv("DISPLAY", display.c_str(), 1);
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);

    testbed::RoadScript script;
    script.speedTestPort = 0;
    script.probePort = 0;
    testbed::TestbedServices services(script);
    std::string why;
    if (!services.start(why)) {
        std::printf("player start to first state: FAILED: %s\n", why.c_str());
        return 1;
    }

    std::vector<Start> player, reference;
    for (int i = 0; i < kStarts; ++i) {
        player.push_back(startPlayer(services, display));
        reference.push_back(startReference());
    }
    services.stop();

    std::printf("start to first state / event loop, %d starts each       %9s %9s %9s\n", kStarts, "median ms",
                "min ms", "max ms");
    bench_support::printStartRow("mvgame: spawn to its first state (Init)", 52, player);
    bench_support::printStartRow("reference: Qt alone, one window, first loop turn", 52, reference);
    if (!bench_support::allStarted(player) || !bench_support::allStarted(reference)) return 1;
    std::printf("mvgame - reference (medians, ms)                     %9.0f\n",
                bench_support::medianMs(player) - bench_support::medianMs(reference));
    std::printf("mvgame / reference (medians)                         %9.2f\n",
                bench_support::medianMs(player) / bench_support::medianMs(reference));
    return 0;
}
