/*
 * Runs the real launcher as a child process and drives it from outside, finding page elements by
 * flat colour in captured window pictures, clicking and typing at them, and confirming steps by
 * log lines or by the next picture. start() prepares folders, settings and accounts, forks the
 * launcher, signs in, starts a game and returns the player's pid. playerEnded() and endPlayer()
 * then follow that player through a pidfd and the launcher's log, because it is the launcher's
 * child and not ours. finish() needs the page start() left behind and goes on through sign-out,
 * tray exit and the secret scans. waitFor() paces the steps and gives up early once the launcher
 * has been reaped, which m_launcherEnded and m_launcherStatus record. cleanUp() ends whatever
 * still runs and removes the folders.
 */
#include "tests/peers/testbed/launcher_road.h"

#include "tests/peers/testbed/inherited_descriptors.h"
#include "tests/peers/testbed/road_runner.h"
#include "tests/peers/testbed/secret_scan.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace testbed {

namespace {

// What the front end fills flat: its primary buttons (登录, 启动游戏), its
// sign-out button, the sign-in form's fields, and the game-state badge
// after "start" and "finish".
constexpr uint32_t kButtonFill = 0x2b6cff;
constexpr uint32_t kSignOutFill = 0x8c2e6e;
constexpr uint32_t kFieldFill = 0x262626;
constexpr uint32_t kStartedFill = 0x1f8a4c;
constexpr uint32_t kFinishedFill = 0x9a6a12;
constexpr int kButtonMinWidth = 40, kButtonMinHeight = 16;
constexpr int kFieldMinWidth = 120, kFieldMinHeight = 16;
constexpr int kBadgeMinWidth = 30, kBadgeMinHeight = 12;

constexpr const char* kMainWindowTitle = "MORVA云游戏";
// The origin the launcher serves its front end under: the sign-in service
// lets that page read its answers.
constexpr const char* kPageOrigin = "morvafe://frontend";
// The tray menu is recognised by being new and by its size, so finish() has to pass over a window
// of this title by name.
constexpr const char* kShadowTitle = "ShadowFrameWindow";
// Both sign-in and sign-out lines are matched as substrings, so a timestamp in front does no harm,
// but the wording must stay the same as what the launcher logs.
constexpr const char* kSignedInLine = "MVCoreDelegate: signed in, user ";
constexpr const char* kSignedOutLine = "MVCoreDelegate: signed out";
// What secrets() holds, in its order.
constexpr const char* kSecretNames[] = {"the ticket", "the session key", "the launch token"};
// Findings named in a failure at most.
constexpr size_t kFindingsShown = 8;
// Pause between two polls. Many conditions capture a picture or read the log files again, so this
// also bounds how often that work is done.
constexpr int kPollMs = 100;
// The browser engine's first start under a sanitizer takes its time.
constexpr int kWindowLimitMs = 90000;
constexpr int kPageLimitMs = 60000;
constexpr int kStepLimitMs = 30000;
constexpr int kExitLimitMs = 30000;
// Read of the launcher's log files, at most this much of each.
constexpr std::streamsize kLogReadLimit = 8 << 20;
// Lines of the launcher's output (its player's too) shown when it failed.
constexpr size_t kOutputTail = 40;
// After the player's end the launcher logs it at once; this long at most.
constexpr int64_t kEndLineLimitUs = 10 * 1000 * 1000;

// Limits are measured on the steady clock, so a change of the system time neither shortens nor
// stretches them.
int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The status waitpid gives for what the launcher logged: the exit code, or
// 128 + the signal.
int waitStatusOf(int logged) { return logged >= 128 ? (logged - 128) & 0x7f : (logged & 0xff) << 8; }

// A failure to create the folders is not reported by itself: opening the file then fails too, and
// the stream's state carries that to the return value.
bool writeFile(const std::string& path, const std::string& text) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Closed before the state is read, because buffered text may reach the file only now and a
    // failed write shows up here.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

// The condition is tried before the launcher and the clock are looked at, so it runs at least once
// and a condition already met counts even if the launcher has just ended. The time is checked
// between tries, so a slow condition can overrun the limit by its own length.
template <typename Ready>
bool LauncherRoad::waitFor(int limitMs, Ready ready) {
    const int64_t endUs = steadyUs() + limitMs * 1000LL;
    while (true) {
        if (ready()) return true;
        if (!launcherRunning() || steadyUs() > endUs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

// Reaps the launcher as a side effect. The kernel hands out an exit status once, so it is kept
// here for the later messages, and the flag stops further waits on a pid that may by then belong
// to another process.
bool LauncherRoad::launcherRunning() {
    if (m_launcher <= 0 || m_launcherEnded) return false;
    int status = 0;
    if (waitpid(m_launcher, &status, WNOHANG) == m_launcher) {
        m_launcherEnded = true;
        m_launcherStatus = status;
        return false;
    }
    return true;
}

// Reads the files afresh on each call and keeps no position, so a caller that polls sees old lines
// again together with the new ones. A missing folder gives no lines rather than an error, which is
// the normal state before the launcher first logs.
std::vector<std::string> LauncherRoad::launcherLog() const {
    std::vector<std::string> lines;
    const std::string folder = m_home.home() + "/config/Norvane/MORVA/logs";
    std::error_code error;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().extension() == ".log") files.push_back(entry.path().string());
    // Directory order is unspecified; sorting by path makes "first line" and "last line" mean the
    // same from one call to the next.
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
        std::ifstream in(file);
        // The buffer has the full limit of 8 MiB and is cut to what was really read. A shorter
        // file puts the stream into a failed state, but gcount() still holds its length; a file
        // that could not be opened gives 0 and so no lines.
        std::string text(static_cast<size_t>(kLogReadLimit), '\0');
        in.read(text.data(), kLogReadLimit);
        text.resize(static_cast<size_t>(in.gcount()));
        size_t from = 0;
        // "a\nb" gives "a" and "b", and a trailing newline adds no empty line. The last piece is
        // taken even without its newline, so a line the launcher is still writing can come back
        // cut short.
        while (from < text.size()) {
            size_t end = text.find('\n', from);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(from, end - from));
            from = end + 1;
        }
    }
    return lines;
}

std::string LauncherRoad::logLine(const std::string& part) const {
    for (const std::string& line : launcherLog())
        if (line.find(part) != std::string::npos) return line;
    return std::string();
}

// Looked up anew for each use, so a window that was moved, resized or created again is still
// found. The least width of 400 passes over small windows with the same title; `out` stays
// untouched when nothing fits.
bool LauncherRoad::mainWindow(PlayerWindow& out) {
    for (const PlayerWindow& window : m_windows->windowsOf(m_launcher)) {
        if (window.title != kMainWindowTitle || window.width < 400) continue;
        out = window;
        return true;
    }
    return false;
}

// An empty result can mean that the colour is absent, that the window is not shown or that the
// capture failed. The waits treat all three as "not yet" and try again with a new picture.
std::vector<PictureBox> LauncherRoad::fills(uint32_t rgb, int minWidth, int minHeight) {
    PlayerWindow window;
    WindowPicture picture;
    if (!mainWindow(window) || !m_windows->capture(window, picture)) return {};
    return regionsOf(picture, rgb, minWidth, minHeight);
}

// The box comes from an earlier picture while the window is looked up now, so the page must not
// have changed its layout in between.
bool LauncherRoad::clickInMain(const PictureBox& box) {
    PlayerWindow window;
    return mainWindow(window) && m_windows->click(window, box.centreX(), box.centreY());
}

// Best effort: without a configured folder, a window or a picture it returns silently, so a
// missing screenshot does not change a step's outcome.
void LauncherRoad::screenshot(const char* name) {
    if (m_script.screenshotFolder.empty()) return;
    PlayerWindow window;
    WindowPicture picture;
    if (!mainWindow(window) || !m_windows->capture(window, picture)) return;
    std::error_code ignored;
    std::filesystem::create_directories(m_script.screenshotFolder, ignored);
    writePpm(picture, (m_script.screenshotFolder + "/" + name + ".ppm").c_str());
}

// Keeps a sliding window of kOutputTail lines while reading, so a long output is never held whole.
// The file takes both stdout and stderr of the launcher, see the dup2 calls in start().
void LauncherRoad::tailOutput(const RoadPrinter& print) const {
    std::ifstream in(playerOutputFile());
    std::deque<std::string> tail;
    std::string line;
    while (std::getline(in, line)) {
        tail.push_back(line);
        if (tail.size() > kOutputTail) tail.pop_front();
    }
    if (tail.empty()) return;
    print.say("launcher output, last lines:");
    for (const std::string& l : tail) print.say("  | " + l);
}

// When the launcher is known to have ended, its exit code or signal replaces `what`, since a page
// that never changed is then merely the consequence. The picture is tried first, while the window
// may still be there.
std::string LauncherRoad::stepFailure(const std::string& step, const std::string& what) {
    screenshot("failed");
    if (m_launcherEnded) {
        tailOutput(m_print);
        const int s = m_launcherStatus;
        return "Launcher: " + step + ": MORVA ended meanwhile (" +
               (WIFEXITED(s) ? "exit code " + std::to_string(WEXITSTATUS(s))
                             : "signal " + std::to_string(WTERMSIG(s))) +
               ")";
    }
    return "Launcher: " + step + ": " + what;
}

// Unread files are a failure, because nothing can be said about their content, and so is a scan
// that read no file at all, which would otherwise pass without having looked at anything.
std::string LauncherRoad::scanFiles(const std::string& when) {
    const SecretScanResult scan = findSecrets(m_home.home(), secrets());
    const std::string step = "files " + when;
    if (!scan.unread.empty())
        return stepFailure(step,
                           std::to_string(scan.unread.size()) + " files unread, " + scan.unread.front());
    if (scan.filesRead == 0) return stepFailure(step, "no file in " + m_home.home());
    if (!scan.findings.empty()) {
        std::string list;
        for (size_t i = 0; i < scan.findings.size() && i < kFindingsShown; ++i) {
            const SecretFinding& f = scan.findings[i];
            // f.secret is an index into the list secrets() returned, so kSecretNames must keep
            // that order and length. With 10 findings the loop names 8 and the text ends in "; 2
            // more".
            list += (list.empty() ? "" : "; ") + std::string(kSecretNames[f.secret]) + " (" + f.form +
                    ") in " + f.file;
        }
        if (scan.findings.size() > kFindingsShown)
            list += "; " + std::to_string(scan.findings.size() - kFindingsShown) + " more";
        return stepFailure(step, "credentials in clear: " + list);
    }
    m_print.step("no credential in the " + std::to_string(scan.filesRead) +
                 " files of the launcher's folders " + when);
    return std::string();
}

// Each failure sets `why` and returns -1. The unnamed parameter is the player's path, not needed
// here because the launcher picks the program it starts.
pid_t LauncherRoad::start(TestbedServices& services, const std::string&, const std::string& display,
                          const RoadPrinter& print, std::string& why) {
    // Stays true until the fork has succeeded, so failedInSetUp() can tell trouble with the
    // testbed from a launcher that misbehaves.
    m_setUpFailed = true;
    m_print = print;
    m_launcherPath = m_script.launcherPath.empty() ? std::string(MORVA_PATH) : m_script.launcherPath;
    if (access(m_launcherPath.c_str(), X_OK) != 0) {
        why = "Init: the launcher program " + m_launcherPath + " is not there";
        return -1;
    }
    m_windows = std::make_unique<PlayerWindows>(display);
    if (!m_windows->connected() || !m_windows->canClick()) {
        why = "Init: display " + display + " cannot be opened or has no XTest";
        return -1;
    }
    if (!m_home.makeHome(why) || !m_home.writePlayerSettings(services, why)) {
        why = "Init: " + why;
        return -1;
    }
    // The launcher's folders are there too.
    print.say("road: private folders of the player in " + m_home.home());

    // The account the page signs in: a ticket for an open id, issued with
    // the session key and launch token the schedule service then takes.
    m_openId = "roadplayer";
    m_userId = "road-user";
    // The same three values go to the sign-in service, to the session check and, through
    // secrets(), to the scans, so the scans look for exactly what the launcher was given.
    m_ticket = randomHex();
    m_sessionKey = randomHex();
    m_launchToken = randomHex();
    services.signIn().allowOrigin(kPageOrigin);
    services.signIn().addZkTicket(m_ticket, m_openId,
                                  signin_peer::ZkUser{m_userId, m_sessionKey, m_launchToken});
    services.acceptSession(m_sessionKey, m_launchToken);
    // Put together without any escaping, so neither address may hold a quote or a backslash. It is
    // written before the fork so that the launcher finds it from its first moment on.
    const std::string settings = "{\"authApiBase\":\"" + services.signInBase() + "\",\"gameApiBase\":\"" +
                                 services.webApiBase() + "\"}";
    if (!writeFile(m_home.home() + "/config/Norvane/MORVA/cfvault.config", settings)) {
        why = "Init: cannot write the launcher's cfvault.config";
        return -1;
    }
    // What a launcher that kept its browser cache and cookies on disk left
    // of a sign-in: the launcher must not keep it (the file scans find it).
    const std::string profile = m_home.home() + "/config/Norvane/MORVA/cache";
    const std::string leftover = "{\"code\":\"" + m_ticket + "\",\"session_key\":\"" + m_sessionKey +
                                 "\",\"morva_token\":\"" + m_launchToken + "\"}";
    if (!writeFile(profile + "/Cache/0f1e2d3c4b5a6978_0", leftover) ||
        !writeFile(profile + "/storage/Cookies", "morva_token" + m_launchToken)) {
        why = "Init: cannot write the earlier launcher's browser files";
        return -1;
    }

    // A screen has one owner of the tray selection, so a host of our own is started only where
    // there is none. It has to be there before the launcher, whose icon finish() later clicks.
    if (trayManagerPresent(display)) {
        print.step("the display's own tray host serves the tray icon");
    } else {
        m_tray = std::make_unique<TrayHost>(display);
        if (!m_tray->start(why)) {
            why = "Init: the tray host: " + why;
            return -1;
        }
        print.step("tray host of our own on " + display);
    }

    std::vector<std::string> entries = m_home.childEnvironment(services, display);
    // rfind with position 0 is a "starts with" test. Flags already present in the environment are
    // kept, and the defaults are added only when there are none.
    bool engineFlags = false;
    for (const std::string& e : entries)
        engineFlags = engineFlags || e.rfind("QTWEBENGINE_CHROMIUM_FLAGS=", 0) == 0;
    // As root and without a GPU the browser engine runs only so.
    if (!engineFlags) entries.push_back("QTWEBENGINE_CHROMIUM_FLAGS=--no-sandbox --disable-gpu");
    entries.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
    // envp points into the strings of `entries`, so the list must be complete by now: another
    // push_back could move the strings and leave the pointers dangling. execve needs the closing
    // null pointer.
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Truncated, so a tail printed later shows this run alone. The descriptor itself closes on
    // exec, but the copies dup2 makes as 1 and 2 do not.
    const int output = ::open(playerOutputFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0) {
        why = "Init: cannot open the launcher's output file";
        return -1;
    }
    // Path and argument list are built before the fork, because a child forked from a program with
    // several threads must not allocate memory before its exec.
    std::string path = m_launcherPath;
    std::vector<char*> argv = {path.data(), nullptr};
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The kernel kills the launcher when the thread that forked it ends, so no launcher
        // outlives an aborted run. That thread must therefore live as long as the launcher is
        // needed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent died before the prctl call took effect, no signal would come any more; a
        // changed parent pid shows that case.
        if (getppid() != parent) _exit(127);
        dup2(output, 1);
        dup2(output, 2);
        // Leaves the launcher with descriptors 0 to 2. Anything else open in the testbed would be
        // passed on to it and could reach the player as well.
        close_range(3, ~0U, 0);
        execve(path.c_str(), argv.data(), envp.data());
        // Reached only if the exec failed. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise be written twice.
        _exit(127);
    }
    ::close(output);
    if (pid < 0) {
        why = "Init: fork failed";
        return -1;
    }
    // From here on cleanUp() has a process to kill and reap, and a failure counts as the
    // launcher's instead of the set-up's.
    m_launcher = pid;
    m_setUpFailed = false;
    print.step("MORVA started (pid " + std::to_string(pid) + ")");

