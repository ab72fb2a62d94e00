/*
 * Plays the launcher's part for a test run: makes private folders, signs a test account in at the
 * testbed, and starts the player with the resulting credentials. start() runs the steps in their
 * needed order: makeHome() redirects the XDG variables, signIn() fills the session key and launch
 * token, and startPlayer() writes settings and environment, then forks. The sign-in result arrives
 * on a library thread and crosses to the caller through SignInWatch. The folders and the changed
 * environment last until removeHome(), which the destructor also calls.
 */
#include "tests/peers/testbed/launcher_stand_in.h"

#include "platform/handoff/security_data.h"
#include "signkit/user.h"
#include "signkit/user_event_codes.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

extern char** environ;

namespace testbed {

namespace {

// The timeout message in signIn() spells this limit out as 30 s, so the two change together.
constexpr int kSignInLimitMs = 30000;
// Paired by index with the folders array in makeHome(): XDG_CONFIG_HOME gets config, TMPDIR gets
// tmp. A reordering here needs the same one there.
const char* const kXdgVariables[] = {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME",
                                     "XDG_DATA_HOME",   "XDG_CACHE_HOME",  "TMPDIR"};

// The outcome of the test account's sign-in, raised on the library's worker.
class SignInWatch : public cg::client::user::IUserCallback {
public:
    void onUserEvent(int kind, int code, int, const void* data, int) override {
        // Freed before the kind is looked at, so that events this watch ignores release their data
        // too.
        std::free(const_cast<void*>(data));
        if (kind != cg::client::user::kUserEventCodeLogin) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_code = code;
        m_changed.notify_all();
    }
    // The sign-in's event code, 0 when none came within limitMs.
    int wait(int limitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers an event that arrived before the wait began, as well as spurious
        // wake-ups.
        m_changed.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return m_code != 0; });
        return m_code;
    }
    // Needed before each login: the watch is shared by the whole process, and a code left from an
    // earlier sign-in would end the next wait at once.
    void reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_code = 0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_code = 0;
};

// The account keeps its callback for the life of the process.
SignInWatch& signInWatch() {
    // Kept on the heap and not deleted, so no static destructor ends it while the library's worker
    // can still call it.
    static SignInWatch* watch = new SignInWatch;
    return *watch;
}

bool writeFile(const std::string& path, const std::string& text) {
    // An error here is not reported on its own: if the folder is missing, opening the file fails
    // and the return value shows it.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a write that fails only then, on a full disk for instance,
    // still turns the result false.
    out.close();
    return static_cast<bool>(out);
}

std::string jsonText(const std::string& text) {
    // The credentials are hex digits and letters; anything else is escaped
    // all the same.
    std::string out = "\"";
    for (const char c : text) {
        // A quote or backslash gets a backslash in front: a"b comes out as "a\"b", outer quotes
        // included.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string randomHex() {
    unsigned char bytes[16] = {};
    size_t got = 0;
    while (got < sizeof(bytes)) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from the bytes it already has.
        const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();  // no randomness: no credentials to make
        got += static_cast<size_t>(n);
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : bytes) {
        // High half first, two digits a byte: 0xa7 gives "a7", and 16 bytes give 32 digits.
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// The player is not ended here. Call endPlayer() first, or a running player loses its folders.
LauncherStandIn::~LauncherStandIn() { removeHome(); }

bool LauncherStandIn::makeHome(std::string& why) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/morva-road-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        why = "no private folder under /tmp";
        return false;
    }
    // Set as soon as the folder exists, so removeHome() also clears up after a failure further
    // down.
    m_home = pattern;
    for (const char* sub : {"config", "runtime", "state", "data", "cache", "tmp"}) {
        const std::string path = m_home + "/" + sub;
        if (mkdir(path.c_str(), 0700) != 0) {
            why = "cannot make " + path;
            return false;
        }
    }
    const std::string folders[] = {m_home + "/config", m_home + "/runtime", m_home + "/state",
                                   m_home + "/data",   m_home + "/cache",   m_home + "/tmp"};
    // The old values are kept for removeHome() and for finding the user's sound server. Call
    // removeHome() before making another home, or the private paths would be saved as the old
    // values.
    for (size_t i = 0; i < std::size(kXdgVariables); ++i) {
        const char* before = std::getenv(kXdgVariables[i]);
        m_savedEnv[kXdgVariables[i]] = before ? before : "";
        setenv(kXdgVariables[i], folders[i].c_str(), 1);
    }
    return true;
}

