// The login state in this process (the hand-off, the published user, the
// maintenance pages, read back on a private Xvfb) and in a real child
// player started with the block handed to it.

#include "player/mvgame/states/ui_state_login.h"
#include "player/mvgame/states/mvgame_state_factory.h"
#include "player/states/state_context.h"
#include "player/states/ui_state_manager.h"
#include "player/states/ui_state_test_support.h"

#include "gamelink/base/time.h"
#include "gamelink/user/user_internal.h"
#include "morvacommon/service/maintain_service.h"
#include "morvacommon/setting/settings.h"
#include "morvacommon/widgets/custom/qt_test_support.h"
#include "outside/configvault/storage.h"
#include "outside/corekit/network_state.h"
#include "platform/handoff/security_data.h"
#include "platform/process/child_spawn.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/http/maintain_status.h"
#include "tests/peers/webapi/fake_web_api.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// Drives the login state with hand-off blocks and service statuses and checks where each run ends
// and what it leaves behind. In the fixture tests, LoginFirst puts the login where the manager
// expects its first state, run() executes one complete run and copies the outcome into a LoginRun,
// and the test compares that copy. These tests share one fake web API through g_env, so a test
// that changes the status reply puts the default back for the next one. The last test spawns the
// real program instead, holds one of its status requests open, and inspects the live process
// before letting it finish.
extern char** environ;

namespace {

using namespace CfVaultState;

// Carries a key named extra besides the credentials, so each passing run also shows that such a
// key does not get a block refused.
const char kGoodBlock[] =
    "{\"sessionKey\":\"SK-secret\",\"userId\":\"u-77\",\"openId\":\"o-1\",\"morvaToken\":\"MT-secret\","
    "\"payChannel\":\"pc-3\",\"extra\":1}";

// F_GETFD only reads the descriptor's flags, so the probe changes nothing; on a closed descriptor
// it gives -1.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Which open file a descriptor holds. After the block's descriptor is closed
// its number can hold another file at once (the machine facts' probe opens
// a pipe on a thread of its own), so a closed block is one whose number no
// longer holds the block's file.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};

// A closed descriptor gives an id of all zeros, which holds() never takes for a match.
FileId fileId(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return {};
    return {info.st_dev, info.st_ino};
}

// Device and inode are compared together, since inode numbers repeat across file systems. The test
// on ino makes a closed descriptor count as not holding the file, even if id itself came from a
// failed fileId().
bool holds(int fd, const FileId& id) {
    const FileId now = fileId(fd);
    return now.ino != 0 && now.dev == id.dev && now.ino == id.ino;
}

// Builds the six bytes ahead of a block's JSON: four of magic, then the length with its low byte
// first. A length of 60000 is 0xEA60 and becomes the bytes 60 EA. The length is the caller's to
// choose and is not checked against the payload, which lets a case claim more than it writes.
std::string header(const char magic[4], uint16_t length) {
    std::string h(magic, 4);
    h += static_cast<char>(length & 0xFF);
    h += static_cast<char>(length >> 8);
    return h;
}

// The run begins at the login state.
class LoginFirst : public MvgameStateFactory {
public:
    // The manager asks for Init first and gets a login state that carries the id Login, so the log
    // lines of these runs speak of state 1 from the start. States after the login, such as the one
    // a failed run goes to, come from the real factory.
    IState* createState(int stateId, StateContext* context, IStateMsgDispatcher* dispatcher) override {
        if (stateId == Init) return new (std::nothrow) CUIStateLogin(Login, context, dispatcher);
        // The run ends after the login: no later state is made.
        if (stateId == EnvCheck) return nullptr;
        return MvgameStateFactory::createState(stateId, context, dispatcher);
    }
};

class Environment : public ::testing::Environment {
public:
    // Runs once before the first test. The fake server starts before the configuration file is
    // written because the file contains its base URL, and the environment variables are set before
    // the settings are initialised.
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", home.path("config").c_str(), 1);
        // Local time for the end texts.
        setenv("TZ", "CST-8", 1);
        tzset();
        ASSERT_TRUE(webApi.start());
        // The default status is one the login passes with; tests that need another replace it and
        // restore this one.
        webApi.http().setReply(http_peer::kServiceStatusPath,
                               http_peer::maintainStatusReply(http_peer::MaintainStatus{}));
        home.write("configvault.ini", "[setting]\nweb_api = " + webApi.baseUrl() + "\n");
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(home.path("configvault.ini").c_str()));
        ASSERT_TRUE(Singleton<Settings>::instance()->init("Norvane\\Morva", "MorvaCG"));
    }
    void TearDown() override { webApi.stop(); }

    morva::platform::testing::TempTree home;
    webapi_peer::FakeWebApi webApi;
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership and
// deletes the object, so this pointer must not be deleted; it is kept to reach the shared fake
// server.
Environment* g_env = static_cast<Environment*>(::testing::AddGlobalTestEnvironment(new Environment));

