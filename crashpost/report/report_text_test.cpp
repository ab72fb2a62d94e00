// The report text: template, exception text, hash, token, file form, and
// the window list on a private X server.

#include "crashpost/report/crash_codes.h"
#include "crashpost/report/report_builder.h"
#include "crashpost/report/report_text.h"
#include "crashpost/report/x11_windows.h"
#include "crashpost/info/fake_process_test_support.h"
#include "crashpost/walk/stack_walker.h"

#include "platform/codesign/cms_signing_test_support.h"
#include "platform/display/xvfb_server.h"
#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <sys/ucontext.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>

// Last: X11's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace crashpost;
using namespace crashpost::testing;

// Load address of the fake module. Offsets in the expected texts are relative to it, so an RIP of
// 0x401010 appears as 1010.
constexpr uint64_t kCode = 0x400000;
constexpr uint64_t kStack = 0x7000000;

// A file that cannot be opened reads as an empty string, which the size check in the caller turns
// into a test failure.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ReportTemplateTest, NamesExpandVanishOrGiveADollar) {
    const std::map<std::string, std::string> values = {{"OSINFO", "os"}, {"TIME", "t"}};
    // The last row pins the scan order: the first two dollars pair up and give "$", then the third
    // opens $TIME$. Pairing from the right would give a different text.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"$OSINFO$ at $TIME$", "os at t"},
        {"cost $$5", "cost $5"},
        {"[$NOPE$]", "[]"},
        {"$osinfo$", ""},  // names compare case-sensitively
        {"tail $open", "tail $open"},
        {"$$$TIME$", "$t"},
    };
    for (const auto& c : cases) EXPECT_EQ(expandReportTemplate(c.in, values), c.out) << c.in;
}

TEST(ExceptionTextTest, CodeNamesAccessKindsAndUnknownCodes) {
    const struct {
        int signal;
        int code;
        // For SIGABRT a nonzero value sent with the signal becomes the crash code itself, as in
        // the 0xE0001234 row; with 0 the code is 40000015. Neither has a name, so the text starts
        // with the digits.
        uint64_t value;
        // Goes into REG_ERR. Bit 0x2 marks a write and 0x10 an instruction fetch; 0x4 sets neither
        // and therefore reads as "Read".
        uint64_t pageFaultError;
        const char* begins;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0, 0x4,
         "EXCEPTION_ACCESS_VIOLATION\r\nError: Read address 0x0000000000001234\r\n"},
        {SIGSEGV, SEGV_ACCERR, 0, 0x6,
         "EXCEPTION_ACCESS_VIOLATION\r\nError: Write address 0x0000000000001234\r\n"},
        {SIGSEGV, SEGV_ACCERR, 0, 0x15,
         "EXCEPTION_ACCESS_VIOLATION\r\nError: Execute address 0x0000000000001234\r\n"},
        {SIGFPE, FPE_INTDIV, 0, 0, "EXCEPTION_INT_DIVIDE_BY_ZERO\r\nAddress: "},
        {SIGILL, ILL_ILLOPN, 0, 0, "EXCEPTION_ILLEGAL_INSTRUCTION\r\nAddress: "},
        {SIGABRT, SI_TKILL, 0xE0001234, 0, "E0001234\r\nAddress: "},
        {SIGABRT, SI_TKILL, 0, 0, "40000015\r\nAddress: "},
        {0, 0, 0, 0, "00000000\r\nAddress: "},
    };
    for (const auto& c : cases) {
        tagCrashPostInfo block{};
        block.signal.signalNumber = c.signal;
        block.signal.signalCode = c.code;
        block.signal.value = c.value;
        block.signal.faultAddress = 0x1234;
        block.context.gregs[REG_ERR] = c.pageFaultError;
        block.context.gregs[REG_RIP] = 0xABCDEF;
        const std::string text = exceptionText(block, crashCodeOf(block.signal, false));
        // Only the beginning is compared, up to "Address: " in the rows without an access line.
        // This proves that other signals get no "Error:" line between the name and the address.
        EXPECT_EQ(text.compare(0, strlen(c.begins), c.begins), 0) << text;
        EXPECT_NE(text.find("Address: 0000000000ABCDEF"), std::string::npos) << text;
    }
}

