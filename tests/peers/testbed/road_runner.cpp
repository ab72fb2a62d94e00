/*
 * Plays one scripted session of the player from start to exit against local services and prints a
 * timed row for each state it passes, then a verdict. Road::run sets up the display, services and
 * player, then polls: new log lines and collector events fill shared fields, and later steps of
 * the same pass read them to answer pages, freeze the player, close its windows and print finished
 * rows. The services must be running before the starter launches the player, and the machine's
 * paint rate is measured after the play but before the last rows are printed. The verdict comes
 * from a chain of checks in which the first failure wins.
 */
#include "tests/peers/testbed/road_runner.h"

#include "platform/display/xvfb_server.h"
#include "tests/peers/testbed/launcher_stand_in.h"
#include "tests/peers/testbed/machine_paint.h"
#include "tests/peers/testbed/play_over_time.h"
#include "tests/peers/testbed/player_log.h"
#include "tests/peers/testbed/player_windows.h"
#include "tests/peers/testbed/testbed_services.h"

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace testbed {

namespace {

// Pause between two passes of run's loop. Actions the runner times itself, such as the freeze and
// the close of the game window, can therefore come late by about this much plus the length of a
// pass.
constexpr int kPollMs = 50;
// A page or the exit dialog is looked for this long before the road fails.
constexpr int kWindowWaitMs = 15000;
// The exit dialog's confirm button, from its fixed layout: the middle of
// "okBtn" at (80, 150), 82 x 31.
constexpr int kExitDialogWidth = 365;
// The exit dialog is recognised by this exact width and height and by nothing else, so a changed
// layout needs the size and the click point changed together.
constexpr int kExitDialogHeight = 257;
// Half of the button's width of 82 is 41, which gives x = 121 inside the window.
constexpr int kExitConfirmX = 80 + 41;
// Half of the height of 31, rounded down, is 15, which gives y = 165.
constexpr int kExitConfirmY = 150 + 15;
// Lines of the player's own output shown when it failed.
constexpr size_t kOutputTail = 20;
// The machine's yardstick paints this long after the play (machine_paint.h).
constexpr int kMachinePaintSeconds = 3;

// The player's state numbers, and the queue, which the road shows as a
// line of its own between NetTest and GameRunning.
constexpr int kQueueLine = 100;
// The starter's own steps (the launcher's, on the launcher road).
constexpr int kLauncherLine = 101;

// The player's line naming the records it sent shortly before a
// connection closed.
constexpr const char* kInFlightLine = "[gameruning]records of frames ";

// The runner's own row numbers lie beyond the table, so they are tested first. The -1 that m_state
// holds before the first state change gives "no state", which can turn up in a failure text.
const char* stateName(int state) {
    static const char* const kNames[] = {"Init",    "Login",       "EnvCheck",  "TestHall",
                                         "NetTest", "GameRunning", "GameError", "Exit"};
    if (state == kQueueLine) return "Queue";
    if (state == kLauncherLine) return "Launcher";
    return state >= 0 && state < 8 ? kNames[state] : "no state";
}

// Wall time, because it is compared with stamps taken elsewhere: the wallMs of the player's log
// lines and the starter's click. Differences from m_startWallMs put them all on the road's time
// scale.
int64_t wallNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Steady time serves the deadline and the waits inside the runner, which a change of the system
// clock must not stretch or cut short.
int64_t steadyNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The search may match at position 0 and nowhere else, so a long text is not scanned for a later
// occurrence.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// "page <file> shown, code "<text>"" of CommonDialog::showEvent.
bool pageLine(const PlayerLogLine& line, std::string& file, std::string& code) {
    if (line.function != "cg::ui::custom::CommonDialog::showEvent" || !startsWith(line.message, "page "))
        return false;
    // The separator is 14 characters long and "page " is 5, hence the offsets below. For instance,
    // page ui/xml/a.xml shown, code "12" gives the file ui/xml/a.xml and the code 12 once the
    // closing quote is dropped. An empty code is accepted and stays empty.
    const size_t shown = line.message.find(" shown, code \"");
    if (shown == std::string::npos) return false;
    file = line.message.substr(5, shown - 5);
    code = line.message.substr(shown + 14);
    if (!code.empty() && code.back() == '"') code.pop_back();
    return true;
}

// "ui/xml/region_no_access.xml" -> "region_no_access".
std::string pageName(const std::string& file) {
    // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole text is taken as
    // the name.
    std::string name = file.substr(file.rfind('/') + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) name.resize(name.size() - 4);
    return name;
}

// The width and height attributes of a description's root element.
bool pageSize(const std::string& path, int& width, int& height) {
    // A file that cannot be read leaves the text empty, so no root is found and the result is
    // false, the same as for a malformed description.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string xml = text.str();
    const size_t root = xml.find("<Dialog");
    if (root == std::string::npos) return false;
    auto attribute = [&](const char* name, int& out) {
        const size_t at = xml.find(std::string(" ") + name + "=\"", root);
        if (at == std::string::npos) return false;
        // The offset skips the leading space, the name, the equals sign and the opening quote: 5 +
        // 3 = 8 characters for "width". atoi stops at the closing quote. The space in the search
        // keeps a longer attribute name that ends in the same letters from matching.
        out = std::atoi(xml.c_str() + at + std::strlen(name) + 3);
        return out > 0;
    };
    return attribute("width", width) && attribute("height", height);
}

// Decoded "key=value&..." of an analytics event's parameter text.
std::map<std::string, std::string> eventParameters(const std::string& text) {
    auto decode = [](const std::string& in) {
        std::string out;
        for (size_t i = 0; i < in.size(); ++i) {
            // Both characters after the percent sign must exist and be hex digits before stoi sees
            // them, so stoi cannot throw here. A percent sign without them is copied as it stands:
            // "%41+b%" becomes "A b%".
            if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
                out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += in[i] == '+' ? ' ' : in[i];
            }
        }
        return out;
    };
    std::map<std::string, std::string> out;
    std::stringstream parts(text);
    std::string part;
    // The text is split before it is decoded, so an encoded "&" or "=" inside a value does not cut
    // it. Parts without an equals sign are dropped, and a repeated key keeps its last value.
    while (std::getline(parts, part, '&')) {
        const size_t equals = part.find('=');
        if (equals == std::string::npos) continue;
        out[decode(part.substr(0, equals))] = decode(part.substr(equals + 1));
    }
    return out;
}

// The protocol type the session opens for the road's transport: the
// stream is asked for without its TCP channel, so it runs a BSX channel.
int expectedProtoType(RoadTransport transport) {
    // Gives the number that run hands to transportRuleFailure together with the protocol types
    // read from the player's log.
    switch (transport) {
        case RoadTransport::kBsx:
            return 2;
        case RoadTransport::kStream:
            return 4;
        case RoadTransport::kTcp:
            break;
    }
    return 1;
}

// The nearest-rank percentile of the values (0 when none).
int64_t percentile(std::vector<int64_t> values, double share) {
    // The vector is taken by value because it is sorted here; the caller's order stays as it was.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // With 5 values and a share of 0.5 the rank is ceil(2.5) = 3, so index 2, the middle one. With
    // 10 values and 0.99 it is ceil(9.9) = 10, the largest.
    size_t rank = static_cast<size_t>(std::ceil(share * static_cast<double>(values.size())));
    // Keeps the rank at 1 or more, as rank 0 would wrap the index below, and at no more than the
    // number of values.
    rank = std::clamp<size_t>(rank, 1, values.size());
    return values[rank - 1];
}

std::string seconds(int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f s", ms / 1000.0);
    return text;
}

// Frames the window showed of those the client decoded, in tenths of a
// percent; -1 when nothing was decoded.
int shownPermille(const FrameFigures& figures) {
    // Kind 0 in byLoss counts the frames shown. The division rounds down, so 1995 shown of 2000
    // decoded is 997, and 1000 is reached only when no decoded frame is missing from the count.
    if (figures.decoded <= 0) return -1;
    const auto shown = figures.byLoss.find(0);
    const int64_t count = shown == figures.byLoss.end() ? 0 : shown->second;
    return static_cast<int>(count * 1000 / figures.decoded);
}

// 997 becomes "99.7 %". The value must not be negative, since the remainder would carry the sign
// into the text; callers test for shownPermille's -1 before they come here.
std::string permilleText(int permille) {
    char text[32];
    std::snprintf(text, sizeof(text), "%d.%d %%", permille / 10, permille % 10);
    return text;
}

// Holds what is known about a single run, so an object serves for one call of run. Times in the
// fields named with Ms count from m_startWallMs unless noted otherwise, and -1 in them means that
// the event has not happened.
class Road {
public:
    Road(const RoadScript& script, std::FILE* out, PlayerStarter& starter)
        : m_script(script), m_out(out), m_services(script), m_launcher(starter) {}
    int run();

private:
    // One row of the printed road. The detail of a state is filled in by flush and not when the
    // state is entered, because its figures are complete only later.
    struct Line {
        int state;
        int64_t atMs;  // since the road's start
        std::string detail;
        bool note = false;  // an action of the runner, printed as it stands
    };
    // A page keeps the state that was current when its log line was read, which lets pageIn assign
    // it to the right row afterwards.
    struct Page {
        std::string file;
        std::string code;
        int state;
        // Filled from steadyNowUs, so the value is in microseconds; answerPages multiplies its
        // wait by 1000 to match.
        int64_t seenMs;  // steady, when the log line was read
        bool answered = false;
    };

    void say(const std::string& text);
    // An action of the runner, printed in its place among the state lines.
    void note(const std::string& text) { m_lines.push_back(Line{-1, 0, "           " + text, true}); }
    void printLine(const Line& line);
    // The state lines whose figures are complete, in road order.
    void flush(bool all);
    void onLog(const PlayerLogLine& line);
    void onCollector();
    void answerPages();
    void playAndClose();
    // The script's freeze: the player stopped, and let go again.
    void freezePlayer();
    // The first page shown in the state, by name; "" when none.
    std::string pageIn(int state) const;
    std::string envCheckDetail() const;
    std::string netTestDetail() const;
    std::string queueDetail() const;
    std::string gameDetail();
    // The share the window must show, from the road's floor and the
    // machine's paints.
    ShownFloor windowFloor() const;
    // Of the frames never recorded, those whose records were in flight
    // when a connection was reset (recordsLostInFlight).
    int64_t lostInFlight(const FrameFigures& figures) const;
    std::string floorText() const;
    // The stills of the play (play_over_time.h), the pictures' times moved
    // from the player's clock to the road's by its first frame.
    PlayStills stills();
    std::string stillText();
    // Why the picture stood still too long; "" when it did not.
    std::string stillFailure();
    // The player's own part of the wait from the user's click to the first
    // frame; "" without a click or a frame.
    std::string ownStartDetail() const;
    void endPlayer();
    void tailPlayerOutput();

    const RoadScript m_script;
    std::FILE* m_out;
    TestbedServices m_services;
    // Held by reference: the starter belongs to the caller and has to outlive the road.
    PlayerStarter& m_launcher;
    std::unique_ptr<morva::platform::testing::XvfbServer> m_xvfb;
    std::string m_display;
    // What the display painted with the toolkit alone, after the play.
    MachinePaint m_machine;
    // Declared after m_xvfb and so destroyed before it: on the early returns of run the X
    // connection is closed while its server is still there.
    std::unique_ptr<PlayerWindows> m_windows;
    std::unique_ptr<PlayerLog> m_log;
    std::string m_playerPath;
    std::string m_uiFolder;
    pid_t m_pid = -1;
    int m_exitStatus = -1;  // waitpid's status once collected
    int64_t m_startWallMs = 0;
    int64_t m_startSteadyUs = 0;

    std::deque<Line> m_lines;  // entered states, not yet printed
    int m_state = -1;
    int m_lastState = -1;
    std::vector<int> m_road;  // states entered, in order
    std::vector<Page> m_pages;
    std::string m_failure;  // "FAILED in ..." once the road failed

    // EnvCheck: the pages of its three checks.
    std::set<std::string> m_pageFiles;
    // NetTest and the queue, from the collector.
    size_t m_collected = 0;
    std::map<std::string, std::pair<std::string, std::string>> m_regions;  // zone -> latency ms, avg bit/s
    // Stays unset until the player's time report reaches the collector. flush uses that to hold
    // back the rows that print from it.
    std::optional<std::map<std::string, std::string>> m_timeCost;
    int64_t m_netTestEnteredMs = -1;
    int64_t m_netTestLeftMs = -1;
    int64_t m_speedTestFirstUs = 0;
    int64_t m_speedTestLastUs = 0;
    // GameRunning.
    int64_t m_gameEnteredMs = -1;
    int64_t m_firstFrameMs = -1;
    int m_firstFrames = 0;
    int m_reconnects = 0;
    std::vector<Reconnection> m_reconnections;    // ms since the road's start
    int64_t m_playEndMs = -1;                     // the game window's close asked, else the road's end
    std::vector<std::string> m_reconnectResults;  // of each EVENT_RECONNECT
    int m_protoType = -1;                         // the first session's client, from the player's log
    std::set<int64_t> m_recordsInFlight;          // named by the player at its reconnections
    std::vector<int> m_protoTypes;                // every session's client, in order (reconnections too)
    std::vector<std::string> m_disconnects;       // "code-sub code" of each connection's close
    int64_t m_soundMs = -1;                       // from the sound device's close, -1 before
    bool m_closeAsked = false;
    int64_t m_frozenAtMs = -1;  // when the runner stopped the player
    bool m_thawed = false;
    int m_confirmClicks = 0;
    int64_t m_lastClickUs = 0;
};

void Road::say(const std::string& text) {
    std::string line = text;
    // Our own lines carry no credentials; this is the last guard.
    for (const std::string& secret : m_launcher.secrets()) {
        // An empty string is found at position 0 again and again, so without this test the loop
        // below would not end.
        if (secret.empty()) continue;
        for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret))
            line.replace(at, secret.size(), "***");
    }
    std::fprintf(m_out, "%s\n", line.c_str());
    // Flushed line by line, so a reader following the output sees each step when it happens and
    // not when a buffer fills.
    std::fflush(m_out);
}