// One login run in this process.
struct LoginRun {
    // What the replaced state services recorded during the run: error reports, then the common,
    // game id and time cost reports.
    std::vector<state_test::ErrorReport> errors;
    std::vector<std::string> common;
    std::vector<std::string> gameIds;
    std::vector<std::string> timeCostErrors;
    // The pages that the watcher saw; a run that passes is expected to show none.
    std::vector<state_test::SeenPage> pages;
    std::string log;
    bool passed = false;  // Login left with result 1
    std::string userId;
    morva::platform::LaunchCredentials credentials;  // as the context holds them
    // Kept apart from credentials so that a test can check that the secrets reached the context
    // but not the store.
    std::string storedSessionKey, storedToken;       // in the process-wide user store
    QString zone, sig, commandLine;
};

class LoginState : public ::testing::Test {
protected:
    // The pages are real widgets, so without a display the tests are skipped rather than failed.
    void SetUp() override {
        if (cg::ui::custom::testing::xvfbApplication() == nullptr) GTEST_SKIP() << "no X server";
    }

    // Runs the manager from the login to its end and returns copies of everything the tests look
    // at. Passing maintain lets a test supply a service that is already polling; otherwise a local
    // one is used that is never started, so it has no polled status to offer.
    LoginRun run(const QStringList& arguments, MaintainService* maintain = nullptr) {
        LoginRun out;
        // The user store lasts as long as the process; without the reset, a user published by an
        // earlier test could be taken for this run's result.
        cg::client::user_internal::UserInternalFactory::instance()->reset();
        state_test::ScopedStateServices services;
        stateServices().arguments = [arguments] { return arguments; };
        MaintainService direct([] { return g_env->webApi.baseUrl(); });
        stateServices().maintain = maintain != nullptr ? maintain : &direct;
        test_support::LogCapture log;
        state_test::PageWatcher watcher;
        // The factory is swapped here, so init() and runToEnd() work as with the real one but
        // begin at the login.
        CUIStateManager manager([] { return new LoginFirst; });
        EXPECT_TRUE(manager.init());
        EXPECT_EQ(state_test::runToEnd(manager), 0);
        // The context is reached through the manager, so its values are copied out before
        // uninit().
        StateContext* context = manager.context();
        out.zone = context->gameZone;
        out.sig = context->mibaoSig;
        out.credentials = context->credentials;
        out.commandLine = context->commandLine;
        manager.uninit();
        out.errors = services.errors;
        out.common = services.report.common;
        out.gameIds = services.report.gameIds;
        out.timeCostErrors = services.report.timeCostErrors;
        out.pages = watcher.pages;
        out.log = log.dump();
        // The target state is left out of the text: result 1 alone means the login let the run go
        // on, while refused runs log result 8.
        out.passed = log.has("state change from 1 result 1 to ");
        auto* store = cg::client::user_internal::UserInternalFactory::instance();
        // Read after uninit(), so these are the values that outlive the run.
        out.userId = store->getUserId();
        out.storedSessionKey = store->getSessionKey();
        out.storedToken = store->getMorvaToken();
        return out;
    }