TEST(CrashCodeTest, FaultsAtTheStackAreOverflows) {
    // Memory and modules stay unset, so the decision has to come from the mappings, the stack
    // pointer and the fault address alone.
    CrashView view;
    view.maps = parseMaps(
        "7f0000000000-7f0000001000 ---p 00000000 00:00 0 \n"  // a thread's guard page
        "7f0000001000-7f0000801000 rw-p 00000000 00:00 0 \n"
        "7ffd00000000-7ffd00100000 rw-p 00000000 00:00 0 [stack]\n");
    // In the first row RSP and the fault lie 8 bytes below the thread stack at 0x7f0000001000,
    // inside its guard page. In the second RSP is 0x2000 below the main stack and the fault 8
    // bytes lower. The last two keep RSP well inside the main stack, so neither a near-null fault
    // nor a hit on another thread's guard page counts as an overflow.
    const struct {
        uint64_t rsp;
        uint64_t fault;
        uint32_t code;
    } cases[] = {
        {0x7f0000000ff8, 0x7f0000000ff8, kCodeStackOverflow},  // into the guard page
        {0x7ffcffffe000, 0x7ffcffffdff8, kCodeStackOverflow},  // below the main stack
        {0x7ffd00000800, 0x10, kCodeAccessViolation},
        {0x7ffd00000800, 0x7f0000000100, kCodeAccessViolation},  // another stack's guard
    };
    for (const auto& c : cases) {
        tagCrashPostInfo block{};
        block.signal.signalNumber = SIGSEGV;
        // The same signal code in all rows shows that it does not decide the outcome.
        block.signal.signalCode = SEGV_MAPERR;
        block.signal.faultAddress = c.fault;
        block.context.gregs[REG_RSP] = c.rsp;
        EXPECT_EQ(crashCodeOfBlock(block, view), c.code) << std::hex << c.rsp << " " << c.fault;
    }
}

TEST(CrashTokenTest, DigestAndStampWithFlagBInTheLowestBit) {
    // The two cases cover both directions of the flag: an even time with the flag set ends in 9,
    // and an odd time without it ends in 8. The 0xff digest also yields "/" characters, which must
    // come out as %2F.
    EXPECT_EQ(crashInfoToken(std::string(16, '\0'), 0x12345678, true), "AAAAAAAAAAAAAAAAAAAAADEyMzQ1Njc5");
    EXPECT_EQ(crashInfoToken(std::string(16, '\xff'), 0x12345679, false),
              "%2F%2F%2F%2F%2F%2F%2F%2F%2F%2F%2F%2F%2F%2F%2F%2F%2F%2F%2F%2F%2FzEyMzQ1Njc4");
}

// A fake process: code of one module, a stack whose only return address
// follows a call, and a forged block faulting in that module.
class ReportBuilderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Points configuration lookups at the temporary tree, so settings of the user who runs the
        // tests cannot change the result.
        setenv("XDG_CONFIG_HOME", m_tree.path("config").c_str(), 1);
        std::string code(0x2000, '\x90');
        // The call instruction is 5 bytes long, the opcode and a 32-bit offset, so 0x1100 + 5
        // gives the return address 0x1105. Without this opcode the value on the stack would not
        // follow a call.
        code[0x1100] = '\xE8';  // call rel32 ending at kCode + 0x1105
        m_probe.regions.regions[kCode] = code;
        std::string stack(0x1000, '\0');
        const uint64_t ret = kCode + 0x1105;
        // The rest of the stack is zero, so this is the one value the walk can take for a return
        // address.
        memcpy(&stack[0x10], &ret, sizeof(ret));
        m_probe.regions.regions[kStack] = stack;
        m_block = forgeBlock(ForgedTexts(), kFakePid, kFakeThread);
        tagCrashPostInfo* b = m_block.info();
        b->signal.signalNumber = SIGSEGV;
        b->signal.signalCode = SEGV_MAPERR;
        // Far from the stack mapping, so the crash is an access violation and not an overflow.
        b->signal.faultAddress = 0x10;
        // Gives the first frame, offset 0x1010; the return address on the stack gives the second.
        b->context.gregs[REG_RIP] = kCode + 0x1010;
        b->context.gregs[REG_RSP] = kStack;
    }
    CrashView viewWith(const std::string& modulePath) {
        CrashView view;
        // Borrowed from m_info, so the view must not outlive the fixture. The tests parse the
        // block into m_info before they call this.
        view.memory = m_info.memory();
        char maps[512];
        snprintf(maps, sizeof(maps),
                 "%llx-%llx r-xp 00000000 08:01 1234 %s\n%llx-%llx rw-p 00000000 00:00 0 [stack]\n",
                 static_cast<unsigned long long>(kCode), static_cast<unsigned long long>(kCode + 0x2000),
                 modulePath.c_str(), static_cast<unsigned long long>(kStack),
                 static_cast<unsigned long long>(kStack + 0x1000));
        view.maps = parseMaps(maps);
        view.modules = modulesFromMaps(view.maps, false);
        return view;
    }
    morva::platform::testing::TempTree m_tree;
    FakeProcessProbe m_probe;
    ForgedBlock m_block;
    CCrashPostInfo m_info;
};

