// The report records in a folder of their own: what a tool removes, what
// the bounds keep, and whose files are never touched.

#include "crashpost/info/report_record.h"

#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using crashpost::CReportRecord;
using crashpost::kKeptReports;
using crashpost::kKeptUnsentReports;
using crashpost::PruneReports;

constexpr const char* kDumps[] = {".dmp", "MidDump.dmp"};
constexpr const char* kTexts[] = {".txt", "FMD5.txt"};
// 1 January 2100: a date no report of this run can pass.
constexpr time_t kFarFuture = 4102444800;

class ReportRecordTest : public ::testing::Test {
protected:
    void SetUp() override { m_tree.mkdir("Norvane"); }

    std::string folder() const { return m_tree.path("Norvane") + "/"; }
    void write(const std::string& name, const std::string& text = "x") const {
        std::ofstream(folder() + name, std::ios::binary) << text;
    }
    bool exists(const std::string& name) const {
        struct stat info;
        return lstat((folder() + name).c_str(), &info) == 0;
    }
    void date(const std::string& name, time_t when) const {
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (folder() + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    }
    std::set<std::string> files() const {
        std::set<std::string> names;
        if (DIR* dir = opendir(folder().c_str())) {
            while (dirent* e = readdir(dir))
                if (e->d_name[0] != '.') names.insert(e->d_name);
            closedir(dir);
        }
        return names;
    }
    // A report as the tool makes one: its record, then its files. `full`
    // adds a full dump; the record stays held until `finish`.
    void makeReport(CReportRecord& record, const std::string& base, const std::string& program = "app",
                    bool full = false) {
        ASSERT_TRUE(record.take(folder(), base, program));
        for (const char* suffix : {".txt", ".dmp", "MidDump.dmp", "FMD5.txt"}) write(record.base() + suffix);
        if (full) write(record.base() + "FullDump.dmp");
    }
    // The report's files present, by suffix.
    std::set<std::string> filesOf(const std::string& base) const {
        std::set<std::string> present;
        for (const char* suffix : {".txt", ".dmp", "MidDump.dmp", "FullDump.dmp", "FMD5.txt", ".rec"})
            if (exists(base + suffix)) present.insert(suffix);
        return present;
    }

    morva::platform::testing::TempTree m_tree;
};

// Whatever lies beside the reports (the user's own files, links, names
// like a report's with dates in the future) stays, and a report that went
// loses its dumps only.
TEST_F(ReportRecordTest, AReportThatWentRemovesItsOwnDumpsOnly) {
    write("mine.dmp", "user's");
    write("planted.txt");
    write("zzzMidDump.dmp");
    date("zzzMidDump.dmp", kFarFuture);
    ASSERT_EQ(mkdir((folder() + "dirMidDump.dmp").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((folder() + "fifo.dmp").c_str(), 0600), 0);
    ASSERT_EQ(symlink("mine.dmp", (folder() + "linkMidDump.dmp").c_str()), 0);
    const std::set<std::string> planted = files();

    CReportRecord record;
    makeReport(record, "app1f");
    // The user keeps a hard link to the dump under a name of their own.
    ASSERT_EQ(link((folder() + "app1fMidDump.dmp").c_str(), (folder() + "kept.dmp").c_str()), 0);
    record.finish(true);
    EXPECT_EQ(filesOf("app1f"), (std::set<std::string>{".txt", "FMD5.txt", ".rec"}));
    PruneReports(folder());
    EXPECT_EQ(filesOf("app1f"), (std::set<std::string>{".txt", "FMD5.txt", ".rec"}));
    std::set<std::string> left = files();
    for (const std::string& name : planted) EXPECT_EQ(left.count(name), 1u) << name;
    EXPECT_EQ(left.count("kept.dmp"), 1u);
    std::ifstream in(folder() + "mine.dmp");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "user's");
}

// The newest unsent reports are those made last, whatever their files'
// dates say; older ones lose their dumps, then their texts and records.
TEST_F(ReportRecordTest, UnsentReportsKeepTheNewestFewInTheOrderTheyWereMade) {
    const size_t reports = kKeptUnsentReports + 2;
    std::vector<std::string> bases;
    for (size_t i = 0; i < reports; ++i) {
        CReportRecord record;
        makeReport(record, "app" + std::to_string(i));
        // The first reports' files claim to be the newest.
        for (const char* suffix : {".txt", ".dmp", "MidDump.dmp", "FMD5.txt"})
            date(record.base() + suffix, kFarFuture - static_cast<time_t>(i));
        bases.push_back(record.base());
        record.finish(false);
        // The user puts a file of their own in place of the first one's dump.
        if (i == 0) {
            write("replacement", "user's");
            ASSERT_EQ(rename((folder() + "replacement").c_str(), (folder() + record.base() + ".dmp").c_str()),
                      0);
        }
        PruneReports(folder());
    }
    static_assert(kKeptReports <= kKeptUnsentReports, "every kept unsent report keeps its texts");
    for (size_t i = 0; i < reports; ++i) {
        SCOPED_TRACE(bases[i]);
        if (i + kKeptUnsentReports >= reports) {
            EXPECT_EQ(filesOf(bases[i]).size(), 5u) << "a newest one keeps everything";
        } else {
            EXPECT_EQ(filesOf(bases[i]), i == 0 ? std::set<std::string>{".dmp"} : std::set<std::string>{})
                << "an old one goes, record and all, but for a file that is not its own";
        }
    }
}

// A report whose tool runs is held: never touched and never counted. A
// tool that was killed left its record unheld, and it counts as unsent.
TEST_F(ReportRecordTest, RunningReportsAreLeftAloneAndKilledOnesCountAsUnsent) {
    {
        CReportRecord killed;
        makeReport(killed, "killed");
    }  // gone without finish(), as a SIGKILL leaves it
    std::vector<std::string> ended;
    CReportRecord running;
    for (size_t i = 0; i < kKeptUnsentReports; ++i) {
        // Begun among the ended ones, the running report takes no place of theirs.
        if (i == 1) makeReport(running, "running");
        CReportRecord record;
        makeReport(record, "ended" + std::to_string(i));
        ended.push_back(record.base());
        record.finish(false);
    }
    PruneReports(folder());
    EXPECT_EQ(filesOf("running").size(), 5u);
    EXPECT_TRUE(filesOf("killed").empty()) << "the fourth unsent report";
    for (const std::string& base : ended) EXPECT_EQ(filesOf(base).size(), 5u) << base;

    // Ended at last, it counts, in the place it began in.
    running.finish(false);
    PruneReports(folder());
    EXPECT_EQ(filesOf("running").size(), 5u);
    EXPECT_TRUE(filesOf(ended[0]).empty());
}

// Two tools never share names: a base a running tool holds is taken as
// "_2"; an ended report under it makes way, but its full dump stays.
TEST_F(ReportRecordTest, ABaseInUseIsNeverSharedAndAnEndedOneMakesWay) {
    CReportRecord first;
    makeReport(first, "same", "app", true);
    CReportRecord second;
    makeReport(second, "same");
    EXPECT_EQ(second.base(), "same_2");
    EXPECT_EQ(filesOf("same").size(), 6u) << "the running tool's files are its own";
    first.finish(false);
    second.finish(false);

    CReportRecord third;
    ASSERT_TRUE(third.take(folder(), "same", "app"));
    EXPECT_EQ(third.base(), "same");
    EXPECT_EQ(filesOf("same"), (std::set<std::string>{"FullDump.dmp", ".rec"}));
    // The full dump is the new report's now: it goes with it, not before.
    third.finish(true);
    PruneReports(folder());
    EXPECT_EQ(filesOf("same"), (std::set<std::string>{"FullDump.dmp", ".rec"}));
    EXPECT_EQ(filesOf("same_2").size(), 5u);
}

// A requested full dump stays after its report went; of each program only
// the newest one does.
TEST_F(ReportRecordTest, FullDumpsStayButOnlyTheNewestOfEachProgram) {
    const struct {
        const char* base;
        const char* program;
        bool full;
    } reports[] = {{"a1", "alpha", true},
                   {"b1", "beta", true},
                   {"a2", "alpha", true},
                   {"a3", "alpha", false},
                   {"a4", "alpha", false}};
    for (const auto& r : reports) {
        CReportRecord record;
        makeReport(record, r.base, r.program, r.full);
        record.finish(true);
        PruneReports(folder());
        EXPECT_FALSE(exists(std::string(r.base) + "MidDump.dmp")) << r.base;
        EXPECT_EQ(exists(std::string(r.base) + "FullDump.dmp"), r.full) << r.base;
    }
    EXPECT_TRUE(filesOf("a1").empty()) << "an older full dump of alpha, then its texts";
    EXPECT_TRUE(exists("b1FullDump.dmp"));
    EXPECT_TRUE(exists("a2FullDump.dmp"));
    // Past the newest three, its texts went; its record stays for the full dump.
    EXPECT_EQ(filesOf("b1"), (std::set<std::string>{"FullDump.dmp", ".rec"}));
    struct stat info;
    ASSERT_EQ(stat((folder() + "a2.rec").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
