/*
 * Measures how fast a display can paint by running a separate program on it, and turns the figure
 * into the share of frames a window must show. measureMachinePaint() spawns the program with its
 * output on a pipe, collects the text until the end of output or a deadline, reaps the child and
 * has readSummary() pick out the figures. shownFloor() then scales the asked percentage by the
 * measured rate, or leaves it alone when there was no measurement.
 */
#include "tests/peers/testbed/machine_paint.h"

#include "platform/process/child_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

extern char** environ;

namespace testbed {

namespace {

// The yardstick prints a few lines; anything past this is not read.
constexpr size_t kMaxOutputBytes = 64 * 1024;
// Its window's mapping and the Xvfb's first paint come before its seconds.
constexpr int kGraceSeconds = 20;

// A steady clock, so setting the system time cannot move the deadline.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "summary: paints N ms T per_s P cpu_ms C cpu_per_paint_ms X open_ms O"
// -> fields.
bool readSummary(const std::string& output, MachinePaint& out) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // Kept as the reason in case no usable summary follows; with several such lines the last
        // one stands.
        if (line.rfind("FAILED", 0) == 0) out.failure = line;
        if (line.rfind("summary: ", 0) != 0) continue;
        std::istringstream words(line.substr(9));
        std::string key;
        double value = 0;
        bool havePerSecond = false, haveCpu = false;
        // Reads name and number in pairs and skips names it does not know. It stops at the first
        // pair whose second word is no number.
        while (words >> key >> value) {
            if (key == "per_s") {
                out.paintsPerSecond = value;
                havePerSecond = true;
            } else if (key == "cpu_per_paint_ms") {
                out.cpuPerPaintMs = value;
                haveCpu = true;
            } else if (key == "open_ms") {
                out.openMs = value;
            }
        }
        // A rate of zero does not count as measured, since later code divides by it. open_ms may
        // be missing and then stays 0.
        if (havePerSecond && haveCpu && out.paintsPerSecond > 0) return true;
    }
    return false;
}

}  // namespace

MachinePaint measureMachinePaint(const std::string& program, const std::string& display, int seconds,
                                 int width, int height) {
    MachinePaint result;
    int fds[2] = {-1, -1};
    // Both ends are close-on-exec, so the child holds the pipe only through its standard streams.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.failure = std::string("no pipe for the paint reference: ") + std::strerror(errno);
        return result;
    }
    // The road's display, not a private Xvfb of the yardstick's own.
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("MORVA_PLAY_XVFB=", 0) == 0) continue;
        entries.push_back(entry);
    }
    entries.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {program, std::to_string(seconds), std::to_string(width),
                                     std::to_string(height)};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    morva::platform::StandardStreams streams;
    streams.in = morva::platform::kNullStream;
    streams.out = fds[1];
    // Errors share the pipe with normal output, so a FAILED line is found on either stream.
    streams.err = fds[1];
    const morva::platform::ChildDescriptors descriptors({}, streams);
    pid_t pid = -1;
    // The parent's write end is closed right after this; while it stayed open, read could not
    // report the end of the output.
    const int spawned =
        morva::platform::spawnChild(&pid, program.c_str(), argv.data(), envp.data(), descriptors);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        result.failure = "the paint reference " + program + " did not start: " + std::strerror(spawned);
        return result;
    }

    std::string output;
    // For 5 seconds of painting the deadline lies (5 + 20) * 1000 = 25000 ms ahead.
    const int64_t deadline = steadyMs() + (static_cast<int64_t>(seconds) + kGraceSeconds) * 1000;
    bool timedOut = false;
    char buffer[4096];
    for (;;) {
        const int64_t left = deadline - steadyMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // Waits at most a second at a time, which also keeps the value within int; the deadline is
        // checked again on every round.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the child closed its output: it is ending
        // Output past the limit is still read but dropped, so a talkative child does not block on
        // a full pipe.
        if (output.size() < kMaxOutputBytes)
            output.append(buffer, std::min(static_cast<size_t>(n), kMaxOutputBytes - output.size()));
    }
    ::close(fds[0]);
    // Comes before waitpid, which would otherwise wait for a child that may not end by itself.
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        result.failure = "the paint reference did not end within " + std::to_string(seconds + kGraceSeconds) +
                         " s and was ended";
        return result;
    }
    // The summary counts, whatever the exit: a sanitizer's report at exit
    // comes after the figures were taken.
    result.measured = readSummary(output, result);
    // A FAILED line from the program explains more than this general text, so it is kept.
    if (!result.measured && result.failure.empty())
        result.failure =
            "the paint reference printed no summary (exit status " + std::to_string(status) + ")";
    return result;
}

ShownFloor shownFloor(int minShownPercent, const MachinePaint& machine, int streamFps) {
    ShownFloor floor;
    floor.floorPermille = minShownPercent * 10;
    // The floor already set stands, and machinePermille stays -1. This also keeps a zero frame
    // rate out of the division.
    if (!machine.measured || streamFps <= 0) return floor;
    floor.machinePermille = static_cast<int>(std::min(1000.0, machine.paintsPerSecond * 1000.0 / streamFps));
    // With 33 paints a second against 60 frames the machine's share is 550, and 90 percent of it
    // gives 495. At 61 paints the share is capped at 1000 and the floor is 900.
    floor.floorPermille = minShownPercent * floor.machinePermille / 100;
    return floor;
}

}  // namespace testbed
