/*
 * Checks the crash path from both ends. Two tests spawn a child program that dies by a chosen
 * signal, then compare the facts read from tool.out with the child's pid, the signal and the
 * pointer control on an Xvfb server that the suite shares. The others stay in this process: one
 * drives MouseSpeedBackup against that server, two start the crash client with a temporary
 * XDG_CONFIG_HOME and no DISPLAY. The in-process tests change environment variables and leave them
 * changed, so each test sets what it depends on.
 */
#include "player/crash/crash_report.h"

#include "player/crash/mouse_speed.h"

#include "gamelink/report/report_log.h"
#include "gamelink/user/user_internal.h"
#include "morvacommon/crashpost/crash_post.h"
#include "platform/crash/crash_post_store.h"
#include "platform/display/xvfb_server.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/crash_tool/tool_output.h"

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool, ...) would break its templates.
#include <X11/Xlib.h>

#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

using morva::player::MouseSpeedBackup;
using morva::player::PointerControl;
using morva::tests::crash_tool::readToolOutput;

// Asks over a connection of its own, so the answer is what the server holds and not what a tested
// connection believes. When the display cannot be opened it gives 0/0/0, which differs from
// kUsersSpeed and makes the comparisons fail.
PointerControl currentControl(const std::string& display) {
    PointerControl control;
    if (Display* x = XOpenDisplay(display.c_str())) {
        XGetPointerControl(x, &control.numerator, &control.denominator, &control.threshold);
        XCloseDisplay(x);
    }
    return control;
}

// XSync waits until the server has handled the change, so a child or a second connection started
// afterwards sees the new values. Failing to open the display is silent here; SetUp catches it by
// reading the control back.
void setControl(const std::string& display, const PointerControl& control) {
    if (Display* x = XOpenDisplay(display.c_str())) {
        XChangePointerControl(x, True, True, control.numerator, control.denominator, control.threshold);
        XSync(x, False);
        XCloseDisplay(x);
    }
}

const PointerControl kUsersSpeed{5, 2, 7};

class PlayerCrashTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_xvfb = new morva::platform::testing::XvfbServer(); }
    static void TearDownTestSuite() {
        delete s_xvfb;
        s_xvfb = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_xvfb->running());
        setControl(s_xvfb->display(), kUsersSpeed);
        ASSERT_EQ(currentControl(s_xvfb->display()), kUsersSpeed);
    }

    // Runs the crash child in `mode` and gives its wait status.
    int runChild(const std::string& mode, bool handOff) {
        // These win over the inherited environment: a variable named here is left out of the copy
        // below and added once with this value, since a child that finds a name twice may take the
        // old one.
        std::map<std::string, std::string> overrides = {
            // Our handlers, not the sanitizer's, see the fatal signals; the
            // child dies by design, so its leaks are not checked.
            {"ASAN_OPTIONS",
             "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0"},
            {"XDG_CONFIG_HOME", m_tree.root()},
            {"DISPLAY", s_xvfb->display()},
            {morva::tests::crash_tool::kOutputVariable, output()},
            {morva::tests::crash_tool::kHandOffVariable, handOff ? "1" : "0"},
            {morva::tests::crash_tool::kMarkerVariable, m_tree.path("Control Panel/MorvaBackupOk")},
        };
        std::vector<std::string> entries;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            if (overrides.count(entry.substr(0, entry.find('='))) == 0) entries.push_back(entry);
        }
        for (const auto& o : overrides) entries.push_back(o.first + "=" + o.second);
        std::vector<char*> envp;
        // envp points into the strings of entries, so entries must be complete before this loop:
        // one more push_back could move the strings.
        for (std::string& e : entries) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::string program = CRASH_CHILD;
        char* argv[] = {&program[0], const_cast<char*>(mode.c_str()), nullptr};
        pid_t child = 0;
        // -1 reads as neither a normal exit nor a death by signal, so a failed spawn stops both
        // callers at their first assertion.
        if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
        m_childPid = child;
        int status = 0;
        waitpid(child, &status, 0);
        return status;
    }
    std::string output() const { return m_tree.path("tool.out"); }

    static morva::platform::testing::XvfbServer* s_xvfb;
    morva::platform::testing::TempTree m_tree;
    pid_t m_childPid = 0;
};
morva::platform::testing::XvfbServer* PlayerCrashTest::s_xvfb = nullptr;

