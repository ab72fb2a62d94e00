// The debugger manager: which key and controller input toggles which bound
// debugger, the dump folder of a run, and binding and unbinding.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "gamelink/debug/debug_test_support.h"
#include "gamelink/debug/debugger_manager.h"
#include "gamelink/debug/debugger_proto_stream.h"

namespace cg::client::debug {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The temporary folder of this process, set before the manager first reads it.
struct ProcessTmp {
    TempDir dir;
    // The member `dir` is built before this body runs, so its path is ready to be exported.
    ProcessTmp() { setenv("TMPDIR", dir.path().c_str(), 1); }
};
// At namespace scope it is built before main starts the tests, and the folder object lives until
// the process exits.
ProcessTmp g_tmp;

// Stands in for a real debugger and records how it is switched. `switches` counts calls, not
// changes of state: a failed enable or a disable of an already disabled debugger counts too.
class FakeDebugger : public IDebugger {
public:
    bool enable(const char* dumpDir) override {
        // Recorded before the failure check, so `folders` also shows the attempts that failed.
        folders.push_back(dumpDir ? dumpDir : "");
        ++switches;
        if (failEnable) return false;
        m_enabled = true;
        return true;
    }
    void disable() override {
        ++switches;
        m_enabled = false;
    }
    bool isEnabled() override { return m_enabled; }
    bool write(uint8_t, uint8_t, const void*, int32_t) override { return true; }

    int switches = 0;  // enable and disable calls
    bool failEnable = false;
    std::vector<std::string> folders;

private:
    bool m_enabled = false;
};

constexpr int kCtrl = 17, kShift = 16, kAlt = 18, kF9 = 120, kF10 = 121, kA = 65;
constexpr int kDown = 1, kUp = 0;
const int32_t kF9Combo[] = {kCtrl, kShift, kAlt, kF9};

// The manager is one instance for the process, so it is deactivated before and after each test.
// That drops bindings, input state and folder name without calling the debuggers, which matters in
// TearDown, where the test's local fakes are already gone.
class DebuggerManager : public ::testing::Test {
protected:
    void SetUp() override {
        manager = DebuggerManagerFactory::instance();
        manager->deactivate();
    }
    void TearDown() override { manager->deactivate(); }

    // Feeds (key, state) pairs in order; the order decides which event completes a combination.
    void press(const std::vector<std::pair<int, int>>& events) {
        for (const auto& [key, state] : events) manager->onKeyState(key, state);
    }

