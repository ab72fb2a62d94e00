#include "tests/peers/testbed/testbed_services.h"

#include <gtest/gtest.h>

namespace testbed {
namespace {

FrameFigures unrecorded(std::vector<uint64_t> indices) {
    FrameFigures f;
    f.firstIndex = 0;
    f.lastIndex = 400;
    f.neverRecorded = static_cast<int64_t>(indices.size());
    f.unrecordedIndices = std::move(indices);
    return f;
}

// A reset loses the records the player had just sent; frames after the one
// where the next session goes on that nobody recorded (the gap a
// reconnection must record as lost) are never excused.
TEST(RecordsLostInFlightTest, OnlyRecordsJustBeforeAReconnectionAreExcused) {
    struct Case {
        const char* name;
        FrameFigures figures;
        std::vector<int64_t> goesOnAfter;
        int64_t inFlight;
    } const cases[] = {
        {"the last records of the old connection", unrecorded({113, 114}), {114}, 2},
        {"the gap after it, never recorded (the old fault)", unrecorded({115, 116, 117, 118}), {114}, 0},
        {"both", unrecorded({114, 115}), {114}, 1},
        {"long before the reset", unrecorded({50}), {114}, 0},
        {"no reconnection", unrecorded({113}), {}, 0},
        {"a second reconnection", unrecorded({113, 290}), {114, 300}, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(recordsLostInFlight(c.figures, c.goesOnAfter), c.inFlight) << c.name;

    // More unrecorded frames than were named: none is excused.
    FrameFigures many = unrecorded({113});
    many.neverRecorded = 2000;
    EXPECT_EQ(recordsLostInFlight(many, {114}), 0);
}

}  // namespace
}  // namespace testbed