TEST_F(PlayerCrashTest, EachFatalSignalReachesTheToolWithTheHandOffBlock) {
    struct Case {
        const char* mode;
        int signal;
    };
    const Case cases[] = {
        {"segv", SIGSEGV}, {"abrt", SIGABRT}, {"fpe", SIGFPE},
        {"bus", SIGBUS},   {"ill", SIGILL},   {"stack", SIGSEGV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        setControl(s_xvfb->display(), kUsersSpeed);
        int status = runChild(c.mode, true);
        // With the hand-off the child ends by an ordinary exit whose status carries the signal:
        // SIGSEGV is 11, giving 139, and SIGABRT is 6, giving 134.
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal) << "the crash code ends the process";

        auto facts = readToolOutput(output());
        ASSERT_EQ(facts["block_valid"], "1");
        // All cases use the same output path, so the pid also shows that the facts come from this
        // child and not from the one before.
        EXPECT_EQ(facts["pid"], std::to_string(m_childPid));
        EXPECT_EQ(facts["tool_path"],
                  std::string(CRASH_CHILD).substr(0, std::string(CRASH_CHILD).rfind('/')) + "/crashpost");
        EXPECT_EQ(facts["signal"], std::to_string(c.signal));
        EXPECT_EQ(facts["app_name"], "morvagamelink");
        EXPECT_EQ(facts["app_call_name"], "Morva Cloud Game Client");
        EXPECT_EQ(facts["module_path"], CRASH_CHILD);
        EXPECT_EQ(facts["exe_path"], CRASH_CHILD);
        EXPECT_EQ(facts["extra_text"], "");
        EXPECT_EQ(facts["version"], "0.11.5238");
        EXPECT_EQ(facts["uin"], "0");
        EXPECT_EQ(facts["flags"], "1") << "the tool never restarts the player";
        EXPECT_EQ(facts["option_a"], "1");
        EXPECT_EQ(facts["option_b"], "1");
        EXPECT_EQ(facts["lcid"], "2052");
        EXPECT_EQ(facts["log_offset"], "1");
        EXPECT_EQ(facts["ext_text"], "uid:42|gid:1234");
        EXPECT_EQ(facts["ext1"], "0");
        // The text "uid:42|gid:1234" has 15 characters and its closing zero makes 16, so the size
        // is 30.
        EXPECT_EQ(facts["ext_size"], std::to_string(14 + 16));
        EXPECT_NE(facts["tick"], "0");
        EXPECT_NE(facts["rip"], "0");
        EXPECT_EQ(facts["event_ok"], "1");
        // Put right before the tool started.
        EXPECT_EQ(facts["marker"], "0");
        EXPECT_EQ(facts["accel"], "5/2/7");
        if (std::string(c.mode) == "segv") {
            EXPECT_EQ(facts["fault_address"], "16");
        }
        // A handler needs stack space of its own once the normal stack is used up, so this case,
        // also a SIGSEGV, must report the alternate one.
        if (std::string(c.mode) == "stack") {
            EXPECT_EQ(facts["alt_stack"], "1");
        }
    }
}

// Only the ending differs from the test above: the parent sees a death by SIGSEGV instead of exit
// status 139, while the tool still gets a valid block and the user's speed is back.
TEST_F(PlayerCrashTest, WithoutTheHandOffTheSignalEndsTheProcessAsBefore) {
    int status = runChild("segv", false);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    auto facts = readToolOutput(output());
    EXPECT_EQ(facts["block_valid"], "1");
    EXPECT_EQ(facts["accel"], "5/2/7");
}

TEST_F(PlayerCrashTest, MouseSpeedComesBackOnlyWhenSaved) {
    // backup() connects to whatever DISPLAY names, so the variable has to point at the suite's
    // server first.
    setenv("DISPLAY", s_xvfb->display().c_str(), 1);
    MouseSpeedBackup unsaved;
    EXPECT_FALSE(unsaved.restoreFromCrash());

    MouseSpeedBackup backup;
    ASSERT_TRUE(backup.backup());
    EXPECT_EQ(backup.savedControl(), kUsersSpeed);
    setControl(s_xvfb->display(), PointerControl{3, 1, 1});
    EXPECT_TRUE(backup.restoreFromCrash());
    EXPECT_EQ(currentControl(s_xvfb->display()), kUsersSpeed);

    // The same connection serves a second restore (the raw requests left it in order).
    setControl(s_xvfb->display(), PointerControl{9, 4, 2});
    EXPECT_TRUE(backup.restoreFromCrash());
    EXPECT_EQ(currentControl(s_xvfb->display()), kUsersSpeed);

    unsetenv("DISPLAY");
    MouseSpeedBackup noServer;
    EXPECT_FALSE(noServer.backup());
    EXPECT_FALSE(noServer.saved());
}