bool LauncherStandIn::signIn(TestbedServices& services, std::string& why) {
    m_code = randomHex();
    m_userId = "road-user";
    signin_peer::User user;
    user.userId = m_userId;
    user.gender = "0";
    user.nickname = "road";
    user.sessionKey = randomHex();
    // The service has to know the token and the code before login() below presents that code.
    services.signIn().presetLaunchToken(user.sessionKey, randomHex());
    services.signIn().addCode(m_code, user);

    cg::client::user::IUser* account =
        cg::client::user::UserFactory::instance(cg::client::user::USER_ACCOUNT_TEST);
    if (account == nullptr) {
        why = "the sign-in library has no test account";
        return false;
    }
    SignInWatch& watch = signInWatch();
    watch.reset();
    account->setApiBase(services.signInBase().c_str());
    account->setAppName("MorvaRoad");
    account->setCallback(&watch);
    // A true result only means that the sign-in began; its outcome comes through the watch.
    if (!account->login(m_code.c_str())) {
        why = "the test account did not start its sign-in";
        return false;
    }
    const int code = watch.wait(kSignInLimitMs);
    if (code != cg::client::user::kCodeLoginOk) {
        why = code == 0 ? "the sign-in did not end within 30 s"
                        : "the sign-in failed with " + std::to_string(code);
        return false;
    }
    // Read back from the account instead of copied from `user`, so the player gets what the
    // sign-in really delivered. The token is then looked up by that session key.
    m_sessionKey = account->sessionKey();
    m_userId = account->userId();
    m_launchToken = services.signIn().launchToken(m_sessionKey);
    if (m_sessionKey.empty() || m_launchToken.empty()) {
        why = "the sign-in gave no session key or no launch token";
        return false;
    }
    // Reached only with both values non-empty, and before start() launches the player that will
    // present them.
    services.acceptSession(m_sessionKey, m_launchToken);
    return true;
}

bool LauncherStandIn::writePlayerSettings(TestbedServices& services, std::string& why) {
    const std::string vault = m_home + "/configvault.ini";
    const std::string upload = services.uploadBase();
    std::string settings = "[log]\ndebugview = true\nupload_url = " + upload +
                           "\n"
                           "[setting]\napi_service_base = " +
                           services.apiServiceBase() + "\nschedule_api_base = " + services.scheduleApiBase() +
                           "\nweb_api_base = " + services.webApiBase() +
                           "\n"
                           "[lumeta]\nevent_host = 127.0.0.1\nstrategy_host = 127.0.0.1\nport = " +
                           std::to_string(services.collectorPort()) +
                           "\n"
                           "[zdreport]\nurl = " +
                           upload + "/datareport\n";
    // The game server's key, then the rest of the game section.
    settings += services.gameServerSettings();
    // INI keys belong to the last section header above them, so this line joins the section that
    // gameServerSettings() leaves open.
    settings += "rate_control_port = " + std::to_string(services.rateControlPort()) + "\n";
    // Comes last, so extra text that begins without a header of its own also lands in that
    // section. Texts are joined as they are, and each must bring its own line breaks.
    settings += m_extraSettings;
    if (!writeFile(vault, settings) ||
        !writeFile(m_home + "/config/Norvane/Morva/MorvaCG.ini", "[env_check]\nignore_dwm=true\n")) {
        why = "cannot write the settings files";
        return false;
    }
    return true;
}

std::vector<std::string> LauncherStandIn::childEnvironment(TestbedServices& services,
                                                           const std::string& display) {
    // These entries replace inherited ones of the same name; the rest of the environment passes
    // through unchanged.
    std::map<std::string, std::string> changes = {
        {"MORVA_CONFIGVAULT_FILE", m_home + "/configvault.ini"},
        {"MORVA_STATSRELAY_SPOOL", spoolFile()},
        {"NETRELAY_ABILITY_PORT", std::to_string(services.probePort())},
        {"DISPLAY", display},
        {"QT_QPA_PLATFORM", "xcb"},
        {"HOME", m_home},
    };
    // Takes the current values, which are the private folders only once makeHome() has run.
    for (const char* name : kXdgVariables) changes[name] = std::getenv(name) ? std::getenv(name) : "";
    // Just a default: a value already set in this process is left to pass through.
    if (!std::getenv("QT_XCB_GL_INTEGRATION")) changes["QT_XCB_GL_INTEGRATION"] = "xcb_glx";
    // Sound goes to the user's sound server, which lives in the runtime
    // folder the player no longer sees.
    const std::string userRuntime = m_savedEnv["XDG_RUNTIME_DIR"];
    // Set only when the caller chose no server and the socket exists. A saved runtime folder of
    // /run/user/1000 gives unix:/run/user/1000/pulse/native.
    if (!std::getenv("PULSE_SERVER") && !userRuntime.empty() &&
        access((userRuntime + "/pulse/native").c_str(), F_OK) == 0)
        changes["PULSE_SERVER"] = "unix:" + userRuntime + "/pulse/native";
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Compares the name before the first '=', so DISPLAY=:0 is dropped in favour of the new
        // DISPLAY and no name appears twice.
        if (changes.count(entry.substr(0, entry.find('='))) == 0) entries.push_back(entry);
    }
    for (const auto& change : changes) entries.push_back(change.first + "=" + change.second);
    return entries;
}