void Road::printLine(const Line& line) {
    char head[64];
    // 12345 ms in state 4 prints as 12.3 s, right-aligned, followed by NetTest padded to 12
    // characters, so that the details line up.
    std::snprintf(head, sizeof(head), "%7.1f s  %-12s", line.atMs / 1000.0, stateName(line.state));
    say(std::string(head) + line.detail);
}

std::string Road::pageIn(int state) const {
    // Pages are kept in the order they were logged, so a second page in the same state does not
    // change the row.
    for (const Page& page : m_pages)
        if (page.state == state) return pageName(page.file);
    return std::string();
}

std::string Road::envCheckDetail() const {
    // A check is judged by whether its page was ever shown: no page reads as passed. The lookup
    // needs the full path as the log gives it, so the folder is put in front.
    auto outcome = [this](const char* page, const char* passed) {
        return m_pageFiles.count(std::string("ui/xml/") + page) ? std::string("page ") + page
                                                                : std::string(passed);
    };
    return "composition " + outcome("env_check_dwm.xml", "waived") + ", scaling " +
           outcome("env_check_dpi.xml", "ok") + ", network " + outcome("env_check_network.xml", "ok");
}

std::string Road::netTestDetail() const {
    std::string text;
    // The zones are walked in the fixed order of kRoadRegions, so the row reads the same whatever
    // order the results arrived in, and a zone without a result is named as such.
    for (const char* zone : kRoadRegions) {
        auto it = m_regions.find(zone);
        if (!text.empty()) text += ", ";
        if (it == m_regions.end()) {
            text += std::string(zone) + " not measured";
            continue;
        }
        char figure[96];
        // The latency is printed as the player reported it, while the average is turned from bit/s
        // into Mbps: "25000000" gives 25.0.
        std::snprintf(figure, sizeof(figure), "%s %s ms %.1f Mbps", zone, it->second.first.c_str(),
                      std::atof(it->second.second.c_str()) / 1e6);
        text += figure;
    }
    text += "; state ";
    if (m_timeCost && m_timeCost->count("time_nettest"))
        text += m_timeCost->at("time_nettest") + " ms";
    else
        text += "time not reported";
    // Both stamps start at 0, so this asks for a first connection and a later end before a
    // duration is printed. The stamps are in microseconds, hence the division.
    if (m_speedTestFirstUs > 0 && m_speedTestLastUs > m_speedTestFirstUs)
        text += ", tests " + std::to_string((m_speedTestLastUs - m_speedTestFirstUs) / 1000) +
                " ms at the speed-test server";
    return text;
}

