// The detail archive, the log-file list and the report step's files, with
// the test process playing the crashed one.

#include "crashpost/base/tlg_format.h"
#include "crashpost/base/tool_logger.h"
#include "crashpost/detail/detail_archive.h"
#include "crashpost/detail/log_files_md5.h"
#include "crashpost/detail/report_step.h"
#include "crashpost/detail/zip_builder.h"
#include "crashpost/dump/dump_format.h"
#include "crashpost/dump/dump_writer.h"
#include "crashpost/info/self_crash_test_support.h"

#include "platform/crash/crash_post_store.h"
#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <iterator>
#include <thread>

namespace {

using namespace crashpost;
using namespace crashpost::testing;

// The tool's logger takes its folder from the first line logged: one folder
// for the whole program, set before any test runs.
const std::string& logHome() {
    static const std::string home = [] {
        // Removed when the program ends.
        static const morva::platform::testing::TempTree tree;
        setenv("XDG_CONFIG_HOME", tree.root().c_str(), 1);
        return tree.root();
    }();
    return home;
}
const bool kLogHomeSet = !logHome().empty();

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string logText() {
    CToolLogger::instance().flush();
    std::vector<TlgRecord> records;
    std::string error;
    decodeTlgRecords(readAll(toolLogPath()), &records, &error);
    std::string text;
    for (const auto& r : records) text += r.message + "\n";
    return text;
}

int shell(const std::string& command, std::string* output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output->append(chunk, n);
    return pclose(pipe);
}

class DetailTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kLogHomeSet); }
    void TearDown() override { CrashPostStore::removeValue("forgedapp", "ExtRptFile"); }
    // An archive written out and checked by unzip; its listing.
    std::string unzipListing(const std::string& archive) {
        const std::string path = m_tree.path("archive.zip");
        std::ofstream(path, std::ios::binary) << archive;
        std::string output;
        EXPECT_EQ(shell("unzip -t '" + path + "'", &output), 0) << output;
        std::string listing;
        EXPECT_EQ(shell("unzip -Z1 '" + path + "'", &listing), 0) << listing;
        return listing;
    }
    morva::platform::testing::TempTree m_tree;
};

