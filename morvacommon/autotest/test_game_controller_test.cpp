/*
 * Drives local TestGameController objects rather than instance(), so no slot state leaks between
 * tests. A recognisable record is written, then read back byte for byte or shown to be gone.
 */
#include "morvacommon/autotest/test_game_controller.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using State = TestGameController::State;

// Each field is nonzero and the sticks reach both 16-bit limits, so a cleared, swapped or clipped
// field shows.
State pattern() {
    State s{};
    s.buttons = 0x1001;
    s.leftTrigger = 7;
    s.rightTrigger = 200;
    s.thumbLX = -5;
    s.thumbLY = 6;
    s.thumbRX = 32767;
    s.thumbRY = -32768;
    return s;
}

bool same(const State& a, const State& b) { return std::memcmp(&a, &b, sizeof(State)) == 0; }

TEST(TestGameController, OutOfRangeSlotsAndUnpluggedReadsChangeNothing) {
    TestGameController pads;
    const State s = pattern();
    struct Case {
        const char* what;
        unsigned index;
    };
    // As unsigned, -1 becomes 4294967295 and fails the same range check as 4, the first index past
    // the end.
    const Case cases[] = {{"plug 4", 4}, {"unplug -1", static_cast<unsigned>(-1)}, {"slot 100", 100}};
    for (const Case& c : cases) {
        pads.plug(c.index);
        pads.setState(c.index, &s);
        pads.unplug(c.index);
        for (unsigned i = 0; i < TestGameController::kSlots; ++i) EXPECT_FALSE(pads.isPlugged(i)) << c.what;
    }
    // Starts as the pattern so that a write by the failed read would show.
    State out = s;
    EXPECT_FALSE(pads.getState(0, &out));
    EXPECT_TRUE(same(out, s)) << "output untouched";
    pads.setState(0, &s);  // unplugged: ignored
    pads.plug(0);
    State zero{};
    ASSERT_TRUE(pads.getState(0, &out));
    // Zero shows that the state set before plug was dropped, not kept for later.
    EXPECT_TRUE(same(out, zero));
    EXPECT_FALSE(pads.getState(0, nullptr));
}

TEST(TestGameController, UnplugClearsSoANewPlugReadsZero) {
    TestGameController pads;
    const State s = pattern();
    pads.plug(3);
    pads.setState(3, &s);
    const int value = 9;
    pads.setValue(3, &value);
    State out{};
    ASSERT_TRUE(pads.getState(3, &out));
    EXPECT_TRUE(same(out, s));
    pads.unplug(3);
    EXPECT_FALSE(pads.getState(3, &out));
    pads.plug(3);
    ASSERT_TRUE(pads.getState(3, &out));
    EXPECT_TRUE(same(out, State{}));
    // The other slots never saw any of it.
    for (unsigned i = 0; i < 3; ++i) EXPECT_FALSE(pads.getState(i, &out));
}

}  // namespace
