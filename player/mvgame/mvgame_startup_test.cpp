// The player's start-up and shutdown in this process, with recorders for
// the report clients and the log hook, against the fake web API, on a
// private Xvfb for the pointer speed (Qt itself runs offscreen).
//
// Reporting is on unless MVGAME_TEST_REPORTING=off (ctest runs both); the
// settings read it once per process.

#include "player/crash/crash_report.h"
#include "player/crash/pointer_speed.h"
#include "player/mvgame/morva_application.h"
#include "player/states/net_test_state.h"
#include "player/states/state_services.h"

#include "gamelink/base/time.h"
#include "gamelink/env/info.h"
#include "morvacommon/schedule/game_schedule_helper.h"
#include "morvacommon/setting/settings.h"
#include "outside/configvault/storage.h"
#include "platform/display/xvfb_server.h"
#include "platform/power/power_status.h"
#include "platform/testing/temp_tree.h"
#include "player/states/ui_state_test_support.h"
#include "tests/peers/schedule/fake_schedule_server.h"
#include "tests/peers/webapi/fake_web_api.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using morva::platform::testing::TempTree;

// Only the exact value "off" turns reporting off; unset or anything else leaves it on. SetUp
// writes the configuration from this answer and the tests choose their expected steps by it, so
// the two cannot disagree.
bool reportingOff() {
    const char* mode = std::getenv("MVGAME_TEST_REPORTING");
    return mode != nullptr && std::string(mode) == "off";
}

// Everything the start-up did through its seams, in order.
std::mutex g_stepsLock;
// Shared by the whole process and not emptied by a run, so a test that checks steps calls
// clearSteps() before it starts one.
std::vector<std::string> g_steps;

// Takes the lock because log lines can come from threads other than the test's, such as the region
// list's refresh thread.
void step(const std::string& what) {
    std::lock_guard<std::mutex> lock(g_stepsLock);
    g_steps.push_back(what);
}

// Returns a copy made under the lock, so a test can search it with iterators while a late thread
// still appends to the original.
std::vector<std::string> steps() {
    std::lock_guard<std::mutex> lock(g_stepsLock);
    return g_steps;
}

void clearSteps() {
    std::lock_guard<std::mutex> lock(g_stepsLock);
    g_steps.clear();
}

// Keeps info and error lines only and puts "log " in front, so a log line cannot be mistaken for a
// call recorded by one of the report clients. Lines of other levels are dropped, and a test that
// waits for one would not find it.
int recordLine(int level, const char*, int, const char*, const char* message) {
    if (level == REPORT_LOG_INFO || level == REPORT_LOG_ERROR) step(std::string("log ") + message);
    return 0;
}

// Calls the tests check leave a step beginning "report."; the rest have empty bodies and leave no
// trace. The dot matters: "report.init" is this client, while "report_init" is the report module's
// opening recorded in recordingServices().
struct RecordingReport : cg::client::report::IReport {
    void init(int64_t serverTimeMs) override { step("report.init " + std::to_string(serverTimeMs)); }
    void setGameId(const std::string& id) override { step("report.setGameId " + id); }
    void setCommonHeader(const std::string&, const std::string&) override {}
    void report(const std::string&, const std::map<std::string, std::string>&) override {}
    void reportRaw(const std::string&) override {}
    void reportCommon(int id, int code, const std::string& data, const std::string& ext) override {
        // The bar closes the data field. With data "1" and no ext the step is "report.common 24500
        // 0 1|", so a wanted text ending in "1|" does not match data such as "10" even though
        // inOrder() compares prefixes.
        step("report.common " + std::to_string(id) + " " + std::to_string(code) + " " + data + "|" + ext);
    }
    void reportErrorCode(int, int, int, int, const std::string&) override {}
    void reportSysInfo() override { step("report.sysInfo"); }
    void reportRouterInfo() override { step("report.routerInfo"); }
    void uninit() override { step("report.uninit"); }
};

struct RecordingZdReport : cg::client::report::IZdReport {
    void init() override { step("zd.init"); }
    void uninit() override { step("zd.uninit"); }
    void reportSysInfo() override { step("zd.sysInfo"); }
    void reportGameInfo(const char*, const char*, int64_t, int64_t, int64_t) override {}
    void reportDebugInfo(const char*, const char*, const char*, const char*) override {}
};

