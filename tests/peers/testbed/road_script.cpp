/*
 * Turns the command line of testbed_service into a RoadScript and supplies the help text and names
 * that go with it. The parser walks the arguments once from left to right, passes values through
 * checked conversions and writes them into the script as it goes. The first bad flag ends the walk
 * with a reason in `why`. Rules that join two flags wait until the walk is over, so they hold for
 * either order.
 */
#include "tests/peers/testbed/road_script.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testbed {

namespace {

// A decimal number within [low, high]; false otherwise.
bool number(const char* text, int low, int high, int& out) {
    // An empty string is refused here because strtol would return 0 for it with `end` on the
    // terminator, which the test below takes for success.
    if (text == nullptr || *text == '\0') return false;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // `*end` refuses trailing text such as 3x. The range is checked while the value is still a
    // long, so the cast cannot lose digits, and `out` keeps its old value on failure.
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    out = static_cast<int>(value);
    return true;
}

// A decimal fraction within [low, high]; false otherwise.
bool fraction(const char* text, double low, double high, double& out) {
    if (text == nullptr || *text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // strtod also reads nan. Both comparisons are false for it, so the negated form refuses it,
    // where value < low || value > high would let it through.
    if (errno != 0 || *end != '\0' || !(value >= low && value <= high)) return false;
    out = value;
    return true;
}

}  // namespace

const char* roadTransportName(RoadTransport transport) {
    switch (transport) {
        case RoadTransport::kBsx:
            return "bsx";
        case RoadTransport::kStream:
            return "stream";
        case RoadTransport::kTcp:
            break;
    }
    return "tcp";
}

const std::vector<std::string>& roadStallNames() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The parser checks --stall against this list, while the help text spells the names out
    // again and has to change with it.
    static const std::vector<std::string> names = {"server-time",    "region-support", "cloud-config",
                                                   "client-address", "region-list",    "schedule",
                                                   "speed-test"};
    return names;
}

std::string roadUsage() {
    // The defaults and limits in this text are typed in, not computed: the 10 of --seconds, the 60
    // of --min-shown and the 50 of --loss have to follow RoadScript and its constants by hand.
    return "usage: testbed_service [flags]\n"
           "  --seconds N            seconds of play before the game window is closed (10)\n"
           "  --timeout N            the whole road's limit in seconds (150 + the seconds of play)\n"
           "  --region-refused       the region-support answer refuses the player's region\n"
           "  --schedule-error CODE  the first schedule request is refused with this code\n"
           "  --queue-rounds N       queue answers before the allocation (1)\n"
           "  --drop-after N         the game server resets the game connection once, N s into the stream\n"
           "                         (on the stream transport: every channel of the stream)\n"
           "  --freeze-player N      the player is stopped for N s, 1 s after its first frame\n"
           "  --transport KIND       the session's transport: tcp, bsx (BSX over UDP) or stream (the\n"
           "                         multi-channel stream, TCP master and BSX channel) (tcp)\n"
           "  --loss PERCENT         datagrams dropped each way between player and proxy on the UDP\n"
           "                         path, 0 to 50 (0; bsx and stream only)\n"
           "  --min-shown PERCENT    the road fails when the game window showed less than this share\n"
           "                         of the frames the client decoded, 0 to 100 (60), times the share\n"
           "                         of the stream a bare window paints on this display after the play\n"
           "  --stall NAME           a service holds every request: server-time, region-support,\n"
           "                         cloud-config, client-address, region-list, schedule, speed-test\n"
           "  --speedtest-port N     the speed-test server's port (20007; 0 a free one)\n"
           "  --probe-port N         the relay proxy's probe port (20008; 0 a free one)\n"
           "  --player PATH          the player program (the mvgame of this build)\n"
           "  --launcher             begin at the real launcher: sign-in and 启动游戏 clicked in its\n"
           "                         page, the tray's exit at the end\n"
           "  --launcher-program P   that launcher's program (the MORVA of this build)\n"
           "  --screenshots DIR      the launcher road writes its window's pictures there\n"
           "  --secrets-file PATH    tests only: write the run's credentials there\n";
}

