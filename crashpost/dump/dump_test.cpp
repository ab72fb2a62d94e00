// Dumps of the test process itself (it plays the crashed one): what each
// type holds, read back through the reader, the bounds of what the
// crashed process can make the writer do, and damaged files.

#include "crashpost/dump/dump_reader.h"
#include "crashpost/dump/dump_writer.h"
#include "crashpost/info/self_crash_test_support.h"

#include "platform/crash/crash_post_store.h"
#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using namespace crashpost;
using namespace crashpost::testing;

// Binary and whole; a file that cannot be opened gives an empty string, which parse then refuses
// as too short.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An extra-memory list as the crash client lays it out: the header, then
// `entries`; `claimed` is the count it states.
std::vector<uint64_t> extraList(const std::vector<CrashPostExtraMemEntry>& entries, uint32_t claimed) {
    // Layout in 8-byte words: one for the header, two for each entry. `claimed` may differ from
    // the number of entries, which lets a test state more than it supplies.
    std::vector<uint64_t> words(1 + entries.size() * 2, 0);
    CrashPostExtraMemList head{claimed, claimed};
    memcpy(words.data(), &head, sizeof(head));
    if (!entries.empty())
        memcpy(words.data() + 1, entries.data(), entries.size() * sizeof(CrashPostExtraMemEntry));
    return words;
}

// Fixture in which m_source points into m_crash and m_reader. A test changes the block through
// m_crash.info(), and the next dump() sees the change because the source holds a pointer to it.
class DumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_reader = std::make_unique<ProcessMemoryReader>(getpid());
        m_source.block = m_crash.info();
        m_source.memory = m_reader.get();
        m_source.pid = static_cast<uint32_t>(getpid());
    }
    // Writes a dump of `type` and reads it back.
    void dump(uint32_t type, CrashDumpReader* reader, uint64_t maxBytes = 256ull << 20, bool* cut = nullptr) {
        // The maps of now: a test's buffers may live in new mappings.
        m_source.mapsText = readMapsText(m_source.pid);
        m_source.maps = parseMaps(m_source.mapsText);
        m_source.modules = modulesFromMaps(m_source.maps, false);
        CDumpWriter writer;
        // The ranges have to be in the writer before writeDumpFile, which turns them into the
        // range list stream. A new writer per call keeps ranges and streams of an earlier dump out
        // of this one.
        addCrashRanges(writer, m_source, type);
        addToolStreams(writer, m_source);
        std::string why;
        ASSERT_TRUE(writeDumpFile(m_path, type, m_source, writer, maxBytes, cut, &why)) << why;
        ASSERT_TRUE(reader->parse(readAll(m_path), &why)) << why;
    }
    // Looks for a range starting exactly at `address` in the list of requested ranges. That shows
    // what the writer accepted, not that the bytes were stored; readMemory answers the latter.
    static bool listed(const CrashDumpReader& d, uint64_t address) {
        for (const DumpRangeListEntry& e : d.rangeList())
            if (e.address == address) return true;
        return false;
    }

    morva::platform::testing::TempTree m_tree;
    // Built from m_tree, so it has to be declared after it.
    std::string m_path = m_tree.path("test.dmp");
    SelfCrash m_crash;
    std::unique_ptr<ProcessMemoryReader> m_reader;
    DumpSource m_source;
};

TEST_F(DumpTest, MiniDumpHoldsTheBlocksRegistersStackAndCode) {
    CrashDumpReader d;
    dump(kDumpTypeMini, &d);
    ASSERT_TRUE(d.hasCrash());
    EXPECT_EQ(d.header().dumpType, kDumpTypeMini);
    EXPECT_EQ(memcmp(d.crash().registers, m_crash.info()->context.gregs, sizeof(d.crash().registers)), 0);
    EXPECT_EQ(d.crash().threadId, m_crash.info()->crashThreadId);
    const uint64_t rip = m_crash.info()->context.gregs[REG_RIP];
    std::string code;
    // The same window that addCrashRanges asks for around RIP. The process is still running, so
    // the stored bytes can be compared with the live code.
    ASSERT_TRUE(d.readMemory(rip - 256, 512, &code));
    EXPECT_EQ(code, std::string(reinterpret_cast<const char*>(rip - 256), 512));
    std::string stack;
    EXPECT_TRUE(d.readMemory(m_crash.info()->context.gregs[REG_RSP], 256, &stack));
    ASSERT_FALSE(d.threads().empty());
    // writeDumpFile puts the crashing thread first, ahead of the others sorted by id.
    EXPECT_EQ(d.threads()[0].flags & (kThreadCrashing | kThreadStack), kThreadCrashing | kThreadStack);
    EXPECT_TRUE(d.memoryMap().empty()) << "the memory map is the mid dump's";
    EXPECT_TRUE(d.hasSystem());
    EXPECT_FALSE(d.modules().empty());
}

