/*
 * Exercises the command line parser, the report file names, the store values and the restart
 * against a forged crash block held in fake memory. A test changes the fixture's block or probe
 * first. The fixture's parse() then copies the block's bytes into the fake memory, puts a program
 * name in front of the arguments and runs PaseCmdLine, and the test checks the accessors or the
 * failure reason. Changes made to the block after parse() stay unseen until the next parse(). The
 * restart test starts a real shell, and the last two tests work on real child processes without
 * the fixture.
 */
#include "crashpost/info/crash_post_info.h"

#include "crashpost/info/report_folder.h"
#include "crashpost/info/forged_block_test_support.h"
#include "crashpost/info/process_probe.h"
#include "crashpost/info/restart_process.h"

#include "platform/crash/crash_post_store.h"
#include "platform/testing/child_descriptors_test_support.h"
#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using crashpost::CCrashPostInfo;
using crashpost::testing::forgeBlock;
using crashpost::testing::ForgedBlock;
using crashpost::testing::ForgedTexts;
using crashpost::testing::forgeExtBlock;

// Plain numbers known only to FakeProbe, which accepts this thread for this pid and these two
// descriptors. No such process has to exist, and nothing is open under 7 or 8 on their account.
constexpr uint32_t kPid = 4242;
constexpr uint32_t kThread = 4243;
constexpr int kEventFd = 7;
constexpr int kProcessFd = 8;
// The four regions start at least 0x30000 (196608) bytes apart. A block or a report text is at
// most 65536 bytes, so even the text that exceeds its cap by 50 bytes stays clear of the next
// region.
constexpr uint64_t kBlockAddress = 0x10000;
constexpr uint64_t kExtAddress = 0x40000;
constexpr uint64_t kTextAddress = 0x80000;
constexpr uint64_t kListAddress = 0xC0000;

// Readable regions of a pretend crashed process.
class FakeMemory : public crashpost::IRemoteMemory {
public:
    // Maps a start address to the bytes readable from there. Regions must not overlap, because
    // read() serves the first one that holds the address.
    std::map<uint64_t, std::string> regions;
    // Reads from a single region and stops at its end, so a request that runs past it comes back
    // short, and an address outside all regions gives 0. With 10 bytes mapped, a read of 4096
    // bytes from the start returns 10. The short-block and unreadable-header cases depend on this.
    size_t read(uint64_t address, void* out, size_t bytes) override {
        for (const auto& r : regions) {
            if (address < r.first || address >= r.first + r.second.size()) continue;
            size_t n = std::min<size_t>(bytes, r.first + r.second.size() - address);
            memcpy(out, r.second.data() + (address - r.first), n);
            return n;
        }
        return 0;
    }
};

// A reader that forwards to the probe's memory without owning it. The parser takes ownership of
// the reader it gets, so handing out the shared FakeMemory itself would end in deleting a member
// of the probe. The probe must outlive each view.
class MemoryView : public crashpost::IRemoteMemory {
public:
    explicit MemoryView(FakeMemory* memory) : m_memory(memory) {}
    size_t read(uint64_t address, void* out, size_t bytes) override {
        return m_memory->read(address, out, bytes);
    }

private:
    FakeMemory* m_memory;
};

// Answers the parser's questions about the process from fixed numbers and records what was asked.
// Tests steer it through describedPid: 1 makes the descriptor belong to another process, -1 makes
// it name none.
class FakeProbe : public crashpost::IProcessProbe {
public:
    FakeMemory fakeMemory;
    long describedPid = kPid;
    bool opened = false;
    int events = 0;
    bool isEventDescriptor(int fd) override { return fd == kEventFd; }
    // Descriptor 8 is the one given on the command line and 9 the one openProcessDescriptor hands
    // out. Both report describedPid, so a test can change the answer for either with one
    // assignment.
    long processDescriptorPid(int fd) override { return fd == kProcessFd || fd == 9 ? describedPid : -1; }
    int openProcessDescriptor(uint32_t pid) override {
        opened = true;
        return pid == kPid ? 9 : -1;
    }
    bool threadExists(uint32_t pid, uint32_t tid) override { return pid == kPid && tid == kThread; }
    std::unique_ptr<crashpost::IRemoteMemory> memory(uint32_t) override {
        return std::make_unique<MemoryView>(&fakeMemory);
    }
    // The count rises only for the right descriptor, since && skips the increment for another one.
    // The comparison with 0 just turns the new count into true.
    bool setEvent(int fd) override { return fd == kEventFd && ++events > 0; }
    // Does nothing because the descriptors are invented numbers. Really closing 7, 8 or 9 could
    // hit a descriptor that the test program itself has open.
    void closeDescriptor(int) override {}
};