// On false, `script` keeps what the flags before the bad one wrote. A repeated flag overwrites its
// earlier value, except --stall, which adds to a set.
bool parseRoadScript(int argc, char** argv, RoadScript& script, std::string& why) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Null after the last argument, which the helpers refuse. A leading dash is not tested
        // for, so --probe-port -1 reaches the range check and gets its message.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto takeNumber = [&](int low, int high, int& out) {
            if (!number(value, low, high, out)) {
                why = flag + " needs a number from " + std::to_string(low) + " to " + std::to_string(high);
                return false;
            }
            // Steps over the value, which the loop would otherwise read as the next flag.
            ++i;
            return true;
        };
        auto takeText = [&](std::string& out) {
            if (value == nullptr || *value == '\0') {
                why = flag + " needs a value";
                return false;
            }
            out = value;
            ++i;
            return true;
        };
        bool ok = true;
        if (flag == "--seconds") {
            ok = takeNumber(1, 3600, script.playSeconds);
        } else if (flag == "--timeout") {
            ok = takeNumber(10, 7200, script.timeoutSeconds);
        } else if (flag == "--region-refused") {
            script.regionRefused = true;
        } else if (flag == "--schedule-error") {
            ok = takeNumber(1, 99999999, script.scheduleError);
        } else if (flag == "--queue-rounds") {
            ok = takeNumber(0, 20, script.queueRounds);
        } else if (flag == "--drop-after") {
            ok = takeNumber(1, 3600, script.dropAfterSeconds);
        } else if (flag == "--freeze-player") {
            ok = takeNumber(1, 3600, script.freezePlayerSeconds);
        } else if (flag == "--transport") {
            std::string name;
            ok = takeText(name);
            if (ok && name == "tcp") {
                script.transport = RoadTransport::kTcp;
            } else if (ok && name == "bsx") {
                script.transport = RoadTransport::kBsx;
            } else if (ok && name == "stream") {
                script.transport = RoadTransport::kStream;
            } else if (ok) {
                // Reached only when a name was read but matched nothing. With the value absent
                // `ok` is already false, and the reason from takeText stays.
                why = "--transport: no transport named " + name + " (tcp, bsx or stream)";
                ok = false;
            }
        } else if (flag == "--loss") {
            ok = fraction(value, 0, kMaxRoadLossPercent, script.udpLossPercent);
            // fraction() leaves `i` alone, unlike the take helpers, so the value is stepped over
            // here.
            if (ok)
                ++i;
            else
                why = flag + " needs a percentage from 0 to " +
                      std::to_string(static_cast<int>(kMaxRoadLossPercent));
        } else if (flag == "--min-shown") {
            ok = takeNumber(0, 100, script.minShownPercent);
        } else if (flag == "--stall") {
            std::string name;
            ok = takeText(name);
            const auto& names = roadStallNames();
            if (ok && std::find(names.begin(), names.end(), name) == names.end()) {
                why = "--stall: no service named " + name;
                ok = false;
            }
            if (ok) script.stalls.insert(name);
        } else if (flag == "--speedtest-port") {
            ok = takeNumber(0, 65535, script.speedTestPort);
        } else if (flag == "--probe-port") {
            ok = takeNumber(0, 65535, script.probePort);
        } else if (flag == "--player") {
            ok = takeText(script.playerPath);
        } else if (flag == "--launcher") {
            script.launcher = true;
        } else if (flag == "--launcher-program") {
            ok = takeText(script.launcherPath);
        } else if (flag == "--screenshots") {
            ok = takeText(script.screenshotFolder);
        } else if (flag == "--secrets-file") {
            ok = takeText(script.secretsFile);
        } else {
            why = "unknown flag " + flag;
            ok = false;
        }
        if (!ok) return false;
    }
    // Checked after the loop, so --loss 0.5 --transport stream passes although the transport is
    // still TCP when the loss is read. A loss of 0 passes with TCP.
    if (script.udpLossPercent > 0 && script.transport == RoadTransport::kTcp) {
        why = "--loss needs a transport with a UDP path: --transport bsx or stream";
        return false;
    }
    // The flag takes 10 at the least, so 0 here means it was not given. Waiting for the loop's end
    // lets --seconds come anywhere: 10 s of play gives 160 s, 3600 s gives 3750 s.
    if (script.timeoutSeconds == 0) script.timeoutSeconds = 150 + script.playSeconds;
    return true;
}

}  // namespace testbed
