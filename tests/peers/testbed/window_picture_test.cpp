/*
 * Checks the region search on small pictures drawn as text, so that each expected box can be
 * counted off the rows by eye. draw() turns the characters into pixels, and the table test
 * compares every box found, in order, with the expected one. A second test covers pictures whose
 * size and pixel count give nothing to search.
 */
#include "tests/peers/testbed/window_picture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testbed {
namespace {

// The search compares colours exactly, so these three need only differ from each other.
constexpr uint32_t kFill = 0x2b6cff;
constexpr uint32_t kBack = 0x181818;
constexpr uint32_t kText = 0xffffff;

// A picture drawn from rows of characters: '#' the fill, 'w' text on it,
// '.' the background.
WindowPicture draw(const std::vector<std::string>& rows) {
    // The width comes from the first row: there must be one, and all rows must be equally long, or
    // the pixel count will not match and no region is found.
    WindowPicture p;
    p.width = static_cast<int>(rows[0].size());
    p.height = static_cast<int>(rows.size());
    for (const std::string& row : rows)
        for (const char c : row) p.pixels.push_back(c == '#' ? kFill : c == 'w' ? kText : kBack);
    return p;
}

TEST(WindowPictureTest, FindsFilledRegionsAsAPersonSeesThem) {
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        int minWidth, minHeight;
        std::vector<PictureBox> expected;
    };
    // clang-format off
    const Case cases[] = {
        {"text inside a button leaves it one region",
         {"..........",
          ".#######..",
          ".#ww#w##..",
          ".#######..",
          ".........."},
         3, 3, {{1, 1, 7, 3}}},
        {"specks below the minimum are no button",
         {"#.........",
          "....####..",
          "....####..",
          "........#."},
         3, 2, {{4, 1, 4, 2}}},
        {"two buttons come top to bottom, then left to right",
         {"......###.",
          "###...###.",
          "###.......",
          "......###.",
          "......###."},
         2, 2, {{6, 0, 3, 2}, {0, 1, 3, 2}, {6, 3, 3, 2}}},
        {"diagonal neighbours are separate regions",
         {"##..",
          "##..",
          "..##",
          "..##"},
         2, 2, {{0, 0, 2, 2}, {2, 2, 2, 2}}},
        {"a fill that reaches the edges is found whole",
         {"####",
          "####"},
         4, 2, {{0, 0, 4, 2}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        const std::vector<PictureBox> found = regionsOf(draw(c.rows), kFill, c.minWidth, c.minHeight);
        // Stops the test on a different count, since the loop below indexes both lists by the same
        // i.
        ASSERT_EQ(found.size(), c.expected.size()) << c.name;
        // Comparing by position checks the sort too: in the third case the box at y = 0 comes
        // first, then y = 1, then y = 3, although the second lies further left.
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].x, c.expected[i].x) << c.name << " #" << i;
            EXPECT_EQ(found[i].y, c.expected[i].y) << c.name << " #" << i;
            EXPECT_EQ(found[i].width, c.expected[i].width) << c.name << " #" << i;
            EXPECT_EQ(found[i].height, c.expected[i].height) << c.name << " #" << i;
        }
    }
}

TEST(WindowPictureTest, APictureOfTheWrongSizeHasNoRegions) {
    WindowPicture p = draw({"###", "###"});
    // Leaves 5 pixels for a 3 x 2 picture, so the search gives up before reading any.
    p.pixels.pop_back();  // fewer pixels than width x height
    EXPECT_TRUE(regionsOf(p, kFill, 1, 1).empty());
    // Zero width and height match an empty pixel list, so here the check on the dimensions
    // themselves is what returns early.
    WindowPicture empty;
    EXPECT_TRUE(regionsOf(empty, kFill, 1, 1).empty());
}

}  // namespace
}  // namespace testbed