    // An empty sd leaves out -s altogether instead of passing an empty value. The unknown option
    // is in every command line, so the passing tests also show that it does no harm.
    static QStringList args(const std::string& sd) {
        QStringList a{"mvgame", "-i", "100026", "-n", "G", "--unknown", "x"};
        if (!sd.empty()) a << "-s" << QString::fromStdString(sd);
        return a;
    }
};

TEST_F(LoginState, AGoodBlockPublishesTheUserFillsTheContextAndClosesTheDescriptor) {
    const int fd = morva::platform::writeSecurityData(kGoodBlock);
    // A number above 2 rules out both a failed write and a clash with the standard streams.
    ASSERT_GT(fd, 2);
    // The identity has to be taken while the descriptor is open; after the run there would be
    // nothing to compare with.
    const FileId block = fileId(fd);
    ASSERT_TRUE(holds(fd, block));
    const LoginRun r = run(args(std::to_string(fd)));
    EXPECT_TRUE(r.passed) << r.log;
    EXPECT_FALSE(holds(fd, block));
    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(r.pages.empty());
    // The middle field is 0 for a login that passed and -1 for a refused one, as the refusal test
    // shows; the last is the game id.
    EXPECT_EQ(r.common, std::vector<std::string>{"20200 0 100026"});
    EXPECT_EQ(r.gameIds, std::vector<std::string>{"100026"});
    EXPECT_EQ(r.userId, "u-77");
    // Empty here because the block names a user; a block without one gives an entry, as a later
    // test checks.
    EXPECT_TRUE(r.timeCostErrors.empty());
    // Absent options still set the context (empty).
    EXPECT_TRUE(r.zone.isEmpty());
    EXPECT_TRUE(r.sig.isEmpty());
    EXPECT_EQ(r.credentials.sessionKey, "SK-secret");
    EXPECT_EQ(r.credentials.morvaToken, "MT-secret");
    EXPECT_EQ(r.credentials.userId, "u-77");
    EXPECT_EQ(r.credentials.payChannel, "pc-3");
    // The secrets travel in the credentials alone.
    EXPECT_EQ(r.storedSessionKey, "");
    EXPECT_EQ(r.storedToken, "");
    EXPECT_TRUE(r.commandLine.isEmpty());
    // No secret reaches the log.
    for (const char* secret : {"SK-secret", "MT-secret", "SIG-secret"}) {
        EXPECT_EQ(r.log.find(secret), std::string::npos) << secret;
    }
}

TEST_F(LoginState, ZoneAndSignatureReachTheContextButNotTheLog) {
    const int fd = morva::platform::writeSecurityData(kGoodBlock);
    ASSERT_GT(fd, 2);
    QStringList a = args(std::to_string(fd));
    a << "-z"
      << "zone-9"
      << "--mbsig"
      << "SIG-secret";
    const LoginRun r = run(a);
    EXPECT_TRUE(r.passed) << r.log;
    EXPECT_EQ(r.zone, "zone-9");
    EXPECT_EQ(r.sig, "SIG-secret");
    EXPECT_EQ(r.log.find("SIG-secret"), std::string::npos);
}

