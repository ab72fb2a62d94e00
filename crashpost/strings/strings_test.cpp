/*
 * Tests for the tool's texts, their placeholders and the crash counter, run on real files in a
 * temporary tree. The UiStrings tests write an override file and look keys up, the formatter test
 * runs a table of markup cases, and the counter tests call AddEventLog and read its file back with
 * IniFile. The last one counts from several threads at once to test the folder lock.
 */
#include "crashpost/strings/event_log.h"
#include "crashpost/strings/ini_file.h"
#include "crashpost/strings/text_formatter.h"
#include "crashpost/strings/ui_strings.h"

#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using crashpost::CTextFormatter;
using crashpost::UiStrings;

// The file's bytes unchanged; a file that cannot be opened gives "".
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test a tree of its own, so the files of one test are not seen by another.
class StringsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Log lines of the code under test go to the tree, not the user's logs.
        setenv("XDG_CONFIG_HOME", m_tree.root().c_str(), 1);
    }
    morva::platform::testing::TempTree m_tree;
};

TEST_F(StringsTest, OverrideFileReplacesTextsButNeverTheReportAddress) {
    // An empty path loads no file, so this is the built-in text, blank at its end included.
    const std::string defaultUrl = UiStrings("").Lookup("PX_SERVER_URL");
    ASSERT_EQ(defaultUrl.compare(0, 8, "https://"), 0);
    EXPECT_EQ(defaultUrl.back(), ' ');
    EXPECT_NE(defaultUrl.find("/cgi-bin/crashpost"), std::string::npos);

    // LF and CR LF are mixed on purpose: parse takes both. The line without "=" must be passed
    // over without ending the section.
    m_tree.write("crashpost.ini",
                 "[Other]\nPX_SEND=not this section\n"
                 "[STRINGTABLE]\r\n"
                 "   PX_RESTART=Restart now   \r\n"
                 "PX_OK = OK\n"
                 "PX_SERVER_URL=http://elsewhere.example/steal\n"
                 "no equals sign here\n"
                 "PX_NEW_KEY=a=b\n"
                 "; PX_REASON=commented out\n");
    UiStrings strings(m_tree.path("crashpost.ini"));
    struct Case {
        const char* key;
        std::string text;
    };
    // "PX_OK = OK" is split at the "=" with no trimming around it, which gives the key "PX_OK "
    // and the text " OK"; the default of "PX_OK" stays. PX_SEND stands in another section and
    // PX_REASON in a comment, so both keep their defaults.
    const Case cases[] = {
        {"PX_RESTART", "Restart now"},  // blanks at both ends of the line go
        {"PX_OK", "确定(&O)"},          // "PX_OK " was set instead, which nobody reads
        {"PX_OK ", " OK"},
        {"PX_SERVER_URL", defaultUrl},
        {"PX_SEND", "发送错误报告(&S)"},
        {"PX_NEW_KEY", "a=b"},  // split at the first "="
        {"PX_REASON", "这个问题是如何出现的？"},
        {"PX_NOT_THERE", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(strings.Lookup(c.key), c.text) << "[" << c.key << "]";
}

// The count starts at 1 for the final terminator. Fifteen lines of 1,024 bring it to 15,361 and
// still fit; the sixteenth would make it 16,385 and ends the reading.
TEST_F(StringsTest, OverrideSectionStopsAtItsBuffer) {
    std::string ini = "[STRINGTABLE]\n";
    // Lines of 1,023 characters and a terminator: 15 fit beside the final terminator.
    for (int i = 0; i < 20; ++i) ini += "K" + std::to_string(100 + i) + "=" + std::string(1018, 'v') + "\n";
    m_tree.write("crashpost.ini", ini);
    UiStrings strings(m_tree.path("crashpost.ini"));
    // K100 to K114 are the fifteen lines that fit, so the last of them and the first one past them
    // mark the edge.
    EXPECT_FALSE(strings.Lookup("K100").empty());
    EXPECT_FALSE(strings.Lookup("K114").empty());
    EXPECT_TRUE(strings.Lookup("K115").empty()) << "past the section's buffer";
}

// Each way out of format is met: a finished name, "$$", both section marks, and the kinds of
// broken markup that end the result early.
TEST_F(StringsTest, FormatterFillsNamesAndStopsAtBrokenMarkup) {
    CTextFormatter formatter;
    formatter.setVariable("AppCallName", "Morva");
    formatter.setVariable("CrashSignature", "0123ABCD");
    formatter.setVariable("Empty", nullptr);
    struct Case {
        const char* text;
        const char* result;
    };
    // In "a $1<kept$> b" the opening "$1<" and the closing "$>" are dropped and "kept" stays. In
    // "name $App-Name$" the "-" ends the name before a "$" does, so nothing from there on comes
    // out.
    const Case cases[] = {
        {"$AppCallName$遇到错误", "Morva遇到错误"},
        {"$CrashSignature$", "0123ABCD"},
        {"cost $$5", "cost $5"},
        {"[$Unset$][$Empty$]", "[][]"},
        {"$appcallname$", ""},  // case-sensitive
        {"a $1<kept$> b", "a kept b"},
        {"text $AppCallName", "text "},  // the unfinished name is dropped
        {"stop $-here", "stop "},
        {"name $App-Name$", "name "},
        {"end $", "end "},
        {"$12 no bracket", ""},
        {"$A.b_c$!", "!"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatter.format(c.text), c.result) << c.text;
    // The tool's real texts.
    EXPECT_EQ(formatter.format(UiStrings("").Lookup("PX_TIP1")),
              "Morva遇到错误，给您带来不便，我们深表歉意。");
}

// Follows one file through its life: made by the first count, raised by later ones, then replaced
// by hand with odd contents and finally by a link.
TEST_F(StringsTest, CrashCounterCountsPerApplication) {
    const std::string folder = m_tree.root() + "/";
    const std::string file = folder + crashpost::kEventLogFileName;
    EXPECT_TRUE(crashpost::AddEventLog(folder, "morvagamelink"));
    crashpost::IniFile ini;
    ASSERT_TRUE(ini.load(file, nullptr));
    EXPECT_EQ(ini.value("morvagamelink", "CrashCount"), "1");
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The file in place is the one that save made and renamed, so this checks the mode of the
    // temporary file too.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_TRUE(crashpost::AddEventLog(folder, "morvagamelink"));
    EXPECT_TRUE(crashpost::AddEventLog(folder, "MORVA"));
    // load drops the earlier contents, so the same object shows the new state.
    ASSERT_TRUE(ini.load(file, nullptr));
    EXPECT_EQ(ini.value("morvagamelink", "CrashCount"), "2");
    EXPECT_EQ(ini.value("MORVA", "CrashCount"), "1");

    // A count at the top stays there; a broken one starts again.
    m_tree.write(crashpost::kEventLogFileName,
                 "[a]\nCrashCount=4294967295\n[b]\nCrashCount=x\n[c]\nOther=1\n");
    // "a" is at 2^32 - 1 and is not raised, "b" does not parse and goes from 0 to 1, and "c" has
    // its section but not the key, which is added beside "Other".
    EXPECT_TRUE(crashpost::AddEventLog(folder, "a"));
    EXPECT_TRUE(crashpost::AddEventLog(folder, "b"));
    EXPECT_TRUE(crashpost::AddEventLog(folder, "c"));
    ASSERT_TRUE(ini.load(file, nullptr));
    EXPECT_EQ(ini.value("a", "CrashCount"), "4294967295");
    EXPECT_EQ(ini.value("b", "CrashCount"), "1");
    EXPECT_EQ(ini.value("c", "CrashCount"), "1");
    EXPECT_EQ(ini.value("c", "Other"), "1");

    // These are refused before the lock is taken or a file is made.
    EXPECT_FALSE(crashpost::AddEventLog(folder, nullptr));
    EXPECT_FALSE(crashpost::AddEventLog(folder, ""));
    EXPECT_FALSE(crashpost::AddEventLog(folder, "bad]name"));
    EXPECT_FALSE(crashpost::AddEventLog("", "app"));
    // A link planted in place of the file is not followed.
    m_tree.remove(crashpost::kEventLogFileName);
    m_tree.write("elsewhere.ini", "[a]\nCrashCount=7\n");
    m_tree.link(crashpost::kEventLogFileName, m_tree.path("elsewhere.ini"));
    // The exclusive create finds the link's name in use, and load then will not open a link, so
    // the count fails and the target keeps its 7.
    EXPECT_FALSE(crashpost::AddEventLog(folder, "a"));
    EXPECT_EQ(readAll(m_tree.path("elsewhere.ini")), "[a]\nCrashCount=7\n");
}

// Tools that crash together count together: each count is kept, and none
// is lost to another's save of the same file.
TEST_F(StringsTest, CrashCountsOfToolsAtOnceAreAllKept) {
    // Threads can stand for tools here because a flock lock belongs to the opened descriptor: each
    // AddEventLog opens the folder anew, so two calls in one process shut each other out as two
    // processes would.
    const std::string folder = m_tree.root() + "/";
    constexpr int kTools = 4;
    constexpr int kCountsEach = 50;
    std::vector<std::thread> tools;
    // Atomic, as all the threads add to it.
    std::atomic<int> refused{0};
    for (int t = 0; t < kTools; ++t) {
        tools.emplace_back([&] {
            for (int i = 0; i < kCountsEach; ++i)
                if (!crashpost::AddEventLog(folder, "morvagamelink")) ++refused;
        });
    }
    for (std::thread& t : tools) t.join();
    // A call that waited longer than kCounterLockWaitMs would show up here.
    EXPECT_EQ(refused.load(), 0);
    crashpost::IniFile ini;
    ASSERT_TRUE(ini.load(folder + crashpost::kEventLogFileName, nullptr));
    // 4 threads with 50 counts each: 200. A lower number would mean that two calls had read the
    // same old count.
    EXPECT_EQ(ini.value("morvagamelink", "CrashCount"), std::to_string(kTools * kCountsEach));
    // The last save has renamed its temporary file away.
    EXPECT_EQ(access((folder + crashpost::kEventLogFileName + ".tmp").c_str(), F_OK), -1);
}

}  // namespace