std::string hex16(uint64_t value) {
    // Sixteen digits and the terminating NUL. The zero padding matters, as the parser takes
    // exactly 16 digits: 7 becomes 0000000000000007.
    char text[17];
    snprintf(text, sizeof(text), "%016llX", static_cast<unsigned long long>(value));
    return text;
}

// With the defaults this gives /buginfo:0000000000000007:0000000000000008:0000000000010000:4242.
// The pid is passed as text so that a test can hand in values no integer would print, such as one
// with a sign.
std::string bugInfo(uint64_t event = kEventFd, uint64_t process = kProcessFd, uint64_t block = kBlockAddress,
                    const std::string& pid = std::to_string(kPid)) {
    return "/buginfo:" + hex16(event) + ":" + hex16(process) + ":" + hex16(block) + ":" + pid;
}

// The block's bytes as far as `size` and its storage reach.
std::string bytesOf(ForgedBlock& block, size_t size) {
    // The limit by the storage keeps the copy inside the vector when a forged size claims more
    // bytes than were allocated.
    return std::string(reinterpret_cast<const char*>(block.bytes()), std::min(size, block.words.size() * 8));
}

class CrashPostInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Sends lookups of the user's configuration folder to this test's temporary tree. The
        // variable stays set for the whole program after the test, and each fixture test replaces
        // it here with its own tree.
        setenv("XDG_CONFIG_HOME", m_tree.root().c_str(), 1);
        m_block = forgeBlock(ForgedTexts(), kPid, kThread);
    }
    // Maps the block and parses `args`.
    bool parse(CCrashPostInfo& info, std::vector<std::string> args, size_t mapped = 0) {
        // A `mapped` of 0 stands for the whole block; another value maps only that many bytes. The
        // assignment replaces the region of an earlier parse, so a second call in the same test
        // sees the block as it is now.
        m_probe.fakeMemory.regions[kBlockAddress] = bytesOf(m_block, mapped != 0 ? mapped : m_block.size());
        args.insert(args.begin(), "/opt/crashpost");
        return info.PaseCmdLine(args, m_probe);
    }
    morva::platform::testing::TempTree m_tree;
    FakeProbe m_probe;
    ForgedBlock m_block;
};

TEST_F(CrashPostInfoTest, GoodBlockGivesEveryField) {
    m_block.info()->uin = 77;
    m_block.info()->flags = CRASHPOST_FLAG_NO_RESTART;
    strcpy(m_block.info()->displayText, "tool 9");
    CCrashPostInfo info;
    // An address of sixteen zeros is a well-formed /extinfo: value meaning there is no extra
    // block, which the checks below confirm. /loglevel:3 stands for an option the parser passes
    // over.
    ASSERT_TRUE(parse(info, {bugInfo(), "/extinfo:0000000000000000", "/loglevel:3"})) << info.failureReason();
    EXPECT_EQ(info.processId(), kPid);
    EXPECT_EQ(info.eventDescriptor(), kEventFd);
    EXPECT_EQ(info.processDescriptor(), kProcessFd);
    // The command line brought a process descriptor, so the parser must use that one and not open
    // a second.
    EXPECT_FALSE(m_probe.opened);
    EXPECT_EQ(info.appName(), "forgedapp");
    EXPECT_EQ(info.appCallName(), "Forged App");
    EXPECT_EQ(info.modulePath(), "/opt/forged/forgedapp");
    EXPECT_EQ(info.extraText(), "--again");
    EXPECT_EQ(info.exePath(), "/opt/forged/forgedapp.bin");
    EXPECT_EQ(info.displayText(), "tool 9");
    // The forged version is 1, 2, 3: 1 * 1000000 + 2 * 10000 + 3 = 1020003.
    EXPECT_EQ(info.versionNumber(), 1020003u);
    EXPECT_EQ(info.uin(), 77u);
    EXPECT_EQ(info.lcid(), 2052u);
    EXPECT_EQ(info.flags(), CRASHPOST_FLAG_NO_RESTART);
    EXPECT_FALSE(info.hasExtBlock());
    EXPECT_EQ(info.ext1(), 0u);
    EXPECT_TRUE(info.processReportText().empty());
    EXPECT_TRUE(info.setHandOffEvent());
    EXPECT_EQ(m_probe.events, 1);
}