// MorvaServices holds the clients as plain pointers it does not own, so the recorders live at
// namespace scope and outlast each application built on them.
RecordingReport g_report;
RecordingZdReport g_zdReport;

// The name has to equal the one the single-instance guard opens in the runtime directory. If the
// two drift apart, the lock taken in ASecondPlayerUndoesOnlyWhatItDid no longer stops the second
// player.
const char kGuardFile[] = "morva_client_single_event{0B8EC0F8-F308-4387-B3A7-1346C642CABF}.lock";

// One home, display and web API for the whole process.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        chmod(home.root().c_str(), 0700);
        home.mkdir("runtime");
        // The XDG rules ask for a runtime directory that only its owner can use, hence mode 0700
        // whatever the umask gave.
        chmod(home.path("runtime").c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", home.path("runtime").c_str(), 1);
        setenv("XDG_CONFIG_HOME", home.path("config").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        xvfb = std::make_unique<morva::platform::testing::XvfbServer>();
        ASSERT_TRUE(xvfb->running());
        // The display's name is known only once the server runs, so this follows the check above;
        // the pointer speed is then read and written on the private server and not on the
        // developer's own screen.
        setenv("DISPLAY", xvfb->display().c_str(), 1);
        ASSERT_TRUE(webApi.start());
        // The first state asks the fake whether the region is served, on a
        // machine taken to have a network.
        stateServices().isNetworkOk = [] { return true; };
        // Lies under "config", which XDG_CONFIG_HOME names above, so the player's settings find it
        // there.
        home.write(std::string("config/") + state_test::kPlayerSettingsFile, state_test::kSkipEnvCheck);
        // The fake web API must already be started here, since its base URL goes into the text.
        // Both API bases point at it, which keeps the requests built on them inside the test.
        home.write("configvault.ini", "[setting]\napi_service_base = " + webApi.baseUrl() +
                                          "\nweb_api = " + webApi.baseUrl() +
                                          "\n[log]\ndisable_report = " + (reportingOff() ? "true" : "false") +
                                          "\n[debug]\nenable = false\n[game]\nignore_mantain = true\n");
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(home.path("configvault.ini").c_str()));
    }
    void TearDown() override { webApi.stop(); }

    TempTree home;
    std::unique_ptr<morva::platform::testing::XvfbServer> xvfb;
    webapi_peer::FakeWebApi webApi;
};

// googletest owns the registered object, runs its SetUp before the first test and deletes it at
// the end, so nothing here may delete it. The cast back is valid because the call returns the same
// pointer it was given.
Environment* g_env = static_cast<Environment*>(::testing::AddGlobalTestEnvironment(new Environment));

// Leaves stateFactory empty, which selects the default CUIStateFactory; the other services are
// recorders or fixture readers.
MorvaServices recordingServices(const char* machine) {
    MorvaServices s;
    // The machine's power supplies, read from the fixture as the machine
    // facts read them; a system battery makes it device type 2.
    const std::string root = std::string(MORVA_MACHINE_FIXTURES) + "/" + machine;
    // Captures root by value because the function outlives this call inside the returned services.
    s.deviceType = [root] {
        const auto power = morva::platform::readPowerStatus(morva::platform::FileTree(root));
        // Needs both a readable power status and battery equal to 1 to give type 2; a fixture that
        // cannot be read counts as type 1, like a desktop.
        return power && power->battery == 1 ? 2 : 1;
    };
    s.reportInit = [](const char* reporter) {
        step(std::string("report_init ") + reporter);
        return 0;
    };
    s.reportUninit = [] { step("report_uninit"); };
    s.report = &g_report;
    s.zdReport = &g_zdReport;
    s.logHook = &recordLine;
    return s;
}