std::string Road::queueDetail() const {
    std::string text =
        "position " + std::to_string(m_services.queueRounds()) + " in the service's first answer";
    if (m_timeCost && m_timeCost->count("time_queue"))
        text += ", waited " + seconds(std::atoll(m_timeCost->at("time_queue").c_str()));
    return text;
}

int64_t Road::lostInFlight(const FrameFigures& figures) const {
    return recordsLostInFlight(figures, m_recordsInFlight);
}

// Depends on m_machine, which run fills after the play. A floor worked out earlier would be based
// on an empty measurement.
ShownFloor Road::windowFloor() const { return shownFloor(m_script.minShownPercent, m_machine, kRoadFps); }

std::string Road::floorText() const {
    const ShownFloor f = windowFloor();
    std::string text = "floor " + permilleText(f.floorPermille);
    // A negative share marks that there is no paint rate to compare with; the text then gives the
    // reason, if one was recorded, in place of the figures.
    if (f.machinePermille < 0)
        return text + ", the machine's paints not measured" +
               (m_machine.failure.empty() ? std::string() : ": " + m_machine.failure);
    char figures[240];
    std::snprintf(figures, sizeof(figures),
                  "%d %% of the machine's %s: a bare window painted %.1f a second here at the stream's size, "
                  "%.1f ms CPU a paint, opened in %.2f s",
                  m_script.minShownPercent, permilleText(f.machinePermille).c_str(),
                  m_machine.paintsPerSecond, m_machine.cpuPerPaintMs, m_machine.openMs / 1000.0);
    return text + ", " + figures;
}

PlayStills Road::stills() {
    const FrameFigures figures = m_services.frameFigures();
    if (m_firstFrameMs < 0 || figures.shownAtMs.empty()) return PlayStills();
    // The player's clock runs on the service's time from its start; the
    // first picture shown is its "first frame" line.
    const int64_t offset =
        m_firstFrameMs - *std::min_element(figures.shownAtMs.begin(), figures.shownAtMs.end());
    std::vector<int64_t> shown = figures.shownAtMs;
    for (int64_t& t : shown) t += offset;
    std::vector<int64_t> reconnecting;
    for (const Reconnection& r : m_reconnections) reconnecting.push_back(r.atMs);
    // The end of play must be known by now. playAndClose sets it when it asks the game window to
    // close, and run fills it in for a player that ended by itself.
    return playStills(std::move(shown), m_firstFrameMs, m_playEndMs, reconnecting, stillRule(m_machine));
}