TEST_F(LoginState, RefusedHandOffsShowTheirCodeAndEndTheRun) {
    // Each case takes one of three routes. An empty sd means no -s option, any other text is
    // passed as it stands, and a null sd means that bytes is written to a descriptor whose number
    // is passed.
    struct Case {
        const char* what;
        std::string bytes;  // the block's bytes; empty: the sd text alone
        const char* sd;     // null: a written block's descriptor
        const char* code;
    } cases[] = {
        {"no -s", "", "", "错误码[6-50209-2]"},
        {"-s abc", "", "abc", "错误码[6-50603-0]"},
        {"-s 0", "", "0", "错误码[6-50603-0]"},
        {"length past the mapping", header("DSVM", 60000) + "{\"sessionKey\":\"k\"}", nullptr,
         "错误码[6-50603-0]"},
        {"magic MVSX", header("XSVM", 2) + "{}", nullptr, "错误码[6-50603-0]"},
        {"JSON array", header("DSVM", 2) + "[]", nullptr, "错误码[6-50603-0]"},
        {"no launch token", header("DSVM", 18) + "{\"sessionKey\":\"k\"}", nullptr, "错误码[6-50603-0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = -1;
        FileId block;
        std::string sd = c.sd != nullptr ? c.sd : "";
        if (c.sd == nullptr) {
            // The bytes go in with the header the case built, so magic and length can be wrong on
            // purpose. writeSecurityData() is given only the JSON and leaves no such choice.
            fd = morva::platform::writeHandOffBytes(c.bytes.data(), c.bytes.size());
            ASSERT_GT(fd, 2);
            block = fileId(fd);
            ASSERT_TRUE(holds(fd, block));
            sd = std::to_string(fd);
        }
        // Only the case without -s reaches this point with an empty sd; the report check below
        // uses the same fact to expect an empty game id.
        const LoginRun r = run(c.sd != nullptr && std::string(c.sd).empty() ? args("") : args(sd));
        EXPECT_FALSE(r.passed);
        EXPECT_TRUE(r.log.find("state change from 1 result 8 to 7") != std::string::npos) << r.log;
        ASSERT_EQ(r.pages.size(), 1u);
        EXPECT_EQ(r.pages[0].title, "登录失败");
        EXPECT_EQ(r.pages[0].msg, "启动游戏失败");
        // A missing option has a code of its own, while a bad descriptor and a bad block share
        // one.
        EXPECT_EQ(r.pages[0].code, c.code);
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0].subModule, 6);
        EXPECT_EQ(r.errors[0].message, "login_session_request_error");
        // A refused command line leaves the game id unread.
        EXPECT_EQ(r.common,
                  std::vector<std::string>{std::string("20200 -1 ") + (sd.empty() ? "" : "100026")});
        EXPECT_TRUE(r.userId.empty());
        if (fd >= 0) {
            // A refused block must be let go just like an accepted one, or its secrets would stay
            // readable through the descriptor.
            EXPECT_FALSE(holds(fd, block));
        }
        // Standard input was never taken for a block.
        EXPECT_TRUE(isOpen(0));
    }
}

// A missing userId is no reason to refuse the block, unlike a missing morvaToken, which the
// refusal test covers. It shows only in the time cost report.
TEST_F(LoginState, ABlockWithoutUserIdPassesAndLeaveReportsTheTimeCostAsAnError) {
    const std::string json = "{\"sessionKey\":\"k\",\"morvaToken\":\"t\"}";
    const int fd = morva::platform::writeSecurityData(json);
    ASSERT_GT(fd, 2);
    const LoginRun r = run(args(std::to_string(fd)));
    EXPECT_TRUE(r.passed) << r.log;
    EXPECT_EQ(r.timeCostErrors, std::vector<std::string>{"1"});
}

// ms of a local calendar time (TZ fixed by the environment), on the scale
// of time_ms.
int64_t localMs(int year, int month, int day, int hour, int minute) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t)) * 1000;
}