TEST_F(CrashPostInfoTest, EveryBadFieldRefusesTheCrash) {
    struct Case {
        const char* what;
        // Gets the block, the probe, the arguments before the program name is added, and the
        // number of bytes to map, and spoils one of them. The case's reason only has to occur
        // somewhere in failureReason().
        std::function<void(ForgedBlock&, FakeProbe&, std::vector<std::string>&, size_t&)> change;
        const char* reason;
    };
    using Args = std::vector<std::string>;
    // Each case breaks one rule, so the reason shows which check fired. A length of 0xFFFFFFFF
    // tests the width of the sum: in 32 bits, offset + length + 1 wraps back to offset and would
    // look in range. The case that lengthens exePath by 1 expects a text running past the block,
    // which holds only while exePath is the last text in it.
    const Case cases[] = {
        {"no arguments", [](ForgedBlock&, FakeProbe&, Args& a, size_t&) { a.clear(); }, "no arguments"},
        {"only /extinfo:",
         [](ForgedBlock&, FakeProbe&, Args& a, size_t&) { a = {"/extinfo:" + hex16(kExtAddress)}; },
         "without a /buginfo:"},
        {"short hex", [](ForgedBlock&, FakeProbe&, Args& a, size_t&) { a[0] = "/buginfo:7:8:10000:4242"; },
         "not <16 hex>"},
        {"pid overflow",
         [](ForgedBlock&, FakeProbe&, Args& a, size_t&) {
             // This is 4294967296 + 4242. Cut to 32 bits it would become 4242, the right pid, so
             // the parser has to notice the overflow instead of comparing the wrapped value.
             a[0] = bugInfo(7, 8, kBlockAddress, "4294971538");
         },
         "not <16 hex>"},
        {"pid with a sign",
         [](ForgedBlock&, FakeProbe&, Args& a, size_t&) { a[0] = bugInfo(7, 8, kBlockAddress, "+4242"); },
         "not <16 hex>"},
        {"five values", [](ForgedBlock&, FakeProbe&, Args& a, size_t&) { a[0] += ":1"; }, "not <16 hex>"},
        {"second /buginfo:", [](ForgedBlock&, FakeProbe&, Args& a, size_t&) { a.push_back(a[0]); },
         "a second"},
        {"bad /extinfo:", [](ForgedBlock&, FakeProbe&, Args& a, size_t&) { a.push_back("/extinfo:12"); },
         "/extinfo: value"},
        {"event no eventfd", [](ForgedBlock&, FakeProbe&, Args& a, size_t&) { a[0] = bugInfo(1); },
         "no eventfd"},
        {"descriptor of another pid", [](ForgedBlock&, FakeProbe& p, Args&, size_t&) { p.describedPid = 1; },
         "no pidfd of pid"},
        {"descriptor no pidfd", [](ForgedBlock&, FakeProbe&, Args& a, size_t&) { a[0] = bugInfo(7, 3); },
         "no pidfd of pid"},
        {"block pid differs", [](ForgedBlock& b, FakeProbe&, Args&, size_t&) { b.info()->processId = 1; },
         "block pid 1"},
        {"crash thread elsewhere",
         [](ForgedBlock& b, FakeProbe&, Args&, size_t&) { b.info()->crashThreadId = 5; }, "no thread of pid"},
        {"version 2", [](ForgedBlock& b, FakeProbe&, Args&, size_t&) { b.info()->version = 2; }, "version 2"},
        {"fixed size", [](ForgedBlock& b, FakeProbe&, Args&, size_t&) { b.info()->fixedSize = 5460; },
         "fixed size 5460"},
        {"size = fixed size", [](ForgedBlock& b, FakeProbe&, Args&, size_t&) { b.info()->size = 5464; },
         "block size 5464"},
        {"size over the cap", [](ForgedBlock& b, FakeProbe&, Args&, size_t&) { b.info()->size = 65537; },
         "block size 65537"},
        {"block cut short", [](ForgedBlock& b, FakeProbe&, Args&, size_t& mapped) { mapped = b.size() - 1; },
         "one read of the block"},
        {"header unreadable",
         [](ForgedBlock&, FakeProbe&, Args& a, size_t&) { a[0] = bugInfo(7, 8, 0x999999); },
         "header cannot be read"},
        {"offset equal to the size",
         [](ForgedBlock& b, FakeProbe&, Args&, size_t&) { b.info()->exePath.offset = b.info()->size; },
         "runs past the block"},
        {"NUL past the end",
         [](ForgedBlock& b, FakeProbe&, Args&, size_t&) { b.info()->exePath.length += 1; },
         "runs past the block"},
        {"length wraps 32 bits",
         [](ForgedBlock& b, FakeProbe&, Args&, size_t&) { b.info()->appName.length = 0xFFFFFFFF; },
         "runs past the block"},
        {"text inside the fixed part",
         [](ForgedBlock& b, FakeProbe&, Args&, size_t&) { b.info()->appName.offset = 8; },
         "inside the fixed part"},
        {"no NUL at its end",
         [](ForgedBlock& b, FakeProbe&, Args&, size_t&) { b.info()->appName.length -= 1; },
         "no NUL at its end"},
        {"NUL inside",
         [](ForgedBlock& b, FakeProbe&, Args&, size_t&) { b.bytes()[b.info()->appName.offset + 2] = 0; },
         "NUL before its end"},
        {"not UTF-8",
         [](ForgedBlock& b, FakeProbe&, Args&, size_t&) { b.bytes()[b.info()->appCallName.offset] = '\xC3'; },
         "not UTF-8"},
        {"fixed array without NUL",
         [](ForgedBlock& b, FakeProbe&, Args&, size_t&) {
             // Fills the array to its last byte, leaving no terminator within its bounds.
             memset(b.info()->account, 'a', sizeof(b.info()->account));
         },
         "fixed text field"},
    };
    for (const Case& c : cases) {
        // A fresh block and probe for each case; otherwise the damage of one case would reach the
        // next and could trigger an earlier check with a different reason.
        m_block = forgeBlock(ForgedTexts(), kPid, kThread);
        m_probe = FakeProbe();
        std::vector<std::string> args = {bugInfo()};
        size_t mapped = 0;
        c.change(m_block, m_probe, args, mapped);
        CCrashPostInfo info;
        EXPECT_FALSE(parse(info, args, mapped)) << c.what;
        EXPECT_NE(info.failureReason().find(c.reason), std::string::npos)
            << c.what << ": " << info.failureReason();
        // A refused crash must leave no block behind, including in the cases where its bytes were
        // read before a check failed.
        EXPECT_EQ(info.block(), nullptr) << c.what;
    }
}

