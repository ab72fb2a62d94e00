#include "morvacommon/crashpost/crash_post.h"

#include "platform/crash/code_patch_test_support.h"
#include "platform/crash/crash_post_store.h"

#include "platform/testing/child_descriptors_test_support.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/crash_tool/tool_output.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace {

using morva::tests::crash_tool::readToolOutput;

// The default callback is the "none asked" marker, which the block records as offset 1 with an
// empty module name; a null callback is recorded as offset 0 instead.
void initForTest(CrashPost::LogCallback callback = CrashPost::noLogCallback()) {
    CrashPost::InitCrashPostEx("app", "App Display", "/opt/app/app", "--again", 1, 2, 3, 1, 0, 2052, 7,
                               callback, 5);
}

// Runs `body` in a forked child and gives its wait status, so that a report
// (once per process) or an extra-information block (never freed) stays in
// the child. The child reports
// the first broken expectation on stderr and exits with its line number.
int inChild(const std::function<int()>& body) {
    // The child gets a copy of the parent's memory and environment, so a block, path or recorded
    // stack set before the fork is in force there, while nothing the child changes comes back.
    pid_t child = fork();
    if (child == 0) {
        int failedLine = body();
        // Leaves without running exit handlers or destructors, so the child neither removes the
        // parent's temporary tree nor goes on with the test run.
        _exit(failedLine);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}
// A gtest assertion in the child would be recorded only in the child's copy of the test state and
// be lost. Returning from the body works only in a function that returns int, and a body that
// finishes must return 0 to count as passed.
#define CHILD_CHECK(condition)                                       \
    do {                                                             \
        if (!(condition)) {                                          \
            fprintf(stderr, "child check failed: %s\n", #condition); \
            return __LINE__;                                         \
        }                                                            \
    } while (0)

// Gives each test its own temporary tree and an output path inside it, where no file exists until
// a tool has run. Tests use that absence to prove that no tool was started.
class CrashPostTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_output = m_tree.path("tool.out");
        setenv(morva::tests::crash_tool::kOutputVariable, m_output.c_str(), 1);
        // The hand-off test sets this variable in the test process itself, so it has to be cleared
        // here or it would reach the tools of later tests.
        unsetenv(morva::tests::crash_tool::kHandOffVariable);
    }
    // A second init is ignored while a block exists, so without this the next test would work on
    // the block of this one.
    void TearDown() override { CrashPost::UninitCrashPost(); }
    morva::platform::testing::TempTree m_tree;
    std::string m_output;
};

// Only its address matters: it lies in the test program and not in a shared library, which the
// block must record as no callback.
int programCallback(tagCrashPostInfo*, const char*, const char*, const char*, const char*, void**,
                    unsigned long*, void*) {
    return 0;
}