    PlayerWindow main;
    if (!waitFor(kWindowLimitMs, [&] { return mainWindow(main); })) {
        why = stepFailure("main window", "not shown within " + std::to_string(kWindowLimitMs / 1000) + " s");
        return -1;
    }
    print.step("main window shown, " + std::to_string(main.width) + " x " + std::to_string(main.height));

    std::vector<PictureBox> buttons, fields;
    if (!waitFor(kPageLimitMs, [&] {
            buttons = fills(kButtonFill, kButtonMinWidth, kButtonMinHeight);
            fields = fills(kFieldFill, kFieldMinWidth, kFieldMinHeight);
            // One button together with at least two fields marks the sign-in form; the games page
            // is told from it by having two buttons or more. The lists keep the picture that
            // passed, and the clicks below use its boxes.
            return buttons.size() == 1 && fields.size() >= 2;
        })) {
        why =
            stepFailure("page", "no sign-in form shown within " + std::to_string(kPageLimitMs / 1000) + " s");
        return -1;
    }
    print.step("page loaded: sign-in form");
    screenshot("page-signin");

    // Which field gets what rests on the order of the found regions: the first takes the open id,
    // the second the ticket. The chain stops at the first click or text that fails.
    if (!clickInMain(fields[0]) || !m_windows->typeText(m_openId) || !clickInMain(fields[1]) ||
        !m_windows->typeText(m_ticket) || !clickInMain(buttons[0])) {
        why = stepFailure("sign-in", "the form could not be filled in");
        return -1;
    }
    std::string signedIn;
    // The assignment inside the condition keeps the line found, so the message below can print
    // what follows the prefix.
    if (!waitFor(kStepLimitMs, [&] { return !(signedIn = logLine(kSignedInLine)).empty(); })) {
        why = stepFailure("sign-in",
                          "account and ticket typed, 登录 clicked, but the launcher took no sign-in");
        return -1;
    }
    print.step("account and ticket typed, 登录 clicked: signed in as " +
               signedIn.substr(signedIn.find(kSignedInLine) + std::string(kSignedInLine).size()));