// A process descriptor of 0 asks the tool to open one by pid. The 9 checked below can only come
// from FakeProbe's openProcessDescriptor, as the command line never names it.
TEST_F(CrashPostInfoTest, ProcessDescriptorZeroIsOpenedByPid) {
    CCrashPostInfo info;
    ASSERT_TRUE(parse(info, {bugInfo(kEventFd, 0)})) << info.failureReason();
    EXPECT_TRUE(m_probe.opened);
    EXPECT_EQ(info.processDescriptor(), 9);
    // Gone before the read ended: refused.
    m_probe.describedPid = -1;
    CCrashPostInfo again;
    EXPECT_FALSE(parse(again, {bugInfo()}));
}

TEST_F(CrashPostInfoTest, ExtraBlockNeedsItsSizeAndTextElseIsLeftOut) {
    struct Case {
        uint32_t size;  // 0: as the client makes it
        std::string text;
        bool noNul;
        bool kept;
    };
    // The sizes sit on both sides of the limits: 14 and 4095 are kept, 13 and 4096 are not. With a
    // size of 4095 the text is still just "long", because it ends at its first NUL and not at the
    // end of the block.
    const Case cases[] = {
        {0, "uid:42|gid:1234", false, true},
        {0, "", false, true},  // 14 bytes
        {4095, "long", false, true},
        {4096, "long", false, false},
        {13, "", false, false},
        {0, "\xC3(", false, false},  // not UTF-8
        {0, "abc", true, false},
    };
    for (const Case& c : cases) {
        m_probe = FakeProbe();
        std::vector<uint64_t> ext = forgeExtBlock(5, 6, c.text, c.size);
        // Takes the length from the block's own first field, so the region ends exactly where the
        // block says it does, whether that size is real or forged.
        std::string bytes(reinterpret_cast<const char*>(ext.data()),
                          reinterpret_cast<const uint32_t*>(ext.data())[0]);
        // The text starts after the 12 header bytes. Overwriting everything from there on also
        // removes the terminator, while the size stays valid, so only the search for the NUL can
        // reject the block.
        if (c.noNul) std::fill(bytes.begin() + 12, bytes.end(), 'x');
        m_probe.fakeMemory.regions[kExtAddress] = bytes;
        CCrashPostInfo info;
        // The parse succeeds in every case here: a bad extra block costs only its own values,
        // never the crash report.
        ASSERT_TRUE(parse(info, {bugInfo(), "/extinfo:" + hex16(kExtAddress)})) << info.failureReason();
        EXPECT_EQ(info.hasExtBlock(), c.kept) << c.size << " " << c.text;
        if (c.kept) {
            EXPECT_EQ(info.ext1(), 5u);
            EXPECT_EQ(info.ext2(), 6u);
            EXPECT_EQ(info.extText(), c.text);
        } else {
            EXPECT_EQ(info.ext1(), 0u);
            EXPECT_EQ(info.extText(), "");
        }
    }
}

