/*
 * Runs the store against a temporary folder in place of the user's configuration, so real settings
 * stay untouched. The fixture points XDG_CONFIG_HOME there before each test, and the tests then
 * check results both through the store's own calls and in the raw text of the INI file. The name
 * and folder list rules are checked with tables of cases, the latter using real folders made in
 * the same tree.
 */
#include "platform/crash/crash_post_store.h"

#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

class CrashPostStoreTest : public ::testing::Test {
protected:
    // Has to come before the first store call of a test, since storePath takes its folder from
    // this variable.
    void SetUp() override { setenv("XDG_CONFIG_HOME", m_tree.root().c_str(), 1); }
    // Reads past QSettings, so a value that never left its memory would not be found here. A file
    // that cannot be opened gives "".
    std::string fileText(const std::string& application) {
        std::ifstream in(m_tree.path("Norvane/crashPost/" + application + ".ini"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    morva::platform::testing::TempTree m_tree;
};

TEST_F(CrashPostStoreTest, ValuesLiveInTheApplicationsFile) {
    ASSERT_TRUE(CrashPostStore::writeValue("morvagamelink", "ExtRptFile", "/a/b.log;/c/d.log"));
    ASSERT_TRUE(CrashPostStore::writeValue("morvagamelink", "ExcDir", "cache"));
    EXPECT_EQ(CrashPostStore::readValue("morvagamelink", "ExtRptFile"), "/a/b.log;/c/d.log");
    EXPECT_NE(fileText("morvagamelink").find("ExcDir=cache"), std::string::npos);

    ASSERT_TRUE(CrashPostStore::removeValue("morvagamelink", "ExcDir"));
    EXPECT_EQ(CrashPostStore::readValue("morvagamelink", "ExcDir"), "");
    // An empty read alone could also mean a key left with an empty value; the raw text shows that
    // the key itself is gone.
    EXPECT_EQ(fileText("morvagamelink").find("ExcDir"), std::string::npos);
    // Removing what is not there is no failure.
    EXPECT_TRUE(CrashPostStore::removeValue("morvagamelink", "ExcDir"));
}

TEST_F(CrashPostStoreTest, RefusesNamesThatLeaveTheFolderOrAreTooLong) {
    struct Case {
        std::string name;
        bool accepted;
    };
    // 232 and 233 characters sit on either side of kMaxApplicationNameChars. "../escape" is
    // refused for its slash, ".." by the comparison with the whole name.
    const Case cases[] = {
        {"morvagamelink", true},
        {std::string(232, 'a'), true},
        {std::string(233, 'a'), false},
        {"", false},
        {"..", false},
        {"../escape", false},
        {"a\\b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CrashPostStore::writeValue(c.name, "InstallDir", "/opt"), c.accepted) << c.name;
        EXPECT_EQ(CrashPostStore::storePath(c.name).empty(), !c.accepted) << c.name;
    }
}

TEST_F(CrashPostStoreTest, ALogFolderGoesFirstAndTheOthersThatStillExistStay) {
    m_tree.mkdir("launcher");
    m_tree.mkdir("player");
    m_tree.mkdir("b");
    m_tree.mkdir("c");
    m_tree.mkdir("d");
    const std::string launcher = m_tree.path("launcher");
    const std::string player = m_tree.path("player");
    const std::string gone = m_tree.path("gone");
    const std::string b = m_tree.path("b"), c = m_tree.path("c"), d = m_tree.path("d");
    struct Case {
        std::string list;
        std::string folder;
        std::string result;
    };
    // In the row with b, c and d, player takes the first of the four places and launcher, b and c
    // the rest, so d drops out although it exists. An empty folder adds nothing in front.
    const Case cases[] = {
        {"", player, player},
        {launcher, player, player + ";" + launcher},
        {player + ";" + launcher, player, player + ";" + launcher},
        {launcher + "/;" + player + "/", player + "/", player + ";" + launcher},
        {launcher + ";" + launcher, player, player + ";" + launcher},
        {gone + ";" + launcher + ";;", player, player + ";" + launcher},
        // A file is no folder of logs.
        {m_tree.path("note.txt"), player, player},
        {launcher + ";" + b + ";" + c + ";" + d, player, player + ";" + launcher + ";" + b + ";" + c},
        {launcher, "", launcher},
    };
    // The table holds only the path, so the file can be made after it, but it must exist before
    // the loop: otherwise that row would repeat the case of a missing entry.
    m_tree.write("note.txt", "x");
    for (const Case& t : cases)
        EXPECT_EQ(CrashPostStore::listWithFolderFirst(t.list, t.folder), t.result)
            << t.list << " + " << t.folder;
}

}  // namespace