    if (!waitFor(kStepLimitMs, [&] {
            buttons = fills(kButtonFill, kButtonMinWidth, kButtonMinHeight);
            // The sign-in form has a single button of this colour, so two or more prove that the
            // page has changed. The page must therefore list at least two games.
            return buttons.size() >= 2;
        })) {
        why = stepFailure("games", "the page shows no games after the sign-in");
        return -1;
    }
    print.step("page lists " + std::to_string(buttons.size()) + " games");
    screenshot("page-games");

    const std::string startedPrefix = "MVCoreDelegate: player ";
    const std::string startedSuffix = " started for game " + std::string(kLauncherGameId);
    std::string started;
    // Taken just before the click, so nothing the click sets off can carry an earlier time. It is
    // wall-clock time, unlike the limits.
    m_clickedWallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // The loop does not stop at the first match, so the last matching line in file order wins.
    if (!clickInMain(buttons[0]) || !waitFor(kStepLimitMs, [&] {
            for (const std::string& line : launcherLog())
                if (line.find(startedSuffix) != std::string::npos &&
                    line.find(startedPrefix) != std::string::npos)
                    started = line;
            return !started.empty();
        })) {
        why = stepFailure("launch", "启动游戏 clicked, but the launcher started no player");
        return -1;
    }
    // In "MVCoreDelegate: player 4321 started for game ..." this is the position of the 4; atoi
    // stops at the blank and gives 4321. Text that is no number gives 0, which the check below
    // turns into a failure.
    const size_t at = started.find(startedPrefix) + startedPrefix.size();
    m_player = static_cast<pid_t>(std::atoi(started.c_str() + at));
    // The player is not our child, so waitpid cannot watch it. A pidfd can be polled for its end
    // and stays tied to this one process even if the pid is given out again.
    m_playerFd = m_player > 0 ? static_cast<int>(syscall(SYS_pidfd_open, m_player, 0)) : -1;
    if (m_playerFd < 0) {
        why = stepFailure("launch", "the player the launcher started is already gone");
        return -1;
    }
    print.step("启动游戏 clicked: player started (pid " + std::to_string(m_player) +
               ") by the launcher for game " + kLauncherGameId);
    // What the player holds of the launcher's, read at once: what it
    // inherited is there from its exec on.
    std::vector<ForeignDescriptor> foreign;
    std::string unread;
    if (!inheritedDescriptors(m_launcher, m_player, foreign, unread)) {
        // A pidfd becomes readable when its process ends. With no waiting time, a result of 0
        // means the player still runs, so descriptors that could not be read are then a failure of
        // their own.
        struct pollfd gone {
            m_playerFd, POLLIN, 0
        };
        // A player that ended already fails the steps that follow.
        if (poll(&gone, 1, 0) == 0) {
            why = stepFailure("descriptors", unread);
            return -1;
        }
    } else if (!foreign.empty()) {
        std::string list;
        for (const ForeignDescriptor& f : foreign)
            list += (list.empty() ? "" : ", ") + std::to_string(f.fd) + " -> " + f.target;
        why = stepFailure("descriptors", "the player holds " + std::to_string(foreign.size()) +
                                             " of the launcher's descriptors: " + list);
        return -1;
    } else {
        print.step("player holds only its own descriptors and the hand-off block");
    }
    if (!waitFor(kStepLimitMs,
                 [&] { return !fills(kStartedFill, kBadgeMinWidth, kBadgeMinHeight).empty(); })) {
        why = stepFailure("launch", "the page does not show the game started");
        return -1;
    }
    print.step("page shows the game started");
    screenshot("page-start");
    return m_player;
}

