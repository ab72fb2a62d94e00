// The hotkey table: key sequences against each game's row, and the texts
// shown to the window.

#include "morvacommon/game/shortcut_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvacommon/game/game_shortcuts_interface.h"

namespace {

// These are virtual-key codes as a key event carries them, not the modifier bits of the same names
// in ShortcutManager.
constexpr int kShift = 0x10, kCtrl = 0x11, kAlt = 0x12;
constexpr int kF8 = 0x77, kF10 = 0x79, kF11 = 0x7A, kF12 = 0x7B, kA = 0x41;

// Records each handler call as one letter: U unlock, D debug, M mark, R reset.
class Recorder : public IGameShortcutsInterface {
public:
    // No case expects R, since the table does not call this method; a stray call would show up in
    // the string.
    void onResetWindowLayout() override { calls += 'R'; }
    void onUnlockCursor() override { calls += 'U'; }
    void onToggleDebugSend() override { calls += 'D'; }
    void onMarkFlag() override { calls += 'M'; }
    std::string calls;
};

// A key event: a positive code is a key-down, a negative one the key-up.
void play(ShortcutManager& table, const std::vector<int>& events) {
    for (int e : events) {
        if (e > 0)
            table.keyDown(e);
        else
            table.keyUp(-e);
    }
}

TEST(ShortcutManagerTest, FiresEachCombinationOnTheReleaseOfItsFunctionKey) {
    struct Case {
        const char* what;
        int gameId;
        std::vector<int> events;
        const char* calls;
    };
    // The expected string fixes both the number and the order of calls. When SHIFT goes up before
    // F8, the mask at the release of F8 is 0x377 instead of 0x777, so nothing fires. F11 is in the
    // row as the full-screen code, but keyUp does not compare against that slot.
    const Case cases[] = {
        {"default row: F12 unlocks on release", 1, {kF12}, ""},
        {"default row: F12 down and up", 1, {kF12, -kF12}, "U"},
        {"default row: CTRL+F12 is not F12", 1, {kCtrl, kF12, -kF12, -kCtrl}, ""},
        {"CTRL+ALT+SHIFT+F8 toggles debug once",
         1,
         {kCtrl, kAlt, kShift, kF8, -kF8, -kShift, -kAlt, -kCtrl},
         "D"},
        {"releasing SHIFT before F8 fires nothing",
         1,
         {kCtrl, kAlt, kShift, kF8, -kShift, -kF8, -kAlt, -kCtrl},
         ""},
        {"CTRL+ALT+F10 marks the next frame", 1, {kCtrl, kAlt, kF10, -kF10, -kAlt, -kCtrl}, "M"},
        {"a repeated down fires once, on the up", 1, {kF12, kF12, kF12, -kF12}, "U"},
        {"the mask is clean after a non-matching key", 1, {kA, -kA, kF12, -kF12}, "U"},
        {"F11 is never dispatched", 1, {kF11, -kF11}, ""},
        {"game 100026: F12 alone does nothing", 100026, {kF12, -kF12}, ""},
        {"game 100026: CTRL+F12 unlocks", 100026, {kCtrl, kF12, -kF12, -kCtrl}, "U"},
        {"game 500001: CTRL+F12 unlocks", 500001, {kCtrl, kF12, -kF12, -kCtrl}, "U"},
        {"game 100026 keeps the debug combination", 100026, {kCtrl, kAlt, kShift, kF8, -kF8}, "D"},
        {"an unknown game uses the default row", 123456, {kF12, -kF12}, "U"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new table for each case matters because some sequences end with modifiers still held.
        ShortcutManager table;
        Recorder recorder;
        ASSERT_TRUE(table.init(c.gameId, &recorder));
        play(table, c.events);
        EXPECT_EQ(recorder.calls, c.calls);
    }
}

TEST(ShortcutManagerTest, TextsOfTheFullScreenAndUnlockCodes) {
    struct Case {
        int gameId;
        const char* fullScreen;
        const char* unlock;
    };
    const Case cases[] = {
        {1, "F11", "F12"}, {100026, "CTRL+F11", "CTRL+F12"}, {110005, "CTRL+F11", "CTRL+F12"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gameId);
        ShortcutManager table;
        Recorder recorder;
        ASSERT_TRUE(table.init(c.gameId, &recorder));
        std::string fullScreen, unlock;
        ASSERT_TRUE(table.getShortcutTexts(fullScreen, unlock));
        EXPECT_EQ(fullScreen, c.fullScreen);
        EXPECT_EQ(unlock, c.unlock);
    }

    struct Code {
        int code;
        const char* text;  // null: no text
    };
    // The refused codes sit at the edges of the range: 0x6F is just below F1 and 0x7C just above
    // F12, while 0x41 is a letter key. A valid modifier bit does not rescue them.
    const Code codes[] = {{0x777, "CTRL+ALT+SHIFT+F8"},
                          {0x379, "CTRL+ALT+F10"},
                          {0x470, "SHIFT+F1"},
                          {0x07A, "F11"},
                          {0x06F, nullptr},
                          {0x17C, nullptr},
                          {0x141, nullptr}};
    for (const Code& c : codes) {
        SCOPED_TRACE(c.code);
        // The preset text shows whether a refused code leaves the output untouched.
        std::string text = "unchanged";
        EXPECT_EQ(ShortcutManager::codeText(c.code, text), c.text != nullptr);
        EXPECT_EQ(text, c.text ? c.text : "unchanged");
    }
}

TEST(ShortcutManagerTest, DisabledTableDispatchesNothingButTracksModifiers) {
    ShortcutManager table;
    Recorder recorder;
    // Both refusals leave the handler null, so the key events that follow reach nobody.
    EXPECT_FALSE(table.init(0, &recorder));
    EXPECT_FALSE(table.init(100026, nullptr));
    play(table, {kF12, -kF12});  // never enabled
    EXPECT_EQ(recorder.calls, "");

    // Enabling and then clearing leaves the codes in place but no handler, so the F12 release
    // below is ignored even though CTRL+F12 is this game's unlock combination.
    ASSERT_TRUE(table.init(100026, &recorder));
    table.clear();
    // CTRL goes down while disabled; the mask keeps it across init.
    play(table, {kCtrl, kF12, -kF12});
    EXPECT_EQ(recorder.calls, "");
    ASSERT_TRUE(table.init(100026, &recorder));
    // The first F12 meets the CTRL held since before init, giving 0x17B and one U. After CTRL goes
    // up, the second F12 gives only 0x07B, which this game's row does not contain.
    play(table, {kF12, -kF12, -kCtrl, kF12, -kF12});
    EXPECT_EQ(recorder.calls, "U");

    // A table that was never enabled has no texts.
    ShortcutManager fresh;
    std::string fullScreen, unlock;
    // The codes start as zeros, and a low byte of 0 lies outside the function-key range.
    EXPECT_FALSE(fresh.getShortcutTexts(fullScreen, unlock));
}

}  // namespace