TEST_F(CrashPostInfoTest, ReportTextIsReadPageByPageUpToItsCap) {
    const uint64_t page = crashpost::kRemotePageBytes;
    struct Case {
        const char* what;
        uint64_t address;
        std::string mapped;  // at `address`
        std::string expected;
    };
    const std::string tail = std::string(100, 't');
    // The first text has 10 bytes before the page boundary and 20 after it, and its NUL must keep
    // the "zz" out. The second has no NUL and ends where readable memory ends, so what was read so
    // far is kept. In the UTF-8 case the three-byte character stays whole and the text is cut just
    // before the 0xFF byte.
    const Case cases[] = {
        {"across a page", kTextAddress + page - 10, std::string(30, 'a') + '\0' + "zz", std::string(30, 'a')},
        {"ends at a page boundary, next page unreadable", kTextAddress + page - 10, std::string(10, 'b'),
         std::string(10, 'b')},
        {"longer than the cap", kTextAddress, std::string(crashpost::kMaxReportTextBytes + 50, 'c'),
         std::string(crashpost::kMaxReportTextBytes, 'c')},
        {"invalid UTF-8 is cut", kTextAddress, "ok \xE4\xB8\xAD \xFF rest" + std::string(1, '\0'),
         "ok \xE4\xB8\xAD "},
        {"unreadable at once", kTextAddress + 3 * page, "", ""},
    };
    for (const Case& c : cases) {
        m_probe = FakeProbe();
        m_block.info()->reportText = c.address;
        // An empty `mapped` adds no region, so the first read at that address already returns 0
        // and the report text stays empty.
        if (!c.mapped.empty()) m_probe.fakeMemory.regions[c.address] = c.mapped;
        CCrashPostInfo info;
        ASSERT_TRUE(parse(info, {bugInfo()})) << c.what << ": " << info.failureReason();
        EXPECT_EQ(info.processReportText(), c.expected) << c.what;
    }
}