    IDebuggerManager* manager = nullptr;
};

// Each case starts with a disabled debugger and no key down, sends its events and counts the
// toggles. Letting Ctrl go and pressing it again gives 2: F9 completes the combination first, Ctrl
// going up does nothing, and Ctrl going down completes it again.
TEST_F(DebuggerManager, CombinationTogglesOnceOnTheKeyDownThatCompletesIt) {
    struct Case {
        const char* name;
        std::vector<int32_t> combination;
        std::vector<std::pair<int, int>> events;
        int toggles;
    } cases[] = {
        {"Ctrl Shift Alt then F9",
         {kCtrl, kShift, kAlt, kF9},
         {{kCtrl, kDown}, {kShift, kDown}, {kAlt, kDown}, {kF9, kDown}},
         1},
        {"F9 going up toggles nothing",
         {kCtrl, kShift, kAlt, kF9},
         {{kCtrl, kDown}, {kShift, kDown}, {kAlt, kDown}, {kF9, kDown}, {kF9, kUp}},
         1},
        {"F9 down again toggles back",
         {kCtrl, kShift, kAlt, kF9},
         {{kCtrl, kDown}, {kShift, kDown}, {kAlt, kDown}, {kF9, kDown}, {kF9, kUp}, {kF9, kDown}},
         2},
        {"order of the keys does not matter",
         {kCtrl, kShift, kAlt, kF9},
         {{kF9, kDown}, {kAlt, kDown}, {kCtrl, kDown}, {kShift, kDown}},
         1},
        {"auto-repeat of held keys does not flap",
         {kCtrl, kShift, kAlt, kF9},
         {{kCtrl, kDown},
          {kShift, kDown},
          {kAlt, kDown},
          {kF9, kDown},
          {kF9, kDown},
          {kF9, kDown},
          {kCtrl, kDown}},
         1},
        {"other keys while held toggle nothing",
         {kCtrl, kShift, kAlt, kF9},
         {{kCtrl, kDown},
          {kShift, kDown},
          {kAlt, kDown},
          {kF9, kDown},
          {kA, kDown},
          {kA, kUp},
          {kF10, kDown}},
         1},
        {"a key let go and pressed again completes it again",
         {kCtrl, kShift, kAlt, kF9},
         {{kCtrl, kDown}, {kShift, kDown}, {kAlt, kDown}, {kF9, kDown}, {kCtrl, kUp}, {kCtrl, kDown}},
         2},
        {"only state 1 is down", {kCtrl, kF9}, {{kCtrl, kDown}, {kF9, 2}}, 0},
        {"codes outside the table are ignored",
         {kCtrl},
         {{-1, kDown}, {255, kDown}, {100000, kDown}, {-100000, kDown}},
         0},
        {"a combination with a code outside the table never completes",
         {kCtrl, 255},
         {{kCtrl, kDown}, {255, kDown}},
         0},
        {"a one-key combination of code 0", {0}, {{0, kDown}, {kCtrl, kDown}, {kF9, kDown}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // activate returns early when already active, so without this the keys held in the
        // previous case would still count as down.
        manager->deactivate();
        ASSERT_TRUE(manager->activate());
        FakeDebugger d;
        manager->bind(&d, c.combination.data(), static_cast<int32_t>(c.combination.size()), false);
        // bind with enableNow false has already called disable once; only the toggles are to be
        // counted.
        d.switches = 0;
        press(c.events);
        EXPECT_EQ(d.switches, c.toggles);
        // Starting from disabled, an odd number of toggles ends enabled and an even number ends
        // disabled.
        EXPECT_EQ(d.isEnabled(), c.toggles % 2 == 1);
        // The manager keeps a raw pointer to `d`, which goes out of scope with this iteration.
        manager->unbind(&d);
    }
}

// A binding to code 0 serves to keep a debugger as it was bound, here enabled, whatever keys
// arrive.
TEST_F(DebuggerManager, NoKeyEverReportedTogglesTheCombinationOfCodeZero) {
    ASSERT_TRUE(manager->activate());
    FakeDebugger alwaysOn;
    const int32_t zero[] = {0};
    manager->bind(&alwaysOn, zero, 1, true);
    // Runs past both ends of the table: -1, 0, 255 and 256 are ignored, while 1 to 254 are
    // recorded as down.
    for (int key = -1; key <= 256; ++key) manager->onKeyState(key, kDown);
    EXPECT_TRUE(alwaysOn.isEnabled());
    // The single switch is the enable made by bind itself.
    EXPECT_EQ(alwaysOn.switches, 1);
    manager->unbind(&alwaysOn);
}

// One key event reaches both debuggers, and each is flipped from its own state, so they swap
// rather than end up alike.
TEST_F(DebuggerManager, DebuggersOnOneCombinationToggleEachFromItsOwnState) {
    ASSERT_TRUE(manager->activate());
    FakeDebugger on, off;
    manager->bind(&on, kF9Combo, 4, true);
    manager->bind(&off, kF9Combo, 4, false);
    ASSERT_TRUE(on.isEnabled());
    press({{kCtrl, kDown}, {kShift, kDown}, {kAlt, kDown}, {kF9, kDown}});
    EXPECT_FALSE(on.isEnabled());
    EXPECT_TRUE(off.isEnabled());
    // Exactly one folder: bind only disabled `off`, so its first enable came from the toggle,
    // which passes the folder of the run.
    EXPECT_EQ(off.folders, std::vector<std::string>{manager->getDumpDir()});
    manager->unbind(&on);
    manager->unbind(&off);
}

// A match needs every field equal, and each matching report toggles, even when the same state is
// repeated.
TEST_F(DebuggerManager, ControllerBindingTogglesOnEveryExactMatch) {
    ASSERT_TRUE(manager->activate());
    FakeDebugger d;
    const XINPUT_GAMEPAD combo{0x0030, 255, 255, 0, 0, 0, 0};  // Start + Back, both triggers
    manager->bind(&d, &combo, false);
    d.switches = 0;

    // Two near misses, a stick off by 1 and a trigger at 254 instead of 255, show that there is no
    // tolerance.
    XINPUT_GAMEPAD near = combo;
    near.sThumbLX = 1;  // one stick value off
    manager->onGameControllerState(&near);
    near = combo;
    near.bRightTrigger = 254;
    manager->onGameControllerState(&near);
    EXPECT_EQ(d.switches, 0);

    manager->onGameControllerState(&combo);
    EXPECT_TRUE(d.isEnabled());
    // The same state again, with nothing different in between, toggles back.
    manager->onGameControllerState(&combo);
    EXPECT_FALSE(d.isEnabled());
    EXPECT_EQ(d.switches, 2);

    // Binding again replaces the state.
    const XINPUT_GAMEPAD other{0x1000, 0, 0, 0, 0, 0, 0};
    // A debugger has one controller state at most, so the earlier one must stop matching.
    manager->bind(&d, &other, false);
    d.switches = 0;
    manager->onGameControllerState(&combo);
    EXPECT_EQ(d.switches, 0);
    manager->onGameControllerState(&other);
    EXPECT_EQ(d.switches, 1);
    manager->unbind(&d);
}

// Follows input through three phases: bound but inactive, active with cleared input, and active
// again after the bindings were forgotten.
TEST_F(DebuggerManager, InputWhileInactiveTogglesNothingAndActivateClearsIt) {
    FakeDebugger keys, pad;
    const XINPUT_GAMEPAD state{0x1000, 0, 0, 0, 0, 0, 0};
    manager->bind(&keys, kF9Combo, 4, false);
    manager->bind(&pad, &state, false);
    // Both binds called disable; the counts restart so that only toggles show.
    keys.switches = pad.switches = 0;
    press({{kCtrl, kDown}, {kShift, kDown}, {kAlt, kDown}, {kF9, kDown}});
    manager->onGameControllerState(&state);
    EXPECT_EQ(keys.switches, 0);
    EXPECT_EQ(pad.switches, 0);

    // Ctrl, Shift and Alt were down before activate: cleared, so F9 alone
    // does not complete the combination.
    ASSERT_TRUE(manager->activate());
    // F9 goes down here as a fresh event and stays down, but the other three keys read as up after
    // activate.
    press({{kF9, kUp}, {kF9, kDown}});
    EXPECT_EQ(keys.switches, 0);
    // F9 is still held from the line above, so Alt, the last of these three, completes the
    // combination.
    press({{kCtrl, kDown}, {kShift, kDown}, {kAlt, kDown}});
    EXPECT_EQ(keys.switches, 1);

    // Deactivate forgets the bindings.
    manager->deactivate();
    ASSERT_TRUE(manager->activate());
    // The toggle count stays at 1 because the second run has no bindings left to compare with.
    press({{kF9, kUp}, {kF9, kDown}});
    manager->onGameControllerState(&state);
    EXPECT_EQ(keys.switches, 1);
    EXPECT_EQ(pad.switches, 0);
    EXPECT_TRUE(keys.isEnabled()) << "deactivate leaves debuggers as they are";
}

// Refusal happens before the debugger is switched, so enableNow true must have no effect in any of
// the five calls.
TEST_F(DebuggerManager, BadBindingsAreRefusedAndLeaveTheDebuggerAlone) {
    LogCapture log;
    FakeDebugger d;
    const int32_t eleven[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    manager->bind(&d, eleven, 0, true);
    manager->bind(&d, eleven, 11, true);
    // The cast picks the overload taking key codes; the one further down picks the controller
    // overload.
    manager->bind(&d, static_cast<const int32_t*>(nullptr), 1, true);
    manager->bind(nullptr, eleven, 1, true);
    manager->bind(&d, static_cast<const XINPUT_GAMEPAD*>(nullptr), true);
    // One message for each refused call: count 0, count 11, null keys, null debugger and null
    // state.
    EXPECT_EQ(log.count("invalid params"), 5u);
    EXPECT_EQ(d.switches, 0);

    // Ten keys are taken.
    ASSERT_TRUE(manager->activate());
    // Ten is the largest count accepted. Codes 1 to 10 go down one after another, and only the
    // tenth completes the combination, which gives a single toggle.
    manager->bind(&d, eleven, 10, false);
    for (int i = 0; i < 10; ++i) manager->onKeyState(eleven[i], kDown);
    EXPECT_TRUE(d.isEnabled());
    manager->unbind(&d);
}

// unbind looks at the debugger's own state, not at whether a binding exists. A disabled one gets
// no disable call, and null is ignored.
TEST_F(DebuggerManager, UnbindDisablesAnEnabledDebuggerEvenIfNeverBound) {
    FakeDebugger enabled, disabled;
    ASSERT_TRUE(enabled.enable("/x"));
    // Leaves out the direct enable above, so the 1 expected below is the disable made by unbind.
    enabled.switches = 0;
    manager->unbind(&enabled);
    manager->unbind(&disabled);
    manager->unbind(nullptr);
    EXPECT_FALSE(enabled.isEnabled());
    EXPECT_EQ(enabled.switches, 1);
    EXPECT_EQ(disabled.switches, 0);
}

// bind stores the binding whatever enable returns. The debugger is still disabled when the
// combination completes, so the toggle calls enable again.
TEST_F(DebuggerManager, DebuggerThatFailsToEnableStaysBoundAndIsTriedAgain) {
    ASSERT_TRUE(manager->activate());
    FakeDebugger d;
    d.failEnable = true;
    manager->bind(&d, kF9Combo, 4, true);
    EXPECT_FALSE(d.isEnabled());
    d.failEnable = false;
    press({{kCtrl, kDown}, {kShift, kDown}, {kAlt, kDown}, {kF9, kDown}});
    EXPECT_TRUE(d.isEnabled());
    // One entry for the failed enable in bind and one for the successful enable by the toggle.
    EXPECT_EQ(d.folders.size(), 2u);
    manager->unbind(&d);
}

TEST_F(DebuggerManager, DumpFolderIsNamedOncePerRun) {
    // Copied into a string because the returned text is valid only until deactivate, and it is
    // compared again after that.
    const std::string first = manager->getDumpDir();
    EXPECT_EQ(first, manager->getDumpDir());
    ASSERT_TRUE(manager->activate());
    EXPECT_EQ(first, manager->getDumpDir()) << "named before activate, kept by it";

    const std::string prefix = std::string(services::tmpPath()) + "norvane/morva/client/dmp/";
    // The temporary path ends in a slash, which the folder name relies on, since it is appended
    // directly.
    EXPECT_EQ(services::tmpPath(), g_tmp.dir.path() + "/");
    ASSERT_EQ(first.compare(0, prefix.size(), prefix), 0) << first;
    // Local time and milliseconds: 2026-12-15_15-56-22_123/
    const std::string stamp = first.substr(prefix.size());
    const std::string shape = "dddd-dd-dd_dd-dd-dd_ddd/";
    // Must hold before the loop below indexes both strings by the same position.
    ASSERT_EQ(stamp.size(), shape.size()) << first;
    for (size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0
                                    : stamp[i] == shape[i])
            << first;

    // A later run, at least a millisecond on, gets another folder.
    const int64_t named = services::timeMs();
    while (services::timeMs() == named) {
    }
    manager->deactivate();
    // Asking for the folder is enough to name a new one; the manager is inactive here.
    EXPECT_NE(manager->getDumpDir(), first);
}

// Runs a real debugger through the manager, from bind to a completed file, then checks the size of
// the file and the permissions of the folders.
TEST_F(DebuggerManager, BoundDebuggersWriteIntoAPrivateFolderOfTheRun) {
    ASSERT_TRUE(manager->activate());
    IDebuggerProtoStream* d = DebuggerProtoStreamFactory::create();
    manager->bind(d, kF9Combo, 4, true);
    ASSERT_TRUE(d->isEnabled());
    ASSERT_TRUE(d->writeStream("bad magic", 9));
    const std::string folder = manager->getDumpDir();
    // unbind disables the debugger, which completes its file. It comes before release, as the
    // manager must not keep a pointer to a freed debugger.
    manager->unbind(d);
    DebuggerProtoStreamFactory::release(d);

    // The 9 bytes written above are in the file, together with 18 more that the dump adds.
    EXPECT_EQ(testing::readFile(folder + "proto_stream.morvadmp").size(), 18u + 9u);
    // Checks the topmost folder created, one further down and the run's own folder, as every level
    // has to be private.
    for (const std::string& made : {g_tmp.dir / "norvane", g_tmp.dir / "norvane/morva/client/dmp", folder}) {
        struct stat st;
        ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
        // Mode 0700 gives access to the owner alone; the mask removes the file-type bits before
        // comparing.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
}

}  // namespace
}  // namespace cg::client::debug
