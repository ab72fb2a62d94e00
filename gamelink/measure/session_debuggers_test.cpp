/*
 * Runs SessionDebuggers against the real process-wide debug manager, with fake storage for the
 * switches and an uploader that only records its arguments. The tests follow a session from init
 * through key input to uninit, and check which captures exist, which are enabled and what is
 * handed over for upload. Because the manager is shared, each test ends its session with uninit so
 * that the next starts from a deactivated manager.
 */
#include "gamelink/measure/session_debuggers.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "gamelink/debug/debug_test_support.h"
#include "gamelink/debug/debugger_av.h"
#include "gamelink/debug/debugger_frame_info.h"
#include "gamelink/debug/debugger_input.h"
#include "gamelink/debug/debugger_manager.h"
#include "gamelink/debug/debugger_perf.h"
#include "gamelink/debug/debugger_proto_stream.h"
#include "gamelink/measure/fake_storage.h"
#include "outside/configvault/debug_enable.h"

namespace cg::client::game {
namespace {

using testing::FakeStorage;

// The temporary folder of this process, set before the manager first reads it.
struct ProcessTmp {
    // A member, so the folder exists before the constructor body puts its path into TMPDIR, and
    // stays until the process ends.
    cg::client::debug::testing::TempDir dir;
    ProcessTmp() { setenv("TMPDIR", dir.path().c_str(), 1); }
};
// At namespace scope, so it is built before main runs a test and hence before a fixture asks for
// the manager.
ProcessTmp g_tmp;

using Upload = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// userId and sessionUserId differ on purpose: the upload check can then tell which of the two was
// passed.
SessionDebugIdentity identity() {
    SessionDebugIdentity id;
    id.version = "2.1.0";
    id.deviceId = "3f0000000000000000000000000000aa";
    id.userId = "signed-in";
    id.sessionUserId = "u-9";
    id.processId = "0123456789abcdef0123456789abcdef";
    id.threadId = "t-1";
    id.gameId = "g1";
    id.proxyAddress = "127.0.0.1";
    id.proxyPort = 20000;
    id.gameServerAddress = "127.0.0.2";
    id.option = "a=1";
    return id;
}

class SessionDebuggersTest : public ::testing::Test {
protected:
    // The lambda writes to the fixture's m_uploads, which outlives the debuggers declared inside a
    // test body. The result argument lets a test play a failed upload.
    SessionDebuggers::Uploader uploader(bool result = true) {
        return [this, result](const std::string& dir, const std::string& user, const std::string& game,
                              const std::string& process, const std::string& thread) {
            m_uploads.emplace_back(dir, user, game, process, thread);
            return result;
        };
    }
    cg::client::debug::IDebuggerManager* m_manager = cg::client::debug::DebuggerManagerFactory::instance();
    std::vector<Upload> m_uploads;
};

TEST_F(SessionDebuggersTest, CapturesLiveFromInitToUninitAndTheFolderIsUploaded) {
    FakeStorage storage;
    SessionDebuggers debuggers(&storage, m_manager, uploader());
    ASSERT_TRUE(debuggers.init(identity()));
    ASSERT_NE(debuggers.perf(), nullptr);
    ASSERT_NE(debuggers.frameInfo(), nullptr);
    ASSERT_NE(debuggers.unsmoothFrameInfo(), nullptr);
    ASSERT_NE(debuggers.audioVideo(), nullptr);
    ASSERT_NE(debuggers.protoStream(), nullptr);
    ASSERT_NE(debuggers.input(), nullptr);
    // Without "debug:auto" only the always-on captures write from the start.
    EXPECT_FALSE(debuggers.frameInfo()->isEnabled());
    EXPECT_TRUE(debuggers.unsmoothFrameInfo()->isEnabled());
    EXPECT_TRUE(debuggers.protoStream()->isEnabled());

    // Ctrl+Shift+Alt+F9 through the session's keyboard hook switches the
    // hot-key captures on, a second time off.
    for (bool on : {true, false}) {
        // Action 1 presses and 0 releases. F9 goes down last, completing the chord, and the keys
        // come up in reverse, so the second round starts with none held.
        for (int key : {0x11, 0x10, 0x12, 0x78}) debuggers.onKeyboardKey(key, 1);
        for (int key : {0x78, 0x12, 0x10, 0x11}) debuggers.onKeyboardKey(key, 0);
        EXPECT_EQ(debuggers.frameInfo()->isEnabled(), on);
        EXPECT_EQ(debuggers.perf()->isEnabled(), on);
        EXPECT_EQ(debuggers.input()->isEnabled(), on);
        EXPECT_FALSE(debuggers.audioVideo()->isEnabled()) << "F10 is its own key";
    }

    const std::string dumpDir = m_manager->getDumpDir();
    debuggers.uninit();
    EXPECT_EQ(debuggers.perf(), nullptr);
    EXPECT_EQ(debuggers.protoStream(), nullptr);
    ASSERT_EQ(m_uploads.size(), 1u);
    // "u-9" is the sessionUserId; "signed-in" here would mean that the recorded user had been
    // passed instead.
    EXPECT_EQ(m_uploads[0], Upload(dumpDir, "u-9", "g1", "0123456789abcdef0123456789abcdef", "t-1"));
}

// The in-game frame shows its timing row from the same reading: with the
// key absent or unreadable the captures run, as the frame says they do.
TEST_F(SessionDebuggersTest, CapturesFollowTheSharedDebugSwitchAndItsDefault) {
    // "maybe" does not read as a boolean and so falls back to the default, true, just like the
    // absent key; only a readable "false" switches the captures off.
    const struct {
        const char* value;  // null: the key absent
        bool made;
    } cases[] = {{nullptr, true}, {"false", false}, {"maybe", true}, {"true", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        FakeStorage storage;
        if (c.value) storage.set("debug:enable", c.value);
        SessionDebuggers debuggers(&storage, m_manager, uploader());
        EXPECT_EQ(debuggers.init(identity()), c.made);
        EXPECT_EQ(debuggers.perf() != nullptr, c.made);
        // Asks the shared helper directly, so init and other users of the switch are held to the
        // same answer for the same storage.
        EXPECT_EQ(cg::sys::config::debugEnabled(&storage), c.made);
        // Deactivates the shared manager before the next case activates it again; the recorded
        // uploads pile up over the cases and are not checked here.
        debuggers.uninit();
    }
    // Without storage the switch takes its default as well, so captures are made although no
    // setting can be read.
    SessionDebuggers withoutStorage(nullptr, m_manager, uploader());
    EXPECT_TRUE(withoutStorage.init(identity()));
    withoutStorage.uninit();
}

TEST_F(SessionDebuggersTest, AutoSwitchesTheHotKeyCapturesOnAtOnce) {
    FakeStorage storage(std::map<std::string, std::string>{{"debug:auto", "true"}});
    SessionDebuggers debuggers(&storage, m_manager, uploader(false));  // a failed upload is only logged
    ASSERT_TRUE(debuggers.init(identity()));
    EXPECT_TRUE(debuggers.frameInfo()->isEnabled());
    EXPECT_TRUE(debuggers.perf()->isEnabled());
    // The audio-video capture is bound switched off whatever "debug:auto" says.
    EXPECT_FALSE(debuggers.audioVideo()->isEnabled());
    debuggers.uninit();
    // One entry although the uploader returned false: the call was made and not repeated.
    EXPECT_EQ(m_uploads.size(), 1u);
}

TEST_F(SessionDebuggersTest, SwitchedOffMakesNothingButStillUploads) {
    FakeStorage storage(std::map<std::string, std::string>{{"debug:enable", "false"}});
    SessionDebuggers debuggers(&storage, m_manager, uploader());
    EXPECT_FALSE(debuggers.init(identity()));
    EXPECT_EQ(debuggers.perf(), nullptr);
    EXPECT_EQ(debuggers.frameInfo(), nullptr);
    // The input hooks must cope with null captures, since a session keeps sending input after init
    // returned false.
    debuggers.onKeyboardKey(0x11, 1);  // no input capture: nothing recorded
    debuggers.onMouseMove(1, 2, 3, 4, 5, 6);
    const std::string dumpDir = m_manager->getDumpDir();  // deactivate forgets it
    debuggers.uninit();
    ASSERT_EQ(m_uploads.size(), 1u);
    // Only the folder is compared; it shows that the upload does not depend on init having made
    // captures.
    EXPECT_EQ(std::get<0>(m_uploads[0]), dumpDir);
}

}  // namespace
}  // namespace cg::client::game