TEST_F(CrashPostInfoTest, ExtraMemoryListOverItsCapacityIsLeftOut) {
    struct Case {
        uint32_t capacity;
        uint32_t count;
        size_t kept;
    };
    // In order: within the capacity, a count above the capacity, a count equal to its capacity but
    // above kMaxExtraMemEntries, and a list that ends too early. A rejected list is dropped whole
    // and not cut to the entries that could be read.
    const Case cases[] = {
        {4, 2, 2}, {2, 3, 0}, {0xFFFFFFFF, 0xFFFFFFFF, 0}, {8, 8, 0}};  // the last one is cut short
    for (const Case& c : cases) {
        m_probe = FakeProbe();
        // Eight bytes of header and 16 per entry. Storing at most 4 entries keeps the huge count
        // from being allocated, and it cuts the last case short: 8 entries need 8 + 128 = 136
        // bytes, but only 72 are mapped.
        std::string list(8 + 16 * std::min<uint32_t>(c.count, 4), '\0');
        memcpy(&list[0], &c.capacity, 4);
        memcpy(&list[4], &c.count, 4);
        for (size_t i = 0; i < std::min<uint32_t>(c.count, 4); ++i)
            list[8 + 16 * i] = static_cast<char>(i + 1);
        m_probe.fakeMemory.regions[kListAddress] = list;
        m_block.info()->extraMemList = kListAddress;
        CCrashPostInfo info;
        ASSERT_TRUE(parse(info, {bugInfo()})) << info.failureReason();
        EXPECT_EQ(info.extraMemory().size(), c.kept) << c.capacity << "/" << c.count;
    }
}

TEST_F(CrashPostInfoTest, ReportNamesFollowTheTickAndItsFlag) {
    struct Case {
        uint32_t flags;
        uint64_t tick;
        const char* exe;
        const char* base;
    };
    // The base is the executable's file name without its extension, followed by the tick in
    // lower-case hexadecimal without padding, so 0x1F gives "1f". The no-tick flag leaves the
    // number out, and an empty path falls back to "crash".
    const Case cases[] = {
        {0, 0xabc123, "/opt/forged/forgedapp.bin", "forgedappabc123"},
        {CRASHPOST_FLAG_NO_TICK, 0, "/opt/forged/forgedapp.bin", "forgedapp"},
        {0, 0x1F, "/opt/forged/mvgame", "mvgame1f"},
        {CRASHPOST_FLAG_NO_TICK, 0, "", "crash"},
    };
    for (const Case& c : cases) {
        ForgedTexts texts;
        texts.exePath = c.exe;
        m_block = forgeBlock(texts, kPid, kThread);
        m_block.info()->flags = c.flags;
        m_block.info()->tickCount = c.tick;
        CCrashPostInfo info;
        // Has to come before the first path is asked for, because the folder is worked out once
        // and then kept.
        info.setTemporaryRoot(m_tree.root());
        ASSERT_TRUE(parse(info, {bugInfo()})) << info.failureReason();
        const std::string folder = m_tree.path("Norvane/");
        EXPECT_EQ(info.reportFolder(), folder);
        EXPECT_EQ(info.reportTextPath(), folder + c.base + ".txt");
        EXPECT_EQ(info.miniDumpPath(), folder + c.base + ".dmp");
        EXPECT_EQ(info.midDumpPath(), folder + c.base + "MidDump.dmp");
        EXPECT_EQ(info.fullDumpPath(), folder + c.base + "FullDump.dmp");
        EXPECT_EQ(info.logListPath(), folder + c.base + "FMD5.txt");
    }
}