std::string Road::stillText() {
    const PlayStills p = stills();
    const StillRule rule = stillRule(m_machine);
    char text[320];
    std::snprintf(text, sizeof(text),
                  "%.1f s of %.1f s of play (%s, limit %s; %d stills over %.1f s, the longest %.1f s from "
                  "%.1f s; the window opened in %.1f s, %.1f s allowed)",
                  p.stillMs / 1000.0, p.playMs / 1000.0, permilleText(p.permille()).c_str(),
                  permilleText(kMaxStillPermille).c_str(), p.stills, rule.thresholdMs / 1000.0,
                  p.longestMs / 1000.0, p.longestFromMs / 1000.0, p.openingMs / 1000.0,
                  rule.openingMs / 1000.0);
    return text;
}

std::string Road::stillFailure() {
    // A share exactly at the limit passes. The descriptive text is built only when there is a
    // failure to explain.
    if (stills().permille() <= kMaxStillPermille) return std::string();
    return "the picture stood still " + stillText();
}

// Draws on the log, the collector and the services together. flush calls it again on each pass in
// which the GameRunning row is first in the queue, but prints only the text made at the road's
// end.
std::string Road::gameDetail() {
    std::string text;
    if (m_firstFrameMs >= 0)
        text += "first frame " + seconds(m_firstFrameMs - m_gameEnteredMs) + " (limit " +
                seconds(kFirstFrameLimitMs) + ")";
    else
        text += "no frame shown";
    text += ", transport ";
    if (m_protoType > 0)
        text +=
            std::string(protoTypeName(m_protoType)) + " (protocol type " + std::to_string(m_protoType) + ")";
    else
        text += "not in the player's log";
    // Entry 0 is the first session, already named above, so the index of a later entry is also the
    // number of its reconnection.
    for (size_t i = 1; i < m_protoTypes.size(); ++i)
        text += ", after reconnection " + std::to_string(i) + " " + protoTypeName(m_protoTypes[i]) +
                " (protocol type " + std::to_string(m_protoTypes[i]) + ")";
    if (m_protoTypes.size() > 1)
        text += std::string(" (the player's rule: a reconnection's session runs ") +
                protoTypeName(kReconnectionProtoType) + ")";
    FrameFigures figures = m_services.frameFigures();
    std::map<int, int>& byLoss = figures.byLoss;
    int lost = 0;
    std::string kinds;
    static const char* const kLossNames[] = {"",
                                             "dropped by the client",
                                             "lost before it",
                                             "decode errors",
                                             "decoder failures",
                                             "handed to a minimised window"};
    // Kind 0 is the shown frames; the other kinds add up to the lost ones. With 100 of kind 0 and
    // 3 of kind 1 the row says "100 frames shown, 3 lost (3 dropped by the client)".
    for (const auto& [loss, count] : byLoss) {
        if (loss == 0) continue;
        lost += count;
        kinds += std::string(kinds.empty() ? " (" : ", ") + std::to_string(count) + " " +
                 (loss > 0 && loss < 6 ? kLossNames[loss] : "of another kind");
    }
    if (!kinds.empty()) kinds += ")";
    text += ", " + std::to_string(byLoss[0]) + " frames shown, " + std::to_string(lost) + " lost" + kinds;
    const int permille = shownPermille(figures);
    text += ", shown " + std::to_string(byLoss[0]) + " of " + std::to_string(figures.decoded) + " decoded" +
            (permille >= 0 ? " (" + permilleText(permille) + ", " + floorText() + ")" : std::string());
    if (figures.recordedTwice == 0 && figures.neverRecorded == 0) {
        if (!figures.byLoss.empty())
            text += ", frames " + std::to_string(figures.firstIndex) + " to " +
                    std::to_string(figures.lastIndex) + " each recorded once";
    } else {
        // Records that went down with a reset connection are counted apart: with 5 frames never
        // recorded and 2 of them in flight, the row reports 3 never recorded and 2 lost in flight.
        const int64_t inFlight = lostInFlight(figures);
        text += ", " + std::to_string(figures.recordedTwice) + " frame records twice, " +
                std::to_string(figures.neverRecorded - inFlight) + " frames never recorded";
        if (inFlight > 0)
            text += ", " + std::to_string(inFlight) + " records lost in flight with a reset connection";
    }
    if (!figures.receiveToShownMs.empty())
        text += ", receive to shown p50 " + std::to_string(percentile(figures.receiveToShownMs, 0.5)) +
                " ms p99 " + std::to_string(percentile(figures.receiveToShownMs, 0.99)) + " ms (limit " +
                std::to_string(kReceiveToShownP99LimitMs) + " ms)";
    // -1 means that no sound device was closed, whereas a device closed after 0 ms still prints as
    // 0.0 s of sound.
    text += m_soundMs >= 0 ? ", " + seconds(m_soundMs) + " of sound played"
                           : ", no sound played (no sound device)";
    if (m_firstFrameMs >= 0) text += ", picture still " + stillText();
    text += ", " + std::to_string(m_reconnects) + " reconnects";
    for (size_t i = 0; i < m_reconnections.size(); ++i)
        if (m_reconnections[i].videoBackMs >= 0)
            text += ", video back " + seconds(m_reconnections[i].videoBackMs - m_reconnections[i].atMs) +
                    " after reconnection " + std::to_string(i + 1) + " (at " +
                    seconds(m_reconnections[i].atMs - std::max<int64_t>(0, m_firstFrameMs)) + " of play)";
    for (const std::string& code : m_disconnects) text += ", disconnect " + code;
    for (const std::string& result : m_reconnectResults) text += ", reconnect result " + result;
    if (m_reconnects > 0 && m_firstFrames > 1) text += ", first frame again";
    if (m_script.transport != RoadTransport::kTcp) {
        text += ", " + std::to_string(m_services.udpDropped()) + " datagrams dropped on the UDP path";
        text += ", " + std::to_string(m_services.fecRebuilt()) + " datagrams rebuilt through FEC";
    }
    return text;
}