TEST_F(ReportBuilderTest, CaseOfModuleNamesLeavesTheHashAlone) {
    ASSERT_TRUE(m_probe.parse(m_info, m_block)) << m_info.failureReason();
    m_info.setTemporaryRoot(m_tree.root());
    std::string hashes[2];
    const char* paths[2] = {"/opt/App/LibFoo.so", "/opt/app/libfoo.so"};
    // Both rounds use the same block and time; only the letter case of the path changes, so a
    // difference in the hashes could come from nothing else.
    for (int i = 0; i < 2; ++i) {
        const CrashView view = viewWith(paths[i]);
        StackWalk(m_info, view, kShortWalkDepth);
        // The call stack keeps the case of the file name, which shows that the case is dropped for
        // the hash and not in the visible text.
        EXPECT_EQ(m_info.callStackText, std::string(i == 0 ? "LibFoo" : "libfoo") + " + 1010\r\n" +
                                            (i == 0 ? "LibFoo" : "libfoo") + " + 1105\r\n");
        ASSERT_TRUE(BuildReportText(m_info, view, 1000));
        hashes[i] = m_info.crashHash;
    }
    EXPECT_EQ(hashes[0], hashes[1]);
    // What the hash is made of, seen from outside.
    EXPECT_EQ(crashHashInput(1020003, 0xC0000005, "LibFoo.so::0000000000001010;"),
              "appver=1020003&code=c0000005&libfoo.so::0000000000001010;");

    // Another fault offset is another crash.
    m_block.info()->context.gregs[REG_RIP] = kCode + 0x1020;
    // A fresh object parses the changed block, so no result of the earlier walks can carry over.
    CCrashPostInfo other;
    ASSERT_TRUE(m_probe.parse(other, m_block));
    other.setTemporaryRoot(m_tree.root());
    // The same path as in the first round, which leaves the fault offset as the only difference
    // between the two hashes.
    const CrashView view = viewWith(paths[0]);
    StackWalk(other, view, kShortWalkDepth);
    ASSERT_TRUE(BuildReportText(other, view, 1000));
    EXPECT_NE(other.crashHash, hashes[0]);
}