pid_t LauncherStandIn::start(TestbedServices& services, const std::string& playerPath,
                             const std::string& display, const RoadPrinter& print, std::string& why) {
    // Stops at the first step that fails, with that step's reason in `why`. Folders already made
    // stay until cleanUp() or the destructor.
    if (!makeHome(why) || !signIn(services, why)) {
        why = "Init: the launcher stand-in: " + why;
        return -1;
    }
    print.say("road: private folders of the player in " + home());
    const pid_t pid = startPlayer(services, playerPath, display, why);
    if (pid < 0) {
        why = "Init: the launcher stand-in: " + why;
        return -1;
    }
    print.say("road: signed in as the test account, launch token taken, player started (pid " +
              std::to_string(pid) + ")");
    return pid;
}

// False while the player still runs. True means its exit status has been collected and the pid may
// be reused, so it must not go to endPlayer() afterwards.
bool LauncherStandIn::playerEnded(pid_t pid, int& status) { return waitpid(pid, &status, WNOHANG) == pid; }

// Expects a pid not yet collected by playerEnded(). Blocks until the killed player is reaped, so
// no zombie is left.
int LauncherStandIn::endPlayer(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

pid_t LauncherStandIn::startPlayer(TestbedServices& services, const std::string& playerPath,
                                   const std::string& display, std::string& why) {
    // Needs makeHome() and signIn() done: the settings go into the home, and the credentials block
    // below is built from the stored session key, token and user id.
    if (!writePlayerSettings(services, why)) return -1;
    // Everything the child needs is made before fork: after it, only calls
    // that are safe in a child of a threaded process.
    std::vector<std::string> entries = childEnvironment(services, display);
    std::vector<char*> envp;
    // The pointers lead into the strings of `entries`, which must stay unchanged until execve. The
    // null after them ends the list.
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const std::string json = "{\"sessionKey\":" + jsonText(m_sessionKey) +
                             ",\"morvaToken\":" + jsonText(m_launchToken) +
                             ",\"userId\":" + jsonText(m_userId) + "}";
    const int block = morva::platform::writeSecurityData(json);
    if (block < 0) {
        why = "the credentials block could not be written";
        return -1;
    }
    // Close-on-exec applies to this descriptor only; the copies that dup2 puts on 1 and 2 stay
    // open in the player.
    const int output = ::open(playerOutputFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0) {
        ::close(block);
        why = "cannot open the player's output file";
        return -1;
    }
    // The player finds the block at 3, as the launcher hands it on.
    constexpr int kBlockInPlayer = 3;
    std::string sd = std::to_string(kBlockInPlayer);
    std::string id = kRoadGameId;
    std::string name = kRoadGameName;
    std::string path = playerPath;
    std::vector<char*> argv = {path.data(), const_cast<char*>("-i"), id.data(), const_cast<char*>("-n"),
                               name.data(), const_cast<char*>("-s"), sd.data(), nullptr};
    // Taken before fork so that the child can tell whether its parent is still the same process.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The player ends with this process, however it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect would send no signal; a changed parent id
        // reveals that case. The kernel ties the signal to the thread that forked, so that thread
        // must outlive the player.
        if (getppid() != parent) _exit(127);
        // Copied before the block moves to 3, because `output` may itself hold number 3 and would
        // be replaced there.
        dup2(output, 1);
        dup2(output, 2);
        // Only the block and the standard streams reach the player. The
        // block is close-on-exec here: a copy made by dup2 is not, one left
        // on its own number has the flag cleared.
        if (block == kBlockInPlayer) {
            if (fcntl(block, F_SETFD, 0) != 0) _exit(127);
        } else if (dup2(block, kBlockInPlayer) != kBlockInPlayer) {
            _exit(127);
        }
        // Closes everything from 4 up, including descriptors that other code opened without
        // close-on-exec.
        close_range(kBlockInPlayer + 1, ~0U, 0);
        execve(path.c_str(), argv.data(), envp.data());
        // Reached only when execve failed. _exit skips the exit handlers and buffered output
        // copied from the parent. startPlayer() has still returned a pid by then, so the caller
        // sees this as a player that ended with 127.
        _exit(127);
    }
    // The credentials now live in the player alone.
    ::close(block);
    ::close(output);
    // Checked after the closes, so a failed fork leaves neither descriptor open.
    if (pid < 0) {
        why = "fork failed";
        return -1;
    }
    return pid;
}

void LauncherStandIn::removeHome() {
    if (m_home.empty()) return;
    for (const auto& saved : m_savedEnv) {
        // An empty saved value stands for a variable that was not set, so it is removed instead of
        // being set to nothing.
        if (saved.second.empty())
            unsetenv(saved.first.c_str());
        else
            setenv(saved.first.c_str(), saved.second.c_str(), 1);
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_home, ignored);
    // The empty name turns a second call, such as the destructor's after cleanUp(), into a no-op.
    m_home.clear();
}

}  // namespace testbed
