// A test harness drives the real player through the whole road on the
// testbed's services: the harness's code signs the test account in, the
// harness names the game, the game runs in its window under a private Xvfb,
// frames are compared with the game's reference picture, and the harness
// ends the run and receives the log and the result picture. Nothing the
// player logs holds the one-time code.

#include "morvacommon/autotest/gamelinktest.pb.h"
#include "platform/display/xvfb_server.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/test_harness/test_harness.h"
#include "tests/peers/testbed/testbed_services.h"

#include <QImage>
#include <gtest/gtest.h>
#include <httplib.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace pb = cg::client::test;
using morva::platform::testing::TempTree;

// Each wait gets this budget afresh, three minutes at a time, so a slow run can last far longer
// than one budget.
constexpr int kWaitMs = 180000;
constexpr char kCode[] = "E2E-CODE-5150-NEVER-LOGGED";

// The sign-in paths of the web API's base lead to the sign-in service: the
// player's test account signs in under the service base it already knows.
void forwardSignIn(testbed::TestbedServices& services) {
    // Captured by value below, since the routes keep the handler after this function has returned.
    const std::string target = services.signInBase();
    auto forward = [target](const http_peer::Request& request) {
        httplib::Client client(target);
        client.set_read_timeout(30, 0);
        httplib::Result answer = request.method == "GET"
                                     ? client.Get(request.target.c_str())
                                     : client.Post(request.target.c_str(), request.body, "application/json");
        // A false result means no HTTP answer came at all, so there is no status to pass on; an
        // error status from the service itself is forwarded unchanged.
        if (!answer) return http_peer::Reply(502, "");
        return http_peer::Reply(answer->status, answer->body);
    };
    services.webApi().http().route("GET", signin_peer::kOauthPath, forward);
    services.webApi().http().route("POST", signin_peer::kSessionPath, forward);
}

// A file that cannot be opened gives an empty string, not an error.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Joins the files directly inside the folder, in whatever order readdir gives them. A folder that
// cannot be opened gives an empty string.
std::string folderText(const std::string& folder) {
    std::string text;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') text += readAll(folder + "/" + entry->d_name);
        closedir(dir);
    }
    return text;
}

// The player's state changes and errors, for a failure's message.
std::string playerLog(const TempTree& home) {
    std::string lines;
    std::string text = folderText(home.path("tmp/norvane/morva/client/logs"));
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a newline still counts. For "a\nb" the first pass ends at 1 and
        // moves to 2; the second finds no newline, ends at 3 and moves to 4, past the size, which
        // stops the loop.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.find("state change") != std::string::npos || line.find("[error]") != std::string::npos)
            lines += line + "\n";
        at = end + 1;
    }
    return lines;
}

// The latest frame of the type wins, because ParseFromString clears the message before filling it.
// With no such frame the result is a default message, so callers first wait for a frame that comes
// at or after the wanted one.
template <class Message>
Message lastOf(test_harness::TestHarness& harness, uint16_t type) {
    Message message;
    for (const auto& frame : harness.received())
        if (frame.type == type) message.ParseFromString(frame.payload);
    return message;
}