TEST_F(DumpTest, MidDumpHoldsEveryExtraMemoryRange) {
    std::vector<std::string> buffers;
    std::vector<CrashPostExtraMemEntry> entries;
    for (int i = 0; i < 4; ++i) {
        // Sizes are 1000, 4000, 7000 and 10000 bytes. Strings this long keep their text on the
        // heap, so the addresses noted in `entries` stay valid when the vector grows and moves
        // them.
        buffers.push_back(std::string(1000 + i * 3000, static_cast<char>('a' + i)));
        entries.push_back({reinterpret_cast<uintptr_t>(buffers.back().data()), buffers.back().size()});
    }
    std::vector<uint64_t> list = extraList(entries, static_cast<uint32_t>(entries.size()));
    // The block holds a bare address, which dump() reads through the process memory reader, so
    // `list` must live until then.
    m_crash.info()->extraMemList = reinterpret_cast<uintptr_t>(list.data());
    CrashDumpReader d;
    dump(kDumpTypeMid, &d);
    for (const CrashPostExtraMemEntry& e : entries) {
        std::string bytes;
        EXPECT_TRUE(listed(d, e.address));
        ASSERT_TRUE(d.readMemory(e.address, e.size, &bytes)) << e.size;
        EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(e.address), e.size));
    }
    EXPECT_FALSE(d.memoryMap().empty());
    EXPECT_TRUE(d.hasMemoryStats());
    EXPECT_GT(d.memoryStats().resident, 0u);
}

TEST_F(DumpTest, WhatTheCrashedProcessClaimsIsBounded) {
    static char target[4096];
    const uint64_t targetAddress = reinterpret_cast<uintptr_t>(target);
    // Fewer entries than the million claimed: the writer has to bound its read by its own limit
    // and not by the stated count.
    std::vector<CrashPostExtraMemEntry> many(6000, CrashPostExtraMemEntry{targetAddress, 64});
    std::vector<uint64_t> millionList = extraList(many, 1000000);
    // Three entries: 0xFFFFFFFFFFFFF000 + 0x2000 wraps to 0x1000, the second is valid, the third
    // is empty. Only the second may be listed, which also shows that a bad entry does not end the
    // list.
    std::vector<uint64_t> overflowList =
        extraList({{0xFFFFFFFFFFFFF000ull, 0x2000}, {targetAddress + 128, 32}, {targetAddress, 0}}, 3);
    struct Case {
        const char* what;
        std::vector<uint64_t>* list;
        uint64_t faultAddress;
        std::function<void(const CrashDumpReader&)> check;
    };
    const Case cases[] = {
        {"a list claiming a million entries", &millionList, 0,
         [](const CrashDumpReader& d) {
             EXPECT_LE(d.rangeList().size(), kMaxDumpRanges);
             // The lower bound shows that an excessive claim is cut down to the limit, not thrown
             // away whole. The slack of 8 leaves room for the few ranges that come from registers
             // and fault address.
             EXPECT_GE(d.rangeList().size(), kMaxDumpRanges - 8);
         }},
        {"an entry whose end overflows", &overflowList, 0,
         [&](const CrashDumpReader& d) {
             EXPECT_FALSE(listed(d, 0xFFFFFFFFFFFFF000ull));
             EXPECT_TRUE(listed(d, targetAddress + 128));
             EXPECT_FALSE(listed(d, targetAddress)) << "a range of size 0";
         }},
        {"a fault at 0x10", nullptr, 0x10,
         [](const CrashDumpReader& d) {
             // 0x10 is under the 512 bytes that addCrashRanges would step back, so no range around
             // the fault is added.
             for (const DumpRangeListEntry& e : d.rangeList()) EXPECT_GE(e.address, 0x10000u) << e.address;
         }},
        {"a fault in readable memory", nullptr, targetAddress + 1024,
         [&](const CrashDumpReader& d) {
             // The range starts 512 below the fault: target + 1024 - 512, and runs for 1024 bytes,
             // well inside the 4096 of `target`.
             EXPECT_TRUE(listed(d, targetAddress + 512));
             std::string bytes;
             EXPECT_TRUE(d.readMemory(targetAddress + 512, 1024, &bytes));
         }},
    };
    for (const Case& c : cases) {
        // Every field a case depends on is set on each pass, to zero where unused, so that nothing
        // carries over from the case before.
        m_crash.info()->extraMemList = c.list != nullptr ? reinterpret_cast<uintptr_t>(c.list->data()) : 0;
        m_crash.info()->signal.signalNumber = c.faultAddress != 0 ? SIGSEGV : 0;
        // A positive code is needed: addCrashRanges ignores the fault address otherwise.
        m_crash.info()->signal.signalCode = c.faultAddress != 0 ? SEGV_MAPERR : 0;
        m_crash.info()->signal.faultAddress = c.faultAddress;
        CrashDumpReader d;
        dump(kDumpTypeMid, &d);
        SCOPED_TRACE(c.what);
        c.check(d);
    }
}

