/*
 * Tests the logger in two ways. Record texts are read from Stream() inside this process, while
 * everything about files is tested through a child program, because the sink is set up once per
 * process and each case needs a fresh run. runChild starts that child with a mode word and its
 * arguments and returns after it has ended, so the log files it left in a TempTree are complete
 * when they are read. logName gives the file, lines splits it, and recordText checks the form of a
 * line and strips the time and ids, which differ from run to run.
 */
#include "launcher/common/mv_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <vector>

#include "platform/testing/temp_tree.h"

extern char** environ;

namespace MORVA {
namespace Common {
namespace {

namespace fs = std::filesystem;
using morva::platform::testing::TempTree;

const char kBanner[] = "********************* Application Started *********************";

// Runs the test child to its end; its wait status.
int runChild(const std::vector<std::string>& arguments) {
    // posix_spawn wants writable char pointers and a null at the end. The pointers lead into
    // program and copies, so both must stay alive and unchanged until the spawn has returned.
    std::vector<char*> argv;
    std::string program = MVCOMMON_TEST_CHILD;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // -1 is no status of a normal exit, so callers that expect 0 fail when the child could not be
    // started.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait before the child has ended; only EINTR is worth another try.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // This is the raw wait status, not the exit code: 0 means a normal exit with code 0, and a
    // death by signal has to be read with WIFSIGNALED and WTERMSIG.
    return status;
}

// A file that cannot be opened gives an empty list rather than an error, so tests that look at the
// last line check for emptiness first.
std::vector<std::string> lines(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The record text of a line, after the time and the ids; fails the test
// when the line has another form.
std::string recordText(const std::string& line) {
    // Group 1 is the record text and may be empty, as it is for the four empty records at the
    // start of a run. The regex is static so that it is built once and not for every line.
    static const std::regex form(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}<0x[0-9a-f]{8}:0x[0-9a-f]{8}>(.*)$)");
    std::smatch match;
    if (!std::regex_match(line, match, form)) {
        ADD_FAILURE() << "not a log line: " << line;
        return std::string();
    }
    return match[1];
}

std::vector<std::string> recordTexts(const fs::path& file) {
    std::vector<std::string> out;
    for (const std::string& line : lines(file)) out.push_back(recordText(line));
    return out;
}

std::string logName(int counter) { return "mvcommon_test_child-" + std::to_string(counter) + ".log"; }

// Covers both path separators, a null function, which leaves nothing between the two bars, and
// level 6, which lies outside the enum and so writes no tag.
TEST(MVLoggerTest, RecordTextsStartWithTheirTagAndPlace) {
    struct Case {
        const char* file;
        const char* function;
        int level;
        const char* text;
    } cases[] = {
        {"C:\\work\\app\\loader.src", "load", 2, "|INFO |loader.src(42)|load|"},
        {"work/app/loader.src", "load", 2, "|INFO |loader.src(42)|load|"},
        {"work/app/loader.src", nullptr, 2, "|INFO |loader.src(42)||"},
        {"loader.src", "f", 0, "|TRACE|loader.src(42)|f|"},
        {"loader.src", "f", 3, "|WARN |loader.src(42)|f|"},
        {"loader.src", "f", 5, "|FATAL|loader.src(42)|f|"},
        {"loader.src", "f", 6, "loader.src(42)|f|"},
    };
    for (const Case& c : cases) {
        MVLogger logger(c.file, 42, c.function, static_cast<MVLogLevel>(c.level));
        EXPECT_EQ(logger.Stream().ToString(), c.text);
    }
    MVLogger info(MVLogLevel::Info);
    info.Stream() << "config loaded successfully";
    EXPECT_EQ(info.Stream().ToString(), "|INFO |config loaded successfully");
    MVLogger debug(MVLogLevel::Debug), error(MVLogLevel::Error), none;
    EXPECT_EQ(debug.Stream().ToString(), "|DEBUG|");
    EXPECT_EQ(error.Stream().ToString(), "|ERROR|");
    EXPECT_EQ(none.Stream().ToString(), "");
}

// The wide text holds U+00E9 and U+4E2D, which are C3 A9 and E4 B8 AD in UTF-8. The two null
// pointers leave the bars side by side, 255 in hex is ff, level 4 writes its tag and level 9
// writes nothing.
TEST(MVLoggerTest, StreamWritesWordsUtf8AndNothingForNullPointers) {
    MVLogStream s;
    const char* nullText = nullptr;
    const wchar_t* nullWide = nullptr;
    s << true << "/" << false << "|" << nullText << nullWide << "|" << std::wstring(L"\u00E9\u4E2D")
      << L'\u00E9' << L"w" << "|" << 42 << ' ' << std::string("s") << ' ' << fs::path("/a/b") << ' '
      << std::hex << 255 << static_cast<MVLogLevel>(4) << static_cast<MVLogLevel>(9);
    EXPECT_EQ(s.ToString(), "true/false||\xC3\xA9\xE4\xB8\xAD\xC3\xA9w|42 s /a/b ff|ERROR|");
    // Length counts bytes, not characters: U+4E2D alone adds three.
    EXPECT_EQ(s.Length(), s.ToString().size());
    s.Reset();
    // The length is passed because the text holds a zero byte; a stop at the first zero would keep
    // just "a". The move below must carry all three bytes too.
    s.Append("a\0b", 3);
    EXPECT_EQ(s.ToString(), std::string("a\0b", 3));
    MVLogStream moved(std::move(s));
    EXPECT_EQ(moved.ToString(), std::string("a\0b", 3));
}

// This test process never sets up the logger; its records must go nowhere,
// not to the console the logging library falls back on without a sink.
TEST(MVLoggerTest, RecordsBeforeInitializeLoggerGoNowhere) {
    std::stringstream clogText, cerrText;
    std::streambuf* clogOld = std::clog.rdbuf(clogText.rdbuf());
    std::streambuf* cerrOld = std::cerr.rdbuf(cerrText.rdbuf());
    // The temporary is destroyed at the end of this statement, so its record is dealt with while
    // both streams are still redirected.
    MVLogger(MVLogLevel::Error).Stream() << "before init";
    // The old buffers go back before the checks and before the local string streams die; otherwise
    // clog and cerr would keep pointers to destroyed buffers.
    std::clog.rdbuf(clogOld);
    std::cerr.rdbuf(cerrOld);
    EXPECT_EQ(clogText.str(), "");
    EXPECT_EQ(cerrText.str(), "");
}

// Two runs with a 10 MiB limit write two records and one record. Both runs must end up in file 0,
// each with its own four empty records and banner.
TEST(MVLoggerTest, RunStartsWithFourEmptyRecordsAndTheBannerAndAppendsNextRun) {
    TempTree tree;
    const fs::path folder = tree.root();
    ASSERT_EQ(runChild({"logger", folder.string(), "10485760", "2", "first"}), 0);
    ASSERT_EQ(runChild({"logger", folder.string(), "10485760", "1", "second"}), 0);
    const std::vector<std::string> texts = recordTexts(folder / logName(0));
    std::string padded0 = "|INFO |first record 0 ", padded1 = "|INFO |first record 1 ",
                padded2 = "|INFO |second record 0 ";
    // The expected text is filled with dots to 107 characters: 7 for the tag "|INFO |" and 100 for
    // the message.
    padded0.resize(107, '.');
    padded1.resize(107, '.');
    padded2.resize(107, '.');
    const std::vector<std::string> expected = {"", "", "", "", kBanner, padded0, padded1,
                                               "", "", "", "", kBanner, padded2};
    EXPECT_EQ(texts, expected);
    // Nothing made before InitializeLogger reached a file, and the second
    // run continued file 0.
    EXPECT_FALSE(fs::exists(folder / logName(1)));
    // Looks through every file in the folder, so an early record would be found even if it went to
    // a file of another name.
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        std::stringstream all;
        all << in.rdbuf();
        EXPECT_EQ(all.str().find("before init"), std::string::npos) << entry.path();
    }
}

// A full line is 26 characters of time, 23 of ids, 107 of text and a line feed, 157 bytes. Forty
// of them make 6280, which is past 4096 but short of 8192 even with the start records, so file 1
// must exist and file 2 must not.
TEST(MVLoggerTest, PassingTheRotationSizeOpensTheNextFile) {
    TempTree tree;
    const fs::path folder = tree.root();
    // Each line is some 150 bytes: 40 records pass 4 KiB once.
    ASSERT_EQ(runChild({"logger", folder.string(), "4096", "40", "r"}), 0);
    ASSERT_TRUE(fs::exists(folder / logName(1)));
    EXPECT_FALSE(fs::exists(folder / logName(2)));
    // The file may pass the limit by the record that crosses it, since the change of file comes
    // with the next record; 200 bytes leave room for one line.
    EXPECT_LE(fs::file_size(folder / logName(0)), 4096u + 200u);
    const std::vector<std::string> rest = recordTexts(folder / logName(1));
    ASSERT_FALSE(rest.empty());
    std::string last = "|INFO |r record 39 ";
    // Records count from 0, so the last of 40 is number 39, and it must close the second file.
    last.resize(107, '.');
    EXPECT_EQ(rest.back(), last);
}

TEST(MVLoggerTest, OnlyTheNewestTenLogFilesStay) {
    TempTree tree;
    const fs::path folder = tree.root();
    // Files 1..14 of earlier runs, file 14 the newest; file 0 the oldest.
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i <= 14; ++i) {
        tree.write(logName(i), "old\n");
        // Sets the ages explicitly: file i is i minutes younger than file 0, and all lie about 100
        // hours back, so they are older than anything the run writes.
        fs::last_write_time(folder / logName(i), now - std::chrono::hours(100) + std::chrono::minutes(i));
    }
    // Neither name has the form of program name, dash and number, so the cleanup must leave both
    // alone although the folder holds more than ten logs.
    tree.write("other.log", "not ours\n");
    tree.write("mvcommon_test_child-x.log", "not ours\n");
    ASSERT_EQ(runChild({"logger", folder.string(), "10485760", "1", "p"}), 0);
    // File 0 is the one this run appends to; of the others the nine newest.
    for (int i = 0; i <= 14; ++i) EXPECT_EQ(fs::exists(folder / logName(i)), i == 0 || i >= 6) << i;
    EXPECT_TRUE(fs::exists(folder / "other.log"));
    EXPECT_TRUE(fs::exists(folder / "mvcommon_test_child-x.log"));
}

// The child is asked for 200 records from each of two threads. Each message is 4000 equal letters,
// so a piece of one record inside another would match neither expected text.
TEST(MVLoggerTest, RecordsOfTwoThreadsNeverInterleave) {
    TempTree tree;
    ASSERT_EQ(runChild({"logger-threads", tree.root(), "200"}), 0);
    const std::vector<std::string> texts = recordTexts(fs::path(tree.root()) / logName(0));
    // Five records come first, the four empty ones and the banner; then 2 times 200.
    ASSERT_EQ(texts.size(), 5u + 400u);
    int a = 0, b = 0;
    for (size_t i = 5; i < texts.size(); ++i) {
        if (texts[i] == "|DEBUG|" + std::string(4000, 'A'))
            ++a;
        else if (texts[i] == "|DEBUG|" + std::string(4000, 'B'))
            ++b;
        else
            ADD_FAILURE() << "mixed record at line " << i;
    }
    EXPECT_EQ(a, 200);
    EXPECT_EQ(b, 200);
}

// SIGKILL gives the process no chance to run destructors or flush buffers, so the last record can
// be in the file only if the logging call had already written it out.
TEST(MVLoggerTest, RecordOfAProcessKilledRightAfterLoggingIsInTheFile) {
    TempTree tree;
    const int status = runChild({"logger-kill", tree.root()});
    // Makes sure the child really died from the signal; after a normal exit the check of the file
    // would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
    const std::vector<std::string> texts = recordTexts(fs::path(tree.root()) / logName(0));
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "|FATAL|last words");
}

}  // namespace
}  // namespace Common
}  // namespace MORVA