TEST(TestAgentEndToEnd, HarnessDrivesTheRoadFromSignInToUploads) {
    morva::platform::testing::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.running());
    testbed::RoadScript script;
    script.speedTestPort = 0;
    script.probePort = 0;
    testbed::TestbedServices services(script);
    std::string why;
    ASSERT_TRUE(services.start(why)) << why;
    forwardSignIn(services);
    services.signIn().addCode(kCode, {"u-agent", "male", "", "Agent", ""});

    test_harness::TestHarness harness;
    ASSERT_TRUE(harness.start());
    pb::LoginParams login;
    login.set_code(kCode);
    // Scripted before the spawn: the test itself never sends the login answer later.
    harness.script(pb::MT_LOGIN_GET_PARAMS, {{pb::MT_LOGIN_PARAMS, login.SerializeAsString()}});

    // The game's reference picture, where the player looks for it: a
    // uniform grey is like any lit picture at a threshold of one half.
    const std::string program = MVGAME_PATH;
    // The folder sits beside the program: "/a/b/player" gives "/a/b/matching_graph".
    const std::string folder = program.substr(0, program.rfind('/')) + "/matching_graph";
    // The result is not checked, as the folder may already exist; a folder that could not be made
    // shows up when the picture is saved.
    mkdir(folder.c_str(), 0700);
    const std::string reference = folder + "/" + testbed::kRoadGameId + ".png";
    // Runs on early returns from a failed ASSERT too. It is declared before the reaper, so it is
    // destroyed after it, and the picture outlives the player. The rmdir removes only an empty
    // folder, so other files there stay.
    struct Remover {
        std::string file, folder;
        ~Remover() {
            unlink(file.c_str());
            rmdir(folder.c_str());
        }
    } remover{reference, folder};
    QImage grey(64, 64, QImage::Format_Grayscale8);
    grey.fill(128);
    ASSERT_TRUE(grey.save(QString::fromStdString(reference)));

    TempTree home;
    for (const char* sub : {"config/Norvane/Morva", "runtime", "tmp", "state", "data", "cache"})
        home.mkdir(sub);
    // The XDG rules require the runtime folder to be open to its owner alone.
    chmod(home.path("runtime").c_str(), 0700);
    home.write("config/Norvane/Morva/MorvaCG.ini", "[env_check]\nignore_dwm=true\n");
    std::string vault =
        "[log]\ndebugview = true\nupload_url = " + services.uploadBase() +
        "\n[setting]\napi_service_base = " + services.apiServiceBase() +
        "\nschedule_api_base = " + services.scheduleApiBase() + "\nweb_api_base = " + services.webApiBase() +
        "\n[lumeta]\nevent_host = 127.0.0.1\nstrategy_host = 127.0.0.1\nport = " +
        std::to_string(services.collectorPort()) + "\n[zdreport]\nurl = " + services.uploadBase() +
        "/datareport\n[test]\nuri = " + harness.uri("/agent") + "\n";
    vault += services.gameServerSettings();
    // This line has no section header of its own, so it belongs to the last section opened in the
    // text before it.
    vault += "rate_control_port = " + std::to_string(services.rateControlPort()) + "\n";
    home.write("configvault.ini", vault);

    std::map<std::string, std::string> changes = {
        {"MORVA_CONFIGVAULT_FILE", home.path("configvault.ini")},
        {"MORVA_STATSRELAY_SPOOL", home.path("state/statsrelay.spool")},
        {"NETRELAY_ABILITY_PORT", std::to_string(services.probePort())},
        {"DISPLAY", xvfb.display()},
        {"QT_QPA_PLATFORM", "xcb"},
        {"QT_XCB_GL_INTEGRATION", "xcb_glx"},
        {"HOME", home.root()},
        {"XDG_CONFIG_HOME", home.path("config")},
        {"XDG_RUNTIME_DIR", home.path("runtime")},
        {"XDG_STATE_HOME", home.path("state")},
        {"XDG_DATA_HOME", home.path("data")},
        {"XDG_CACHE_HOME", home.path("cache")},
        {"TMPDIR", home.path("tmp")},
    };
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Inherited variables that are about to be replaced are dropped, so no name appears twice:
        // "HOME=/x" is looked up as "HOME".
        if (changes.count(entry.substr(0, entry.find('='))) == 0) entries.push_back(entry);
    }
    for (const auto& change : changes) entries.push_back(change.first + "=" + change.second);
    std::vector<char*> envp;
    // These pointers reach into the strings of entries, so entries must not change from here until
    // the spawn.
    for (std::string& entry : entries) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    std::string path = program;
    std::string option = "--test_task_id";
    std::string task = "task-e2e-1";
    std::vector<char*> argv = {&path[0], &option[0], &task[0], nullptr};
    pid_t player = -1;
    // posix_spawn returns the error number itself, so a failure prints it here.
    ASSERT_EQ(posix_spawn(&player, path.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    // Ends the player if the test returns early. The guard matters: kill with a pid of -1 would
    // signal every process the user may signal.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{player};

    // Signed in: the schedule service takes the session the player holds.
    ASSERT_TRUE(harness.waitForFrame(pb::MT_GAME_GET_PARAMS, kWaitMs)) << playerLog(home);
    // The login result precedes the game request just awaited, so it has already been received.
    const auto signedIn = lastOf<pb::LoginResultParams>(harness, pb::MT_LOGIN_RESULT_PARAMS);
    ASSERT_TRUE(signedIn.success()) << signedIn.error();
    EXPECT_EQ(signedIn.userid(), "u-agent");
    // A code sign-in brings no launch token: the schedule request carries
    // the session key alone.
    services.acceptSession(signedIn.session(), "");
    EXPECT_EQ(lastOf<pb::GameGetParams>(harness, pb::MT_GAME_GET_PARAMS).id(), task);

    pb::GameBegin begin;
    begin.set_id(testbed::kRoadGameId);
    begin.set_duration(3);
    begin.set_threshold(0.5);
    harness.send(pb::MT_GAME_BEGIN, begin.SerializeAsString());
    ASSERT_TRUE(harness.waitForFrame(pb::MT_GAME_SHOWED, kWaitMs)) << playerLog(home);
    // The begin answer comes before the showed frame, so the wait above covers both.
    const auto begun = lastOf<pb::GameBegined>(harness, pb::MT_GAME_BEGINED);
    EXPECT_TRUE(begun.success()) << begun.error();
    EXPECT_EQ(begun.id(), testbed::kRoadGameId);
    ASSERT_TRUE(harness.waitForFrame(pb::MT_GAME_ENDED, kWaitMs));
    const auto ended = lastOf<pb::GameEnded>(harness, pb::MT_GAME_ENDED);
    EXPECT_TRUE(ended.match());
    EXPECT_GE(ended.frames(), 1);
    // The upper bound equals the duration of 3 sent in the begin message.
    EXPECT_LE(ended.frames(), 3);

    harness.send(pb::MT_GAME_END, "");
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    pid_t done = 0;
    // With WNOHANG, waitpid gives 0 while the player runs, its pid once it has ended and -1 on
    // error. A timeout leaves 0, so the check below catches both failures.
    while ((done = waitpid(player, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(done, player) << "the player did not end";
    // The player has been reaped and its pid may be reused, so the reaper must not signal it.
    reaper.pid = -1;
    // The raw wait status is printed: an exit code of 1 shows as 256.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Compared whole and in order, so a missing, repeated or extra frame fails the test.
    const std::vector<uint16_t> types = harness.receivedTypes();
    const std::vector<uint16_t> road = {
        pb::MT_CLIENT_STARTED, pb::MT_LOGIN_GET_PARAMS, pb::MT_LOGIN_RESULT_PARAMS, pb::MT_GAME_GET_PARAMS,
        pb::MT_GAME_BEGINED,   pb::MT_GAME_SHOWED,      pb::MT_GAME_ENDED,          pb::MT_CLIENT_EXITED};
    EXPECT_EQ(types, road);
    // Both uploads must be there before they are indexed below; the log is expected first, then
    // the picture.
    ASSERT_TRUE(harness.waitForUploads(2, kWaitMs));
    const auto uploads = harness.uploads();
    EXPECT_EQ(uploads[0].path, "/upload/log");
    EXPECT_EQ(uploads[0].fileName, signedIn.process() + ".log");
    EXPECT_EQ(uploads[1].path, "/upload/pic");
    EXPECT_EQ(uploads[1].fileName, signedIn.process() + ".gif");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(uploads[1].content.rfind("GIF89a", 0), 0u);
    const std::string resource = harness.resources().at(0);
    EXPECT_NE(resource.find("&task=task-e2e-1"), std::string::npos) << resource;
    EXPECT_EQ(folderText(home.path("tmp/norvane/morva/client/logs")).find(kCode), std::string::npos);
    EXPECT_EQ(uploads[0].content.find(kCode), std::string::npos);
    services.stop();
}

}  // namespace
