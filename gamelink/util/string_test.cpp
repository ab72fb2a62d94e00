/*
 * Checks that text survives the trip from UTF-8 to wide units and back, for long, mixed and empty
 * input.
 */
#include "gamelink/util/string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cg::client::util::string_unicode_to_utf8;
using cg::client::util::string_utf8_to_unicode;

TEST(GamelinkString, ChineseTextRoundTripsWhole) {
    // "云游戏" repeated: three UTF-8 bytes per unit, longer than two bytes a unit.
    std::string chinese;
    // 4000 rounds of three characters give 12000 wide units from 36000 bytes.
    for (int i = 0; i < 4000; ++i) chinese += "\xe4\xba\x91\xe6\xb8\xb8\xe6\x88\x8f";
    std::wstring wide = string_utf8_to_unicode(chinese);
    EXPECT_EQ(wide.size(), 12000u);
    EXPECT_EQ(wide[0], L'\u4e91');
    EXPECT_EQ(string_unicode_to_utf8(wide), chinese);

    // The four-byte sequence encodes a character above U+FFFF.
    const std::string mixed = "[login]\xe7\x94\xa8\xe6\x88\xb7 id=42 \xf0\x9f\x8e\xae end";
    EXPECT_EQ(string_unicode_to_utf8(string_utf8_to_unicode(mixed)), mixed);
    EXPECT_EQ(string_unicode_to_utf8(L""), "");
    EXPECT_EQ(string_utf8_to_unicode(""), L"");
}

}  // namespace
