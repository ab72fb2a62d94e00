// Starts the player program as a user would and checks how its start-up ends.

#include "outside/corekit/network_state.h"
#include "platform/handoff/security_data.h"
#include "platform/process/child_spawn.h"
#include "platform/testing/temp_tree.h"
#include "player/states/ui_state_test_support.h"
#include "tests/peers/test_harness/test_harness.h"
#include "tests/peers/webapi/fake_web_api.h"

#include "morvacommon/autotest/gamelinktest.pb.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using morva::platform::testing::TempTree;

const char kGuardFile[] = "morva_client_single_event{0B8EC0F8-F308-4387-B3A7-1346C642CABF}.lock";

// Runs the program to its end with this process's environment changed by
// `changes` ("NAME=value"), as the launcher starts it: a game and a fresh
// credentials block behind an inherited descriptor. Its exit code, or -1000
// when it did not exit.
int runPlayer(const std::map<std::string, std::string>& changes) {
    const int block =
        morva::platform::writeSecurityData("{\"sessionKey\":\"k\",\"morvaToken\":\"t\",\"userId\":\"u\"}");
    if (block < 0) return -1000;
    // Handed to the player as descriptor 3, as the launcher does.
    std::string sd = std::to_string(morva::platform::ChildDescriptors::childDescriptor(0));
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (changes.count(entry.substr(0, entry.find('='))) == 0) entries.push_back(entry);
    }
    for (const auto& change : changes) entries.push_back(change.first + "=" + change.second);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    pid_t pid = -1;
    char id[] = "500001";
    // No game name: the network test that follows the environment check
    // ends the run at once (Exit, no dialog), so a run needs no region list.
    char name[] = "";
    char* argv[] = {const_cast<char*>(MVGAME_PATH),
                    const_cast<char*>("-i"),
                    id,
                    const_cast<char*>("-n"),
                    name,
                    const_cast<char*>("-s"),
                    &sd[0],
                    nullptr};
    const int spawned = morva::platform::spawnChild(&pid, MVGAME_PATH, argv, envp.data(),
                                                    morva::platform::ChildDescriptors({block}));
    close(block);
    if (spawned != 0) return -1000;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

// Runs the program with `args` after its path and this process's
// environment changed by `changes`; its exit code, or -1000.
int runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& changes) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (changes.count(entry.substr(0, entry.find('='))) == 0) entries.push_back(entry);
    }
    for (const auto& change : changes) entries.push_back(change.first + "=" + change.second);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    std::vector<std::string> words = args;
    words.insert(words.begin(), MVGAME_PATH);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, MVGAME_PATH, nullptr, nullptr, argv.data(), envp.data()) != 0) return -1000;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

class PlayerStartup : public ::testing::Test {
protected:
    void SetUp() override {
        // The first state needs a network before it asks the fake anything.
        if (!corekit::IsNetworkOK()) GTEST_SKIP() << "no network interface";
        chmod(m_home.root().c_str(), 0700);
        m_home.mkdir("runtime");
        chmod(m_home.path("runtime").c_str(), 0700);
        m_env["XDG_RUNTIME_DIR"] = m_home.path("runtime");
        m_env["XDG_CONFIG_HOME"] = m_home.path("config");
        ASSERT_TRUE(m_webApi.start());
        m_home.write("configvault.ini",
                     "[log]\ndisable_report = true\ndebugview = true\n[debug]\nenable = false\n"
                     "[game]\nignore_mantain = true\n[setting]\napi_service_base = " +
                         m_webApi.baseUrl() + "\nweb_api = " + m_webApi.baseUrl() + "\n");
        m_env["MORVA_CONFIGVAULT_FILE"] = m_home.path("configvault.ini");
        m_env["QT_QPA_PLATFORM"] = "minimal";  // no display needed
        m_home.mkdir("tmp");
        m_env["TMPDIR"] = m_home.path("tmp");
    }

    int runPlayer(const std::map<std::string, std::string>& more = {}) {
        std::map<std::string, std::string> env = m_env;
        for (const auto& m : more) env[m.first] = m.second;
        return ::runPlayer(env);
    }