std::string Road::ownStartDetail() const {
    const int64_t clickedWallMs = m_launcher.clickedWallMs();
    // The sum needs the click, the first frame and the player's time report; without any one of
    // them there is no line to print.
    if (clickedWallMs < 0 || m_firstFrameMs < 0 || !m_timeCost) return std::string();
    // Start plus first frame is the frame's wall time, so the click can be subtracted from it.
    // With the start at 1000000, the first frame at 9000 and the click at 1001000 this is 8000 ms.
    // Less tests of 4000, a queue of 2000 and a server start of 500, the player's own part is 1500
    // ms, printed as 1.5 s.
    const int64_t toFrameMs = m_startWallMs + m_firstFrameMs - clickedWallMs;
    auto figure = [this](const char* key) -> int64_t {
        auto it = m_timeCost->find(key);
        // A time the player did not report counts as 0, so it remains in the player's own part.
        // The target in the text is information: run prints this line but does not judge by it.
        return it == m_timeCost->end() ? 0 : std::atoll(it->second.c_str());
    };
    const int64_t testsMs = figure("time_nettest");
    const int64_t queueMs = figure("time_queue");
    const int64_t serverMs = std::max<int64_t>(0, m_services.serverStartMs());
    const int64_t ownMs = toFrameMs - testsMs - queueMs - serverMs;
    return "road: the player's own start " + seconds(ownMs) + " (target 1.5 s): click to first frame " +
           seconds(toFrameMs) + ", less the network tests " + seconds(testsMs) + ", the queue " +
           seconds(queueMs) + " and the game server's start " + seconds(serverMs);
}

// Prints from the front of the queue and stops at the first row that is not ready, so rows and
// notes behind it wait and the order holds. Details are rebuilt on each call until their row is
// printed. With all set, nothing is held back.
void Road::flush(bool all) {
    while (!m_lines.empty()) {
        Line& line = m_lines.front();
        if (line.note) {
            say(line.detail);
            m_lines.pop_front();
            continue;
        }
        // A row is normally complete when the player has moved to another state. The queue's
        // number is never a player state, so this holds for its row at once and the case below
        // sets its own condition.
        const bool later = m_road.size() > 0 && m_state != line.state;  // the state has ended
        bool ready = later || all;
        switch (line.state) {
            case 0:
                line.detail = pageIn(0).empty() ? "network up, region served" : "page " + pageIn(0);
                break;
            case 1:
                line.detail =
                    pageIn(1).empty() ? "credentials block read, service online" : "page " + pageIn(1);
                break;
            case 2:
                line.detail = envCheckDetail();
                break;
            case 4:
                // Its figures arrive with the collector; the line waits for
                // them while the road goes on, but never past its end.
                line.detail = netTestDetail();
                // Leaving the state is not enough: at least two zones and the time report must
                // also have come in through the collector.
                ready = all || (later && m_regions.size() >= 2 && m_timeCost.has_value());
                break;
            case kQueueLine:
                // The queue ran at the end of NetTest, for as long as the
                // player says it waited.
                if (m_timeCost && m_timeCost->count("time_queue"))
                    line.atMs =
                        std::max(m_netTestEnteredMs,
                                 m_netTestLeftMs -
                                     static_cast<int64_t>(std::atoll(m_timeCost->at("time_queue").c_str())));
                line.detail = queueDetail();
                ready = all || m_timeCost.has_value();
                break;
            case 5:
                line.detail = gameDetail();
                // Frames, reconnections and sound can still change after the state is left, so
                // this row is printed at the road's end.
                ready = all;
                break;
            case 7:
                // m_exitStatus is -1 until the player's status has been collected, and the wait
                // macros may be applied only to a real status.
                if (m_exitStatus >= 0) {
                    line.detail = WIFEXITED(m_exitStatus)
                                      ? "exit code " + std::to_string(WEXITSTATUS(m_exitStatus))
                                      : "ended by signal " + std::to_string(WTERMSIG(m_exitStatus));
                }
                ready = all;
                break;
            default:
                break;
        }
        if (!ready) return;
        printLine(line);
        m_lines.pop_front();
    }
}

void Road::onLog(const PlayerLogLine& line) {
    // A line stamped before the road's start counts as time 0, so the rows show no negative times.
    const int64_t atMs = std::max<int64_t>(0, line.wallMs - m_startWallMs);
    if (line.function == "CUIStateManager::onStateChange") {
        int from = 0, result = 0, to = 0;
        long long ms = 0;
        // All four numbers must be read; a line that fits in part is dropped and changes no state.
        if (std::sscanf(line.message.c_str(), "state change from %d result %d to %d at %lld ms", &from,
                        &result, &to, &ms) != 4)
            return;
        // Must run before m_state is overwritten, because the old value tells that NetTest is the
        // state being left.
        if (m_state == 4) m_netTestLeftMs = atMs;
        m_state = to;
        m_lastState = to;
        m_road.push_back(to);
        if (to == 4) m_netTestEnteredMs = atMs;
        if (to == 5) {
            m_gameEnteredMs = atMs;
            // Queued ahead of the GameRunning row pushed below, so the queue is printed between
            // NetTest and the game. A road that never left NetTest gets no such row.
            if (m_netTestLeftMs >= 0) m_lines.push_back(Line{kQueueLine, m_netTestLeftMs, ""});
        }
        m_lines.push_back(Line{to, atMs, ""});
        return;
    }
    std::string file, code;
    if (pageLine(line, file, code)) {
        m_pageFiles.insert(file);
        m_pages.push_back(Page{file, code, m_state, steadyNowUs()});
        // The first page fixes the verdict and later ones do not replace it. In state 4 the page
        // region_no_access with code 12 gives "FAILED in NetTest: region_no_access, 12". The loop
        // goes on all the same, so the page is still answered and the player's end awaited.
        if (m_failure.empty())
            m_failure = std::string("FAILED in ") + stateName(m_state) + ": " + pageName(file) + ", " +
                        (code.empty() ? "no code" : code);
        return;
    }
    // Matches the player's own spelling. The line appears again after a reconnection, so the first
    // time is kept while the count goes on.
    if (line.message.find("firsts frame in") != std::string::npos) {
        if (m_firstFrameMs < 0) m_firstFrameMs = atMs;
        ++m_firstFrames;
        // One frame settles all reconnections still open: after two in a row without a picture
        // between them, both get this same time.
        for (Reconnection& r : m_reconnections)
            if (r.videoBackMs < 0) r.videoBackMs = atMs;
        return;
    }
    int protoType = 0;
    if (std::sscanf(line.message.c_str(), "net client use proto:%d", &protoType) == 1) {
        // The first session's type is kept on its own for the GameRunning row; the list also takes
        // the reconnections, in order, for the transport rule.
        if (m_protoType < 0) m_protoType = protoType;
        m_protoTypes.push_back(protoType);
        return;
    }
    // A reconnection's session always opens the plain TCP client.
    if (line.message == "net reconnect client use tcp") {
        if (m_protoType < 0) m_protoType = kReconnectionProtoType;
        m_protoTypes.push_back(kReconnectionProtoType);
        return;
    }
    if (startsWith(line.message, kInFlightLine)) {
        // "3-5,9 went out ...": single frames and runs.
        std::stringstream ranges(line.message.substr(std::strlen(kInFlightLine)));
        std::string range;
        // For "3-5,9 went out" the first piece gives the run 3, 4, 5. The second reads a single
        // number, so last is set to 9 as well, and its space marks the end of the list. Stopping
        // there keeps numbers further on in the sentence from being taken for frames.
        while (std::getline(ranges, range, ',')) {
            long long first = 0, last = 0;
            const int n = std::sscanf(range.c_str(), "%lld-%lld", &first, &last);
            if (n < 1) break;
            if (n == 1) last = first;
            // A run adds at most 1000 frames, which bounds the work and memory for a line with a
            // huge range. Being a set, the collection ignores a frame named twice.
            for (long long i = first; i <= last && i - first < 1000; ++i) m_recordsInFlight.insert(i);
            if (range.find(' ') != std::string::npos) break;
        }
        return;
    }
    int module = 0, closeCode = 0, closeSubCode = 0;
    if (std::sscanf(line.message.c_str(), "[gameruning]conn close, module %d, code : %d, sub_code : %d",
                    &module, &closeCode, &closeSubCode) == 3) {
        m_disconnects.push_back(std::to_string(closeCode) + "-" + std::to_string(closeSubCode));
        return;
    }
    if (line.message == "reconnecting ...") {
        ++m_reconnects;
        // The -1 leaves the reconnection open until the next "first frame" line fills it in.
        // playAndClose holds the close of the game window back for an open one.
        m_reconnections.push_back(Reconnection{atMs, -1});
        return;
    }
    long long soundMs = 0;
    if (line.function == "WaveOutPlayer::outputThread" &&
        std::sscanf(line.message.c_str(), "device closed, %lld ms of sound played", &soundMs) == 1)
        m_soundMs = std::max<int64_t>(0, m_soundMs) + soundMs;
}