// Works in two stages over repeated calls: the pidfd tells that the player is gone, then the
// launcher's log tells how, since the exit status goes to the parent alone. False means "ask
// again"; without a player it returns true and leaves `status` alone.
bool LauncherRoad::playerEnded(pid_t pid, int& status) {
    if (m_playerFd < 0) return true;
    struct pollfd gone {
        m_playerFd, POLLIN, 0
    };
    // Zero stands for "not seen to end yet". The time is set once, so the limit for the log line
    // counts from the first sighting and not from the latest call.
    if (m_playerGoneUs == 0) {
        if (poll(&gone, 1, 0) <= 0) return false;
        m_playerGoneUs = steadyUs();
    }
    // The launcher reaps its player and logs the status.
    if (steadyUs() - m_lastLogReadUs < 200 * 1000) return false;
    // Limits the reading of the whole log to once in 200 ms, however often the caller asks.
    m_lastLogReadUs = steadyUs();
    const std::string prefix = "MVCoreDelegate: player " + std::to_string(pid) + " ended, status ";
    const std::string line = logLine(prefix);
    if (!line.empty()) {
        // A logged 3 becomes 3 << 8 = 768, which WEXITSTATUS reads as 3; a logged 139 becomes 139
        // - 128 = 11, which WTERMSIG reads as signal 11.
        status = waitStatusOf(std::atoi(line.c_str() + line.find(prefix) + prefix.size()));
        return true;
    }
    // Without the line the wait ends after the limit, or as soon as the launcher itself is gone,
    // as it can then log nothing more.
    if (steadyUs() - m_playerGoneUs > kEndLineLimitUs || !launcherRunning()) {
        status = 255 << 8;  // no status known: never a success
        return true;
    }
    return false;
}