TEST_F(DetailTest, ArchiveHoldsDumpReportListAndExtraFilesUpToTheLimit) {
    m_tree.mkdir("extra");
    m_tree.write("extra/exact.bin", std::string(kMaxArchiveFileBytes, 'e'));
    m_tree.write("extra/over.bin", std::string(kMaxArchiveFileBytes + 1, 'o'));
    const std::string missing = m_tree.path("extra/missing.bin");
    ASSERT_TRUE(CrashPostStore::writeValue(
        "forgedapp", "ExtRptFile",
        m_tree.path("extra/exact.bin") + ";" + missing + ";" + m_tree.path("extra/over.bin")));
    const struct {
        bool internal;
        uint32_t dumpType;
        const char* listing;
    } cases[] = {
        {false, kDumpTypeMini, "forgedapp.dmp\nforgedapp.txt\nforgedappFMD5.txt\nexact.bin\n"},
        {false, kDumpTypeMid, "forgedappMidDump.dmp\nforgedapp.txt\nforgedappFMD5.txt\nexact.bin\n"},
        {true, kDumpTypeMini, "forgedapp.dmp\nforgedapp.txt\nforgedappFMD5.txt\nexact.bin\nover.bin\n"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(CrashPostStore::writeValue("forgedapp", "bUseInterMod", c.internal ? "1" : "0"));
        SelfCrash crash;
        CCrashPostInfo info;
        ASSERT_TRUE(crash.parse(info, m_tree.root())) << info.failureReason();
        ASSERT_FALSE(info.reportFolder().empty());
        std::ofstream(info.miniDumpPath()) << "mini dump";
        std::ofstream(info.midDumpPath()) << "mid dump";
        std::ofstream(info.reportTextPath()) << "report";
        std::ofstream(info.logListPath()) << "list";
        const std::string before = logText();
        const std::string archive = BuildDetailArchive(info, c.dumpType, nullptr);
        EXPECT_EQ(unzipListing(archive), c.listing) << c.internal;
        const std::string lines = logText().substr(before.size());
        EXPECT_EQ(lines.find("missing.bin"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("add zip. file size over 5M, [" + m_tree.path("extra/over.bin") + "]") !=
                      std::string::npos,
                  !c.internal)
            << lines;
    }
    CrashPostStore::removeValue("forgedapp", "bUseInterMod");
}

TEST_F(DetailTest, LogCallbackModuleIsNeverLoaded) {
    const std::string marker = m_tree.path("marker");
    setenv("CRASHPOST_MARKER", marker.c_str(), 1);
    // The fixture is real: loading the module writes the marker (in a child,
    // so this process never holds it).
    pid_t child = fork();
    if (child == 0) _exit(dlopen(LOG_CALLBACK_MODULE, RTLD_NOW) != nullptr ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(readAll(marker), "loaded");
    m_tree.remove("marker");

    SelfCrash crash;
    strcpy(crash.info()->logCallbackModule, LOG_CALLBACK_MODULE);
    crash.info()->logCallbackOffset = 0x1234;
    CCrashPostInfo info;
    ASSERT_TRUE(crash.parse(info, m_tree.root())) << info.failureReason();
    ASSERT_FALSE(info.reportFolder().empty());
    std::ofstream(info.miniDumpPath()) << "mini dump";
    std::ofstream(info.reportTextPath()) << "report";
    const std::string archive = BuildDetailArchive(info, kDumpTypeMini, nullptr);
    EXPECT_EQ(unzipListing(archive), "forgedapp.dmp\nforgedapp.txt\n");
    EXPECT_EQ(access(marker.c_str(), F_OK), -1) << "the module was loaded";
    EXPECT_EQ(dlopen(LOG_CALLBACK_MODULE, RTLD_NOLOAD | RTLD_NOW), nullptr);
    EXPECT_NE(logText().find(std::string("GetLogInfo of ") + LOG_CALLBACK_MODULE + " is not called"),
              std::string::npos);
    unsetenv("CRASHPOST_MARKER");
}

TEST_F(DetailTest, LogFileListHoldsSumsAndCountWithoutExcludedFolders) {
    m_tree.mkdir("install");
    m_tree.mkdir("install/sub");
    m_tree.mkdir("install/Cache");
    m_tree.write("install/a.log", "hello");
    m_tree.write("install/~a.tmp", "skipped");
    m_tree.write("install/sub/b.log", "");
    m_tree.write("install/Cache/c.log", "left out");
    const std::string list = m_tree.path("list.txt");
    ASSERT_TRUE(LogFilesMd5ToFile(list, "forgedapp", m_tree.path("install") + "//;/x;" + m_tree.path("none"),
                                  "cache"));
    const std::string text = readAll(list);
    EXPECT_EQ(text.compare(0, 3, "\xEF\xBB\xBF"), 0);
    EXPECT_NE(text.find("\r\n" + m_tree.path("install") + "\r\n\r\n["), std::string::npos) << text;
    EXPECT_NE(text.find("] [5D41402ABC4B2A76B9719D911017C592] [5]\t" + m_tree.path("install/a.log") + "\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find("] [D41D8CD98F00B204E9800998ECF8427E] [0]\t" + m_tree.path("install/sub/b.log") + "\r\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("c.log"), std::string::npos) << text;
    EXPECT_EQ(text.find("~a.tmp"), std::string::npos) << text;
    const std::string end = "\r\n----------------------------------------\r\nTotal Files: 2";
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    // Appending: one BOM only.
    ASSERT_TRUE(LogFilesMd5ToFile(list, "forgedapp", m_tree.path("install"), ""));
    const std::string again = readAll(list);
    EXPECT_EQ(again.find("\xEF\xBB\xBF", 3), std::string::npos);
    EXPECT_EQ(again.substr(again.rfind("Total Files: ")), "Total Files: 3") << "Cache is listed now";
    EXPECT_FALSE(LogFilesMd5ToFile(list, "forgedapp", "", ""));
    EXPECT_EQ(GetModuleHashStr(m_tree.path("none")), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_NE(logText().find("GetModuleHashStr open file [" + m_tree.path("none") + "] fail errno[2]"),
              std::string::npos);
}

TEST_F(DetailTest, ListingFollowsNoLinksAndStopsAtItsDepth) {
    m_tree.mkdir("loop");
    m_tree.write("loop/real.log", "x");
    m_tree.link("loop/again", m_tree.path("loop"));
    m_tree.link("loop/file.log", m_tree.path("loop/real.log"));
    m_tree.link("linked", m_tree.path("loop"));
    std::string deep = "deep";
    m_tree.mkdir(deep);
    for (int i = 0; i < kMaxListingDepth + 4; ++i) {
        deep += "/d";
        m_tree.mkdir(deep);
        m_tree.write(deep + "/level" + std::to_string(i + 1) + ".log", "y");
    }
    const struct {
        const char* what;
        std::string folders;
        int files;
    } cases[] = {
        {"a link loop", m_tree.path("loop"), 1},
        {"a top folder that is a link", m_tree.path("linked"), 0},
        {"a deep tree", m_tree.path("deep"), kMaxListingDepth},
    };
    for (const auto& c : cases) {
        const std::string list = m_tree.path(std::string("list ") + c.what);
        LogFilesMd5ToFile(list, "forgedapp", c.folders, "");
        const std::string text = readAll(list);
        EXPECT_EQ(text.substr(text.rfind("Total Files: ")), "Total Files: " + std::to_string(c.files))
            << c.what;
    }
    EXPECT_NE(logText().find("LogFilesMd5ToFile stops 16 folders down"), std::string::npos);
}

TEST(ZipBuilderTest, EmptyBuilderGivesNothingAndNamesUseSlashes) {
    CZipBuilder zip;
    EXPECT_EQ(zip.finish(), "");
    ASSERT_TRUE(zip.addEntry("logs\\a.txt", "text"));
    const std::string archive = zip.finish();
    EXPECT_NE(archive.find("logs/a.txt"), std::string::npos);
    EXPECT_EQ(archive.find("logs\\a.txt"), std::string::npos);
    EXPECT_EQ(archive.compare(0, 4, "PK\x03\x04"), 0);
    EXPECT_EQ(archive.compare(archive.size() - 22, 4, "PK\x05\x06"), 0);
}

}  // namespace

namespace {

using namespace crashpost;
using namespace crashpost::testing;

TEST_F(DetailTest, AHeldDumpThreadIsLeftAtTheWaitLimit) {
    SelfCrash crash;
    CCrashPostInfo info;
    ASSERT_TRUE(crash.parse(info, m_tree.root())) << info.failureReason();
    // The mid dump hangs until released; the others return at once.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto step = std::make_unique<CReportStep>(info, [released](CCrashPostInfo&, uint32_t type) {
        if (type == kDumpTypeMid) released.wait();
        return true;
    });
    step->run();
    EXPECT_FALSE(step->waitForDumps(200));
    EXPECT_TRUE(step->dumpsRunning());
    // The step may go while the thread still runs; the thread ends later.
    step.reset();
    release->set_value();
    CReportStep quick(info, [](CCrashPostInfo&, uint32_t) { return true; });
    quick.run();
    EXPECT_TRUE(quick.waitForDumps(60000));
    quick.logList().waitForEnd(kLogListWaitMs, kLogListStopWaitMs);
}

#if MORVA_DCHECK_IS_ON
// The flow's objects belong to the thread that made them; the dump threads
// only run the writer they were given (with a dump writer of their own) and
// report their end through counted state. A call across stops a debug build.
TEST(CrashThreadRuleDeathTest, ACallFromTheWrongThreadStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void()> breakRule;
        const char* rule;
    } cases[] = {
        {"the report step asked from a dump thread",
         [] {
             CCrashPostInfo info;
             CReportStep step(info, [](CCrashPostInfo&, uint32_t) { return true; });
             std::thread([&] { step.dumpsRunning(); }).join();
         },
         "dumpsRunning.*must run on the thread of m_mainThread"},
        {"one dump writer filled by two threads",
         [] {
             CDumpWriter writer;
             writer.AddMemoryRange(0x1000, 16);
             std::thread([&] { writer.AddUserStream(0x10001, "x"); }).join();
         },
         "AddUserStream.*must run on the thread of m_writerThread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.breakRule(), c.rule);
    }
}
#endif

}  // namespace
