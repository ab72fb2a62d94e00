/*
 * Checks the text conversions and comparisons, the program and temporary folders, the identifier
 * strings and the writing of desktop shortcuts. The text tests work from literals alone, while the
 * shortcut tests write into a temporary tree and read the file back. Shortcut paths pass through
 * the string converter first, since the tree gives narrow paths and the shortcut call takes wide
 * ones. The expected files are spelled out in full, so a change in key order, quoting or line ends
 * fails the test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "launcher/common/mv_file_system.h"
#include "launcher/common/mv_string_comparator.h"
#include "launcher/common/mv_string_converter.h"
#include "launcher/common/mv_utils.h"
#include "launcher/common/uuid.h"
#include "platform/testing/temp_tree.h"

namespace MORVA {
namespace Common {
namespace {

namespace fs = std::filesystem;
using morva::platform::testing::TempTree;

// Reads in binary, so the bytes are compared as written. A file that cannot be opened gives an
// empty string, which then fails the comparison.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(MVStringConverterTest, ConvertsBothWaysAndReplacesWhatIsInvalid) {
    // The literal after the FF byte is split because a hex escape takes in every hex digit that
    // follows, and "b" is one.
    struct Case {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"", L""},
        {"abc", L"abc"},
        {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", L"\u00E9\u4E2D\U0001F600"},
        {"a\xFF"
         "b",
         L"a\uFFFDb"},            // one invalid byte, one U+FFFD
        {"\xE4\xB8", L"\uFFFD"},  // a sequence cut off at the end
        {"\xE4\xB8"
         "z",
         L"\uFFFDz"},                             // cut off before an ASCII byte
        {"\xC0\xAF", L"\uFFFD\uFFFD"},            // overlong form
        {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
    };
    // The table runs in one direction only: rows with invalid bytes become U+FFFD and cannot be
    // turned back into their input.
    for (const Case& c : cases) {
        EXPECT_EQ(MVStringConverter::Utf8ToUtf16(c.utf8), c.wide) << c.utf8;
    }
    EXPECT_EQ(MVStringConverter::Utf16ToUtf8(L"\u00E9\u4E2D\U0001F600"),
              "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    // A UTF-16 surrogate pair in a wide text is the one code point it encodes.
    std::wstring pair = {wchar_t(0xD83D), wchar_t(0xDE00)};
    EXPECT_EQ(MVStringConverter::Utf16ToUtf8(pair), "\xF0\x9F\x98\x80");
    // A low surrogate with no high one before it, and the first value above U+10FFFF. Each becomes
    // the three bytes EF BF BD.
    std::wstring lone = {L'a', wchar_t(0xDC00), wchar_t(0x110000)};
    EXPECT_EQ(MVStringConverter::Utf16ToUtf8(lone), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(MVStringComparatorTest, CaseFoldsOnlyAsciiAndEmptyPatternsMatch) {
    using namespace MVStringComparator;
    EXPECT_TRUE(IEquals(std::string("MoRvA.EXE"), std::string("morva.exe")));
    EXPECT_TRUE(IEquals(std::wstring(L"MoRvA"), std::wstring(L"morva")));
    // "É" and "é" in UTF-8 differ in a byte above 0x7F, which does not fold.
    EXPECT_FALSE(IEquals(std::string("\xC3\x89"), std::string("\xC3\xA9")));
    EXPECT_FALSE(Equals(std::string("a"), std::string("A")));
    EXPECT_TRUE(Equals(std::string(), std::string()));
    const std::string text = "Hello World";
    for (const std::string& empty : {std::string()}) {
        EXPECT_TRUE(StartsWith(text, empty));
        EXPECT_TRUE(IStartsWith(text, empty));
        EXPECT_TRUE(EndsWith(text, empty));
        EXPECT_TRUE(IEndsWith(text, empty));
        EXPECT_TRUE(IContains(text, empty));
    }
    // Contains the whole text plus one character, so a comparison that stopped at the end of the
    // text would wrongly match.
    const std::string longer = text + "!";
    EXPECT_FALSE(StartsWith(text, longer));
    EXPECT_FALSE(IStartsWith(text, longer));
    EXPECT_FALSE(EndsWith(text, longer));
    EXPECT_FALSE(IEndsWith(text, longer));
    EXPECT_FALSE(IContains(text, longer));
    EXPECT_TRUE(IStartsWith(text, "hELLO"));
    EXPECT_TRUE(IStartsWith(std::wstring(L"Hello"), std::wstring(L"HE")));
    EXPECT_FALSE(StartsWith(text, "hello"));
    EXPECT_TRUE(IEndsWith(text, "WORLD"));
    EXPECT_TRUE(IContains(text, "O w"));
}

TEST(MVFileSystemTest, ProgramAndTempFolders) {
    char buffer[4096];
    // readlink() writes no terminator, so the path is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_EQ(MVFileSystem::GetAppFullPath(), fs::path(std::string(buffer, static_cast<size_t>(n))));
    EXPECT_EQ(MVFileSystem::GetAppDir(), MVFileSystem::GetAppFullPath().parent_path());
    const std::string temp = MVFileSystem::GetTempDir().string();
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(temp.back(), '/');
    // Kept once computed: the same object on every call.
    EXPECT_EQ(&MVFileSystem::GetTempDir(), &MVFileSystem::GetTempDir());
}

TEST(UUIDTest, RandomVersion4InCanonicalForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = UUID::UUIDString();
        ASSERT_EQ(id.size(), 36u) << id;
        // Groups of 8, 4, 4, 4 and 12 digits with four hyphens make 36 characters.
        for (size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
        for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        // Index 14 opens the third group and holds the version digit.
        EXPECT_EQ(id[14], '4') << id;
        // Index 19 opens the fourth group. Its top two bits are the variant, 10, which leaves only
        // 8, 9, a and b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so 64 entries mean that no identifier was repeated.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(MVUtilsTest, ShortcutIsADesktopEntryWithQuotedExecAndIcon) {
    TempTree tree;
    // The non-ASCII name must survive the way to wide text and back, both as the file's name and
    // in its Name key.
    const std::string link = tree.path("Gravenhold（云游戏版）.desktop");
    ASSERT_EQ(MVUtils::CreateMORVAShortCut(L"/opt/Mor va/MORVA", MVStringConverter::Utf8ToUtf16(link),
                                           L"/specialvers=gvhold \"two words\" 100% $HOME",
                                           L"/opt/Mor va/GameIcons/gvhold.png"),
              0);
    // The program path is quoted because of its space, while Icon takes its path as it is. A
    // percent sign is doubled because a single one starts a field code in Exec. The dollar sign is
    // escaped twice, once for the quoted argument and once for the string value, so the file holds
    // two backslashes before it.
    EXPECT_EQ(readFile(link),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Gravenhold（云游戏版）\n"
              "Exec=\"/opt/Mor va/MORVA\" /specialvers=gvhold \"two words\" 100%% \"\\\\$HOME\"\n"
              "Icon=/opt/Mor va/GameIcons/gvhold.png\n"
              "Terminal=false\n");
    // Masked to the owner's execute bit; the test leaves the other permissions open.
    EXPECT_EQ(fs::status(link).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    // Written again in place; no icon named when none is given; a backslash
    // in a quoted argument takes four in the file.
    ASSERT_EQ(MVUtils::CreateMORVAShortCut(L"/opt/a\\b", MVStringConverter::Utf8ToUtf16(link), L"", L""), 0);
    // Comparing the whole file also shows that nothing of the longer first version is left behind.
    // The eight backslashes of the literal are the four in the file.
    EXPECT_EQ(readFile(link),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Gravenhold（云游戏版）\n"
              "Exec=\"/opt/a\\\\\\\\b\"\nTerminal=false\n");
}

TEST(MVUtilsTest, RefusedShortcutsWriteNothing) {
    TempTree tree;
    const std::wstring link = MVStringConverter::Utf8ToUtf16(tree.path("MORVA.desktop"));
    // In order: no target, no link, a line break in the arguments that would start a second Exec
    // key, a carriage return in the target, and a folder that does not exist.
    struct Case {
        std::wstring target, link, arguments, icon;
    } cases[] = {
        {L"", link, L"", L""},
        {L"/opt/MORVA", L"", L"", L""},
        {L"/opt/MORVA", link, L"a\nExec=/bin/evil", L""},
        {L"/opt/MORVA\r", link, L"", L""},
        {L"/opt/MORVA", MVStringConverter::Utf8ToUtf16(tree.path("missing/MORVA.desktop")), L"", L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MVUtils::CreateMORVAShortCut(c.target, c.link, c.arguments, c.icon), 1);
    }
    // Also shows that the missing folder was not created on the way.
    EXPECT_TRUE(fs::is_empty(tree.root()));
}

}  // namespace
}  // namespace Common
}  // namespace MORVA