    // The lines of the program's log files, in file name order.
    std::string logText() {
        std::string text;
        const std::string folder = m_home.path("tmp/norvane/morva/client/logs");
        if (DIR* dir = opendir(folder.c_str())) {
            std::vector<std::string> names;
            while (dirent* entry = readdir(dir)) {
                if (entry->d_name[0] != '.') names.push_back(entry->d_name);
            }
            closedir(dir);
            std::sort(names.begin(), names.end());
            for (const std::string& name : names) {
                std::ifstream in(folder + "/" + name);
                text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        }
        return text;
    }

    // Runs end after the environment check rather than at its page.
    void skipEnvCheck() {
        m_home.write(std::string("config/") + state_test::kPlayerSettingsFile, state_test::kSkipEnvCheck);
    }

    TempTree m_home;
    webapi_peer::FakeWebApi m_webApi;
    std::map<std::string, std::string> m_env;
};

TEST_F(PlayerStartup, FirstPlayerRunsTheStateMachineToExitAndEnds) {
    skipEnvCheck();
    EXPECT_EQ(runPlayer(), 0);
    EXPECT_EQ(m_webApi.serverTimeRequests(), 1u);
    EXPECT_EQ(m_webApi.provinceSupportRequests(), 1u);
    // The start-up went through the UI state manager, Init, Login, the
    // environment check and the network test, which found no game name and
    // ended the run in Exit.
    const std::string log = logText();
    for (const char* line :
         {"kelpix start game", "CUIStateManager enter", "state change from -1 result -1 to 0",
          "state change from 0 result 0 to 1", "state change from 1 result 1 to 2", "all env check complete",
          "state change from 2 result 5 to 4", "get selected game failed",
          "state change from 4 result 8 to 7", "application exec returns 0", "CUIStateManager exit"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_LT(log.find("CUIStateManager enter"), log.find("state change from -1 result -1 to 0"));
    struct stat info;
    EXPECT_EQ(stat(m_home.path("config/Norvane/Morva").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The guard was released: another start runs too.
    EXPECT_EQ(runPlayer(), 0);
}

TEST_F(PlayerStartup, SecondPlayerEndsWithMinusOne) {
    // This test holds the guard as a running player would.
    int fd =
        open(m_home.path(std::string("runtime/") + kGuardFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    // ... and its marker.
    const std::string marker = m_home.path("config/Control Panel/MorvaBackupOk");
    ASSERT_EQ(
        system(("mkdir -p '" + m_home.path("config/Control Panel") + "' && touch '" + marker + "'").c_str()),
        0);
    // A window would need this display, which does not exist: a player that
    // built its application would fail otherwise than with -1.
    EXPECT_EQ(runPlayer({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":65000"}}), 255);
    struct stat kept;
    EXPECT_EQ(stat(marker.c_str(), &kept), 0);
    EXPECT_EQ(m_webApi.serverTimeRequests(), 0u);
    struct stat info;
    EXPECT_NE(stat(m_home.path("config/Norvane/Morva").c_str(), &info), 0);  // stopped before set-up
    close(fd);
    skipEnvCheck();
    EXPECT_EQ(runPlayer(), 0);
}

}  // namespace

namespace {

namespace pb = cg::client::test;

// A run driven by a test harness, up to the sign-in: the harness's code goes
// to the sign-in library's test account (which the service refuses here),
// the outcome and the exit reach the harness, the log is uploaded, and the
// code is in no log.
TEST_F(PlayerStartup, TestHarnessDrivesTheRunToItsSignIn) {
    test_harness::TestHarness harness;
    ASSERT_TRUE(harness.start());
    pb::LoginParams login;
    login.set_code("CODE-77-NEVER-LOGGED");
    harness.script(pb::MT_LOGIN_GET_PARAMS, {{pb::MT_LOGIN_PARAMS, login.SerializeAsString()}});
    m_home.write("configvault.ini",
                 "[log]\ndisable_report = true\ndebugview = true\n[debug]\nenable = false\n"
                 "[game]\nignore_mantain = true\n[setting]\napi_service_base = " +
                     m_webApi.baseUrl() + "\nweb_api = " + m_webApi.baseUrl() +
                     "\n[test]\nuri = " + harness.uri("/hall") + "\n");
    std::map<std::string, std::string> env = m_env;
    env["QT_QPA_PLATFORM"] = "offscreen";
    EXPECT_EQ(runProgram({"--test_task_id", "task 5&x"}, env), 0);

    ASSERT_EQ(harness.resources().size(), 1u);
    const std::string resource = harness.resources()[0];
    EXPECT_EQ(resource.rfind("/hall?name=", 0), 0u) << resource;
    EXPECT_NE(resource.find("&task=task%205%26x"), std::string::npos) << resource;
    // The player's close waits for the close handshake at most 2 s; past that
    // (a busy machine) it ends before the harness's thread has read the last
    // frame, which is on its way all the same.
    EXPECT_TRUE(harness.waitForFrame(pb::MT_CLIENT_EXITED, 20000));
    const std::vector<uint16_t> expected = {pb::MT_CLIENT_STARTED, pb::MT_LOGIN_GET_PARAMS,
                                            pb::MT_LOGIN_RESULT_PARAMS, pb::MT_CLIENT_EXITED};
    EXPECT_EQ(harness.receivedTypes(), expected);
    pb::LoginResultParams result;
    for (const auto& frame : harness.received()) {
        if (frame.type == pb::MT_LOGIN_RESULT_PARAMS) {
            ASSERT_TRUE(result.ParseFromString(frame.payload));
        }
    }
    EXPECT_FALSE(result.success());
    EXPECT_FALSE(result.process().empty());
    ASSERT_TRUE(harness.waitForUploads(1, 20000));
    const std::vector<test_harness::Upload> uploads = harness.uploads();
    ASSERT_EQ(uploads.size(), 1u) << "no result path: the log only";
    EXPECT_EQ(uploads[0].path, "/upload/log");
    EXPECT_EQ(uploads[0].fileName, result.process() + ".log");
    EXPECT_NE(uploads[0].content.find("TestAuto::connect"), std::string::npos);
    EXPECT_EQ(uploads[0].content.find("CODE-77"), std::string::npos);
    EXPECT_EQ(logText().find("CODE-77"), std::string::npos);
}

}  // namespace
