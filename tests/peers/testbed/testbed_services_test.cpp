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

// A reset loses the records the player had just sent; only those the
// player named as sent shortly before the connection closed are excused,
// never a frame whose record it never sent (a record freed unsent, the gap
// a reconnection must record as lost).
TEST(RecordsLostInFlightTest, OnlyRecordsThePlayerNamedInFlightAreExcused) {
    struct Case {
        const char* name;
        FrameFigures figures;
        std::set<int64_t> inFlight;
        int64_t excused;
    } const cases[] = {
        {"the last records of the old connection", unrecorded({113, 114}), {100, 113, 114}, 2},
        {"the gap after it, never recorded", unrecorded({115, 116, 117, 118}), {100, 113, 114}, 0},
        {"records freed unsent just before the reset (the old fault)", unrecorded({110, 111}), {112, 113}, 0},
        {"both", unrecorded({114, 115}), {114}, 1},
        {"no reconnection", unrecorded({113}), {}, 0},
        {"a second reconnection", unrecorded({113, 290}), {113, 290}, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(recordsLostInFlight(c.figures, c.inFlight), c.excused) << c.name;

    // More unrecorded frames than were named: none is excused.
    FrameFigures many = unrecorded({113});
    many.neverRecorded = 2000;
    EXPECT_EQ(recordsLostInFlight(many, {113}), 0);
}

}  // namespace
}  // namespace testbed