// Runs the whole program's life as main does; its exit code.
int runProgram(MorvaServices services, std::vector<std::string> args = {"mvgame", "--id", "500001"}) {
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which stay alive and unchanged in size until the
    // function returns. With the default arguments argc is 3 and argv has 4 entries, the last one
    // null as in a real main.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The application keeps a reference to argc, so it is declared before the application and
    // destroyed after it.
    int argc = static_cast<int>(args.size());
    // Set before the application exists, so lines logged as early as initialize() are recorded,
    // and in the runs with reporting off as well.
    report_set_log_hook(&recordLine);
    MorvaApplication application(argc, argv.data(), std::move(services));
    // A refused initialize() and a failed run() both give -1; a test that must tell them apart
    // looks at the recorded steps.
    const int code = application.initialize() ? application.run() : -1;
    application.uninitialize();
    report_set_log_hook(nullptr);
    return code;
}

// Positions of the wanted steps in order; a failure names the first one
// missing or out of order.
::testing::AssertionResult inOrder(const std::vector<std::string>& seen,
                                   const std::vector<std::string>& wanted) {
    // Index of the first step not yet used up. Other steps may lie between two wanted ones, since
    // only the relative order is checked.
    size_t at = 0;
    for (const std::string& w : wanted) {
        // A wanted text matches as a prefix, which lets it stop before a part that varies: "log
        // state change from 0 result 0 to 7 at " accepts whatever follows "at ".
        auto it = std::find_if(seen.begin() + at, seen.end(),
                               [&](const std::string& s) { return s.compare(0, w.size(), w) == 0; });
        if (it == seen.end()) {
            std::string all;
            for (const auto& s : seen) all += "  " + s + "\n";
            return ::testing::AssertionFailure() << "missing or out of order: \"" << w << "\"\n" << all;
        }
        // Moves past the match, so one recorded step cannot satisfy two wanted ones. A match at
        // index 4 makes the next search start at 5; after a match on the last step the range is
        // empty and the next wanted text fails.
        at = static_cast<size_t>(it - seen.begin()) + 1;
    }
    return ::testing::AssertionSuccess();
}