void Road::onCollector() {
    const std::vector<collector_peer::CollectedRequest> requests = m_services.collector().requests();
    // m_collected survives between calls, so each request is read once although the whole list is
    // fetched on every pass. Reading one twice would repeat its reconnect results.
    for (; m_collected < requests.size(); ++m_collected) {
        for (const lumeta::EventRecord& record : requests[m_collected].records) {
            if (record.eventName == "EVENT_USER_SPEED_TEST") {
                auto p = eventParameters(record.params);
                // A missing parameter comes out as an empty text, and a second test of the same
                // zone replaces the first.
                m_regions[p["zone"]] = {p["latency"], p["download_avg"]};
            } else if (record.eventName == "EVENT_RECONNECT") {
                m_reconnectResults.push_back(eventParameters(record.params)["result"]);
            } else if (record.eventName == "EVENT_CLIENT_TIMECOST_BEFORE_GAME") {
                m_timeCost = eventParameters(record.params);
            }
        }
    }
    m_speedTestFirstUs = m_services.speedTest().firstConnectUs();
    m_speedTestLastUs = m_services.speedTest().lastEndUs();
}

void Road::answerPages() {
    for (Page& page : m_pages) {
        if (page.answered) continue;
        int width = 0, height = 0;
        // The log's path starts with the ui folder, which m_uiFolder already ends in, so the first
        // folder is cut: ui/xml/a.xml is looked up as xml/a.xml below it.
        if (!pageSize(m_uiFolder + "/" + page.file.substr(page.file.find('/') + 1), width, height)) {
            width = height = -1;
        }
        for (const PlayerWindow& window : m_windows->windowsOf(m_pid)) {
            // The window is told apart by the size in its description. If that could not be read,
            // width is -1 and the first window of the process is taken.
            if (width > 0 && (window.width != width || window.height != height)) continue;
            m_windows->close(window);
            page.answered = true;
            say(std::string("           page ") + pageName(page.file) +
                " answered: closed by the window manager");
            break;
        }
        // The log line can come before the window is mapped, so the search is repeated on each
        // pass until the wait is over. Marking the page answered then stops the search and keeps
        // the note from being repeated.
        if (!page.answered && steadyNowUs() - page.seenMs > kWindowWaitMs * 1000LL) {
            page.answered = true;
            note("page " + pageName(page.file) + " shown but its window was not found");
        }
    }
}

// Works in two phases split by m_closeAsked: first the game window is asked to close, once all
// reasons to wait are gone, then the exit dialog is confirmed on later passes. It does nothing
// outside GameRunning or before the first frame.
void Road::playAndClose() {
    if (m_state != 5 || m_firstFrameMs < 0) return;
    const int64_t nowMs = wallNowMs() - m_startWallMs;
    if (!m_closeAsked) {
        // Play time counts from the first frame and not from entering the state, so a slow start
        // does not shorten the play.
        if (nowMs - m_firstFrameMs < m_script.playSeconds * 1000LL) return;
        // A frozen player is let go before its window is closed.
        if (m_frozenAtMs >= 0 && !m_thawed) return;
        // A scripted drop is played through: on a loaded machine the
        // reconnect's first frame may come after the play time has run out.
        if (m_script.dropAfterSeconds > 0 && !(m_reconnects > 0 && m_firstFrames > 1)) return;
        // So is any reconnection, as long as its video may still come back.
        if (!m_reconnections.empty() && m_reconnections.back().videoBackMs < 0 &&
            nowMs - m_reconnections.back().atMs <= kVideoBackLimitMs)
            return;
        // The game window is the player's largest window.
        std::vector<PlayerWindow> windows = m_windows->windowsOf(m_pid);
        auto game = std::max_element(windows.begin(), windows.end(), [](const auto& a, const auto& b) {
            return a.width * a.height < b.width * b.height;
        });
        // With no window found nothing is marked as done, and the next pass tries again.
        if (game == windows.end()) return;
        m_windows->close(*game);
        m_closeAsked = true;
        // Ends the span in which still pictures are counted; time spent on the exit dialog must
        // not count as play.
        m_playEndMs = nowMs;
        note("game window closed by the window manager after " + std::to_string(m_script.playSeconds) +
             " s of play");
        return;
    }
    // Leaves the dialog two seconds to react before it is clicked again. The time is stored only
    // after a click that succeeded, so a failed one is retried on the next pass.
    if (steadyNowUs() - m_lastClickUs < 2000 * 1000LL) return;
    for (const PlayerWindow& window : m_windows->windowsOf(m_pid)) {
        if (window.width != kExitDialogWidth || window.height != kExitDialogHeight) continue;
        if (m_windows->click(window, kExitConfirmX, kExitConfirmY)) {
            ++m_confirmClicks;
            m_lastClickUs = steadyNowUs();
            if (m_confirmClicks == 1) note("exit dialog confirmed with a click");
        }
        return;
    }
}

