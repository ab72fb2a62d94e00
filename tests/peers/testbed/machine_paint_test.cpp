#include "tests/peers/testbed/machine_paint.h"

#include "platform/display/xvfb_server.h"

#include <gtest/gtest.h>

namespace testbed {
namespace {

MachinePaint painted(double perSecond) {
    MachinePaint m;
    m.measured = true;
    m.paintsPerSecond = perSecond;
    m.cpuPerPaintMs = 10;
    return m;
}

TEST(ShownFloorTest, TheRoadsFloorAppliesToTheShareTheMachinePainted) {
    MachinePaint unmeasured;
    unmeasured.failure = "FAILED: no display";
    struct Case {
        const char* name;
        int shownPermille;  // the player's share of the decoded frames
        MachinePaint machine;
        int minShown;
        int floorPermille;
        bool passes;
    } const cases[] = {
        // A render path that threw the pictures away (2 of 453 shown) fails
        // on a busy machine as on an idle one.
        {"the old fault, busy machine", 4, painted(33), 90, 495, false},
        {"the old fault, idle machine", 4, painted(61), 90, 900, false},
        // A busy machine's bare window painted 55 % of the stream.
        {"busy machine, player near it", 510, painted(33), 90, 495, true},
        {"busy machine, player far below it", 300, painted(33), 90, 495, false},
        // An idle machine paints the whole stream: the road's floor stands.
        {"idle machine, a slow player", 656, painted(61), 90, 900, false},
        {"idle machine, a good player", 975, painted(61), 90, 900, true},
        // Without a measurement nothing is lowered.
        {"not measured", 656, unmeasured, 90, 900, false},
        {"a lower floor, busy machine", 300, painted(33), 60, 330, false},
    };
    for (const Case& c : cases) {
        const ShownFloor f = shownFloor(c.minShown, c.machine, 60);
        EXPECT_EQ(f.floorPermille, c.floorPermille) << c.name;
        EXPECT_EQ(c.shownPermille >= f.floorPermille, c.passes) << c.name;
        EXPECT_EQ(f.machinePermille < 0, !c.machine.measured) << c.name;
    }
    EXPECT_EQ(shownFloor(90, painted(61), 60).machinePermille, 1000) << "capped at the stream's rate";
}

TEST(MachinePaintTest, TheYardstickPaintsOnTheRoadsDisplay) {
    morva::platform::testing::XvfbServer xvfb("1280x720x24");
    ASSERT_TRUE(xvfb.running());
    const MachinePaint m = measureMachinePaint(PAINT_REFERENCE_PATH, xvfb.display(), 1, 1280, 720);
    ASSERT_TRUE(m.measured) << m.failure;
    EXPECT_GT(m.paintsPerSecond, 0);
    EXPECT_LE(m.paintsPerSecond, 70) << "asked for a paint every 16 ms";
    EXPECT_GT(m.cpuPerPaintMs, 0);
    EXPECT_GT(m.openMs, 0);
}

TEST(MachinePaintTest, AYardstickThatGivesNoFigureIsNoMeasurement) {
    struct Case {
        const char* program;
        const char* failure;
    } const cases[] = {
        {"/bin/true", "printed no summary"},
        {"/nonexistent/paint_reference", "did not start"},
    };
    for (const Case& c : cases) {
        const MachinePaint m = measureMachinePaint(c.program, ":99", 1, 1280, 720);
        EXPECT_FALSE(m.measured) << c.program;
        EXPECT_NE(m.failure.find(c.failure), std::string::npos) << m.failure;
    }
}

}  // namespace
}  // namespace testbed