TEST_F(LoginState, MaintenanceDecidesBetweenPassingAndItsPages) {
    // One hour from now, or 3,600,000 ms. As a start time it describes maintenance that is
    // announced but not begun, which must not stop the login; the case that has begun starts at 1
    // ms after the epoch instead.
    const int64_t ahead = static_cast<int64_t>(time_ms()) + 3600 * 1000;
    const int64_t end = localMs(2026, 6, 3, 8, 5);
    struct Case {
        const char* what;
        http_peer::MaintainStatus status;
        bool passes;
        // The three texts are null in the cases that pass, because no page is shown.
        const char* title;
        const char* msg;
        const char* brief;
    } cases[] = {
        {"normal", {1, 0, 0, "100026", 1, 0, 0}, true, nullptr, nullptr, nullptr},
        {"global 3 ahead, game 1",
         {3, ahead, ahead + 1000, "100026", 1, 0, 0},
         true,
         nullptr,
         nullptr,
         nullptr},
        {"global 3 begun",
         {3, 1, end, "100026", 1, 0, 0},
         false,
         "服务维护",
         "云游戏服务器正停机维护中，暂无法使用云游戏",
         "预计结束时间：06月03日  08:05"},
        // A shut-down service carries no online time: the page shows the
        // end text of time 0 (08:00 on 1 January in CST-8).
        {"global 0",
         {0, 0, end, "100026", 1, 0, 0},
         false,
         "服务结束",
         "云游戏测试已结束，带来不便敬请谅解",
         "预计结束时间：01月01日  08:00"},
        {"game 0",
         {1, 0, 0, "100026", 0, 0, end},
         false,
         "服务结束",
         "云游戏测试已结束，带来不便敬请谅解",
         "预计结束时间：01月01日  08:00"},
        {"game 2",
         {1, 0, 0, "100026", 2, 0, end},
         false,
         "服务维护",
         "游戏正停机维护中",
         "预计结束时间：06月03日  08:05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the run, since the login asks for the status while it runs.
        g_env->webApi.http().setReply(http_peer::kServiceStatusPath,
                                      http_peer::maintainStatusReply(c.status));
        const int fd = morva::platform::writeSecurityData(kGoodBlock);
        ASSERT_GT(fd, 2);
        const LoginRun r = run(args(std::to_string(fd)));
        EXPECT_EQ(r.passed, c.passes) << r.log;
        // Must leave before the checks below: there is no page to index and the expected texts are
        // null.
        if (c.passes) {
            EXPECT_TRUE(r.pages.empty());
            continue;
        }
        EXPECT_TRUE(r.log.find("state change from 1 result 8 to 7") != std::string::npos) << r.log;
        ASSERT_EQ(r.pages.size(), 1u);
        EXPECT_EQ(r.pages[0].title, c.title);
        EXPECT_EQ(r.pages[0].msg, c.msg);
        EXPECT_EQ(r.pages[0].brief, c.brief);
        // Maintenance is not an error, so its pages carry no code, unlike the failure pages.
        EXPECT_EQ(r.pages[0].code, "");
    }
    g_env->webApi.http().setReply(http_peer::kServiceStatusPath,
                                  http_peer::maintainStatusReply(http_peer::MaintainStatus{}));
}

TEST_F(LoginState, APollerOfAnotherGameIsNotUsedAndThreeFailuresShowTheStatusError) {
    // The poller holds another game's status; the service then fails.
    MaintainService poller([] { return g_env->webApi.baseUrl(); });
    // Started for a game other than the 100026 in args(), so its stored status must not answer for
    // the login.
    ASSERT_TRUE(poller.start("999999"));
    ASSERT_TRUE(g_env->webApi.http().waitForRequests(1, 30000, http_peer::kServiceStatusPath));
    std::string polled;
    int gs = 0, ms = 0;
    int64_t a = 0, b = 0, c = 0, d = 0;
    // The request has arrived, but the poller still needs time to take in the reply. This waits up
    // to 3000 times 10 ms, about 30 seconds, until a status is there.
    for (int i = 0; i < 3000 && !poller.getStatus(polled, gs, a, b, ms, c, d); ++i) usleep(10000);
    ASSERT_EQ(polled, "999999");
    // Done only once the poller holds its status: cleared earlier, or with the failing reply set
    // earlier, the poller might have nothing stored and the test would not show that the status
    // was passed over.
    g_env->webApi.http().clearRequests();
    g_env->webApi.http().setReply(http_peer::kServiceStatusPath, http_peer::Reply(500, "{}"));
    const int fd = morva::platform::writeSecurityData(kGoodBlock);
    ASSERT_GT(fd, 2);
    const LoginRun r = run(args(std::to_string(fd)), &poller);
    poller.stop();
    size_t direct = 0;
    for (const http_peer::Request& request : g_env->webApi.http().requests(http_peer::kServiceStatusPath)) {
        // Adds 1 for each request made for the login's game. The poller may ask again during the
        // run, and the filter keeps its requests for 999999 out of the count.
        direct += request.param("game_id") == "100026";
    }
    EXPECT_EQ(direct, 3u);
    EXPECT_FALSE(r.passed);
    ASSERT_EQ(r.pages.size(), 1u);
    EXPECT_EQ(r.pages[0].title, "启动失败");
    EXPECT_EQ(r.pages[0].brief, "获取服务器信息失败");
    // The last part is the 500 that the fake answered with.
    EXPECT_EQ(r.pages[0].code, "错误码[1-206-500]");
    g_env->webApi.http().setReply(http_peer::kServiceStatusPath,
                                  http_peer::maintainStatusReply(http_peer::MaintainStatus{}));
}

// Does not use run(), because it needs a watcher that acts: when the failed page appears, the
// callback sends the ui_back event.
TEST_F(LoginState, UiBackDuringTheFailedPageEndsInExit) {
    cg::client::user_internal::UserInternalFactory::instance()->reset();
    state_test::ScopedStateServices services;
    stateServices().arguments = [] { return args(""); };
    test_support::LogCapture log;
    state_test::PageWatcher watcher([](cg::ui::custom::CommonDialog*) {
        cg::ui::custom::EventManager::instance()->dispatch("ui_back", "");
    });
    CUIStateManager manager([] { return new LoginFirst; });
    ASSERT_TRUE(manager.init());
    EXPECT_EQ(state_test::runToEnd(manager), 0);
    manager.uninit();
    ASSERT_EQ(watcher.pages.size(), 1u);
    EXPECT_TRUE(log.has("state change from 1 result 8 to 7")) << log.dump();
    // The failure and the back event both want to end the login; the count shows that it is left
    // once only.
    EXPECT_EQ(log.count("state change from 1 "), 1u);
}

// The service-status path of a fake of its own: the first request is held
// until release(), every other one answered with normal service.
class HoldFirstStatus {
public:
    // Counts each request under the lock, so exactly one of them is the first. Waiting on the
    // condition variable gives the lock up, which lets the second request be counted and answered
    // while the first is held. After release() the held request gets a 503. The handler keeps a
    // pointer to this object.
    explicit HoldFirstStatus(webapi_peer::FakeWebApi& webApi) {
        webApi.http().route("GET", http_peer::kServiceStatusPath, [this](const http_peer::Request&) {
            std::unique_lock<std::mutex> lock(m_lock);
            const bool first = m_arrived++ == 0;
            // notify_all, because the test's thread and the held handler wait on the same
            // condition variable.
            m_changed.notify_all();
            if (first) {
                m_changed.wait(lock, [this] { return m_released; });
                return http_peer::Reply(503, "");
            }
            return http_peer::maintainStatusReply(http_peer::MaintainStatus{1, 0, 0, "100026", 1, 0, 0});
        });
    }
    // Frees the held handler also when a failed assertion leaves the test early.
    ~HoldFirstStatus() { release(); }
    // Returns false if fewer than count requests came within 60 seconds.
    bool waitForArrivals(int count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_arrived >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_arrived = 0;
    bool m_released = false;
};

// The targets of a process's open descriptors.
std::vector<std::string> openFiles(pid_t pid) {
    std::vector<std::string> targets;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[512] = {};
            // readlink() adds no terminating zero, so the returned length is used. A descriptor
            // closed since the listing fails here and is skipped.
            const ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (n > 0) targets.emplace_back(target, static_cast<size_t>(n));
        }
        closedir(dir);
    }
    return targets;
}