void Road::freezePlayer() {
    // Runs once per road, after the first frame. The test of m_pid also matters for kill, which
    // treats 0 and negative numbers as groups of processes instead of a single one.
    if (m_script.freezePlayerSeconds <= 0 || m_firstFrameMs < 0 || m_thawed || m_pid <= 0) return;
    const int64_t nowMs = wallNowMs() - m_startWallMs;
    if (m_frozenAtMs < 0) {
        // The player gets one second of visible play before it is stopped.
        if (nowMs - m_firstFrameMs < 1000) return;
        if (::kill(m_pid, SIGSTOP) != 0) return;
        m_frozenAtMs = nowMs;
        note("player stopped for " + std::to_string(m_script.freezePlayerSeconds) + " s");
        return;
    }
    // The player is let go on the first pass after the time is up. run calls this method before
    // playAndClose, so a waiting close can go ahead in the same pass.
    if (nowMs - m_frozenAtMs < m_script.freezePlayerSeconds * 1000LL) return;
    ::kill(m_pid, SIGCONT);
    m_thawed = true;
    note("player let go again");
}

void Road::endPlayer() {
    // Nothing to do without a player or once its status is collected, as its process number may
    // then belong to another process.
    if (m_pid <= 0 || m_exitStatus >= 0) return;
    // A stopped process does not act on an ordinary termination signal until it is continued, so a
    // frozen player is woken before it is ended.
    if (m_frozenAtMs >= 0 && !m_thawed) ::kill(m_pid, SIGCONT);
    m_exitStatus = m_launcher.endPlayer(m_pid);
}

void Road::tailPlayerOutput() {
    std::ifstream in(m_launcher.playerOutputFile());
    std::deque<std::string> tail;
    std::string line;
    while (std::getline(in, line)) {
        tail.push_back(line);
        // Dropping the oldest line keeps memory small however long the output is. The lines are
        // printed through say, so secrets in them are masked too.
        if (tail.size() > kOutputTail) tail.pop_front();
    }
    if (tail.empty()) return;
    say("player output, last lines:");
    for (const std::string& l : tail) say("  | " + l);
}