// Counts by prefix, so "report" covers "report_init", "report.init" and "report.common" alike,
// while "report_init" leaves the client's own calls out.
size_t countSteps(const std::vector<std::string>& seen, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(seen.begin(), seen.end(),
                                             [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

TEST(MvgameStartup, ALaptopRunsEveryStepInOrderAndEndsThroughExit) {
    // The variable belongs to the process and could remain from an earlier run; cleared, the value
    // found afterwards must come from this one.
    unsetenv("SHIM_MCCOMPAT");
    g_env->webApi.setServerTime(1700000000000);
    clearSteps();
    EXPECT_EQ(runProgram(recordingServices("laptop")), 0);
    const std::vector<std::string> seen = steps();
    ASSERT_NE(std::getenv("SHIM_MCCOMPAT"), nullptr);
    EXPECT_STREQ(std::getenv("SHIM_MCCOMPAT"), "0x800000000");
    // The base was set from the service's time (which lies in the past).
    EXPECT_LT(time_ms(), int64_t{1700000000000} + 10 * 60 * 1000);
    std::vector<std::string> wanted = {"log kelpix start game 500001"};
    // These steps exist only with reporting on. The events 20100, 24500 and 20101 come through the
    // report client in both modes and so stay outside the condition.
    if (!reportingOff()) {
        wanted.insert(wanted.end(), {"report_init pc", "log log inited", "report.setGameId 500001",
                                     "report.init 1700000000000", "report.sysInfo", "report.routerInfo",
                                     "zd.init", "zd.sysInfo", "log report inited"});
    }
    wanted.insert(wanted.end(),
                  {"report.common 20100 0 hello, cloud game!|", "report.common 24500 0 1|",
                   "log [main]screen index : 0 ", "log SHIM_MCCOMPAT is 0x800000000",
                   "log CUIStateManager enter", "log state change from -1 result -1 to 0 at ",
                   "log state change from 0 result 0 to 7 at ", "log application exec returns 0",
                   "log CUIStateManager exit", "report.common 20101 0 byebye, cloud game!|"});
    if (!reportingOff()) {
        wanted.insert(wanted.end(),
                      {"log zd uninit begin", "zd.uninit", "log zd uninit end", "log lumeta uninit begin",
                       "report.uninit", "log lumeta uninit end", "report_uninit"});
    }
    wanted.insert(wanted.end(), {"log mf shutdown", "log com uninitialize"});
    EXPECT_TRUE(inOrder(seen, wanted));
    // The region list's pull started after the game id was read and its
    // thread had ended (pulled or stopped) before the closing event.
    const auto pullEnd = std::find_if(seen.begin(), seen.end(), [](const std::string& s) {
        // Either line will do, because the pull may finish or be stopped first, depending on how
        // fast the run ends.
        return s == "log refresh region list ok" || s == "log user request region refresh thread exit";
    });
    const auto start = std::find(seen.begin(), seen.end(), "log kelpix start game 500001");
    const auto closing = std::find(seen.begin(), seen.end(), "report.common 20101 0 byebye, cloud game!|");
    // A missing start or pull line fails too: find then gives end(), which is not less than any
    // position in the list. A missing closing event is caught by inOrder() above.
    EXPECT_TRUE(start < pullEnd && pullEnd < closing);
    if (reportingOff()) {
        EXPECT_EQ(countSteps(seen, "report_init"), 0u);
        EXPECT_EQ(countSteps(seen, "report_uninit"), 0u);
        EXPECT_EQ(countSteps(seen, "report.init"), 0u);
        EXPECT_EQ(countSteps(seen, "zd."), 0u);
        // Exactly the events 20100, 24500 and 20101, which shows that nothing more reaches the
        // client when reporting is off.
        EXPECT_EQ(countSteps(seen, "report.common"), 3u);
    }
}

TEST(MvgameStartup, ADesktopReportsNoCompatibilityVariable) {
    unsetenv("SHIM_MCCOMPAT");
    clearSteps();
    // Without "--id" the game id is empty, so the start line ends right after "game " and is
    // preceded by the parse failure.
    EXPECT_EQ(runProgram(recordingServices("desktop"), {"mvgame"}), 0);
    const std::vector<std::string> seen = steps();
    EXPECT_EQ(std::getenv("SHIM_MCCOMPAT"), nullptr);
    EXPECT_TRUE(inOrder(seen, {"log parse game id failed", "log kelpix start game ",
                               "report.common 24500 0 0|", "log SHIM_MCCOMPAT is null"}));
}

TEST(MvgameStartup, ASecondPlayerUndoesOnlyWhatItDid) {
    const std::string marker = crash_report_marker_location();
    ASSERT_FALSE(marker.empty());
    // An ofstream creates a file but not its directory, so the marker's directory has to exist
    // first, also when this test runs alone. The quotes are for the space in its name.
    ASSERT_EQ(system(("mkdir -p '" + g_env->home.path("config/Control Panel") + "'").c_str()), 0);
    { std::ofstream(marker.c_str()) << ""; }
    // This descriptor plays the running player. O_CLOEXEC keeps programs started meanwhile from
    // inheriting it, as an inherited copy would hold the lock past the close below.
    int fd = open(g_env->home.path(std::string("runtime/") + kGuardFile).c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // flock belongs to the open file, not to the process, so a second open of the same file
    // conflicts even inside this process. LOCK_NB turns a lock already held elsewhere into a
    // failure instead of a hang.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    clearSteps();
    EXPECT_EQ(runProgram(recordingServices("laptop")), -1);
    // Closing the only descriptor releases the lock; otherwise the following tests could not get
    // past initialize().
    close(fd);
    const std::vector<std::string> seen = steps();
    EXPECT_EQ(countSteps(seen, "report"), 0u);
    EXPECT_EQ(countSteps(seen, "zd"), 0u);
    EXPECT_EQ(countSteps(seen, "log mf shutdown"), 0u);
    struct stat info;
    EXPECT_EQ(stat(marker.c_str(), &info), 0) << "the running player's marker was removed";
    // Left in place, the marker would make the next start look like one after a crash.
    unlink(marker.c_str());
}

TEST(MvgameStartup, TheServerTimeIsTakenOnlyWhenItIsUsable) {
    // async_timebase() is called here without initialize() or run(), so the module start-up has
    // not opened the settings and the test does it itself.
    ASSERT_TRUE(Singleton<Settings>::instance()->init("Norvane\\Morva", "MorvaCG"));
    // A time of 0 is the expected result of every failure, so the logged text is what tells the
    // causes apart; null means no line is checked. In the type messages 3, 2 and 4 are jansson's
    // integer, string and real. The overflow case is 9.3e15 ms, or 9.3e21 ns, far above the 9.2e18
    // a signed 64-bit value holds.
    struct Case {
        const char* what;
        http_peer::Reply reply;
        bool stall;
        int64_t time;
        const char* logged;
    } cases[] = {
        {"strings", {200, "{\"code\":\"0\",\"time\":\"1700000000000\"}"}, false, 1700000000000, nullptr},
        {"integers", {200, "{\"code\":0,\"time\":1700000000001}"}, false, 1700000000001, nullptr},
        {"time 0", {200, "{\"code\":\"0\",\"time\":0}"}, false, 0, "time is not valid, 0"},
        {"real code",
         {200, "{\"code\":1.5,\"time\":\"1700000000000\"}"},
         false,
         0,
         "get code failed, expect type 3/2 rather than 4"},
        {"real time",
         {200, "{\"code\":\"0\",\"time\":1.5}"},
         false,
         0,
         "get time failed, expect type 3/2 rather than 4"},
        {"no time", {200, "{\"code\":\"0\"}"}, false, 0, "json has no time"},
        {"overflowing time (was: overflow)",
         {200, "{\"code\":\"0\",\"time\":\"9300000000000000\"}"},
         false,
         0,
         "time is out of range, 9300000000000000"},
        {"not JSON", {200, "<html>"}, false, 0, "json_loads failed, line 1"},
        {"HTTP 500",
         {500, "{\"code\":\"0\",\"time\":\"1700000000000\"}"},
         false,
         0,
         "http request async time failed with curl code 500"},
        {"stall", {}, true, 0, "http request async time failed with curl code 28"},
    };
    int argc = 1;
    char name[] = "mvgame";
    char* argv[] = {name, nullptr};
    MorvaApplication application(argc, argv, recordingServices("desktop"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stall) {
            // No answer arrives, so the request ends by its own timeout; 28 is libcurl's code for
            // that. The same log text carries the HTTP status when the server did answer, as in
            // the 500 case.
            g_env->webApi.stallServerTime();
        } else {
            g_env->webApi.setServerTimeReply(c.reply);
        }
        // A new capture for each case, so a line logged by an earlier one cannot satisfy the
        // check.
        test_support::LogCapture log;
        EXPECT_EQ(application.async_timebase(), c.time);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.has(c.logged)) << log.dump();
        }
        g_env->webApi.release();
    }
}

TEST(MvgameStartup, TheMarkerPutsBackTheSavedPointerSpeedAndLastsTheRun) {
    using morva::player::PointerControl;
    const std::string marker = crash_report_marker_location();
    const std::string mouse = MorvaApplication::mouseSettingsPath();
    ASSERT_EQ(system(("mkdir -p '" + g_env->home.path("config/Control Panel") + "'").c_str()), 0);
    // 7/3 corresponds to speed 11.7, which no whole speed gives exactly. A pointer still at 7/3
    // was therefore left alone, not set again to a nearby speed.
    const PointerControl odd{7, 3, 5};
    struct Case {
        const char* what;
        bool marker;
        const char* stored;  // null: no settings file
        // Saved speed 10 becomes 20/10. The values 0 and 25 lie outside 1..20 and, like a missing
        // value or file, leave the pointer as it was.
        PointerControl after;
    } cases[] = {
        {"10", true, "MouseSensitivity=10\n", PointerControl{20, 10, 5}},
        {"0", true, "MouseSensitivity=0\n", odd},
        {"25", true, "MouseSensitivity=25\n", odd},
        {"no value", true, "Other=3\n", odd},
        {"no settings file", true, nullptr, odd},
        {"no marker: the speed is saved", false, nullptr, odd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same pointer setting and no files, since the case before may
        // have changed the one and left the others. unlink on a file that is not there merely
        // fails, which is fine here.
        ASSERT_TRUE(morva::player::writePointerControl(odd));
        unlink(mouse.c_str());
        unlink(marker.c_str());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the application looks for it.
        if (c.marker) std::ofstream(marker.c_str()) << "";
        if (c.stored != nullptr) std::ofstream(mouse.c_str()) << c.stored;
        int argc = 1;
        char name[] = "mvgame";
        char* argv[] = {name, nullptr};
        MorvaApplication application(argc, argv, recordingServices("desktop"));
        // The marker is handled in initialize(), so the event loop is not needed and run() is left
        // out.
        ASSERT_TRUE(application.initialize());
        PointerControl now;
        ASSERT_TRUE(morva::player::readPointerControl(now));
        EXPECT_EQ(now.numerator, c.after.numerator);
        EXPECT_EQ(now.denominator, c.after.denominator);
        EXPECT_EQ(now.threshold, c.after.threshold);
        struct stat info;
        EXPECT_EQ(stat(marker.c_str(), &info), 0) << "the marker lasts the run";
        // Only a start without a marker saves the speed. The settings file was removed above, so
        // its first line must be the one this start wrote.
        if (!c.marker) {
            std::ifstream saved(mouse);
            std::string line;
            std::getline(saved, line);
            EXPECT_EQ(line, "MouseSensitivity=12");  // 7/3 is 2.33, speed 11.7
        }
        application.uninitialize();
        EXPECT_NE(stat(marker.c_str(), &info), 0) << "a clean end removes the marker";
    }
}

// A user who leaves the queue and closes at once: the leave request is
// still on its way when the program ends, and the end waits for the slow
// service's answer before reporting and libcurl go down.
TEST(MvgameStartup, TheServiceLearnsOfALeftQueueBeforeTheProgramEnds) {
    schedule_peer::FakeScheduleServer service;
    ASSERT_TRUE(service.start());
    // Slower than the program's own run here, within the end's wait.
    service.slow(schedule_peer::kQueueExitPath, 1000);
    const std::string config = g_env->home.path("configvault.ini");
    std::ifstream in(config);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Adds a second [setting] section with the schedule address and leaves the original text
    // untouched. The stream closes with the statement, so the load below reads the whole file.
    std::ofstream(config) << saved << "[setting]\nschedule_api = " << service.baseUrl() << "\n";
    ASSERT_TRUE(cg::sys::config::StorageFactory::load(config.c_str()));
    Settings settings;
    ASSERT_TRUE(settings.init("Norvane\\Morva", "MorvaCG"));
    ScheduleServices services;
    // The services keep a plain pointer to the settings. Declared before the helper, the settings
    // are destroyed after it.
    services.settings = &settings;
    services.report = &g_report;
    services.reportError = [](int, int, int, const std::string&) {};
    services.addExtraInfo = [](const std::string&, const std::string&) {};
    GameScheduleHelper helper(services);

    // The machine facts, which the request signs, as a player in the queue
    // has long had them.
    morva::platform::LaunchCredentials credentials;
    credentials.sessionKey = "sk-1";
    credentials.deviceId = cg::client::env::InfoFactory::instance()->getDeviceId();
    clearSteps();
    report_set_log_hook(&recordLine);
    // Returns while the request is still under way, so the run below starts and ends against a
    // pending answer. The helper is used from the background and must live until
    // waitForQueueExits() has returned.
    StateNetTest::leaveQueueInBackground(&helper, credentials, "zb", "500001", "qt-1");
    EXPECT_EQ(runProgram(recordingServices("laptop")), 0);
    EXPECT_TRUE(StateNetTest::waitForQueueExits(30000));
    // runProgram() removes the hook on its way out, so the request's result is in the list only if
    // it was logged during the run; its place before the shutdown line shows that the end waited.
    EXPECT_TRUE(inOrder(steps(), {"log [schedule]performance. cancel queue. result=1", "log mf shutdown"}));
    // Exactly one request: the shutdown neither dropped nor repeated it. The assertion also guards
    // the [0] on the next line.
    ASSERT_EQ(service.received(schedule_peer::kQueueExitPath).size(), 1u);
    EXPECT_EQ(service.received(schedule_peer::kQueueExitPath)[0].text("queue_token"), "qt-1");

    // Puts back the shared configuration, so later tests do not inherit the address of a server
    // that is about to stop.
    std::ofstream(config) << saved;
    ASSERT_TRUE(cg::sys::config::StorageFactory::load(config.c_str()));
    service.stop();
}

}  // namespace