TEST(PlayerCrashHooks, ExtraInformationFollowsLoginAndGame) {
    morva::platform::testing::TempTree tree;
    setenv("XDG_CONFIG_HOME", tree.root().c_str(), 1);
    unsetenv("DISPLAY");
    init_crash_report();
    const tagCrashPostInfo* info = CrashPost::GetCrashPostInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->versionMajor, 0);
    EXPECT_EQ(info->versionMinor, 11);
    EXPECT_EQ(info->versionBuild, 5238u);
    EXPECT_EQ(CrashPost::GetCustomFiltFunc(), &start_exception_filter);
    EXPECT_EQ(crash_report_marker_path(), tree.path("Control Panel/MorvaBackupOk"));

    struct Step {
        const char* userId;  // null: no login step
        int gameId;
        const char* text;
    };
    auto* user = cg::client::user_internal::UserInternalFactory::instance();
    // The steps run in order on the same client, so each text also holds what earlier steps left.
    // The first row makes no call and checks the state after init alone; rows with a user id call
    // the uid setter, the others the gid setter.
    const Step steps[] = {
        {nullptr, 0, "uid:|gid:0"},
        {"42", 0, "uid:42|gid:0"},
        {nullptr, 1234, "uid:42|gid:1234"},
        {"\xff\xfe", 1234, "uid:42|gid:1234"},  // not UTF-8: the previous id stays
        {nullptr, -7, "uid:42|gid:-7"},
    };
    for (const Step& s : steps) {
        if (s.userId != nullptr) {
            user->setUserInfo("", "", s.userId, "", "", "", "", "", "", "", 0);
            set_crash_report_uid();
        } else if (s.gameId != 0 || std::string(s.text) != "uid:|gid:0") {
            set_crash_report_gid(s.gameId);
        }
        const CrashPostExtInfo* ext = CrashPost::GetExtInfo();
        ASSERT_NE(ext, nullptr);
        EXPECT_STREQ(reinterpret_cast<const char*>(ext) + kCrashPostExtInfoHeaderBytes, s.text);
        // The size counts the closing zero: "uid:|gid:0" has 10 characters, so 14 + 10 + 1 = 25.
        EXPECT_EQ(ext->size, 14 + strlen(s.text) + 1) << s.text;
        EXPECT_EQ(ext->ext1, 0u);
    }
    // A crash with no marker and no saved speed still goes on.
    EXPECT_EQ(start_exception_filter(nullptr), 0);
    uninit_crash_report();
    EXPECT_EQ(CrashPost::GetCrashPostInfo(), nullptr);
}

// The tool lists the folders of "InstallDir" with MD5 sums: the player's
// log folder goes first, and the launcher's, under the same application
// name, stays.
TEST(PlayerCrashHooks, HandsTheLogFolderToTheToolAndKeepsTheLaunchers) {
    morva::platform::testing::TempTree tree;
    setenv("XDG_CONFIG_HOME", tree.root().c_str(), 1);
    unsetenv("DISPLAY");
    tree.mkdir("MORVA/logs");
    // Both values are in the store before init_crash_report runs, as the state it has to merge
    // with or replace.
    ASSERT_TRUE(CrashPostStore::writeValue("morvagamelink", "InstallDir", tree.path("MORVA/logs")));
    ASSERT_TRUE(CrashPostStore::writeValue("morvagamelink", "ExcDir", "old"));
    init_crash_report();
    EXPECT_EQ(CrashPostStore::readValue("morvagamelink", "InstallDir"),
              std::string(report_log_folder()) + ";" + tree.path("MORVA/logs"));
    EXPECT_EQ(CrashPostStore::readValue("morvagamelink", "ExcDir"), "");
    uninit_crash_report();
}

}  // namespace
