/*
 * Checks the line layout, level filtering, truncation and delivery of the logger. The fixture
 * routes each formatted line into a global list through a callback, and the tests then inspect
 * that list or pick the line apart field by field. Level and callback are process-wide state, so
 * the fixture sets both before a test and restores them afterwards. The last test removes the
 * callback and redirects the stderr descriptor to see the fallback output.
 */
#include "brisel-sdk/log/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Captured {
    int level;
    std::string line;
};
std::vector<Captured> g_lines;

// Checks "HH:MM:SS.mmm <tag >MS13 <text>" and returns the 13-digit stamp, or -1.
long long parseLayout(const std::string& line, const std::string& tag, const std::string& text) {
    // Checks the bounds first, so a short line yields false instead of a read past its end.
    auto digits = [&](size_t at, size_t n) {
        if (at + n > line.size()) return false;
        for (size_t i = at; i < at + n; ++i)
            if (line[i] < '0' || line[i] > '9') return false;
        return true;
    };
    if (!digits(0, 2) || line[2] != ':' || !digits(3, 2) || line[5] != ':' || !digits(6, 2) ||
        line[8] != '.' || !digits(9, 3) || line[12] != ' ')
        return -1;
    size_t pos = 13;
    if (line.compare(pos, tag.size(), tag) != 0) return -1;
    pos += tag.size();
    // Milliseconds since 1970 have 13 digits from 2001 until 2286, so a fixed width is enough.
    if (!digits(pos, 13) || line[pos + 13] != ' ') return -1;
    long long stamp = std::stoll(line.substr(pos, 13));
    if (line.substr(pos + 14) != text) return -1;
    return stamp;
}

// The 7 differs from the 0 that logPrint returns without a callback, so a test can tell that the
// result was passed through.
int capture(int level, const char* line) {
    g_lines.push_back({level, line});
    return 7;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        brisel::setLogLevel(brisel::kLogVerbose);
        brisel::setLogCallback(capture);
    }
    void TearDown() override {
        brisel::setLogCallback(nullptr);
        brisel::setLogLevel(brisel::kLogVerbose);
    }
};

TEST_F(LogTest, LineHasClockTimeTagMillisecondsThenText) {
    struct Case {
        int level;
        const char* tag;  // between the clock time and the millisecond stamp
    } cases[] = {
        {brisel::kLogVerbose, "[V] "}, {brisel::kLogDebug, "[D] "}, {brisel::kLogInfo, "[I] "},
        {brisel::kLogWarning, "[W] "}, {brisel::kLogError, "[E] "}, {brisel::kLogPlain, ""},
    };
    for (const Case& c : cases) {
        g_lines.clear();
        EXPECT_EQ(brisel::logPrint(c.level, "hello %d %s\n", 42, "x"), 7) << "returns the callback's result";
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0].level, c.level);
        long long stamp = parseLayout(g_lines[0].line, c.tag, "hello 42 x\n");
        ASSERT_GT(stamp, 0) << g_lines[0].line;
        // The millisecond field of the clock time agrees with the stamp.
        EXPECT_EQ(std::stoi(g_lines[0].line.substr(9, 3)), static_cast<int>(stamp % 1000));
    }
}

TEST_F(LogTest, CallSiteBelowTheLevelFormatsNothing) {
    brisel::setLogLevel(brisel::kLogInfo);
    int evaluated = 0;
    // Counts its own evaluations; the macro expands its arguments inside the level test, so a
    // suppressed call must leave the count at 0.
    auto arg = [&] { return ++evaluated; };
    BRISEL_LOGD("debug %d\n", arg());
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(g_lines.empty());
    BRISEL_LOGI("info %d\n", arg());
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].line.find("[I] "), std::string::npos);
    BRISEL_LOGE("no arguments\n");
    EXPECT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(brisel::logLevel(), brisel::kLogInfo);
}

TEST_F(LogTest, OverlongTextIsCutToFiveHundredElevenCharactersEndingInDots) {
    std::string longText(600, 'a');
    brisel::logPrint(brisel::kLogInfo, "%s", longText.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    const std::string& line = g_lines[0].line;
    EXPECT_EQ(line.size(), 511u);
    EXPECT_EQ(line.substr(508), "..\n");
    // Index 507 is the last byte of text kept; the ending fills 508 to 510 and the terminator
    // takes 511.
    EXPECT_EQ(line[507], 'a');

    // A text that just fits is not cut.
    g_lines.clear();
    brisel::logPrint(brisel::kLogPlain, "%s", "");
    size_t prefix = g_lines[0].line.size();
    g_lines.clear();
    // An untagged prefix is 13 + 14 = 27 characters, which leaves 484 for text; one more would
    // trigger the cut.
    std::string fits(511 - prefix, 'b');
    brisel::logPrint(brisel::kLogPlain, "%s", fits.c_str());
    EXPECT_EQ(g_lines[0].line.size(), 511u);
    EXPECT_EQ(g_lines[0].line.back(), 'b');
}

TEST_F(LogTest, WithoutCallbackLinesGoToStderrAndOnceInstalledOnlyToTheCallback) {
    brisel::setLogCallback(nullptr);
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    // logPrint writes to the descriptor, not the stdio stream, so the redirection has to happen at
    // that level.
    dup2(fileno(sink), STDERR_FILENO);
    brisel::logPrint(brisel::kLogWarning, "to stderr %d\n", 1);
    brisel::setLogCallback(capture);
    brisel::logPrint(brisel::kLogWarning, "to callback %d\n", 2);
    dup2(saved, STDERR_FILENO);
    close(saved);

    // The duplicated descriptor shares its file offset with sink, so the write left it at the end
    // of the data.
    std::rewind(sink);
    char buf[1024] = {};
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, sink);
    std::fclose(sink);
    std::string out(buf, n);
    EXPECT_NE(out.find("[W] "), std::string::npos);
    EXPECT_NE(out.find("to stderr 1\n"), std::string::npos);
    EXPECT_EQ(out.find("to callback"), std::string::npos);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].line.find("to callback 2\n"), std::string::npos);
}

}  // namespace