std::string readLogs(const std::string& folder) {
    std::string text;
    if (DIR* dir = opendir(folder.c_str())) {
        std::vector<std::string> names;
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        closedir(dir);
        // readdir() promises no order; sorting makes the joined text the same each time.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::ifstream in(folder + "/" + name);
            text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return text;
}

// Checks from outside what the fixture tests cannot: that a separate process, started with an
// inherited descriptor, has closed the block by the time it asks for the service status.
TEST(LoginChild, ARealPlayerTakesTheInheritedBlockPassesLoginAndHoldsNoCopyOfIt) {
    if (!corekit::IsNetworkOK()) GTEST_SKIP() << "no network interface";
    morva::platform::testing::TempTree home;
    // The XDG rules require the runtime directory to be accessible to its owner alone.
    chmod(home.root().c_str(), 0700);
    home.mkdir("runtime");
    chmod(home.path("runtime").c_str(), 0700);
    home.mkdir("tmp");
    webapi_peer::FakeWebApi webApi;
    // Installed before the server starts, so that even the earliest status request is counted.
    HoldFirstStatus status(webApi);
    ASSERT_TRUE(webApi.start());
    home.write(std::string("config/") + state_test::kPlayerSettingsFile, state_test::kSkipEnvCheck);
    home.write("configvault.ini",
               "[log]\ndisable_report = true\ndebugview = true\n[debug]\nenable = false\n"
               "[game]\nignore_mantain = false\n[setting]\napi_service_base = " +
                   webApi.baseUrl() + "\nweb_api = " + webApi.baseUrl() + "\n");
    std::vector<std::string> entries;
    const std::map<std::string, std::string> changes = {
        {"XDG_RUNTIME_DIR", home.path("runtime")},
        {"XDG_CONFIG_HOME", home.path("config")},
        {"MORVA_CONFIGVAULT_FILE", home.path("configvault.ini")},
        {"QT_QPA_PLATFORM", "minimal"},
        {"TMPDIR", home.path("tmp")},
    };
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Variables about to be changed are left out and added afterwards, so each of those names
        // appears once in the child's environment.
        if (changes.count(entry.substr(0, entry.find('='))) == 0) entries.push_back(entry);
    }
    for (const auto& change : changes) entries.push_back(change.first + "=" + change.second);
    std::vector<char*> envp;
    // The pointers lead into the strings of entries, so that vector must not be changed until the
    // child has been spawned.
    for (std::string& entry : entries) envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    const int block = morva::platform::writeSecurityData(kGoodBlock);
    ASSERT_GT(block, 2);
    // Handed to the player as descriptor 3, as the launcher does.
    std::string sd = std::to_string(morva::platform::ChildDescriptors::childDescriptor(0));
    // No game name: the network test after the environment check ends the
    // run at once (Exit, no dialog).
    std::vector<std::string> args = {MVGAME_PATH, "-i", "100026", "-n", "", "-s", sd};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(morva::platform::spawnChild(&pid, MVGAME_PATH, argv.data(), envp.data(),
                                          morva::platform::ChildDescriptors({block})),
              0);
    close(block);  // the child's copy is the only one now

    // Two status requests: the poller's and the login's own (in either
    // order). The block was read before the login asked, and one of them is
    // held, so the player is still running.
    const bool arrived = status.waitForArrivals(2);
    std::vector<std::string> files;
    int waited = 0;
    if (arrived) files = openFiles(pid);
    // With WNOHANG, 0 means the child has not ended. If it has, this call reaps it and its status
    // is in waited, so a second waitpid() would find no child; hence the two branches below.
    const bool running = waitpid(pid, &waited, WNOHANG) == 0;
    status.release();
    int code = 0;
    if (running) {
        while (waitpid(pid, &code, 0) < 0 && errno == EINTR) {
        }
    } else {
        code = waited;
    }
    // From here on the child is gone, so a failed assertion can return without leaving it behind.
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(running);
    // Without this, a failed listing would make the loop below pass without checking anything.
    EXPECT_FALSE(files.empty());
    for (const std::string& file : files) {
        EXPECT_EQ(file.find("morva_security_data"), std::string::npos) << file;
    }
    ASSERT_TRUE(WIFEXITED(code));
    EXPECT_EQ(WEXITSTATUS(code), 0);
    const std::string log = readLogs(home.path("tmp/norvane/morva/client/logs"));
    // The real program enters the login from Init, so this line appears here although the
    // LoginFirst runs skip that step.
    EXPECT_NE(log.find("state change from 0 result 0 to 1"), std::string::npos) << log;
    EXPECT_NE(log.find("state change from 1 result 1 to 2"), std::string::npos) << log;
    for (const char* secret : {"SK-secret", "MT-secret"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
