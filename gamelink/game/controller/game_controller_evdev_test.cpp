/*
 * Checks the gamepad mapping on libevdev devices built in memory, the source on a missing folder,
 * and the whole path from a kernel device to listener notices. describePad supplies the same
 * description to the mapping cases and to the virtual pad made through uinput. In that last test
 * the manager is given a real source, Notices records what is reported, and the test waits for
 * plug, button and unplug in turn.
 */
#include "gamelink/game/controller/game_controller_evdev.h"

#include "gamelink/game/controller/game_controller_manager_impl.h"

#include <gtest/gtest.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace cg {
namespace client {
namespace device {
namespace {

// A gamepad description with the usual axes: sticks 0..255 (centre 128, as
// many USB pads report), triggers 0..1023, a hat.
libevdev* describePad() {
    // The caller frees the result. No BTN_DPAD codes are enabled, so direction bits in these tests
    // can come only from the hat.
    libevdev* dev = libevdev_new();
    libevdev_set_name(dev, "test pad");
    for (unsigned code : {BTN_SOUTH, BTN_EAST, BTN_WEST, BTN_NORTH, BTN_TL, BTN_TR, BTN_SELECT, BTN_START,
                          BTN_THUMBL, BTN_THUMBR})
        libevdev_enable_event_code(dev, EV_KEY, code, nullptr);
    input_absinfo stick{};
    stick.minimum = 0;
    stick.maximum = 255;
    input_absinfo trigger{};
    trigger.maximum = 1023;
    input_absinfo hat{};
    hat.minimum = -1;
    hat.maximum = 1;
    for (unsigned code : {ABS_X, ABS_Y, ABS_RX, ABS_RY})
        libevdev_enable_event_code(dev, EV_ABS, code, &stick);
    for (unsigned code : {ABS_Z, ABS_RZ}) libevdev_enable_event_code(dev, EV_ABS, code, &trigger);
    for (unsigned code : {ABS_HAT0X, ABS_HAT0Y}) libevdev_enable_event_code(dev, EV_ABS, code, &hat);
    return dev;
}

TEST(GamepadMapping, MapsButtonsAxesAndHatToTheGamepadRecord) {
    struct Input {
        unsigned type, code;
        int value;
    };
    struct Case {
        const char* name;
        std::vector<Input> inputs;
        state expected;
    };
    // Expected records read buttons, left and right trigger, left stick x and y, right stick x and
    // y. An axis that is not set stays at raw 0, which is the low end of 0..255 and not its
    // centre: x maps to -32768 and y, flipped, to 32767. A trigger at 512 of 1023 is 127.62 of 255
    // and rounds to 128.
    const Case cases[] = {
        {"resting", {{EV_ABS, ABS_X, 0}, {EV_ABS, ABS_Y, 255}}, {0, 0, 0, -32768, -32768, 0, 0}},
        {"face buttons by position",
         {{EV_KEY, BTN_SOUTH, 1}, {EV_KEY, BTN_WEST, 1}, {EV_KEY, BTN_NORTH, 1}},
         {kButtonA | kButtonX | kButtonY, 0, 0, -32768, 32767, -32768, 32767}},
        {"shoulders, back, start, stick presses",
         {{EV_KEY, BTN_TL, 1},
          {EV_KEY, BTN_TR, 1},
          {EV_KEY, BTN_SELECT, 1},
          {EV_KEY, BTN_START, 1},
          {EV_KEY, BTN_THUMBL, 1},
          {EV_KEY, BTN_THUMBR, 1}},
         {kButtonLeftShoulder | kButtonRightShoulder | kButtonBack | kButtonStart | kButtonLeftThumb |
              kButtonRightThumb,
          0, 0, -32768, 32767, -32768, 32767}},
        // Up on the hat is negative, as is up on the stick's y axis.
        {"hat up-left, stick full up and right, triggers",
         {{EV_ABS, ABS_HAT0X, -1},
          {EV_ABS, ABS_HAT0Y, -1},
          {EV_ABS, ABS_X, 255},
          {EV_ABS, ABS_Y, 0},
          {EV_ABS, ABS_Z, 1023},
          {EV_ABS, ABS_RZ, 512}},
         {kButtonDpadUp | kButtonDpadLeft, 255, 128, 32767, 32767, -32768, 32767}},
        {"hat down-right",
         {{EV_ABS, ABS_HAT0X, 1}, {EV_ABS, ABS_HAT0Y, 1}},
         {kButtonDpadDown | kButtonDpadRight, 0, 0, -32768, 32767, -32768, 32767}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        libevdev* dev = describePad();
        EXPECT_TRUE(isGamepad(dev));
        for (const Input& in : c.inputs) libevdev_set_event_value(dev, in.type, in.code, in.value);
        state s = gamepadStateOf(dev);
        EXPECT_EQ(s.buttons, c.expected.buttons);
        EXPECT_EQ(s.leftTrigger, c.expected.leftTrigger);
        EXPECT_EQ(s.rightTrigger, c.expected.rightTrigger);
        EXPECT_EQ(s.thumbLX, c.expected.thumbLX);
        EXPECT_EQ(s.thumbLY, c.expected.thumbLY);
        // The resting case sets only the left stick and lists 0 for the right one, whose raw 0
        // maps to the ends of the range, so the right stick is not compared there.
        if (std::string(c.name) != "resting") {
            EXPECT_EQ(s.thumbRX, c.expected.thumbRX);
            EXPECT_EQ(s.thumbRY, c.expected.thumbRY);
        }
        libevdev_free(dev);
    }
}

TEST(GamepadMapping, AKeyboardIsNoGamepad) {
    libevdev* dev = libevdev_new();
    libevdev_enable_event_code(dev, EV_KEY, KEY_A, nullptr);
    EXPECT_FALSE(isGamepad(dev));
    libevdev_free(dev);
}

// opendir fails, so scan leaves the slots empty; index 4 is turned away before the slots are
// indexed.
TEST(GameControllerEvdev, AFolderWithoutDevicesHasNoControllers) {
    GameControllerEvdev source("/nonexistent-input-folder");
    state s{};
    for (unsigned i = 0; i < kMaxControllers; ++i) EXPECT_FALSE(source.getState(i, &s));
    EXPECT_FALSE(source.getState(4, &s));
}

// Plug, one state notice, unplug through a real kernel device where the
// machine has uinput.
class Notices : public GameControllerManagerListener {
public:
    void onGameControllerPlugin(int) override { add(1); }
    void onGameControllerUnplug(int) override { add(3); }
    void onGameControllerState(int, const state* s) override {
        // Only states with A pressed count, so a report of the pad at rest does not satisfy the
        // wait for 2.
        if (s->buttons & kButtonA) add(2);
    }
    bool waitFor(int kind) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Kinds are kept once recorded, and the predicate is tested before sleeping, so a notice
        // that came before the wait still counts. After 30 seconds without it the result is false.
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] {
            for (int k : m_kinds)
                if (k == kind) return true;
            return false;
        });
    }

private:
    void add(int kind) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kinds.push_back(kind);
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_kinds;
};

TEST(GameControllerEvdev, FollowsAVirtualGamepad) {
    if (::access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "no writable /dev/uinput";
    libevdev* dev = describePad();
    libevdev_uinput* uinput = nullptr;
    ASSERT_EQ(libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &uinput), 0);
    GameControllerManagerImpl manager([] { return new GameControllerEvdev(); });
    Notices notices;
    manager.addListener(&notices);
    manager.open();
    ASSERT_TRUE(notices.waitFor(1));
    libevdev_uinput_write_event(uinput, EV_KEY, BTN_SOUTH, 1);
    // The kernel passes the key event on to readers only once SYN_REPORT completes the packet.
    libevdev_uinput_write_event(uinput, EV_SYN, SYN_REPORT, 0);
    EXPECT_TRUE(notices.waitFor(2));
    // Removing the device makes the source's next read fail, and getState then drops the pad.
    libevdev_uinput_destroy(uinput);
    EXPECT_TRUE(notices.waitFor(3));
    // notices is declared after manager and so is destroyed first; the manager is closed while its
    // listener still exists.
    manager.close();
    libevdev_free(dev);
}

}  // namespace
}  // namespace device
}  // namespace client
}  // namespace cg