int LauncherRoad::endPlayer(pid_t pid) {
    // Sent through the pidfd, so a pid reused in the meantime cannot be hit.
    if (m_playerFd >= 0) syscall(SYS_pidfd_send_signal, m_playerFd, SIGKILL, nullptr, 0);
    // As a wait status the bare number reads "killed by SIGKILL", the answer should no other
    // status arrive in time.
    int status = SIGKILL;
    // One second longer than the limit in playerEnded(), so that a missing log line normally runs
    // out there first and gives its own status.
    const int64_t endUs = steadyUs() + kEndLineLimitUs + 1000 * 1000;
    while (steadyUs() < endUs && !playerEnded(pid, status))
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    return status;
}

// Returns "" when all steps passed, else the first failure. The player must have ended before, as
// the first wait is for the page's finished badge.
std::string LauncherRoad::finish(const RoadPrinter& print) {
    m_print = print;
    if (!waitFor(kStepLimitMs,
                 [&] { return !fills(kFinishedFill, kBadgeMinWidth, kBadgeMinHeight).empty(); }))
        return stepFailure("finish", "the page does not show the game finished");
    print.step("page shows the game finished");
    screenshot("page-finish");

    // What the sign-in left on disk, then what the sign-out leaves; the
    // ticket, session key and launch token must be in none of the
    // launcher's files in any form (data.db holds them protected).
    std::string failure = scanFiles("while signed in");
    if (!failure.empty()) return failure;
    std::vector<PictureBox> signOut;
    if (!waitFor(kStepLimitMs, [&] {
            signOut = fills(kSignOutFill, kButtonMinWidth, kButtonMinHeight);
            return signOut.size() == 1;
        }))
        return stepFailure("sign-out", "the page shows no sign-out button");
    if (!clickInMain(signOut[0])) return stepFailure("sign-out", "the button could not be clicked");
    if (!waitFor(kStepLimitMs, [&] { return !logLine(kSignedOutLine).empty(); }))
        return stepFailure("sign-out", "退出登录 clicked, but the launcher took no sign-out");
    // The log line shows that the launcher signed the user out, this wait that the page followed;
    // the test is the one start() used for the form.
    if (!waitFor(kStepLimitMs, [&] {
            return fills(kButtonFill, kButtonMinWidth, kButtonMinHeight).size() == 1 &&
                   fills(kFieldFill, kFieldMinWidth, kFieldMinHeight).size() >= 2;
        }))
        return stepFailure("sign-out", "the page does not show the sign-in form again");
    print.step("退出登录 clicked: signed out, the page shows the sign-in form");
    screenshot("page-signed-out");
    failure = scanFiles("after the sign-out");
    if (!failure.empty()) return failure;

    // The tray icon: the launcher's small window docked in the tray.
    std::set<unsigned long> before;
    PlayerWindow icon;
    // The icon is known by size alone: the first window of the launcher with both sides from 8 to
    // 64 pixels.
    const bool found = waitFor(kStepLimitMs, [&] {
        for (const PlayerWindow& w : m_windows->windowsOf(m_launcher)) {
            if (w.width >= 8 && w.width <= 64 && w.height >= 8 && w.height <= 64) {
                icon = w;
                return true;
            }
        }
        return false;
    });
    if (!found) return stepFailure("tray", "no tray icon of the launcher");
    // Noted before the right-click, so that the menu can be told from windows that were there
    // already, the icon among them.
    for (const PlayerWindow& w : m_windows->windowsOf(m_launcher)) before.insert(w.id);
    PlayerWindow menu;
    // A press the icon has not seen yet (still mapping) is lost; clicked again then.
    const bool opened = waitFor(kStepLimitMs, [&] {
        // Button 3 is the right one in X. Each try clicks and then gives the menu 2 s to appear;
        // the outer wait repeats this until its own limit, which it checks between tries.
        m_windows->click(icon, icon.width / 2, icon.height / 2, 3);
        return waitFor(2000, [&] {
            for (const PlayerWindow& w : m_windows->windowsOf(m_launcher)) {
                if (before.count(w.id) || w.title == kMainWindowTitle || w.title == kShadowTitle) continue;
                // The bounds on the size keep other new windows, such as tiny helpers or large
                // frames, from being taken for the menu.
                if (w.height >= 40 && w.height <= 200 && w.width >= 40) {
                    menu = w;
                    return true;
                }
            }
            return false;
        });
    });
    if (!opened) return stepFailure("tray", "right-clicked, but no tray menu opened");
    // Two entries of equal height: 打开主窗口, then 退出MORVA.
    m_windows->click(menu, menu.width / 2, menu.height * 3 / 4);
    print.step("tray menu opened with a right-click, 退出MORVA clicked");
    const int64_t endUs = steadyUs() + kExitLimitMs * 1000LL;
    // Not waitFor(), which reports the launcher's end as a failure: here the end is what is waited
    // for. launcherRunning() also collects the status checked below.
    while (launcherRunning() && steadyUs() < endUs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    if (!m_launcherEnded)
        return "Launcher: exit: MORVA still runs " + std::to_string(kExitLimitMs / 1000) +
               " s after the tray's exit";
    const int s = m_launcherStatus;
    // A normal exit with code 0 is required, so an end by a signal fails as well. The text is made
    // here because this end was asked for, while stepFailure() would report it as having come
    // "meanwhile".
    if (!WIFEXITED(s) || WEXITSTATUS(s) != 0) {
        tailOutput(print);
        return "Launcher: exit: MORVA ended with " + (WIFEXITED(s)
                                                          ? "exit code " + std::to_string(WEXITSTATUS(s))
                                                          : "signal " + std::to_string(WTERMSIG(s)));
    }
    print.step("MORVA ended with exit code 0");
    // Whatever the engine kept for later is written by now.
    failure = scanFiles("after MORVA's exit");
    if (!failure.empty()) return failure;

    // Compares the plain values line by line. An empty secret is skipped, since searching for an
    // empty string succeeds in any line.
    int leaks = 0;
    for (const std::string& line : launcherLog())
        for (const std::string& secret : secrets())
            if (!secret.empty() && line.find(secret) != std::string::npos) ++leaks;
    if (leaks > 0)
        return "Launcher: log: credentials in " + std::to_string(leaks) + " lines of the launcher's log";
    return std::string();
}

// Also run by the destructor, so it must stand being called twice: the descriptor is reset to -1
// and the launcher marked as ended once dealt with. The folders go last, when the processes that
// write into them have been killed.
void LauncherRoad::cleanUp() {
    if (m_playerFd >= 0) {
        struct pollfd gone {
            m_playerFd, POLLIN, 0
        };
        // Signals the player only while poll says that it still runs; the descriptor is closed in
        // either case.
        if (poll(&gone, 1, 0) == 0) syscall(SYS_pidfd_send_signal, m_playerFd, SIGKILL, nullptr, 0);
        ::close(m_playerFd);
        m_playerFd = -1;
    }
    if (m_launcher > 0 && !m_launcherEnded) {
        // m_launcherEnded guards this kill: once reaped, the pid could name a stranger's process.
        kill(m_launcher, SIGKILL);
        int status = 0;
        // Blocks until the killed launcher is reaped, so no zombie stays behind, and starts again
        // when a signal interrupts the wait.
        while (waitpid(m_launcher, &status, 0) < 0 && errno == EINTR) {
        }
        m_launcherEnded = true;
        m_launcherStatus = status;
    }
    // Stopped after the launcher, so the icon does not lose its host while the launcher still
    // runs.
    if (m_tray) m_tray->stop();
    m_windows.reset();
    m_home.removeHome();
}

// The road keeps its own copy of the script, and its destructor cleans up however runRoad() comes
// back.
int runLauncherRoad(const RoadScript& script, std::FILE* out) {
    LauncherRoad road(script);
    return runRoad(script, out, road);
}

}  // namespace testbed
