/*
 * Checks how version numbers are packed, printed, ordered and read, whether they come from two
 * 32-bit words, a file's note or a kernel release string. It also covers the channel id and the
 * special tags, which are reached through static calls and so are shared by the whole process.
 * Table-driven cases feed inputs through one call and compare the text or integer that comes back.
 * The tag test changes that shared state and puts the empty tags back at its end.
 */
#include "launcher/common/mv_version.h"

#include <gtest/gtest.h>

#include "launcher/common/mv_file_system.h"
#include "platform/testing/temp_tree.h"

namespace MORVA {
namespace Common {
namespace {

using morva::platform::testing::TempTree;
using MVVersion::VersionInfo;

// Each word holds two 16-bit fields, high half first, so 0x10002 gives 1 and 2. The text reads a
// field as signed, which prints 0xFFFF as -1, while the integer keeps the raw bits.
TEST(MVVersionTest, VersionInfoPrintsSignedFieldsAndOrdersByLanes) {
    struct Case {
        uint32_t ms, ls;
        const char* text;
        uint64_t integer;
    } cases[] = {
        {0, 0, "0.0.0.0", 0},
        {0x10002, 0x30004, "1.2.3.4", 0x0001000200030004ull},
        {0x10002, 0xFFFF0004, "1.2.-1.4", 0x00010002FFFF0004ull},
        {0xFFFFFFFF, 0xFFFFFFFF, "-1.-1.-1.-1", 0xFFFFFFFFFFFFFFFFull},
    };
    for (const Case& c : cases) {
        const VersionInfo v(c.ms, c.ls);
        EXPECT_EQ(v.stringValue(), c.text);
        EXPECT_EQ(v.integerValue(), c.integer) << c.text;
    }
    EXPECT_EQ(VersionInfo().stringValue(), "0.0.0.0");
    EXPECT_LT(VersionInfo(0x10002, 0x30004).integerValue(), VersionInfo(0x10002, 0x40000).integerValue());
}

TEST(MVVersionTest, FileVersionComesFromTheNoteOurBuildWrites) {
    // This test program carries the suite's note, as every launcher file does.
    EXPECT_EQ(MVVersion::GetFileVersion(MVFileSystem::GetAppFullPath()).stringValue(), MVCOMMON_TEST_VERSION);
    EXPECT_EQ(MVVersionUtil::appVersion().stringValue(), MVCOMMON_TEST_VERSION);

    TempTree tree;
    tree.write("plain.txt", "no ELF file");
    tree.mkdir("folder");
    // An empty path, a missing file, a folder and a file that is not ELF all give version zero.
    for (const std::string& path :
         {std::string(), tree.path("missing"), tree.path("folder"), tree.path("plain.txt")})
        EXPECT_EQ(MVVersion::GetFileVersion(path).integerValue(), 0u) << path;
}

TEST(MVVersionTest, SystemVersionIsTheKernelRelease) {
    struct Case {
        const char* release;
        const char* version;
    } cases[] = {
        {"6.1.0-18-amd64", "6.1.0.18"},
        {"5.15.0", "5.15.0.0"},
        {"6.8", "6.8.0.0"},
        {"4.19.123-generic", "4.19.123.0"},
        {"6.1.0.1.2", "6.1.0.1"},
        {"99999.1", "-1.1.0.0"},  // past 16 bits: 0xFFFF
        {"", "0.0.0.0"},
        {"linux", "0.0.0.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(MVVersion::VersionFromRelease(c.release).stringValue(), c.version);
    EXPECT_GT(MVVersion::GetSystemVersion().major, 0);
    EXPECT_EQ(MVVersionUtil::OSVersion().integerValue(), MVVersion::GetSystemVersion().integerValue());
}

TEST(MVVersionTest, ChannelIdIsTheBuildSettingZeroByDefault) {
    EXPECT_EQ(MVVersionUtil::channelId(), "0");
    // Equal addresses show that both calls return a reference to the same string.
    EXPECT_EQ(&MVVersionUtil::channelId(), &MVVersionUtil::channelId());
}

TEST(MVVersionTest, SpecialTagsSelectTheirEditionByTheWholeText) {
    struct Case {
        const char* tags;
        const char* shortCut;
        const char* about;
    } cases[] = {
        {"gvhold", "Gravenhold（云游戏版）", "MORVA云游戏（Gravenhold专版）"},
        {"tessa", "Tessaline（云游戏版）", "MORVA云游戏（Tessaline专版）"},
        {"tessa2", "Tessaline2（云游戏版）", "MORVA云游戏（Tessaline2专版）"},
        {"GVHOLD", "", ""},
        {"gvhold ", "", ""},
        {"gvhold,tessa", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        MVVersionUtil::specialTags(c.tags);
        EXPECT_EQ(MVVersionUtil::specialTags(), c.tags);
        // Setting non-empty tags also turns the flag on, even for tags that match no edition.
        EXPECT_EQ(MVVersionUtil::launchSpecialVers(), c.tags[0] != '\0') << c.tags;
        EXPECT_EQ(MVVersionUtil::specialShortCutName(), c.shortCut) << c.tags;
        EXPECT_EQ(MVVersionUtil::specialAboutTitle(), c.about) << c.tags;
    }
    MVVersionUtil::specialTags("tessa");
    // The flag can be cleared on its own; the names still follow the tags.
    MVVersionUtil::launchSpecialVers(false);
    EXPECT_FALSE(MVVersionUtil::launchSpecialVers());
    EXPECT_EQ(MVVersionUtil::specialShortCutName(), "Tessaline（云游戏版）");
    MVVersionUtil::specialTags("");
}

}  // namespace
}  // namespace Common
}  // namespace MORVA