// The block is one piece of memory: the fixed structure, then the texts, each found by an offset
// from the start of the block and closed by a zero byte that its length leaves out.
TEST_F(CrashPostTest, BlockCarriesTheCallersFacts) {
    initForTest();
    const tagCrashPostInfo* info = CrashPost::GetCrashPostInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->version, kCrashPostInfoVersion);
    EXPECT_EQ(info->fixedSize, sizeof(tagCrashPostInfo));
    EXPECT_EQ(info->processId, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(info->logCallbackOffset, 1u);
    EXPECT_STREQ(info->logCallbackModule, "");
    const char* base = reinterpret_cast<const char*>(info);
    struct Text {
        CrashPostString field;
        std::string expected;
    };
    // readlink adds no terminating zero, so the buffer starts zeroed and its last byte is held
    // back.
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    const Text texts[] = {{info->appName, "app"},
                          {info->appCallName, "App Display"},
                          {info->modulePath, "/opt/app/app"},
                          {info->extraText, "--again"},
                          {info->exePath, exe}};
    size_t expectedSize = sizeof(tagCrashPostInfo);
    for (const Text& t : texts) {
        // Stops the test before it reads outside the block; the extra 1 is the text's terminating
        // zero.
        ASSERT_LE(t.field.offset + t.field.length + 1, info->size);
        EXPECT_EQ(std::string(base + t.field.offset), t.expected);
        EXPECT_EQ(t.field.length, t.expected.size());
        expectedSize += t.expected.size() + 1;
    }
    // The size has no gaps or padding. The four given texts take 4 + 12 + 13 + 8 = 37 bytes with
    // their zeros, and the program's path adds its own length plus one.
    EXPECT_EQ(info->size, expectedSize);

    // A second init changes nothing; after removal a new one builds a new block.
    CrashPost::InitCrashPost("other", "", "", "", 9, 9, 9, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(CrashPost::GetCrashPostInfo(), info);
    EXPECT_EQ(CrashPost::GetCrashPostInfo()->versionMajor, 1);
    CrashPost::UninitCrashPost();
    EXPECT_EQ(CrashPost::GetCrashPostInfo(), nullptr);
    // Without a block there is nowhere to keep the flag, and the call says so by returning 0.
    EXPECT_EQ(CrashPost::SetCrashPostFlag(1), 0);
    CrashPost::InitCrashPost("other", "", "", "", 9, 9, 9, 0, 0, 0, 0, nullptr);
    ASSERT_NE(CrashPost::GetCrashPostInfo(), nullptr);
    EXPECT_EQ(CrashPost::GetCrashPostInfo()->versionMajor, 9);
    EXPECT_EQ(CrashPost::GetCrashPostInfo()->logCallbackOffset, 0u);
}

// A callback is stored as a module name and an offset only when it lies in a shared library. The
// other cases leave the name empty and differ in the offset alone: 1 for the marker, 0 for null or
// for a function of the program.
TEST_F(CrashPostTest, LogCallbackIsRecordedAsModuleAndOffset) {
    struct Case {
        const char* what;
        CrashPost::LogCallback callback;
        bool inLibrary;
        uint64_t offset;  // when not in a library
    };
    // RTLD_NOLOAD gives a handle only if the library is already loaded, which libc is here. It
    // still counts as a reference, hence the dlclose at the end.
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    // Cast for its address only; puts has another signature and must not be called through this
    // type.
    auto libraryFunction = reinterpret_cast<CrashPost::LogCallback>(dlsym(libc, "puts"));
    const Case cases[] = {
        {"none asked", CrashPost::noLogCallback(), false, 1},
        {"null", nullptr, false, 0},
        {"in the program", &programCallback, false, 0},
        {"in a library", libraryFunction, true, 0},
    };
    for (const Case& c : cases) {
        initForTest(c.callback);
        const tagCrashPostInfo* info = CrashPost::GetCrashPostInfo();
        if (c.inLibrary) {
            EXPECT_NE(std::string(info->logCallbackModule).find("libc.so"), std::string::npos) << c.what;
            Dl_info where;
            ASSERT_NE(dladdr(reinterpret_cast<void*>(libraryFunction), &where), 0);
            // The offset counts from the library's load address, so it holds in another process
            // where the library is mapped elsewhere.
            EXPECT_EQ(info->logCallbackOffset, reinterpret_cast<uintptr_t>(libraryFunction) -
                                                   reinterpret_cast<uintptr_t>(where.dli_fbase));
        } else {
            EXPECT_STREQ(info->logCallbackModule, "") << c.what;
            EXPECT_EQ(info->logCallbackOffset, c.offset) << c.what;
        }
        // Needed in each round, since an init over an existing block would keep the callback of
        // the case before.
        CrashPost::UninitCrashPost();
    }
    dlclose(libc);
}

// An empty text gives a size of 14; any other adds its stored bytes and one more, so the ten bytes
// of "uid:|gid:0" give 25. At most 511 bytes of text are stored, which makes 14 + 512 the largest
// size.
TEST_F(CrashPostTest, ExtraInformationIsBoundedAtACharacterBoundary) {
    struct Case {
        std::string text;
        uint32_t size;
        std::string stored;
    };
    const std::string ascii300(300, 'x');
    const std::string ascii600(600, 'y');
    // 255 two-byte characters = 510 bytes; one more would split at 511.
    std::string twoByte;
    // Each turn adds one two-byte UTF-8 character, 512 bytes in all. A cut at 511 would keep the
    // first half of the last character, so that character is dropped whole and 510 bytes stay.
    for (int i = 0; i < 256; ++i) twoByte += "\xC3\xA9";
    const Case cases[] = {
        {"", 14, ""},
        {"uid:|gid:0", 14 + 11, "uid:|gid:0"},
        {ascii300, 14 + 301, ascii300},
        {ascii600, 14 + 512, std::string(511, 'y')},
        {twoByte, 14 + 511, twoByte.substr(0, 510)},
    };
    for (const Case& c : cases) {
        int status = inChild([&c] {
            CHILD_CHECK(CrashPost::SetExtInfo(4, 5, c.text.c_str()) == 1);
            const CrashPostExtInfo* ext = CrashPost::GetExtInfo();
            CHILD_CHECK(ext != nullptr);
            CHILD_CHECK(ext->size == c.size);
            CHILD_CHECK(ext->ext1 == 4u && ext->ext2 == 5u);
            const char* text = reinterpret_cast<const char*>(ext) + kCrashPostExtInfoHeaderBytes;
            CHILD_CHECK(std::string(text) == c.stored);
            // The last two bytes that the size counts are both zero, for an empty text as well.
            CHILD_CHECK(text[ext->size - kCrashPostExtInfoHeaderBytes - 1] == '\0');
            CHILD_CHECK(text[ext->size - kCrashPostExtInfoHeaderBytes - 2] == '\0');
            return 0;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.text.size() << " status " << status;
    }
    int status = inChild([] {
        // Wide text is stored as UTF-8: the single character U+00E9 becomes the two bytes C3 A9.
        CHILD_CHECK(CrashPost::SetExtInfoW(0, 0, L"uid:\u00e9|gid:1") == 1);
        CHILD_CHECK(std::string(reinterpret_cast<const char*>(CrashPost::GetExtInfo()) +
                                kCrashPostExtInfoHeaderBytes) == "uid:\xC3\xA9|gid:1");
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// For both setters a text of exactly the longest length is taken and one byte more is refused with
// 0.
TEST_F(CrashPostTest, CalleeChecksTheLengthOfEveryText) {
    initForTest();
    struct Case {
        const char* what;
        std::function<int(const std::string&)> call;
        size_t longest;
        std::string prefix;
    };
    const Case cases[] = {
        {"display text", [](const std::string& t) { return CrashPost::SetExtDisplayText(t.c_str()); },
         CrashPost::kMaxDisplayTextBytes, ""},
        {"reporter path", [](const std::string& t) { return CrashPost::SetCrashPostPath(t.c_str()); },
         CrashPost::kMaxReporterPathBytes, "/"},
    };
    for (const Case& c : cases) {
        // The prefix counts towards the limit, so the filler is shortened by it. The path needs
        // its leading slash, or it would be refused for its form and not for its length.
        std::string fits = c.prefix + std::string(c.longest - c.prefix.size(), 'a');
        EXPECT_EQ(c.call(fits), 1) << c.what;
        EXPECT_EQ(c.call(fits + "a"), 0) << c.what;
    }
    // The refused text, one byte longer, has left the accepted one in place and was not stored in
    // a shortened form.
    EXPECT_EQ(std::string(CrashPost::GetCrashPostInfo()->displayText),
              std::string(CrashPost::kMaxDisplayTextBytes, 'a'));
    EXPECT_EQ(CrashPost::SetCrashPostPath(""), 0);
    EXPECT_EQ(CrashPost::SetCrashPostPath("crashsend"), 0) << "a tool found through PATH is refused";
}

// The list starts with room for 1023 ranges. The 1024th makes it grow to 2046, and the ranges
// added before must survive the growth.
TEST_F(CrashPostTest, ExtraMemoryListDoublesWhenFull) {
    EXPECT_EQ(CrashPost::AddExtraMem(uint64_t{1}, 1), 0) << "no block";
    initForTest();
    static char ranges[1100];
    // Starting at 1 gives each range its own address and a size that is not zero, so a misplaced
    // entry shows up in the checks after the loop.
    for (int i = 1; i <= 1024; ++i) {
        ASSERT_EQ(CrashPost::AddExtraMem(&ranges[i], static_cast<uint64_t>(i)), 1);
        // Fetched again in each round, because growing may move the list and a pointer kept from
        // an earlier round could be stale.
        auto* list =
            reinterpret_cast<const CrashPostExtraMemList*>(CrashPost::GetCrashPostInfo()->extraMemList);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->count, static_cast<uint32_t>(i));
        EXPECT_EQ(list->capacity, i <= 1023 ? 1023u : 2046u) << i;
    }
    auto* list = reinterpret_cast<const CrashPostExtraMemList*>(CrashPost::GetCrashPostInfo()->extraMemList);
    // The entries follow the list's header directly, so one header past its start is the first
    // entry.
    auto* entries = reinterpret_cast<const CrashPostExtraMemEntry*>(list + 1);
    EXPECT_EQ(entries[0].address, reinterpret_cast<uintptr_t>(&ranges[1]));
    // Index 1023 is the entry that caused the growth; index 0 above shows that older entries were
    // carried over.
    EXPECT_EQ(entries[1023].address, reinterpret_cast<uintptr_t>(&ranges[1024]));
    EXPECT_EQ(entries[1023].size, 1024u);
}

// Must stay a real function with its own return address, since the monitor tells stacks apart by
// their addresses. noinline keeps the frame, and the empty asm after the call stops the compiler
// from turning the call into a jump, which would lose it.
__attribute__((noinline)) void recordFromSiteA(long* address) {
    CrashPost::RecordCallStackIfNeed(address);
    asm volatile("");
}
__attribute__((noinline)) void recordFromSiteB(long* address) {
    CrashPost::RecordCallStackIfNeed(address);
    asm volatile("");
}
// Adds a second level above the recording function, so the stacks of sites A and B differ in more
// than one address.
__attribute__((noinline)) void callSiteA(long* address) {
    recordFromSiteA(address);
    asm volatile("");
}
__attribute__((noinline)) void callSiteB(long* address) {
    recordFromSiteB(address);
    asm volatile("");
}

// Records stacks in the parent and reports from children. The monitor's state is copied by the
// fork, and since a process reports only once, the parent stays able to fork a second child for
// the second report.
TEST_F(CrashPostTest, ReleaseMonitorKeepsEachDistinctStackOnceAndReportsThem) {
    static long watched = 0;
    static long unwatched = 0;
    initForTest();
    CrashPost::AddReleaseMonitorPoint(&watched);
    CrashPost::RecordCallStackIfNeed(&unwatched);  // not monitored: nothing
    // The same four addresses twice: kept once. Both calls must come from
    // one call instruction, so the loop's trip count is hidden from the
    // optimiser, which would otherwise unroll it into two call sites.
    static volatile int repeats = 2;
    for (int i = 0; i < repeats; ++i) callSiteA(&watched);
    callSiteB(&watched);
    CrashPost::SetCrashPostPath(FAKE_CRASH_TOOL);
    int status = inChild([] {
        CHILD_CHECK(CrashPost::DoCrashPost(nullptr, "monitor") == 0);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto facts = readToolOutput(m_output);
    ASSERT_EQ(facts["block_valid"], "1");
    EXPECT_EQ(facts["extra_mem_count"], "1") << "one range for the monitor list";
    // Two distinct stacks (site A once, site B), each a 40-byte record.
    EXPECT_EQ(facts["extra_mem_0_size"], std::to_string(sizeof(CrashPostReleaseMonitorList) +
                                                        2 * sizeof(CrashPostReleaseMonitorRecord)));

    // Restarting the monitor drops the stacks: no list at the next report.
    CrashPost::AddReleaseMonitorPoint(&watched);
    // The file of the first report would otherwise be read again if the second child started no
    // tool.
    std::remove(m_output.c_str());
    status = inChild([] {
        CHILD_CHECK(CrashPost::DoCrashPost(nullptr, "again") == 0);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    facts = readToolOutput(m_output);
    EXPECT_EQ(facts["block_valid"], "1");
    // Looks the name up with count, because the index operator would insert an empty value for a
    // missing fact.
    EXPECT_EQ(facts.count("extra_mem_count"), 0u);
}

// The report hands the code that differs from the module's file to the tool
// as extra memory: one range per run of differing bytes.
TEST_F(CrashPostTest, PatchedModuleCodeGoesToTheExtraMemoryUnlessSkipped) {
    namespace patch = morva::platform::crash::testing;
    struct Case {
        const char* what;
        uint32_t flags;
        const char* ignored;  // given to AddIgnoreHookCheckModule, or null
        bool found;           // the patched run is in the list
    };
    // Module names to ignore are compared without regard to case, as the third row shows, and
    // ignoring one module leaves the others checked, as the fourth does.
    const Case cases[] = {
        {"checked", 0, nullptr, true},
        {"flag 0x10", CRASHPOST_FLAG_NO_HOOK_CHECK, nullptr, false},
        {"ignored, named in another case", 0, "LibCrash_Hook_Target.SO", false},
        {"another module ignored", 0, "libc.so.6", true},
    };
    for (const Case& c : cases) {
        int status = inChild([&c] {
            // Loaded and patched in the child only, so each case starts from code that matches the
            // file.
            void* module = dlopen(CRASH_HOOK_TARGET, RTLD_NOW | RTLD_LOCAL);
            CHILD_CHECK(module != nullptr);
            const auto at = reinterpret_cast<uintptr_t>(dlsym(module, patch::kHookTargetEntry));
            CHILD_CHECK(at != 0);
            // Flipping all eight bits makes the byte differ from the file whatever its value was,
            // and one changed byte gives one run of size 1.
            CHILD_CHECK(patch::patchCode(at, static_cast<unsigned char>(patch::codeByte(at) ^ 0xFF)));
            initForTest();
            CrashPost::SetCrashPostFlag(c.flags);
            if (c.ignored != nullptr) CrashPost::AddIgnoreHookCheckModule(c.ignored);
            CrashPost::SetCrashPostPath(FAKE_CRASH_TOOL);
            CHILD_CHECK(CrashPost::DoCrashPost(nullptr, "patched") == 0);
            const auto* list =
                reinterpret_cast<const CrashPostExtraMemList*>(CrashPost::GetCrashPostInfo()->extraMemList);
            const auto* entries = reinterpret_cast<const CrashPostExtraMemEntry*>(list + 1);
            // The list may hold other ranges, so only an entry with the patched address and size 1
            // counts. Where the check is skipped there may be no list, and the count stays 0.
            int patched = 0;
            for (uint32_t i = 0; list != nullptr && i < list->count; ++i)
                if (entries[i].address == at && entries[i].size == 1) ++patched;
            CHILD_CHECK(patched == (c.found ? 1 : 0));
            return 0;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": status " << status;
    }
}

// Grows in the child that runs the filter, while the parent's copy stays at 0; the test checks
// both sides.
int g_claimCalls = 0;
int claimingFilter(CrashPostPointers*) {
    ++g_claimCalls;
    // A result of 1 claims the crash, so the client takes it as dealt with and starts no tool.
    return 1;
}

// A claim ends reporting for the process: the claimed entry and every later
// one start no tool, and a claimed fatal signal lets the thread carry on.
TEST_F(CrashPostTest, ClaimedCrashStartsNoToolAndEndsReporting) {
    initForTest();
    // A tool that works is set on purpose: a missing output file then proves that the claim held
    // it back.
    ASSERT_EQ(CrashPost::SetCrashPostPath(FAKE_CRASH_TOOL), 1);
    const std::string output = m_output;
    int status = inChild([&output] {
        CrashPost::SetCustomFiltFunc(&claimingFilter);
        // A claimed report returns -1, while one that was sent or could not be made returns 0. The
        // result 0 therefore does not tell whether a tool ran, and the output file has to be
        // checked.
        CHILD_CHECK(CrashPost::DoCrashPost(nullptr, "claimed") == -1);
        CHILD_CHECK(g_claimCalls == 1);
        CHILD_CHECK(access(output.c_str(), F_OK) != 0);  // no tool ran
        // With the filter gone nothing claims the next report, so its silence comes from reporting
        // having ended for the process.
        CrashPost::SetCustomFiltFunc(nullptr);
        CHILD_CHECK(CrashPost::DoCrashPost(nullptr, "after the claim") == 0);
        CHILD_CHECK(access(output.c_str(), F_OK) != 0);
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // A new child is needed, because the claim in the first one used up that process's reporting.
    status = inChild([&output] {
        CrashPost::SetCustomFiltFunc(&claimingFilter);
        raise(SIGABRT);  // claimed: the handler returns here
        CHILD_CHECK(g_claimCalls == 1);
        CHILD_CHECK(access(output.c_str(), F_OK) != 0);
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(g_claimCalls, 0);  // the filter ran in the children only
    EXPECT_NE(access(m_output.c_str(), F_OK), 0);
}

// The first case is a plain report without extra information; the second sets the no-tick flag and
// hands over an extra-information block.
TEST_F(CrashPostTest, ToolGetsTheBlockAndTheCommandLine) {
    struct Case {
        uint32_t flags;
        bool withExtInfo;
        bool tickZero;
    };
    const Case cases[] = {{0, false, false}, {CRASHPOST_FLAG_NO_TICK, true, true}};
    for (const Case& c : cases) {
        std::remove(m_output.c_str());
        const std::string strayLog = m_tree.path("app.log");
        int status = inChild([&c, &strayLog] {
            // The crashed program's own descriptors, not close-on-exec, are
            // not the tool's.
            morva::platform::testing::StrayDescriptors strays(strayLog);
            // Makes sure the stray descriptors are really open, or the check of the tool's
            // descriptors below would pass without testing anything.
            CHILD_CHECK(strays.made());
            CrashPost::InitCrashPost("app", "App Display", "/opt/app/app", "", 1, 2, 3, 1, 1, 2052, 0,
                                     CrashPost::noLogCallback());
            CrashPost::SetCrashPostFlag(c.flags);
            CrashPost::SetCrashPostPath(FAKE_CRASH_TOOL);
            if (c.withExtInfo) CrashPost::SetExtInfo(1, 2, "uid:7|gid:8");
            CHILD_CHECK(CrashPost::DoCrashPost(nullptr, "explicit report") == 0);
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        auto facts = readToolOutput(m_output);
        ASSERT_EQ(facts["block_valid"], "1");
        EXPECT_EQ(facts["argc"], "3");
        EXPECT_EQ(facts["tool_path"], FAKE_CRASH_TOOL);
        EXPECT_EQ(facts["event_ok"], "1");
        // Besides the standard three, the tool holds exactly an event descriptor and a process
        // descriptor; the strays opened in the child must not appear here.
        EXPECT_EQ(facts["descriptors"], "3:anon_inode:[eventfd],4:anon_inode:[pidfd]");
        EXPECT_EQ(facts["app_call_name"], "App Display");
        EXPECT_EQ(facts["version"], "1.2.3");
        EXPECT_EQ(facts["lcid"], "2052");
        EXPECT_EQ(facts["report_text"], "explicit report");
        // Signal 0 marks a report the program asked for, as opposed to one raised by a crash.
        EXPECT_EQ(facts["signal"], "0");
        EXPECT_EQ(facts["tick"] == "0", c.tickZero) << facts["tick"];
        if (c.withExtInfo) {
            EXPECT_EQ(facts["ext_text"], "uid:7|gid:8");
            // The text has 11 bytes and its size adds one, so 14 + 12 = 26.
            EXPECT_EQ(facts["ext_size"], std::to_string(14 + 12));
        } else {
            // Without extra information the argument is still passed, with sixteen zero digits in
            // place of an address.
            EXPECT_EQ(facts["extinfo_arg"], "/extinfo:0000000000000000");
        }
    }
}

TEST_F(CrashPostTest, MissingToolMeansNoReportAndTheProgramGoesOn) {
    const std::string output = m_output;
    int status = inChild([&output] {
        // The setter looks at the form and length of the path and not at whether the file exists,
        // so the missing tool is noticed only when the report is made.
        initForTest();
        // Set, then gone: the default beside the program is tried, and there is none.
        CHILD_CHECK(CrashPost::SetCrashPostPath("/no/such/crashsend") == 1);
        CHILD_CHECK(CrashPost::DoCrashPost(nullptr, "x") == 0);
        CHILD_CHECK(access(output.c_str(), F_OK) != 0);
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(CrashPostTest, HandOffEndsTheProcessWithTheCrashCode) {
    // Set before the fork so that it passes through the child to the tool, which then takes the
    // hand-off and makes the child end inside DoCrashPost.
    setenv(morva::tests::crash_tool::kHandOffVariable, "1", 1);
    int status = inChild([] {
        initForTest();
        CrashPost::SetCrashPostPath(FAKE_CRASH_TOOL);
        CrashPost::DoCrashPost(nullptr, "handed off");
        return 1;  // not reached
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // The exit code is 128 plus the signal number, here 128 + 0.
    EXPECT_EQ(WEXITSTATUS(status), 128) << "an explicit report has signal 0";
}

// Two things must hold once a report is done: threads that were running go on, and a later crash
// gets the treatment that was in force before the client.
TEST_F(CrashPostTest, AfterAReportThreadsRunOnAndALaterCrashPassesOn) {
    int status = inChild([] {
        // What was in force before the client: the default, death by the signal.
        signal(SIGSEGV, SIG_DFL);
        initForTest();
        CrashPost::SetCrashPostPath(FAKE_CRASH_TOOL);
        std::atomic<uint64_t> counter{0};
        std::atomic<bool> crash{false};
        // Started inside the child, because a fork copies only the calling thread. It counts until
        // told to crash, so a growing counter shows that it runs.
        std::thread worker([&] {
            while (!crash.load()) counter.fetch_add(1);
            raise(SIGSEGV);  // after the report: must not wait on the lock
        });
        while (counter.load() == 0) std::this_thread::yield();
        CHILD_CHECK(CrashPost::DoCrashPost(nullptr, "first") == 0);
        // Read after the report has returned, so a larger value later can only come from the
        // worker running again.
        uint64_t after = counter.load();
        // The minute is only an upper bound against a hang; the loop ends as soon as the counter
        // moves.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (counter.load() == after && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        CHILD_CHECK(counter.load() > after);  // resumed
        crash.store(true);
        // Blocks until the worker's signal takes down the whole process; if the signal were
        // swallowed, the child would return 0 and the parent's check would fail.
        worker.join();
        return 0;  // not reached: the worker's signal ends the process
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

TEST_F(CrashPostTest, RegistryValuesGoToTheToolsStore) {
    // Sends the store into the temporary tree, so the settings of the user who runs the tests stay
    // untouched.
    setenv("XDG_CONFIG_HOME", m_tree.root().c_str(), 1);
    EXPECT_EQ(CrashPost::SetExtRptFilePath("morvagamelink", "/tmp/a.log;/tmp/b.log"), 1);
    EXPECT_EQ(CrashPost::SetLogFileMd5Dir("morvagamelink", "/opt/morva", "cache"), 1);
    // An empty third argument removes the ExcDir value that the call before wrote, and the raw
    // file is searched for that name below.
    EXPECT_EQ(CrashPost::SetLogFileMd5Dir("morvagamelink", "/opt/morva", ""), 1);
    // The name becomes part of a file name, so one that would lead out of the store's directory is
    // refused.
    EXPECT_EQ(CrashPost::SetExtRptFilePath("../escape", "/x"), 0);
    EXPECT_EQ(CrashPostStore::readValue("morvagamelink", "ExtRptFile"), "/tmp/a.log;/tmp/b.log");
    EXPECT_EQ(CrashPostStore::readValue("morvagamelink", "InstallDir"), "/opt/morva");
    std::ifstream in(m_tree.path("Norvane/crashPost/morvagamelink.ini"));
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find("ExcDir"), std::string::npos) << content;
}

// Codes from 0xE0000000 to 0xEFFFFFFF, both included, are reported and end the process. Others
// return at once, which is why the first two calls can run in the test process itself.
TEST_F(CrashPostTest, RaiseSelfFatalExceptionOnlyForItsRange) {
    CrashPost::RaiseSelfFatalException(0xC0000005u);  // does nothing
    CrashPost::RaiseSelfFatalException(0xF0000000u);
    struct Case {
        uint32_t code;
    };
    for (uint32_t code : {0xE0000000u, 0xEFFFFFFFu}) {
        std::remove(m_output.c_str());
        int status = inChild([code] {
            initForTest();
            CrashPost::SetCrashPostPath(FAKE_CRASH_TOOL);
            CrashPost::RaiseSelfFatalException(code);
            // Reached only if the call returned; the child would then exit normally and fail the
            // signal check.
            return 1;
        });
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        auto facts = readToolOutput(m_output);
        EXPECT_EQ(facts["signal"], std::to_string(SIGABRT));
        // The code travels as the signal's value and is written in decimal, so 0xE0000000 appears
        // as 3758096384.
        EXPECT_EQ(facts["signal_value"], std::to_string(code));
    }
}

}  // namespace
