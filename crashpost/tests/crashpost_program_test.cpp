// The real crashpost program on forged crash blocks (this test process
// plays the crashed one) and on a real crash of a child set up like the
// player.

#include "crashpost/base/tlg_format.h"
#include "crashpost/base/tool_logger.h"
#include "crashpost/dump/dump_reader.h"
#include "crashpost/info/forged_block_test_support.h"
#include "crashpost/info/report_record.h"

#include "platform/codesign/cms_signing_test_support.h"
#include "platform/copydata/copy_data.h"
#include "platform/crash/code_patch_test_support.h"
#include "platform/crash/crash_post_store.h"
#include "platform/crash/tool_launch.h"
#include "platform/display/xvfb_server.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/crash_server/crash_server.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/ucontext.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <cinttypes>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <functional>
#include <list>
#include <map>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

using crashpost::testing::forgeBlock;
using crashpost::testing::ForgedBlock;
using crashpost::testing::ForgedTexts;
using crashpost::testing::forgeExtBlock;

// The stack children are built like the test: under ThreadSanitizer its
// runtime starts a thread of its own in each of them, which the dumps list
// beside the child's two.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kChildThreads = 3;
#else
constexpr size_t kChildThreads = 2;
#endif

std::string hex16(uint64_t value) {
    char text[17];
    snprintf(text, sizeof(text), "%016" PRIX64, value);
    return text;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// Starts `program` with `args` and waits for it; its wait status.
int run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

struct SymbolSpan {
    uint64_t start = 0;
    uint64_t size = 0;
};

// The defined symbols of `program` with their sizes, from nm.
std::map<std::string, SymbolSpan> symbolsOf(const std::string& program) {
    std::map<std::string, SymbolSpan> symbols;
    const std::string command = "nm -S --defined-only '" + program + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return symbols;
    char line[1024];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        unsigned long long start = 0, size = 0;
        char type = 0;
        char name[768] = {};
        if (sscanf(line, "%llx %llx %c %767s", &start, &size, &type, name) == 4)
            symbols[name] = {static_cast<uint64_t>(start), static_cast<uint64_t>(size)};
    }
    pclose(pipe);
    return symbols;
}

// The report's call stack: one {module, offset} per line.
std::vector<std::pair<std::string, uint64_t>> callStackOf(const std::string& text) {
    std::vector<std::pair<std::string, uint64_t>> frames;
    const size_t begin = text.find("CallStack:\r\n");
    const size_t end = text.find("show in line:");
    if (begin == std::string::npos || end == std::string::npos) return frames;
    std::regex line("([^\r\n]+) \\+ ([0-9A-F]+)\r\n");
    const std::string stack = text.substr(begin + 12, end - begin - 12);
    for (std::sregex_iterator it(stack.begin(), stack.end(), line), stop; it != stop; ++it)
        frames.emplace_back((*it)[1].str(), std::stoull((*it)[2].str(), nullptr, 16));
    return frames;
}

uint64_t registerOf(const std::string& text, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(name + "=([0-9A-F]{16})"))) return 0;
    return std::stoull(m[1].str(), nullptr, 16);
}

int runAndCapture(const std::string& command, std::string* output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output->append(chunk, n);
    return pclose(pipe);
}

bool eventSet(int fd) {
    pollfd probe{fd, POLLIN, 0};
    return poll(&probe, 1, 0) == 1;
}

class CrashpostProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tree was made under the real temporary folder; the tool gets its own.
        const char* tmp = getenv("TMPDIR");
        m_hadTmp = tmp != nullptr;
        if (m_hadTmp) m_oldTmp = tmp;
        setenv("XDG_CONFIG_HOME", m_tree.path("config").c_str(), 1);
        setenv("TMPDIR", m_tree.path("tmp").c_str(), 1);
        // The trailing blank must not reach the path.
        setenv("CRASHPOST_REPORT_URL", (m_server.url("/cgi-bin/crashpost") + " ").c_str(), 1);
        setenv("CRASHPOST_CMD5_URL", m_server.url("/cgi-bin/faultpostex").c_str(), 1);
        m_tree.mkdir("tmp");
        m_tree.mkdir("config");
        // Runs with the dialog's flags find no display unless a test gives one.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
        // The tool is our child: it may read us once we allow it.
        morva::platform::crash::allowDescendantsToRead(true);
        m_event = eventfd(0, 0);  // inherited by the tool
        m_self = morva::platform::crash::openOwnProcessDescriptor();
        ASSERT_GE(m_event, 0);
        ASSERT_GE(m_self, 0);
        // Inherited by the tool under its own number, as the test starts it.
        ASSERT_EQ(fcntl(m_self, F_SETFD, 0), 0);
    }
    void TearDown() override {
        close(m_event);
        close(m_self);
        morva::platform::crash::allowDescendantsToRead(false);
        unsetenv("CRASHPOST_REPORT_URL");
        unsetenv("CRASHPOST_CMD5_URL");
        if (m_hadTmp) {
            setenv("TMPDIR", m_oldTmp.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    std::string bugInfo(const void* block, uint32_t pid) const {
        return "/buginfo:" + hex16(static_cast<uint64_t>(m_event)) + ":" +
               hex16(static_cast<uint64_t>(m_self)) + ":" + hex16(reinterpret_cast<uintptr_t>(block)) + ":" +
               std::to_string(pid);
    }
    std::string reportFolder() const { return m_tree.path("tmp/Norvane"); }
    // The one file of the report folder that ends in `suffix` ("" when none).
    std::string reportFile(const std::string& suffix) const {
        std::string found;
        for (const std::string& f : filesIn(reportFolder())) {
            if (f.size() <= suffix.size() || f.compare(f.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            if (suffix == ".dmp" &&
                (f.find("MidDump") != std::string::npos || f.find("FullDump") != std::string::npos))
                continue;
            found = reportFolder() + "/" + f;
        }
        return found;
    }
    // The tool goes on after the crashed process ended: its log is whole
    // once its last line is there.
    std::string logOfEndedTool() const {
        std::string log;
        for (int i = 0; i < 600 && (log = logText()).find("crashpost ends") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return log;
    }
    // Every message of the tool's log.
    std::string logText() const {
        std::vector<crashpost::TlgRecord> records;
        std::string error;
        crashpost::decodeTlgRecords(readAll(m_tree.path("config/Norvane/Logs/crashpost.tlg")), &records,
                                    &error);
        std::string text;
        for (const auto& r : records) text += "[" + r.tag + "] " + r.message + "\n";
        return text;
    }
    // How many runs of the tool have ended, by its log.
    size_t toolEnds() const {
        const std::string text = logText();
        size_t count = 0;
        for (size_t at = text.find("crashpost ends"); at != std::string::npos;
             at = text.find("crashpost ends", at + 1))
            ++count;
        return count;
    }

    morva::platform::testing::TempTree m_tree;
    crash_server::CrashServer m_server;
    int m_event = -1;
    int m_self = -1;
    bool m_hadTmp = false;
    std::string m_oldTmp;
};

TEST_F(CrashpostProgramTest, ForgedBlocksAreCheckedBeforeAnythingIsWritten) {
    const uint32_t pid = static_cast<uint32_t>(getpid());
    const uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
    struct Case {
        const char* what;
        std::function<void(ForgedBlock&)> change;
        bool extInfoAlone;
        uint32_t commandLinePid;  // 0: ours
        bool oversizedExtBlock;
        int exitCode;
        const char* logged;
    };
    const Case cases[] = {
        {"size = fixed size", [](ForgedBlock& b) { b.info()->size = sizeof(tagCrashPostInfo); }, false, 0,
         false, 2, "block size 5464"},
        {"fixed size + five empty texts", nullptr, false, 0, false, 0, "crashpost ends, report"},
        {"offset equal to the size", [](ForgedBlock& b) { b.info()->modulePath.offset = b.info()->size; },
         false, 0, false, 2, "the module path runs past the block"},
        {"NUL past the end", [](ForgedBlock& b) { b.info()->exePath.length = 1; }, false, 0, false, 2,
         "the executable path runs past the block"},
        {"version 2", [](ForgedBlock& b) { b.info()->version = 2; }, false, 0, false, 2, "block version 2"},
        {"/extinfo: alone", nullptr, true, 0, false, 2, "/extinfo: without a /buginfo:"},
        {"pid other than the block's", nullptr, false, 1, false, 2, "no pidfd of pid 1"},
        {"block pid other than ours", [](ForgedBlock& b) { b.info()->processId += 1; }, false, 0, false, 2,
         "is not the command line's"},
        {"extra block of 4096 bytes", nullptr, false, 0, true, 0, "Read InfoSize failed!"},
    };
    ForgedTexts empty{"", "", "", "", ""};
    for (const Case& c : cases) {
        morva::platform::testing::removeAll(reportFolder());
        m_tree.remove("config/Norvane");
        ForgedBlock block = forgeBlock(empty, pid, tid);
        ASSERT_EQ(block.size(), sizeof(tagCrashPostInfo) + 5);
        if (c.change) c.change(block);
        std::vector<uint64_t> ext = forgeExtBlock(1, 2, "x", c.oversizedExtBlock ? 4096 : 0);
        std::vector<std::string> args;
        if (!c.extInfoAlone)
            args.push_back(bugInfo(block.info(), c.commandLinePid != 0 ? c.commandLinePid : pid));
        args.push_back("/extinfo:" + hex16(reinterpret_cast<uintptr_t>(ext.data())));

        int status = run(CRASHPOST_PROGRAM, args);
        ASSERT_TRUE(WIFEXITED(status)) << c.what << " status " << status;
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << c.what;
        const std::string log = logText();
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << "\n" << log;
        if (c.exitCode == 2) {
            EXPECT_TRUE(filesIn(reportFolder()).empty()) << c.what;
            EXPECT_FALSE(eventSet(m_event)) << c.what;
        } else {
            // The empty executable path still gives a file name; the block's tick is 0xabc123.
            char ids[64];
            snprintf(ids, sizeof(ids), "pid=%08X init_tid=%08X crashtid=%08X", pid, tid, tid);
            const std::string text = readAll(reportFolder() + "/crashabc123.txt");
            EXPECT_EQ(text.compare(0, 3, "\xEF\xBB\xBF"), 0) << c.what;
            EXPECT_NE(text.find(ids), std::string::npos) << c.what << "\n" << text;
            EXPECT_TRUE(eventSet(m_event)) << c.what;
            uint64_t count = 0;
            ASSERT_EQ(read(m_event, &count, sizeof(count)), static_cast<ssize_t>(sizeof(count)));
            EXPECT_FALSE(eventSet(m_event));
        }
    }
}

TEST_F(CrashpostProgramTest, PlantedSymlinkForTheReportFolderIsRefused) {
    m_tree.mkdir("victim");
    m_tree.link("tmp/Norvane", m_tree.path("victim"));
    ForgedBlock block = forgeBlock(ForgedTexts(), static_cast<uint32_t>(getpid()),
                                   static_cast<uint32_t>(syscall(SYS_gettid)));
    int status = run(CRASHPOST_PROGRAM, {bugInfo(block.info(), static_cast<uint32_t>(getpid()))});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_TRUE(filesIn(m_tree.path("victim")).empty());
    EXPECT_FALSE(eventSet(m_event));
    EXPECT_NE(logText().find("is a symbolic link"), std::string::npos) << logText();
}

TEST_F(CrashpostProgramTest, RelativeRestartPathStartsNothing) {
    // No dialog and no "no restart" flag: the tool restarts the program, but
    // only an absolute one. A relative path that would name a program in the
    // tool's folder is refused before anything runs.
    ForgedTexts texts;
    texts.modulePath = "bin/sh";
    texts.extraText = "-c \"touch '" + m_tree.path("restarted") + "'\"";
    ForgedBlock block =
        forgeBlock(texts, static_cast<uint32_t>(getpid()), static_cast<uint32_t>(syscall(SYS_gettid)));
    block.info()->flags = CRASHPOST_FLAG_NO_UI;
    int status = run(CRASHPOST_PROGRAM, {bugInfo(block.info(), static_cast<uint32_t>(getpid()))});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = logText();
    EXPECT_NE(log.find("[CrashPost] CCrashPostInfo::RestartCrashProcess Fail! not an absolute path: bin/sh"),
              std::string::npos)
        << log;
    EXPECT_EQ(access(m_tree.path("restarted").c_str(), F_OK), -1);
}

TEST_F(CrashpostProgramTest, BothPathsWithoutADialogSendTheBlocksAccount) {
    // Flag 0x2, and the dialog's flags with no display to show it on.
    const struct {
        uint32_t flags;
        const char* account;
    } cases[] = {
        {CRASHPOST_FLAG_NO_UI | CRASHPOST_FLAG_NO_RESTART, "acct-9"},
        {CRASHPOST_FLAG_NO_RESTART, "acct-9"},
        {CRASHPOST_FLAG_NO_UI | CRASHPOST_FLAG_NO_RESTART, ""},
        {CRASHPOST_FLAG_NO_RESTART, ""},
    };
    const uint32_t pid = static_cast<uint32_t>(getpid());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("flags ") + std::to_string(c.flags) + ", account '" + c.account + "'");
        morva::platform::testing::removeAll(reportFolder());
        ForgedBlock block = forgeBlock(ForgedTexts(), pid, static_cast<uint32_t>(syscall(SYS_gettid)));
        block.info()->flags = c.flags;
        block.info()->uin = 5;
        strncpy(block.info()->account, c.account, sizeof(block.info()->account) - 1);
        const size_t before = m_server.requestsOf("4").size();
        const int status = run(CRASHPOST_PROGRAM, {bugInfo(block.info(), pid)});
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_EQ(WEXITSTATUS(status), 0) << logText();
        uint64_t count = 0;
        ASSERT_EQ(read(m_event, &count, sizeof(count)), static_cast<ssize_t>(sizeof(count)));
        const std::vector<crash_server::Request> cmd4 = m_server.requestsOf("4");
        ASSERT_EQ(cmd4.size(), before + 1) << logText();
        // An empty account sends no Account at all, never the uin in its place.
        EXPECT_EQ(cmd4.back().has("Account"), *c.account != '\0');
        EXPECT_EQ(cmd4.back().decodedField("Account"), c.account);
        EXPECT_EQ(cmd4.back().field("UIN"), "5");
    }
}

TEST_F(CrashpostProgramTest, RealCrashOfAPlayerLikeChildIsRead) {
    // The service refuses the details: an unsent report keeps its dumps,
    // which this test reads.
    m_server.setReply("4", 503, "");
    struct Case {
        const char* mode;
        int exitStatus;  // 128 + signal: the tool handed the crash over
        bool tickInName;
        const char* signal;
    };
    const Case cases[] = {
        {"segv", 128 + SIGSEGV, true, "Type: EXCEPTION_ACCESS_VIOLATION\r\nError: Write address 0x"},
        // The crash ends the process before its exit handlers could join
        // the thread; the status stays the fault's, whatever else watches
        // the process's end.
        {"segv-thread-ended", 128 + SIGSEGV, true,
         "Type: EXCEPTION_ACCESS_VIOLATION\r\nError: Write address 0x"},
        {"report-no-tick", 128, false, "Type: 00000000\r\nAddress: "}};
    for (const Case& c : cases) {
        morva::platform::testing::removeAll(reportFolder());
        unlink(m_tree.path("config/Norvane/Logs/crashpost.tlg").c_str());
        int status = run(CRASH_CHILD, {CRASHPOST_PROGRAM, c.mode});
        const std::string toolLog = logOfEndedTool();
        ASSERT_TRUE(WIFEXITED(status)) << c.mode << " status " << status;
        EXPECT_EQ(WEXITSTATUS(status), c.exitStatus) << c.mode << "\n" << toolLog;

        std::vector<std::string> files = filesIn(reportFolder());
        std::string report;
        for (const std::string& f : files)
            if (f.size() > 4 && f.compare(f.size() - 4, 4, ".txt") == 0) report = f;
        ASSERT_FALSE(report.empty()) << c.mode << "\n" << logText();
        const std::string text = readAll(reportFolder() + "/" + report);
        if (c.tickInName) {
            EXPECT_TRUE(std::regex_match(report, std::regex("crashpost_crash_child[0-9a-f]+\\.txt")))
                << report;
            EXPECT_NE(report, "crashpost_crash_child0.txt");
        } else {
            EXPECT_EQ(report, "crashpost_crash_child.txt");
        }
        const std::string base = report.substr(0, report.size() - 4);
        EXPECT_NE(std::find(files.begin(), files.end(), base + ".dmp"), files.end()) << c.mode;
        EXPECT_NE(std::find(files.begin(), files.end(), base + "MidDump.dmp"), files.end()) << c.mode;
        EXPECT_NE(text.find("\r\nMorva Cloud Game Client 1.02.0003 "), std::string::npos) << text;
        EXPECT_NE(text.find(c.signal), std::string::npos) << text;
        if (!c.tickInName) {
            // Three pages and more, read page by page.
            EXPECT_NE(text.find("Extended Info:\r\nline 0\nline 1\n"), std::string::npos)
                << text.substr(0, 600);
            EXPECT_GT(text.size(), 3u * 4096);
        }
        EXPECT_NE(logText().find("Ext1=7, Ext2=9, Ext3=uid:42|gid:1234"), std::string::npos)
            << c.mode << logText();
        // The dialog's path without a display: no Qt start (which would end
        // the tool), the details sent without asking.
        EXPECT_NE(toolLog.find("no display: the report goes without its dialog"), std::string::npos)
            << toolLog;
        EXPECT_NE(toolLog.find("crashpost ends"), std::string::npos) << toolLog;
        EXPECT_NE(readAll(reportFolder() + "/PXEvent.ini").find("[morvagamelink]\nCrashCount="),
                  std::string::npos);
    }
    EXPECT_NE(readAll(reportFolder() + "/PXEvent.ini").find("[morvagamelink]\nCrashCount=1\n"),
              std::string::npos)
        << "the folder was emptied before the second crash";
}

// A dump holds the crashed process's memory, its secrets with it: it stays
// only while its report has not gone, and then among the newest few.
TEST_F(CrashpostProgramTest, DumpsGoOnceTheReportWentAndUnsentOnesKeepTheNewestFew) {
    using crashpost::kKeptUnsentReports;
    morva::platform::testing::removeAll(reportFolder());
    // The dumps of each report in the folder, by the report's name.
    auto reports = [this] {
        std::set<std::string> names;
        for (const std::string& f : filesIn(reportFolder())) {
            if (f.size() > 4 && f.compare(f.size() - 4, 4, ".dmp") == 0) {
                std::smatch m;
                if (std::regex_match(f, m,
                                     std::regex("(crashpost_crash_child[0-9a-f]+)(MidDump|FullDump)?\\.dmp")))
                    names.insert(m[1].str());
                else
                    names.insert(f);
            }
        }
        return names;
    };
    // The tool goes on after the child ended: its run is over once its log
    // holds one end more.
    auto ends = [this] { return toolEnds(); };
    auto crash = [&] {
        const size_t cmd4Before = m_server.requestsOf("4").size();
        const size_t endsBefore = ends();
        const int status = run(CRASH_CHILD, {CRASHPOST_PROGRAM, "segv"});
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGSEGV) << status;
        for (int i = 0; i < 600 && ends() == endsBefore; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(m_server.requestsOf("4").size(), cmd4Before + 1) << logText();
    };
    m_server.setReply("4", 503, "");
    std::vector<std::set<std::string>> seen;
    for (size_t i = 0; i < kKeptUnsentReports + 2; ++i) {
        crash();
        seen.push_back(reports());
        EXPECT_EQ(seen.back().size(), std::min(i + 1, kKeptUnsentReports)) << "after unsent report " << i;
    }
    // The oldest went first: the last three reports are the ones kept.
    std::set<std::string> all;
    for (const auto& s : seen) all.insert(s.begin(), s.end());
    EXPECT_EQ(all.size(), kKeptUnsentReports + 2);
    for (const std::string& name : *seen.begin())
        EXPECT_EQ(seen.back().count(name), 0u) << name << " outlived newer reports";

    // A report that goes takes its own dumps with it, and only those.
    m_server.setReply("4", 200, "");
    const std::set<std::string> kept = reports();
    crash();
    EXPECT_EQ(reports(), kept);
    EXPECT_FALSE(reportFile(".txt").empty()) << "the report text stays";
}

// The details take what they need of the log-file list when they are
// built; without them (the service wants none) the tool ends at once, a
// list that is still being made only asked to stop.
TEST_F(CrashpostProgramTest, TheToolsEndNeverWaitsForTheLogFileList) {
    m_server.setReply("3", 200, m_server.cmd3Reply("nRet=1&Config=x"));
    // Sparse, a terabyte: its sum takes far longer than any wait here.
    m_tree.write("install/a.huge", "");
    ASSERT_EQ(truncate(m_tree.path("install/a.huge").c_str(), off_t{1} << 40), 0);
    ASSERT_TRUE(CrashPostStore::writeValue("morvagamelink", "InstallDir", m_tree.path("install")));
    const int status = run(CRASH_CHILD, {CRASHPOST_PROGRAM, "segv"});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const std::string log = logOfEndedTool();
    EXPECT_NE(log.find("开始创建MD5文件"), std::string::npos) << log;
    EXPECT_NE(log.find("the log-file list still runs after 0 ms; asked to stop"), std::string::npos) << log;
    EXPECT_NE(log.find("crashpost ends"), std::string::npos) << log;
    CrashPostStore::removeValue("morvagamelink", "InstallDir");
}

// Code a hook rewrote in the crashed program reaches the mid dump, which
// holds no code away from the fault otherwise.
TEST_F(CrashpostProgramTest, PatchedCodeOfALoadedModuleIsInTheMidDump) {
    // The service refuses the details: an unsent report keeps its dumps,
    // which this test reads.
    m_server.setReply("4", 503, "");
    namespace patch = morva::platform::crash::testing;
    // The unpatched byte and its offset in the module, from a copy loaded here.
    void* module = dlopen(CRASH_HOOK_TARGET, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    void* entry = dlsym(module, patch::kHookTargetEntry);
    Dl_info where;
    ASSERT_TRUE(entry != nullptr && dladdr(entry, &where) != 0);
    const uint64_t offset = reinterpret_cast<uintptr_t>(entry) - reinterpret_cast<uintptr_t>(where.dli_fbase);
    const unsigned char original = patch::codeByte(reinterpret_cast<uintptr_t>(entry));
    dlclose(module);

    int status = run(CRASH_CHILD, {CRASHPOST_PROGRAM, "segv-patched", CRASH_HOOK_TARGET});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 128 + SIGSEGV) << logOfEndedTool();
    crashpost::CrashDumpReader mid;
    std::string why;
    ASSERT_TRUE(mid.parse(readAll(reportFile("MidDump.dmp")), &why)) << why;
    uint64_t base = 0;
    for (const auto& m : mid.modules())
        if (m.path == CRASH_HOOK_TARGET) base = m.base;
    ASSERT_NE(base, 0u) << "the module is not in the dump's list";
    std::string patched;
    ASSERT_TRUE(mid.readMemory(base + offset, 1, &patched)) << "the patched byte is not in the mid dump";
    EXPECT_EQ(static_cast<unsigned char>(patched[0]), original ^ 0xFF);
}

// A module signed by a trusted publisher other than the known ones is
// listed among the report's third-party modules with its signer.
TEST_F(CrashpostProgramTest, ModuleOfAnotherPublisherIsListedWithItsSigner) {
    if (!CODESIGN_PINS_TEST_CA) GTEST_SKIP() << "a release root is pinned";
    // A copy outside the product's folder, signed by the test CA's other publisher.
    const std::string bytes = readAll(CRASH_HOOK_TARGET);
    ASSERT_FALSE(bytes.empty());
    m_tree.write("libthirdparty.so", bytes);
    m_tree.write("libthirdparty.so.p7s", morva::platform::codesign::testing::signDetached(
                                             CODESIGN_TEST_CA, "other_publisher", bytes));
    const std::string module = m_tree.path("libthirdparty.so");

    int status = run(CRASH_CHILD, {CRASHPOST_PROGRAM, "segv-patched", module});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 128 + SIGSEGV) << logOfEndedTool();
    const std::string text = readAll(reportFile(".txt"));
    const size_t foreign = text.find("\r\nThirdPartyModules:\r\n");
    ASSERT_NE(foreign, std::string::npos) << text;
    EXPECT_NE(text.find("\r\n" + module + ",,Elsewhere Tools Ltd\r\n", foreign), std::string::npos)
        << text.substr(foreign);
}

TEST_F(CrashpostProgramTest, CallStackNamesF3F2F1WithAndWithoutFramePointers) {
    // The service refuses the details: an unsent report keeps its dumps,
    // which this test reads.
    m_server.setReply("4", 503, "");
    for (const char* child : {STACK_CHILD_FP, STACK_CHILD_NOFP}) {
        morva::platform::testing::removeAll(reportFolder());
        int status = run(child, {CRASHPOST_PROGRAM, "stackchild"});
        ASSERT_TRUE(WIFEXITED(status)) << child << " status " << status;
        ASSERT_EQ(WEXITSTATUS(status), 128 + SIGSEGV) << child << "\n" << logText();
        const std::string text = readAll(reportFile(".txt"));
        const std::string name = std::string(child).substr(std::string(child).rfind('/') + 1);
        std::vector<std::pair<std::string, uint64_t>> frames = callStackOf(text);
        ASSERT_GE(frames.size(), 3u) << text;

        const std::map<std::string, SymbolSpan> symbols = symbolsOf(child);
        const char* expected[] = {"crashpost_stack_f3", "crashpost_stack_f2", "crashpost_stack_f1"};
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(symbols.count(expected[i]), 1u) << expected[i];
            const SymbolSpan span = symbols.at(expected[i]);
            EXPECT_EQ(frames[i].first, name) << child << " frame " << i << "\n" << text;
            EXPECT_GE(frames[i].second, span.start) << child << " frame " << i << " not in " << expected[i];
            EXPECT_LT(frames[i].second, span.start + span.size)
                << child << " frame " << i << " not in " << expected[i];
        }
        const std::string signature = text.substr(text.rfind("Crash Signature: "));
        EXPECT_TRUE(std::regex_match(signature, std::regex("Crash Signature: [0-9A-F]{32}"))) << signature;

        // The mini dump holds the block's registers and the code around RIP.
        crashpost::CrashDumpReader dump;
        std::string why;
        ASSERT_TRUE(dump.parse(readAll(reportFile(".dmp")), &why)) << why;
        ASSERT_TRUE(dump.hasCrash());
        const uint64_t rip = registerOf(text, "RIP");
        EXPECT_EQ(dump.crash().registers[REG_RIP], rip);
        EXPECT_EQ(dump.crash().registers[REG_RSP], registerOf(text, "RSP"));
        EXPECT_EQ(dump.crash().registers[REG_RBP], registerOf(text, "RBP"));
        EXPECT_EQ(dump.crash().signalNumber, SIGSEGV);
        uint64_t base = 0;
        for (const auto& m : dump.modules())
            if (m.path == child) base = m.base;
        ASSERT_NE(base, 0u) << child;
        std::string code;
        ASSERT_TRUE(dump.readMemory(rip - 256, 512, &code));
        // The code segment's file offsets equal its addresses in these programs.
        EXPECT_EQ(code, readAll(child).substr(rip - base - 256, 512)) << child;

        std::string printed;
        EXPECT_EQ(runAndCapture(std::string(CRASHDUMP_DUMP) + " '" + reportFile(".dmp") + "'", &printed), 0);
        EXPECT_NE(printed.find("crash: pid "), std::string::npos) << printed;
        crashpost::CrashDumpReader mid;
        ASSERT_TRUE(mid.parse(readAll(reportFile("MidDump.dmp")), &why)) << why;
        EXPECT_FALSE(mid.memoryMap().empty());
        // The waiting thread: listed always, its registers and stack where
        // the kernel let the tool stop it.
        ASSERT_EQ(mid.threads().size(), kChildThreads);
        const crashpost::DumpThread& other = mid.threads()[1];
        EXPECT_EQ(other.flags & crashpost::kThreadCrashing, 0u);
        if ((other.flags & crashpost::kThreadStack) != 0) {
            std::string stack;
            EXPECT_TRUE(mid.readMemory(other.registers[REG_RSP], 64, &stack));
        }
        EXPECT_EQ(dump.threads().size(), kChildThreads) << "the mini dump lists the other threads' ids";
    }
}

// A requested full dump is never sent: it stays on disk for the one who
// asked, after its report went too, the newest one of each program.
TEST_F(CrashpostProgramTest, FullDumpRequestIsUsedOnceAndModeTwoEveryTime) {
    m_server.setReply("4", 200, "");
    const std::string app = "stackchild";
    // Full dumps of a sanitizer build are huge: a small cap keeps the test short.
    ASSERT_TRUE(CrashPostStore::writeValue(app, "FullDumpMaxMB", "4"));
    auto fullDumps = [this] {
        size_t n = 0;
        for (const std::string& f : filesIn(reportFolder()))
            if (f.size() > 12 && f.compare(f.size() - 12, 12, "FullDump.dmp") == 0) ++n;
        return n;
    };
    auto ends = [this] { return toolEnds(); };
    auto crash = [&](bool fresh = true) {
        if (fresh) morva::platform::testing::removeAll(reportFolder());
        const size_t endsBefore = ends();
        // The signature's twelve frames all in the child, the same each time.
        int status = run(STACK_CHILD_FP, {CRASHPOST_PROGRAM, app, "12"});
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGSEGV) << status << "\n" << logText();
        // The tool goes on after the child ended, its report sent at its end.
        for (int i = 0; i < 1200 && ends() == endsBefore; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string text = readAll(reportFile(".txt"));
        return text.substr(text.rfind("Crash Signature: ") + 17);
    };
    const std::string hash = crash();
    ASSERT_EQ(hash.size(), 32u);
    EXPECT_EQ(reportFile("FullDump.dmp"), "") << "nothing asked for one";

    ASSERT_TRUE(CrashPostStore::writeValue(app, "FullDump", "1"));
    ASSERT_TRUE(CrashPostStore::writeValue(app, "HASH", hash));
    EXPECT_EQ(crash(), hash);
    const std::string full = reportFile("FullDump.dmp");
    ASSERT_NE(full, "");
    EXPECT_EQ(reportFile("MidDump.dmp"), "") << "the report went";
    struct stat mode;
    ASSERT_EQ(stat(full.c_str(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(reportFolder().c_str(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 07777, 0700u);
    crashpost::CrashDumpReader dump;
    std::string why;
    ASSERT_TRUE(dump.parse(readAll(full), &why)) << why;
    EXPECT_EQ(dump.header().dumpType, 0x967u);
    EXPECT_EQ(CrashPostStore::readValue(app, "FullDump"), "0");
    EXPECT_EQ(CrashPostStore::readValue(app, "HASH"), "");
    crash();
    EXPECT_EQ(reportFile("FullDump.dmp"), "") << "the request was used up";

    ASSERT_TRUE(CrashPostStore::writeValue(app, "FullDump", "2"));
    std::string older;
    for (int i = 0; i < 2; ++i) {
        crash(false);
        EXPECT_EQ(fullDumps(), 1u) << "crash " << i << ": the newest of the program only";
        EXPECT_NE(reportFile("FullDump.dmp"), older) << "crash " << i;
        older = reportFile("FullDump.dmp");
    }
    EXPECT_EQ(CrashPostStore::readValue(app, "FullDump"), "2");
}

}  // namespace

namespace {

TEST_F(CrashpostProgramTest, RealCrashIsReportedToTheServiceEndToEnd) {
    m_server.setReply("3", 200, m_server.cmd3Reply("nRet=0&Config=x"));
    const int status = run(CRASH_CHILD, {CRASHPOST_PROGRAM, "segv-no-ui"});
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGSEGV) << logText();
    // The child ends at the hand-off; CMD4 comes after it.
    ASSERT_TRUE(m_server.waitForRequests(2, 60000)) << logText();
    const std::vector<crash_server::Request> requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const crash_server::Request& cmd3 = requests[0];
    const crash_server::Request& cmd4 = requests[1];
    EXPECT_EQ(cmd3.path, "/cgi-bin/crashpost");
    EXPECT_EQ(cmd3.field("Cmd"), "3");
    std::vector<std::string> names = cmd3.names();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "byte order";
    EXPECT_EQ(names.back(), "Version");
    EXPECT_EQ(cmd3.field("AppName"), "morvagamelink");
    EXPECT_EQ(cmd3.field("UIN"), "5");
    EXPECT_EQ(cmd3.field("MID"), "uid:42|gid:1234");
    EXPECT_EQ(cmd3.field("Ext1"), "7");
    EXPECT_EQ(cmd3.decodedField("Contact"), "a999;20");

    EXPECT_EQ(cmd4.field("Cmd"), "4");
    const std::string reportPath = reportFile(".txt");
    ASSERT_FALSE(reportPath.empty());
    EXPECT_EQ("\xEF\xBB\xBF" + cmd4.decodedField("detail1"), readAll(reportPath));
    const auto entries = crash_server::zipEntries(cmd4.decodedField("detail2"));
    std::string names4;
    for (const auto& e : entries) names4 += e.first + " ";
    ASSERT_EQ(entries.count("morvagamelinkMidDump.dmp"), 1u) << names4;
    crashpost::CrashDumpReader dump;
    std::string why;
    EXPECT_TRUE(dump.parse(entries.at("morvagamelinkMidDump.dmp"), &why)) << why;
    EXPECT_EQ(dump.header().dumpType, crashpost::kDumpTypeMid);
    EXPECT_EQ(entries.count("morvagamelink.txt"), 1u) << names4;

    const std::string log = logOfEndedTool();
    const size_t handOff = log.find("通知崩溃进程退出");
    ASSERT_NE(handOff, std::string::npos) << log;
    EXPECT_GT(log.find("发送CMD4成功"), handOff) << log;
    // Field names and sizes only.
    std::smatch line;
    ASSERT_TRUE(std::regex_search(log, line, std::regex("cmd4: ([^\n]*)"))) << log;
    EXPECT_TRUE(std::regex_match(line[1].str(), std::regex("([A-Za-z0-9]+\\([0-9]+\\) ?)+"))) << line[1];
    EXPECT_EQ(log.find(cmd4.field("detail1").substr(0, 40)), std::string::npos);
}

// The restarted program is the crashed one, with the extra text as its
// arguments; it writes its pid to a marker file.
TEST_F(CrashpostProgramTest, CrashedProgramStartsAgainUnlessTheFlagSaysNo) {
    struct Case {
        const char* flags;
        bool restarted;
    };
    const Case cases[] = {{"0", true}, {"0x1", false}};
    for (const Case& c : cases) {
        unlink(m_tree.path("config/Norvane/Logs/crashpost.tlg").c_str());
        const std::string marker = m_tree.path(std::string("restarted-") + c.flags);
        const int status = run(CRASH_CHILD, {CRASHPOST_PROGRAM, "segv-no-ui-restart", marker, c.flags});
        ASSERT_TRUE(WIFEXITED(status)) << c.flags << " status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGSEGV) << c.flags << "\n" << logText();
        const std::string log = logOfEndedTool();
        ASSERT_NE(log.find("crashpost ends"), std::string::npos) << log;
        EXPECT_EQ(log.find("RestartCrashProcess Fail"), std::string::npos) << log;
        if (c.restarted) {
            // The tool started it before it ended; the program is quick.
            std::string pid;
            for (int i = 0; i < 600 && (pid = readAll(marker)).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_TRUE(std::regex_match(pid, std::regex("[0-9]+\n"))) << "marker: '" << pid << "'\n" << log;
        } else {
            EXPECT_EQ(access(marker.c_str(), F_OK), -1) << c.flags;
        }
    }
}

TEST_F(CrashpostProgramTest, ASilentServiceHoldsTheCrashAboutTenSeconds) {
    m_server.holdReplies(true);
    const auto start = std::chrono::steady_clock::now();
    const int status = run(CRASH_CHILD, {CRASHPOST_PROGRAM, "segv-no-ui"});
    const auto held = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGSEGV) << logText();
    // The summary's wait is 20 x 500 ms; the dumps come on top.
    EXPECT_GE(held, std::chrono::milliseconds(9500));
    m_server.releaseHeld();
}

}  // namespace

namespace {

// The real tool's windows on a private X server, found through the
// server's map notifications and driven as a user would: the window
// manager's close request, and keys typed into the focused window.
class XUser {
public:
    explicit XUser(const std::string& name) : m_display(XOpenDisplay(name.c_str())) {
        if (m_display == nullptr) return;
        // The tool's windows go when it likes: a request about one that is
        // gone fails in its result, not by ending this process.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
        XFlush(m_display);
    }
    ~XUser() {
        if (m_display != nullptr) XCloseDisplay(m_display);
    }
    XUser(const XUser&) = delete;
    XUser& operator=(const XUser&) = delete;

    bool connected() const { return m_display != nullptr; }

    // The next top-level window titled `title` that is mapped; 0 at the limit.
    Window waitForMapped(const std::string& title, int limitMs) {
        Window found = 0;
        waitFor(limitMs, [&](const XEvent& e) {
            if (e.type == MapNotify && titleOf(e.xmap.window) == title) found = e.xmap.window;
            return found != 0;
        });
        return found;
    }
    // Waits until `window` is unmapped or destroyed.
    bool waitForGone(Window window, int limitMs) {
        return waitFor(limitMs, [&](const XEvent& e) {
            return (e.type == UnmapNotify && e.xunmap.window == window) ||
                   (e.type == DestroyNotify && e.xdestroywindow.window == window);
        });
    }
    void requestClose(Window window) {
        XEvent e = {};
        e.xclient.type = ClientMessage;
        e.xclient.window = window;
        e.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_display, window, False, NoEventMask, &e);
        XFlush(m_display);
    }
    // Alt + `key` into `window`.
    void typeAlt(Window window, KeySym key) {
        XSetInputFocus(m_display, window, RevertToParent, CurrentTime);
        const KeyCode alt = XKeysymToKeycode(m_display, XK_Alt_L);
        const KeyCode code = XKeysymToKeycode(m_display, key);
        XTestFakeKeyEvent(m_display, alt, True, CurrentTime);
        XTestFakeKeyEvent(m_display, code, True, CurrentTime);
        XTestFakeKeyEvent(m_display, code, False, CurrentTime);
        XTestFakeKeyEvent(m_display, alt, False, CurrentTime);
        XFlush(m_display);
    }
    // What the window shows once the tool has painted it (the server holds
    // black until then); false when it was not painted within `limitMs`.
    bool savePicture(Window window, const std::string& path, int limitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        do {
            QImage picture = pictureOf(window);
            if (picture.isNull()) return false;
            for (int y = 0; y < picture.height(); ++y) {
                for (int x = 0; x < picture.width(); ++x) {
                    if ((picture.pixel(x, y) & 0xFFFFFFu) != 0)
                        return picture.save(QString::fromStdString(path));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

private:
    QImage pictureOf(Window window) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(m_display, window, &attributes) == 0 || attributes.map_state != IsViewable)
            return QImage();
        XImage* image = XGetImage(m_display, window, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (image == nullptr) return QImage();
        QImage picture(attributes.width, attributes.height, QImage::Format_RGB32);
        for (int y = 0; y < attributes.height; ++y)
            for (int x = 0; x < attributes.width; ++x)
                picture.setPixel(x, y, static_cast<QRgb>(XGetPixel(image, x, y)) | 0xFF000000u);
        XDestroyImage(image);
        return picture;
    }
    std::string titleOf(Window window) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string title;
        if (XGetWindowProperty(m_display, window, XInternAtom(m_display, "_NET_WM_NAME", False), 0, 256,
                               False, XInternAtom(m_display, "UTF8_STRING", False), &type, &format, &count,
                               &after, &data) == Success &&
            data != nullptr) {
            title.assign(reinterpret_cast<const char*>(data), count);
        }
        if (data != nullptr) XFree(data);
        return title;
    }
    template <typename Match>
    bool waitFor(int limitMs, Match match) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (true) {
            while (XPending(m_display) > 0) {
                XEvent e;
                XNextEvent(m_display, &e);
                if (match(e)) return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd wait{ConnectionNumber(m_display), POLLIN, 0};
            poll(&wait, 1, static_cast<int>(left.count()));
        }
    }

    Display* m_display = nullptr;
};

pid_t spawn(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int waitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The real tool after a real crash, its report dialog answered through the
// X server: what reaches the service and whether the program starts again.
TEST_F(CrashpostProgramTest, ReportDialogOfTheToolSendsWhatTheUserChose) {
    morva::platform::testing::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.running());
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // What Qt's desktop libraries keep to the end is no leak of the tool.
    setenv("LSAN_OPTIONS", "suppressions=" CRASHPOST_LSAN_SUPPRESSIONS, 1);
    XUser user(xvfb.display());
    ASSERT_TRUE(user.connected());
    QDir().mkpath(CRASHPOST_SCREENSHOT_DIR);
    m_server.setReply("3", 200, m_server.cmd3Reply("nRet=0&Config=x"));
    const std::string title = "\xE9\x94\x99\xE8\xAF\xAF\xE6\x8A\xA5\xE5\x91\x8A";  // PX_APP_TITLE
    // A full dump is written behind the wait box; a small cap keeps it short.
    ASSERT_TRUE(CrashPostStore::writeValue("morvagamelink", "FullDumpMaxMB", "4"));

    enum Action { kOk, kClose };
    const struct {
        const char* what;
        const char* flags;
        Action action;
        bool fullDump;
        bool cmd4;
        const char* cmd5;
        bool restarted;
    } cases[] = {
        {"OK", "0", kOk, true, true, "1", true},
        {"close", "0", kClose, false, false, "0", false},
        {"close with 0x20", "0x20", kClose, false, true, "1", false},
        {"OK with 0x8", "0x8", kOk, false, true, "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(m_tree.path("config/Norvane/Logs/crashpost.tlg").c_str());
        const size_t before = m_server.requests().size();
        ASSERT_TRUE(CrashPostStore::writeValue("morvagamelink", "FullDump", c.fullDump ? "2" : "0"));
        const std::string marker = m_tree.path(std::string("restarted-") + c.what);
        pid_t child = spawn(CRASH_CHILD, {CRASHPOST_PROGRAM, "segv-restart", marker, c.flags, "17"});
        ASSERT_GT(child, 0);
        // A failed step leaves no child behind (the tool goes with the X server).
        std::unique_ptr<pid_t, void (*)(pid_t*)> reap(&child, [](pid_t* pid) {
            if (*pid > 0) {
                kill(*pid, SIGKILL);
                waitChild(*pid);
            }
        });
        if (c.fullDump) {
            const Window box = user.waitForMapped(title, 120000);
            ASSERT_NE(box, 0u) << "no wait box\n" << logText();
            // It may go before it is painted: the picture is kept when there is one.
            user.savePicture(box, CRASHPOST_SCREENSHOT_DIR "/tool_wait_box.png", 5000);
            ASSERT_TRUE(user.waitForGone(box, 120000)) << "the wait box stays\n" << logText();
        }
        const Window dialog = user.waitForMapped(title, 120000);
        ASSERT_NE(dialog, 0u) << "no report dialog\n" << logText();
        // The crash was handed over before the dialog came.
        const int status = waitChild(child);
        child = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGSEGV) << status;
        if (c.action == kOk) {
            EXPECT_TRUE(user.savePicture(dialog, CRASHPOST_SCREENSHOT_DIR "/tool_report_dialog.png", 30000));
            user.typeAlt(dialog, XK_o);  // the OK button's key
        } else {
            user.requestClose(dialog);
        }
        const std::string log = logOfEndedTool();
        ASSERT_NE(log.find("crashpost ends"), std::string::npos) << log;
        EXPECT_NE(log.find(c.action == kOk ? "report dialog ended with 1" : "report dialog ended with 2"),
                  std::string::npos)
            << log;

        std::vector<crash_server::Request> sent = m_server.requests();
        sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
        std::vector<std::string> commands;
        for (const auto& r : sent) commands.push_back(r.field("Cmd"));
        std::vector<std::string> expected = {"3"};
        if (c.cmd4) expected.push_back("4");
        expected.push_back("5");
        EXPECT_EQ(commands, expected);
        if (!sent.empty()) {
            EXPECT_EQ(sent.back().field("UserAction1"), c.cmd5);
            EXPECT_NE(sent.back().field("MID"), "0") << "the machine's own id";
        }

        if (c.restarted) {
            std::string pid;
            for (int i = 0; i < 600 && (pid = readAll(marker)).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_TRUE(std::regex_match(pid, std::regex("[0-9]+\n"))) << "marker: '" << pid << "'\n" << log;
        } else {
            // The restart happens before the tool's last line, or not at all.
            EXPECT_EQ(log.find("RestartCrashProcess"), std::string::npos) << log;
            EXPECT_EQ(access(marker.c_str(), F_OK), -1);
        }
    }
    unsetenv("LSAN_OPTIONS");
}

}  // namespace

namespace {

std::string u32Bytes(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// The tool's exit status, waiting at most `limitMs` (generous: the tool ends
// at once once its service answers); -1 when it was still running and has
// been killed.
int waitChildAtMost(pid_t pid, int limitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitChild(pid);
    return -1;
}

// A process of the user drives the real tool's log command window while the
// tool waits on a silent service: neither the two commands that make the
// logger answer its own window nor a stream of commands that never stops
// keeps the tool from ending once the service answers.
TEST_F(CrashpostProgramTest, LogCommandWindowNeverHoldsTheToolAtItsEnd) {
    using morva::platform::CopyDataMessage;
    using morva::platform::CopyDataReceiver;
    using morva::platform::CopyDataSend;
    using morva::platform::sendCopyData;
    const uint32_t pid = static_cast<uint32_t>(getpid());
    const std::string answersTitle = "crashpost test answers:" + std::to_string(pid);
    CopyDataReceiver answers;
    ASSERT_TRUE(answers.open(answersTitle));
    // The answer to one query of `window`; "(none)" when none came.
    auto ask = [&](const std::string& window, uint32_t code) -> std::string {
        if (sendCopyData(window, code, answersTitle.data(), answersTitle.size()) != CopyDataSend::kSent)
            return "(not sent)";
        for (int turn = 0; turn < 300; ++turn) {
            CopyDataMessage message;
            if (answers.receive(message) == CopyDataReceiver::Result::kMessage && message.dwData == code)
                return message.bytes;
            pollfd p{answers.descriptor(), POLLIN, 0};
            poll(&p, 1, 100);
        }
        return "(none)";
    };
    const std::string level2 = std::string("\x02\x00\x00\x00", 4);

    for (const char* drive : {"its own window as viewer and answer", "a stream of commands"}) {
        SCOPED_TRACE(drive);
        morva::platform::testing::removeAll(reportFolder());
        unlink(m_tree.path("config/Norvane/Logs/crashpost.tlg").c_str());
        m_server.holdReplies(true);
        ForgedBlock block = forgeBlock(ForgedTexts(), pid, static_cast<uint32_t>(syscall(SYS_gettid)));
        block.info()->flags = CRASHPOST_FLAG_NO_UI | CRASHPOST_FLAG_NO_RESTART;
        const pid_t tool = spawn(CRASHPOST_PROGRAM, {bugInfo(block.info(), pid)});
        ASSERT_GT(tool, 0);
        const std::string window = "loger command window:" + std::to_string(tool);
        // The window serves once the first log line made the logger.
        std::string level;
        for (int i = 0; i < 600 && (level = ask(window, crashpost::kToolLogGetLevel)) == "(not sent)"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(level, level2) << logText();

        std::atomic<bool> flooding{true};
        std::atomic<uint64_t> accepted{0};
        std::vector<std::thread> flood;
        // The flood's, kept until its threads have ended.
        const std::string socketPath = morva::platform::copyDataSocketPath(window);
        const std::string datagram =
            u32Bytes(crashpost::kToolLogGetLevel) + "crashpost test nobody:" + std::to_string(pid);
        if (drive[0] == 'i') {
            EXPECT_EQ(sendCopyData(window, crashpost::kToolLogSetViewer, window.data(), window.size()),
                      CopyDataSend::kSent);
            EXPECT_EQ(sendCopyData(window, crashpost::kToolLogGetViewer, window.data(), window.size()),
                      CopyDataSend::kSent);
            // Served after both: the window is still the logger's own, no viewer.
            EXPECT_EQ(ask(window, crashpost::kToolLogGetViewer), "");
        } else {
            // Senders on sockets of their own that never wait, each datagram
            // one call, so the window's queue (a few datagrams deep) never
            // runs dry; each command costs the logger an answer to a window
            // that is not there.
            for (int t = 0; t < 2; ++t) {
                flood.emplace_back([&] {
                    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    std::memcpy(address.sun_path, socketPath.data(),
                                std::min(socketPath.size(), sizeof(address.sun_path) - 1));
                    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
                        while (flooding.load()) {
                            const ssize_t n = send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
                            if (n == static_cast<ssize_t>(datagram.size()))
                                ++accepted;
                            else if (errno != EAGAIN && errno != EINTR)
                                break;  // the tool has gone
                        }
                    }
                    close(fd);
                });
            }
            for (int i = 0; i < 6000 && accepted.load() < 1000; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_GE(accepted.load(), 1000u) << "the window took few commands";
        }
        m_server.releaseHeld();
        const int status = waitChildAtMost(tool, 120000);
        flooding.store(false);
        for (std::thread& t : flood) t.join();
        ASSERT_NE(status, -1) << "the tool did not end\n" << logText();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(logText().find("crashpost ends"), std::string::npos) << logText();
        uint64_t count = 0;
        ASSERT_EQ(read(m_event, &count, sizeof(count)), static_cast<ssize_t>(sizeof(count)));
    }
}

}  // namespace

namespace {

// The tool on a forged block of this process, without a dialog or a
// restart; `exe` names the program (and so the report's files).
struct ForgedRun {
    ForgedBlock block;
    explicit ForgedRun(const std::string& exe, const std::string& app = "forgedapp") {
        ForgedTexts texts;
        texts.appName = app;
        texts.exePath = "/opt/forged/" + exe + ".bin";
        block =
            forgeBlock(texts, static_cast<uint32_t>(getpid()), static_cast<uint32_t>(syscall(SYS_gettid)));
        block.info()->flags = CRASHPOST_FLAG_NO_UI | CRASHPOST_FLAG_NO_RESTART;
    }
};

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Two tools at once, of two programs or of one with one base: the tool that
// ends first removes only its own dumps, and the other, held meanwhile,
// still sends its own mid dump.
TEST_F(CrashpostProgramTest, TwoToolsAtOnceEachSendTheirOwnDump) {
    const uint32_t pid = static_cast<uint32_t>(getpid());
    const struct {
        const char* what;
        const char* exe;
        const char* app;
    } cases[] = {{"two programs", "betaapp", "betaapp"}, {"one program, one base", "forgedapp", "forgedapp"}};
    m_server.setReply("3", 200, m_server.cmd3Reply("nRet=0&Config=x"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        morva::platform::testing::removeAll(reportFolder());
        const size_t cmd3 = m_server.requestsOf("3").size();
        const size_t cmd4 = m_server.requestsOf("4").size();
        ForgedRun first("forgedapp");
        ForgedRun second(c.exe, c.app);
        // The first waits for its summary's answer, and is held there.
        m_server.holdRepliesTo("3", true);
        const pid_t held = spawn(CRASHPOST_PROGRAM, {bugInfo(first.block.info(), pid)});
        ASSERT_GT(held, 0);
        for (int i = 0; i < 1200 && m_server.requestsOf("3").size() == cmd3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(m_server.requestsOf("3").size(), cmd3 + 1) << logText();
        ASSERT_EQ(kill(held, SIGSTOP), 0);
        m_server.releaseHeld();
        // The second runs its whole course, its report sent.
        const int secondStatus = run(CRASHPOST_PROGRAM, {bugInfo(second.block.info(), pid)});
        EXPECT_TRUE(exitedWith(secondStatus, 0)) << secondStatus;
        ASSERT_EQ(m_server.requestsOf("4").size(), cmd4 + 1) << logText();
        ASSERT_EQ(kill(held, SIGCONT), 0);
        const int firstStatus = waitChildAtMost(held, 120000);
        EXPECT_TRUE(exitedWith(firstStatus, 0)) << firstStatus << "\n" << logText();
        uint64_t count = 0;
        ASSERT_EQ(read(m_event, &count, sizeof(count)), static_cast<ssize_t>(sizeof(count)));

        std::vector<crash_server::Request> sent = m_server.requestsOf("4");
        sent.erase(sent.begin(), sent.begin() + static_cast<long>(cmd4));
        ASSERT_EQ(sent.size(), 2u);
        const std::string apps[] = {c.app, "forgedapp"};  // the second's went first
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(sent[i].field("AppName"), apps[i]);
            const auto entries = crash_server::zipEntries(sent[i].decodedField("detail2"));
            const std::string name = apps[i] + "MidDump.dmp";
            ASSERT_EQ(entries.count(name), 1u) << "request " << i << " has no mid dump\n" << logText();
            crashpost::CrashDumpReader dump;
            std::string why;
            EXPECT_TRUE(dump.parse(entries.at(name), &why)) << why;
            EXPECT_EQ(dump.header().dumpType, crashpost::kDumpTypeMid);
        }
        // Both went: no dump is left of either.
        for (const std::string& f : filesIn(reportFolder()))
            EXPECT_EQ(f.find(".dmp"), std::string::npos) << f;
    }
}

// The report folder is the user's: a file of theirs, a hard link, a link,
// names like a report's dated far ahead: none takes an unsent report's
// place, and none goes when a report goes.
TEST_F(CrashpostProgramTest, FilesBesideTheReportsAreNeverTheirs) {
    morva::platform::testing::removeAll(reportFolder());
    m_tree.mkdir("tmp/Norvane");
    ASSERT_EQ(chmod(reportFolder().c_str(), 0700), 0);
    const std::string folder = reportFolder() + "/";
    m_tree.write("tmp/Norvane/mine.dmp", "the user's own");
    ASSERT_EQ(link((folder + "mine.dmp").c_str(), (folder + "mineMidDump.dmp").c_str()), 0);
    ASSERT_EQ(symlink("mine.dmp", (folder + "linkMidDump.dmp").c_str()), 0);
    for (const char* name : {"zzz1MidDump.dmp", "zzz2.dmp", "zzz3MidDump.dmp", "zzz3.txt"}) {
        m_tree.write(std::string("tmp/Norvane/") + name, name);
        const struct timespec future[2] = {{4102444800, 0}, {4102444800, 0}};  // 2100
        ASSERT_EQ(utimensat(AT_FDCWD, (folder + name).c_str(), future, AT_SYMLINK_NOFOLLOW), 0);
    }
    const std::vector<std::string> planted = filesIn(reportFolder());
    const uint32_t pid = static_cast<uint32_t>(getpid());

    m_server.setReply("4", 503, "");
    ForgedRun unsent("unsent");
    ASSERT_TRUE(exitedWith(run(CRASHPOST_PROGRAM, {bugInfo(unsent.block.info(), pid)}), 0)) << logText();
    m_server.setReply("4", 200, "");
    ForgedRun sent("sent");
    ASSERT_TRUE(exitedWith(run(CRASHPOST_PROGRAM, {bugInfo(sent.block.info(), pid)}), 0)) << logText();
    uint64_t count = 0;
    ASSERT_EQ(read(m_event, &count, sizeof(count)), static_cast<ssize_t>(sizeof(count)));

    const std::vector<std::string> left = filesIn(reportFolder());
    auto has = [&](const std::string& name) {
        return std::find(left.begin(), left.end(), name) != left.end();
    };
    for (const std::string& name : planted) EXPECT_TRUE(has(name)) << name;
    EXPECT_EQ(readAll(folder + "mineMidDump.dmp"), "the user's own");
    EXPECT_TRUE(has("unsentabc123.dmp") && has("unsentabc123MidDump.dmp")) << "the unsent report's dumps";
    EXPECT_FALSE(has("sentabc123.dmp") || has("sentabc123MidDump.dmp")) << "the sent report's dumps";
    EXPECT_TRUE(has("sentabc123.txt"));
}

// Ended from outside while it waits for the service (a log-out, a
// shutdown), the tool keeps its report as unsent: its dumps stay under the
// bound and nothing temporary of it is left. What a SIGKILL left the next
// tool prunes as it starts.
TEST_F(CrashpostProgramTest, ASignalEndsTheToolAsAnUnsentReport) {
    using crashpost::kKeptUnsentReports;
    // The tools' command windows in a folder of this test.
    m_tree.mkdir("runtime");
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    const std::string oldRuntime = runtime != nullptr ? runtime : "";
    setenv("XDG_RUNTIME_DIR", m_tree.path("runtime").c_str(), 1);
    morva::platform::testing::removeAll(reportFolder());
    const uint32_t pid = static_cast<uint32_t>(getpid());
    m_server.setReply("3", 200, m_server.cmd3Reply("nRet=0&Config=x"));
    m_server.holdRepliesTo("4", true);
    std::list<ForgedRun> runs;  // read by the tools while they run
    // A tool that waits for its CMD4's answer; its pid.
    auto waiting = [&](const std::string& exe) -> pid_t {
        const size_t before = m_server.requestsOf("4").size();
        runs.emplace_back(exe);
        const pid_t tool = spawn(CRASHPOST_PROGRAM, {bugInfo(runs.back().block.info(), pid)});
        for (int i = 0; tool > 0 && i < 2400 && m_server.requestsOf("4").size() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(m_server.requestsOf("4").size(), before + 1) << exe << "\n" << logText();
        return tool;
    };
    auto hasDumps = [this](const std::string& base) {
        const std::string folder = reportFolder() + "/";
        return access((folder + base + ".dmp").c_str(), F_OK) == 0 &&
               access((folder + base + "MidDump.dmp").c_str(), F_OK) == 0;
    };

    const std::pair<int, const char*> ends[] = {{SIGTERM, "term"}, {SIGHUP, "hup"}, {SIGINT, "int"}};
    static_assert(std::size(ends) == kKeptUnsentReports, "one report past the bound comes from SIGKILL");
    for (const auto& [signal, exe] : ends) {
        SCOPED_TRACE(exe);
        const pid_t tool = waiting(exe);
        ASSERT_GT(tool, 0);
        const std::string window = morva::platform::copyDataSocketPath(
            crashpost::toolLogCommandWindowTitle(static_cast<uint32_t>(tool)));
        const std::string lock = window.substr(0, window.size() - 5) + ".lock";
        EXPECT_EQ(access(window.c_str(), F_OK), 0) << window;
        ASSERT_EQ(kill(tool, signal), 0);
        const int status = waitChildAtMost(tool, 60000);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_TRUE(hasDumps(exe + std::string("abc123")));
        EXPECT_EQ(access(window.c_str(), F_OK), -1) << "the command window stays";
        EXPECT_EQ(access(lock.c_str(), F_OK), -1) << "its lock file stays";
        EXPECT_EQ(access((reportFolder() + "/PXEvent.ini.tmp").c_str(), F_OK), -1);
        EXPECT_NE(logText().find("ended by signal " + std::to_string(signal) + ": the report did not go"),
                  std::string::npos)
            << logText();
    }
    const pid_t killed = waiting("killed");
    ASSERT_GT(killed, 0);
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    waitChildAtMost(killed, 60000);
    EXPECT_TRUE(hasDumps("killedabc123"));

    // The next tool, as it starts, counts the killed one's report as unsent:
    // the oldest of four goes, whole.
    const pid_t next = waiting("next");
    ASSERT_GT(next, 0);
    EXPECT_FALSE(hasDumps("termabc123"));
    EXPECT_EQ(access((reportFolder() + "/termabc123.txt").c_str(), F_OK), -1);
    for (const char* kept : {"hupabc123", "intabc123", "killedabc123"}) EXPECT_TRUE(hasDumps(kept)) << kept;
    m_server.setReply("4", 200, "");
    m_server.releaseHeld();
    EXPECT_TRUE(exitedWith(waitChildAtMost(next, 120000), 0));
    EXPECT_FALSE(hasDumps("nextabc123")) << "its report went";
    for (const char* kept : {"hupabc123", "intabc123", "killedabc123"}) EXPECT_TRUE(hasDumps(kept)) << kept;
    uint64_t count = 0;
    ASSERT_EQ(read(m_event, &count, sizeof(count)), static_cast<ssize_t>(sizeof(count)));
    if (runtime != nullptr)
        setenv("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