TEST_F(ReportBuilderTest, FileIsUtf8WithBomCrLfAndEndsInTheSignature) {
    ASSERT_TRUE(m_probe.parse(m_info, m_block)) << m_info.failureReason();
    m_info.setTemporaryRoot(m_tree.root());
    const CrashView view = viewWith("/opt/forged/forgedapp.bin");
    StackWalk(m_info, view, kShortWalkDepth);
    EXPECT_EQ(m_info.errorModuleName, "forgedapp.bin");
    // The offset is stored in decimal, here "4112", while the call stack shows the same value as
    // hexadecimal 1010.
    EXPECT_EQ(m_info.moduleOffsetText, std::to_string(0x1010));
    ASSERT_TRUE(BuildReportText(m_info, view, 1000));
    const std::string file = readAll(m_info.reportTextPath());
    ASSERT_GE(file.size(), 3u);
    EXPECT_EQ(file.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_TRUE(std::regex_search(file, std::regex("Crash Signature: [0-9A-F]{32}$"))) << file;
    // The file must be the BOM and the in-memory text with nothing added, so the signature line is
    // also the end of reportText.
    EXPECT_EQ(file.substr(3), m_info.reportText);
    // Every line ends in CR LF, the template's and ours.
    for (size_t at = file.find('\n'); at != std::string::npos; at = file.find('\n', at + 1))
        ASSERT_EQ(file[at - 1], '\r') << file.substr(0, at);
    EXPECT_NE(file.find("\r\nForged App 1.02.0003 "), std::string::npos);
    EXPECT_NE(file.find("Type: EXCEPTION_ACCESS_VIOLATION\r\nError: Read address 0x0000000000000010\r\n"),
              std::string::npos);
    // The frames appear twice: first one to a line, then together after "show in line:", with a
    // space after each frame.
    EXPECT_NE(file.find("CallStack:\r\nforgedapp + 1010\r\nforgedapp + 1105\r\nshow in line:forgedapp + 1010 "
                        "forgedapp + 1105 \r\n"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("\r\nCPU: "), std::string::npos);
}

// The module list's third-party part: every module outside the system and
// product folders that no known publisher signed, with the signer of a
// trusted signature.
TEST(ModuleListTest, ModulesOfOtherPublishersAreListedWithTheirSigner) {
    // The signatures below come from the test authority. With a release root pinned they would not
    // be accepted, and the expected list would be wrong.
    if (!CODESIGN_PINS_TEST_CA) GTEST_SKIP() << "a release root is pinned";
    struct Case {
        const char* leaf;  // "" unsigned
        bool listed;
        const char* signer;
    };
    const Case cases[] = {
        {"maker_signer", false, ""},
        {"microsoft_signer", false, ""},
        {"other_publisher", true, "Elsewhere Tools Ltd"},  // trusted, but not a known publisher
        {"stranger_signer", true, ""},                     // a root nobody pinned
        {"", true, ""},
    };
    morva::platform::testing::TempTree tree;
    std::vector<ModuleInfo> modules;
    std::string expected;
    for (const Case& c : cases) {
        const std::string name = std::string("lib") + (c.leaf[0] != '\0' ? c.leaf : "unsigned") + ".so";
        // The literal is split after \x7f because a hexadecimal escape takes in all hex digits
        // that follow, and the "E" of "ELF" is one.
        const std::string content =
            "\x7f"
            "ELF " +
            name;
        tree.write(name, content);
        // The signature is detached and lies beside the module as "<name>.p7s". It covers exactly
        // `content`, so the bytes written above must be the same ones.
        if (c.leaf[0] != '\0')
            tree.write(name + ".p7s",
                       morva::platform::codesign::testing::signDetached(CODESIGN_TEST_CA, c.leaf, content));
        ModuleInfo m;
        m.base = kCode + 0x10000 * modules.size();
        m.end = m.base + 0x1000;
        m.path = tree.path(name);
        modules.push_back(m);
        if (c.listed) expected += m.path + ",," + c.signer + "\r\n";
    }
    // The temporary modules lie outside this product folder, so the signature alone decides
    // whether they are listed.
    const std::string text = moduleListText(modules, "/opt/product/");
    const std::string head = "\r\nThirdPartyModules:\r\n";
    ASSERT_NE(text.find(head), std::string::npos) << text;
    // Comparing everything up to the end of the text also proves that the order of the modules is
    // kept and nothing follows the list.
    EXPECT_EQ(text.substr(text.find(head) + head.size()), expected);
}

TEST(WindowListTest, ListsTheWindowsOfThePidAndTheirChildren) {
    morva::platform::testing::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.running());
    Display* display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    auto makeWindow = [&](Window parent, unsigned long pid, const char* title) {
        Window w = XCreateSimpleWindow(display, parent, 0, 0, 10, 10, 0, 0, 0);
        // Xlib expects properties of format 32 as an array of long, even where long has 64 bits,
        // hence the unsigned long. A pid of 0 leaves the property unset.
        if (pid != 0)
            XChangeProperty(display, w, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&pid), 1);
        XStoreName(display, w, title);
        return w;
    };
    const Window root = DefaultRootWindow(display);
    const Window top = makeWindow(root, 4242, "crashed main");
    // Carries no pid of its own, so it can be listed only through its parent.
    const Window child = makeWindow(top, 0, "crashed child");
    makeWindow(root, 777, "someone else");
    // windowListText gets only the display name, not this connection. Requests still buffered here
    // would be unknown to the server, so they must be processed before the list is read.
    XSync(display, False);

    const std::string text = windowListText(4242, xvfb.display().c_str());
    char topLine[64], childLine[64];
    snprintf(topLine, sizeof(topLine), "TopLevelHwnd%016lX:", static_cast<unsigned long>(top));
    snprintf(childLine, sizeof(childLine), "\r\n   ChildHwnd%016lX:", static_cast<unsigned long>(child));
    // The position must be 0: the matching top-level window opens the text, with no heading or
    // foreign window before it.
    EXPECT_EQ(text.find(topLine), 0u) << text;
    EXPECT_NE(text.find(childLine), std::string::npos) << text;
    EXPECT_NE(text.find(",crashed main\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("someone else"), std::string::npos) << text;
    // An empty display name gives an empty list, although the server is still running and has a
    // matching window.
    EXPECT_EQ(windowListText(4242, ""), "");
    XCloseDisplay(display);
}

}  // namespace