TEST_F(CrashPostInfoTest, ReportFolderIsTheUsersOwnOnly) {
    // Made 0700; a wider mode of our own folder is narrowed.
    EXPECT_EQ(crashpost::prepareReportFolder(m_tree.root(), nullptr), m_tree.path("Norvane/"));
    chmod(m_tree.path("Norvane").c_str(), 0777);
    EXPECT_EQ(crashpost::prepareReportFolder(m_tree.root(), nullptr), m_tree.path("Norvane/"));
    struct stat info;
    ASSERT_EQ(stat(m_tree.path("Norvane").c_str(), &info), 0);
    // The mask covers the set-id and sticky bits besides the permissions, so the folder must have
    // exactly 0700 and no special bit.
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    m_tree.remove("Norvane");
    m_tree.mkdir("victim");
    // The link leads to a directory that the same user has just made, so a check that followed it
    // would find nothing wrong. The folder has to be refused for being a link.
    m_tree.link("Norvane", m_tree.path("victim"));
    std::string why;
    EXPECT_EQ(crashpost::prepareReportFolder(m_tree.root(), &why), "");
    EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;

    m_tree.remove("Norvane");
    m_tree.write("Norvane", "a file");
    EXPECT_EQ(crashpost::prepareReportFolder(m_tree.root(), &why), "");

    // Without root the test ends here and passes, leaving the ownership check below unexercised.
    if (geteuid() != 0) return;  // only root can hand a folder to someone else
    m_tree.remove("Norvane");
    m_tree.mkdir("Norvane");
    ASSERT_EQ(chown(m_tree.path("Norvane").c_str(), 12345, 12345), 0);
    EXPECT_EQ(crashpost::prepareReportFolder(m_tree.root(), &why), "");
    EXPECT_NE(why.find("belongs to user 12345"), std::string::npos) << why;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(CrashPostInfoTest, RestartStartsOnlyAnAbsoluteRegularExecutable) {
    m_tree.write("plain.txt", "not a program");
    m_tree.mkdir("folder");
    struct Case {
        std::string path;
        bool started;
    };
    const Case cases[] = {
        {"bin/sh", false},  // relative: never looked up
        {"sh", false},
        {"", false},
        {m_tree.path("missing"), false},
        {m_tree.path("folder"), false},
        {m_tree.path("plain.txt"), false},
        {"/bin/sh", true},
    };
    // A descriptor the tool holds without close-on-exec must not reach the program.
    int leaked = open(m_tree.path("plain.txt").c_str(), O_RDONLY);
    // The file is opened without O_CLOEXEC on purpose. If the start did not close it, its number
    // would show up in the listing that the shell writes and the comparison below would fail.
    ASSERT_GE(leaked, 0);
    const std::string out = m_tree.path("restart.out");
    for (const Case& c : cases) {
        ForgedTexts texts;
        texts.modulePath = c.path;
        // This must split into three arguments: -c, the script and "two words". The single quotes
        // are part of the script and reach the shell, and sh takes the argument after the script
        // as $0. The output file therefore shows both the open descriptors and whether the quoted
        // argument stayed in one piece.
        texts.extraText = "-c \"ls /proc/self/fd > '" + out + "'; echo $0 >> '" + out + "'\" \"two words\"";
        m_block = forgeBlock(texts, kPid, kThread);
        CCrashPostInfo info;
        ASSERT_TRUE(parse(info, {bugInfo()})) << info.failureReason();
        pid_t child = 0;
        EXPECT_EQ(info.RestartCrashProcess(&child), c.started) << c.path;
        if (!c.started) {
            // A refused path must leave the caller's pid untouched, so 0 still means that nothing
            // was started.
            EXPECT_EQ(child, 0) << c.path;
            continue;
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // ls sees 0 to 2 and its own folder descriptor; the shell's $0 is the second token.
        EXPECT_EQ(readAll(out), "0\n1\n2\n3\ntwo words\n");
    }
    close(leaked);
}

TEST_F(CrashPostInfoTest, StoreValuesAreReadAndBounded) {
    // The values are filed under the application name, which must equal the forged block's appName
    // for the parser to find them.
    ASSERT_TRUE(CrashPostStore::writeValue("forgedapp", "bUseInterMod", "1"));
    ASSERT_TRUE(CrashPostStore::writeValue("forgedapp", "FullDump", "2"));
    ASSERT_TRUE(CrashPostStore::writeValue("forgedapp", "HASH", std::string(101, 'A')));
    ASSERT_TRUE(CrashPostStore::writeValue("forgedapp", "InstallDir", "/opt/forged;/var/log/forged"));
    CCrashPostInfo info;
    ASSERT_TRUE(parse(info, {bugInfo()})) << info.failureReason();
    EXPECT_TRUE(info.internalMode());
    EXPECT_EQ(info.fullDump(), 2u);
    // A value over its limit is dropped whole, not shortened: 101 characters give an empty hash,
    // while the 100 written further down are kept.
    EXPECT_EQ(info.hash(), "") << "longer than 100 bytes";
    EXPECT_EQ(info.installDir(), "/opt/forged;/var/log/forged");
    ASSERT_TRUE(CrashPostStore::writeValue("forgedapp", "bUseInterMod", "2"));
    ASSERT_TRUE(CrashPostStore::writeValue("forgedapp", "HASH", std::string(100, 'A')));
    // The store is read during the parse, so only a new object shows the changed values. It also
    // shows that "2" does not switch the internal mode on; the "1" before did.
    CCrashPostInfo again;
    ASSERT_TRUE(parse(again, {bugInfo()}));
    EXPECT_FALSE(again.internalMode());
    EXPECT_EQ(again.hash(), std::string(100, 'A'));
}

// The restart waits for the crashed process: a new run started while the
// old one still ends finds its single-instance lock held and stops.
TEST(LinuxProcessProbeTest, WaitForProcessEndReturnsOnlyOnceTheProcessHasEnded) {
    int hold[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child must drop its copy of the write end. As long as it held one, closing the
        // parent's end would bring no end of file and the child would never finish.
        close(hold[1]);
        char byte = 0;
        // Ends when the parent closes its end.
        _exit(read(hold[0], &byte, 1) == 0 ? 0 : 1);
    }
    close(hold[0]);
    const int process = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(process, 0);
    crashpost::LinuxProcessProbe probe;
    // The child is blocked in read(), so this call has to use up its 100 ms and report false. The
    // waitpid below returns 0, which confirms that the child had not ended in the meantime.
    EXPECT_FALSE(probe.waitForProcessEnd(process, 100)) << "the child still runs";
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);

    close(hold[1]);
    // The 30000 ms are an upper bound and not a delay; the wait is over as soon as the child has
    // ended.
    EXPECT_TRUE(probe.waitForProcessEnd(process, 30000));
    // Ended, not only on its way: it can be collected at once.
    EXPECT_EQ(waitpid(child, &status, WNOHANG), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(process);

    // Nothing to wait for: no pidfd.
    int other[2];
    ASSERT_EQ(pipe2(other, O_CLOEXEC), 0);
    // The write end stays open and nothing was written, so waiting on this descriptor would run
    // into the timeout. A result of true shows that it is not treated as a process to wait for.
    EXPECT_TRUE(probe.waitForProcessEnd(other[0], 30000));
    EXPECT_TRUE(probe.waitForProcessEnd(-1, 30000));
    close(other[0]);
    close(other[1]);
}

// The restarted program gets the standard streams only: not the crashed
// process's descriptor, the event or the tool's log files.
TEST(RestartProcess, TheRestartedProgramHoldsTheStandardStreamsOnly) {
    namespace pt = morva::platform::testing;
    pt::ChildDescriptorCheck check("tool.log");
    ASSERT_TRUE(check.ready());
    pid_t pid = -1;
    std::string why;
    ASSERT_TRUE(crashpost::startProgram(DESCRIPTOR_LISTER, {"--again"}, &pid, &why)) << why;
    int status = 0;
    // Waiting for the program first makes sure that its list of descriptors is complete before
    // report() is called.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto listed = check.report();
    // An empty list has no unexpected entry either, so without this check a program that reported
    // nothing would pass.
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(pt::unexpectedDescriptors(listed, 0), "");
}

}  // namespace