// Returns 0 for a road that passed, 1 for one that failed and 2 when the setting for it could not
// be prepared.
int Road::run() {
    m_startWallMs = wallNowMs();
    m_startSteadyUs = steadyNowUs();
    if (!m_script.playerPath.empty()) {
        m_playerPath = m_script.playerPath;
    } else {
        m_playerPath = MVGAME_PATH;
    }
    // /opt/p/player gives /opt/p/ui. A path without a slash gives "ui", relative to the working
    // directory.
    m_uiFolder = m_playerPath.substr(0, m_playerPath.rfind('/') + 1) + "ui";
    if (access(m_playerPath.c_str(), X_OK) != 0) {
        say("FAILED in Init: the player program " + m_playerPath + " is not there");
        return 2;
    }

    // Comes before the window connection and the starter, which both need the display's name. A
    // private server, if one was started, stays in m_xvfb until the road ends.
    const std::string display = chooseRoadDisplay(m_xvfb);
    m_display = display;
    if (display.empty()) {
        say("FAILED in Init: no display and Xvfb did not start");
        return 2;
    }
    say(m_xvfb ? "road: on a private Xvfb " + display + " of " + kRoadScreen + " (pid " +
                     std::to_string(m_xvfb->pid()) + ")"
               : "road: on display " + display);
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
    say("road: testbed on 127.0.0.1: speed test " + std::to_string(m_services.speedTestPort()) +
        ", relay proxy " + std::to_string(m_services.probePort()) +
        (m_services.sessionProxyPort() != m_services.probePort()
             ? ", stream proxy " + std::to_string(m_services.sessionProxyPort())
             : std::string()) +
        ", collector " + std::to_string(m_services.collectorPort()));
    if (m_script.transport != RoadTransport::kTcp) {
        char loss[32];
        std::snprintf(loss, sizeof(loss), "%g", m_script.udpLossPercent);
        say(std::string("road: transport ") + roadTransportName(m_script.transport) + " asked for, " + loss +
            " % of the datagrams dropped each way between player and proxy");
    }
    // Two ways of printing for the starter: plain text, and a step shown as a timed Launcher row.
    // Both print at once and do not pass through m_lines, because flush is not running while the
    // starter works.
    const RoadPrinter print{[this](const std::string& text) { say(text); },
                            [this](const std::string& text) {
                                printLine(Line{kLauncherLine, wallNowMs() - m_startWallMs, text});
                            }};
    m_pid = m_launcher.start(m_services, m_playerPath, display, print, why);
    if (m_pid < 0) {
        // The starter says whether its set-up or a later step failed, which decides between result
        // 2 and 1.
        const bool setUp = m_launcher.failedInSetUp();
        m_launcher.cleanUp();
        say("FAILED in " + why);
        return setUp ? 2 : 1;
    }
    if (!m_script.secretsFile.empty()) {
        std::ofstream secrets(m_script.secretsFile, std::ios::trunc);
        for (const std::string& secret : m_launcher.secrets()) secrets << secret << "\n";
        chmod(m_script.secretsFile.c_str(), 0600);
    }
    m_log = std::make_unique<PlayerLog>(m_launcher.logFolder());
    // The secrets are registered before the first readNew, so the count behind the credentials
    // check covers the log from its first line.
    m_log->watchFor(m_launcher.secrets());

    // Counted from the start of the road, so the time the starter took is part of the limit.
    const int64_t deadlineUs = m_startSteadyUs + m_script.timeoutSeconds * 1000000LL;
    bool timedOut = false;
    while (true) {
        // The log and the collector are read first so that the actions below work on the current
        // state and pages; flush comes last so that it also prints the notes these actions made.
        for (const PlayerLogLine& line : m_log->readNew()) onLog(line);
        onCollector();
        answerPages();
        freezePlayer();
        playAndClose();
        flush(false);
        int status = 0;
        if (m_launcher.playerEnded(m_pid, status)) {
            m_exitStatus = status;
            break;
        }
        if (steadyNowUs() > deadlineUs) {
            timedOut = true;
            endPlayer();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    // The player ended or was ended before its window was asked to close, so the play is taken to
    // last until now.
    if (m_playEndMs < 0) m_playEndMs = wallNowMs() - m_startWallMs;
    // What the player wrote last, and what the collector got at its exit.
    for (const PlayerLogLine& line : m_log->readNew()) onLog(line);
    onCollector();
    // The machine's own paint rate, on the same display right after the
    // play, with nothing of the player left running.
    if (!timedOut && m_services.frameFigures().decoded > 0)
        m_machine = measureMachinePaint(PAINT_REFERENCE_PATH, m_display, kMachinePaintSeconds, kRoadWidth,
                                        kRoadHeight);
    // Makes sure there is an Exit row to carry the exit code or signal even when the player died
    // without logging that state.
    if (m_lines.empty() || m_lines.back().state != 7)
        m_lines.push_back(Line{7, wallNowMs() - m_startWallMs, ""});
    const int lastState = m_lastState;
    // Must follow the paint measurement, because the GameRunning row contains the floor derived
    // from it.
    flush(true);

    std::string result;
    // An empty result means the road has passed so far. The checks run from the broadest failure
    // to the finest, and the first that applies is reported. A timeout leads, since the player was
    // then ended by the runner and its other figures are cut short.
    if (timedOut) {
        result = std::string("FAILED in ") + stateName(lastState) + ": no end within " +
                 std::to_string(m_script.timeoutSeconds) + " s, the player was ended";
    } else if (!m_failure.empty()) {
        result = m_failure;
    } else if (m_log->leaks() > 0) {
        result = "FAILED in " + std::string(stateName(lastState)) + ": credentials in " +
                 std::to_string(m_log->leaks()) + " lines of the player's log";
    } else if (std::find(m_road.begin(), m_road.end(), 5) == m_road.end()) {
        result = std::string("FAILED in ") + stateName(lastState) + ": the road did not reach GameRunning";
    } else if (m_firstFrameMs < 0) {
        result = "FAILED in GameRunning: no frame shown";
    } else if (m_firstFrameMs - m_gameEnteredMs > kFirstFrameLimitMs) {
        result = "FAILED in GameRunning: the first frame came " + seconds(m_firstFrameMs - m_gameEnteredMs) +
                 " after the game began, over the limit of " + seconds(kFirstFrameLimitMs);
    } else if (const std::string still = stillFailure(); !still.empty()) {
        result = "FAILED in GameRunning: " + still;
    } else if (const std::string back = videoBackFailure(m_reconnections); !back.empty()) {
        result = "FAILED in GameRunning: " + back;
    } else if (const FrameFigures figures = m_services.frameFigures();
               shownPermille(figures) < windowFloor().floorPermille) {
        // Also reached when nothing was decoded: the share is then -1, below any floor of 0 or
        // more, and the bracketed percentage is left out.
        const int permille = shownPermille(figures);
        result = "FAILED in GameRunning: the game window showed " +
                 std::to_string(figures.byLoss.count(0) ? figures.byLoss.at(0) : 0) + " of the " +
                 std::to_string(figures.decoded) + " frames the client decoded" +
                 (permille >= 0 ? " (" + permilleText(permille) + ")" : std::string()) + ", under its " +
                 floorText();
    } else if (const int64_t p99 = percentile(m_services.frameFigures().receiveToShownMs, 0.99);
               p99 > kReceiveToShownP99LimitMs) {
        result = "FAILED in GameRunning: receive to shown p99 " + std::to_string(p99) +
                 " ms, over the limit of " + std::to_string(kReceiveToShownP99LimitMs) + " ms";
    } else if (const FrameFigures figures = m_services.frameFigures();
               figures.neverRecorded > lostInFlight(figures) || figures.recordedTwice > 0) {
        // Frames lost in flight are excused: 4 never recorded with 4 in flight pass, while 5 with
        // 4 in flight fail and are reported as 1. A record received twice has no such excuse.
        result = "FAILED in GameRunning: " + std::to_string(figures.neverRecorded - lostInFlight(figures)) +
                 " frames never recorded, " + std::to_string(figures.recordedTwice) +
                 " recorded twice, between frames " + std::to_string(figures.firstIndex) + " and " +
                 std::to_string(figures.lastIndex);
    } else if (const std::string rule =
                   transportRuleFailure(expectedProtoType(m_script.transport), m_protoTypes);
               !rule.empty()) {
        result = "FAILED in GameRunning: " + rule;
    } else if (!WIFEXITED(m_exitStatus) || WEXITSTATUS(m_exitStatus) != 0) {
        result = "FAILED in Exit: the player did not end with code 0";
    }
    // The player's output is shown when the player itself ended badly or had to be ended; for a
    // missed limit after a normal exit it would add nothing to the verdict.
    if (!result.empty() && (timedOut || !WIFEXITED(m_exitStatus) || WEXITSTATUS(m_exitStatus) != 0))
        tailPlayerOutput();
    const std::string ownStart = ownStartDetail();
    if (!ownStart.empty()) say(ownStart);
    if (result.empty()) {
        // The starter's closing steps run only after a road that passed up to here, and they can
        // still fail it.
        result = m_launcher.finish(print);
        if (!result.empty()) result = "FAILED in " + result;
    }

    m_services.stop();
    m_launcher.cleanUp();
    // The connection is closed before the private server is stopped, because Xlib by default ends
    // the whole process when it finds its server gone.
    m_windows.reset();
    m_xvfb.reset();
    if (!result.empty()) {
        say(result);
        return 1;
    }
    // The starter's last steps belong to the road's time.
    const int64_t allMs = (steadyNowUs() - m_startSteadyUs) / 1000;
    // Adding 500 before the division rounds to the nearest second: 41600 ms prints as 42 s.
    say(std::string(m_launcher.okText()) + " in " + std::to_string((allMs + 500) / 1000) + " s");
    return 0;
}

}  // namespace

int runRoad(const RoadScript& script, std::FILE* out, PlayerStarter& starter) {
    // A new object for each call, so no figures carry over from one road to the next.
    Road road(script, out, starter);
    return road.run();
}

int runRoad(const RoadScript& script, std::FILE* out) {
    // Lives in this frame until the road has returned, which the reference kept by Road requires.
    LauncherStandIn standIn;
    return runRoad(script, out, standIn);
}

}  // namespace testbed