TEST_F(DumpTest, CapEndsAFullDumpCleanly) {
    CrashDumpReader d;
    bool cut = false;
    dump(kDumpTypeFull, &d, 1024 * 1024, &cut);
    EXPECT_TRUE(cut);
    EXPECT_NE(d.header().flags & kDumpFlagCut, 0u);
    struct stat info;
    ASSERT_EQ(stat(m_path.c_str(), &info), 0);
    // The cap covers the whole file, including header, other streams, descriptors and directory.
    EXPECT_LE(info.st_size, 1024 * 1024);
    EXPECT_GT(d.memoryBytes(), 512u * 1024) << "the cap, not an error, ended it";
    // Crash record and memory map are written ahead of the memory, so reaching the cap does not
    // cost them.
    EXPECT_TRUE(d.hasCrash());
    EXPECT_FALSE(d.memoryMap().empty());
}

TEST_F(DumpTest, WriteDumpTakesTheFullDumpCapFromTheStore) {
    setenv("XDG_CONFIG_HOME", m_tree.path("config").c_str(), 1);
    CCrashPostInfo info;
    ASSERT_TRUE(m_crash.parse(info, m_tree.root())) << info.failureReason();
    // The value is a count of MiB as text, so "1" gives the cap of 1024 * 1024 bytes tested below.
    ASSERT_TRUE(CrashPostStore::writeValue(info.appName(), kFullDumpMaxMbValue, "1"));
    ASSERT_TRUE(WriteDump(info, kDumpTypeFull));
    const std::string file = readAll(info.fullDumpPath());
    EXPECT_LE(file.size(), 1024u * 1024);
    CrashDumpReader d;
    std::string why;
    ASSERT_TRUE(d.parse(file, &why)) << why;
    EXPECT_EQ(d.header().dumpType, kDumpTypeFull);
    EXPECT_NE(d.header().flags & kDumpFlagCut, 0u);
}

TEST_F(DumpTest, DamagedDumpsAreRefused) {
    CrashDumpReader good;
    dump(kDumpTypeMini, &good);
    const std::string file = readAll(m_path);
    // The good file's header supplies the offsets for the damage below; they hold for each copy,
    // since every case starts from the same bytes.
    DumpHeader header;
    memcpy(&header, file.data(), sizeof(header));
    auto entryAt = [&](uint32_t i) { return header.directoryOffset + i * sizeof(DumpStreamEntry); };
    // File offset of the memory stream, where its list header starts; 0 if the directory has none.
    auto memoryEntry = [&]() -> uint64_t {
        for (uint32_t i = 0; i < header.streamCount; ++i) {
            DumpStreamEntry e;
            memcpy(&e, file.data() + entryAt(i), sizeof(e));
            if (e.type == kStreamMemory) return e.offset;
        }
        return 0;
    };
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
    };
    const Case cases[] = {
        {"cut inside the header", [](std::string& f) { f.resize(20); }},
        {"cut inside the directory", [](std::string& f) { f.resize(f.size() - 10); }},
        {"another magic", [](std::string& f) { f[0] = 'X'; }},
        {"version 2", [](std::string& f) { f[8] = 2; }},
        {"directory past the end",
         [](std::string& f) {
             // An offset equal to the file size is not itself past the end; it is refused because
             // no bytes remain for the directory.
             uint64_t at = f.size();
             memcpy(&f[24], &at, sizeof(at));
         }},
        {"stream size past the end",
         [&](std::string& f) {
             uint64_t huge = uint64_t{1} << 62;
             memcpy(&f[entryAt(0) + 16], &huge, sizeof(huge));
         }},
        {"a stream twice",
         [&](std::string& f) {
             // Entry 1 takes the type of entry 0, so the second insertion into the reader's map
             // fails.
             uint32_t type;
             memcpy(&type, &f[entryAt(0)], sizeof(type));
             memcpy(&f[entryAt(1)], &type, sizeof(type));
         }},
        {"memory bytes past the end",
         [&](std::string& f) {
             // Aims at dataOffset of the first record, which follows the 8-byte address and the
             // 8-byte size.
             uint64_t offset = memoryEntry() + sizeof(DumpListHeader) + 16;
             uint64_t past = f.size();
             memcpy(&f[offset], &past, sizeof(past));
         }},
        {"memory count above the stream",
         [&](std::string& f) {
             // Only the count changes, so the stream's size no longer matches it.
             uint32_t count = 1000;
             memcpy(&f[memoryEntry()], &count, sizeof(count));
         }},
    };
    for (const Case& c : cases) {
        std::string damaged = file;
        c.damage(damaged);
        CrashDumpReader d;
        std::string why;
        EXPECT_FALSE(d.parse(damaged, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        // Matters most for the bad data offset, where the ranges had already been decoded when the
        // refusal came.
        EXPECT_TRUE(d.memory().empty()) << c.what;
    }
}

}  // namespace
