// The common behaviour of every debugger over its dump file: the record
// layout, the cache of records made while disabled (in front, bounded), the
// file left complete by disable, and enable, disable and writes from
// different threads.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gamelink/debug/debug_test_support.h"
#include "gamelink/debug/debugger_dump_file.h"
#include "gamelink/debug/debugger_proto_stream.h"
#include "gamelink/debug/dump_reader.h"

namespace cg::client::debug {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The tests read the dump back by this name, so it has to match the file name that the proto
// stream debugger uses.
constexpr const char* kFile = "proto_stream.morvadmp";

// A debugger with no typed writes of its own beyond raw bytes.
struct DebuggerDeleter {
    // RecordsMadeWhileDisabledComeFirstInEachBatch depends on this release to finish the first
    // debugger's file at the end of its block, as it never calls disable there.
    void operator()(IDebuggerProtoStream* d) const { DebuggerProtoStreamFactory::release(d); }
};
using Debugger = std::unique_ptr<IDebuggerProtoStream, DebuggerDeleter>;
Debugger makeDebugger() { return Debugger(DebuggerProtoStreamFactory::create()); }

bool writeText(IDebugger* d, uint8_t type, const std::string& text) {
    return d->write(type, 0, text.data(), static_cast<int32_t>(text.size()));
}

// The payload is the number in the machine's own byte order, which seqs copies back the same way.
// Only the record header has a fixed byte order.
bool writeSeq(IDebugger* d, uint32_t seq) { return d->write(171, 0, &seq, sizeof seq); }

std::vector<uint32_t> seqs(const DumpReadResult& dump) {
    std::vector<uint32_t> out;
    for (const DumpRecord& r : dump.records) {
        // A payload of another size gives 0 instead of being skipped, so the result has one entry
        // for each record and the size checks in the tests count records.
        uint32_t v = 0;
        if (r.payload.size() == sizeof v) std::memcpy(&v, r.payload.data(), sizeof v);
        out.push_back(v);
    }
    return out;
}

std::vector<std::string> payloads(const DumpReadResult& dump) {
    std::vector<std::string> out;
    for (const DumpRecord& r : dump.records) out.push_back(r.payload);
    return out;
}

int64_t bigEndian64(const std::string& bytes, size_t at) {
    uint64_t v = 0;
    // The cast to unsigned char keeps a byte above 0x7f from being sign-extended and spoiling the
    // higher bits.
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return static_cast<int64_t>(v);
}

// Types 171 and 0xfe lie above 127, so they also check that the type byte survives as an unsigned
// value. The two clock readings bracket the writes, because the exact time stamp cannot be known.
// The first record takes 18 + 3 = 21 bytes, so the second starts at offset 21 and its length field
// at 21 + 10 = 31.
TEST(DebuggerDumpFile, RecordIsTypeSubTypeTimeLengthPayload) {
    TempDir dir;
    Debugger d = makeDebugger();
    ASSERT_TRUE(d->enable(dir.path().c_str()));
    const int64_t before = services::timeMs();
    ASSERT_TRUE(d->write(171, 0, "abc", 3));
    ASSERT_TRUE(d->write(0xfe, 0x7f, "", 0));
    ASSERT_TRUE(d->write(0, 0, "ignored", 7));  // type 0 makes no record
    const int64_t after = services::timeMs();
    d->disable();

    const std::string bytes = testing::readFile(dir / kFile);
    ASSERT_EQ(bytes.size(), (18u + 3u) + 18u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 171);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_GE(bigEndian64(bytes, 2), before);
    EXPECT_LE(bigEndian64(bytes, 2), after);
    EXPECT_EQ(bigEndian64(bytes, 10), 3);
    EXPECT_EQ(bytes.substr(18, 3), "abc");
    EXPECT_EQ(static_cast<unsigned char>(bytes[21]), 0xfe);
    EXPECT_EQ(bytes[22], 0x7f);
    EXPECT_EQ(bigEndian64(bytes, 31), 0);
}

// The four log lines come from the two enable calls, the null data and the negative length.
// DebuggerBase::write refuses the null, while the length gets as far as DebuggerDumpFile::write.
// Enabling afterwards and finding an empty file shows that neither refused write left a record in
// the cache.
TEST(DebuggerDumpFile, BadArgumentsAreRefusedAndLogged) {
    TempDir dir;
    LogCapture log;
    Debugger d = makeDebugger();
    EXPECT_FALSE(d->enable(nullptr));
    EXPECT_FALSE(d->enable(""));
    EXPECT_FALSE(d->isEnabled());
    EXPECT_FALSE(d->write(171, 0, nullptr, 4));
    EXPECT_FALSE(d->write(171, 0, "x", -1));
    EXPECT_EQ(log.count("invalid param"), 4u);

    ASSERT_TRUE(d->enable(dir.path().c_str()));
    d->disable();
    EXPECT_TRUE(testing::readFile(dir / kFile).empty());
}

TEST(DebuggerDumpFile, FolderWithOrWithoutSlashIsTheSameFile) {
    TempDir dir;
    const std::string folder = dir / "run";
    Debugger d = makeDebugger();
    // enable adds a slash only when the folder does not end in one, so the double slash is passed
    // on as given. Each round appends to the same file, which is why all three payloads are
    // expected in it.
    for (const std::string& given : {folder, folder + "/", folder + "//"}) {
        SCOPED_TRACE(given);
        ASSERT_TRUE(d->enable(given.c_str()));
        ASSERT_TRUE(writeText(d.get(), 171, given));
        d->disable();
    }
    EXPECT_EQ(payloads(readDumpFile(folder + "/" + kFile)),
              (std::vector<std::string>{folder, folder + "/", folder + "//"}));
}

TEST(DebuggerDumpFile, RecordsMadeWhileDisabledComeFirstInEachBatch) {
    TempDir dir;
    // A file that is already there keeps its content.
    {
        Debugger earlier = makeDebugger();
        ASSERT_TRUE(earlier->enable(dir.path().c_str()));
        ASSERT_TRUE(writeText(earlier.get(), 171, "earlier run"));
    }
    Debugger d = makeDebugger();
    ASSERT_TRUE(writeText(d.get(), 171, "cached 1"));
    ASSERT_TRUE(writeText(d.get(), 171, "cached 2"));
    ASSERT_TRUE(d->enable(dir.path().c_str()));
    // The folder is never looked at, because enable returns as soon as it finds the debugger
    // enabled.
    EXPECT_TRUE(d->enable("/no/such/folder/is/used"));  // already enabled: nothing new
    ASSERT_TRUE(writeText(d.get(), 171, "live 1"));
    d->disable();
    d->disable();  // disabled: nothing
    // This record is made after the file was closed, so it waits in the cache and has to land
    // between "live 1" and "live 2".
    ASSERT_TRUE(writeText(d.get(), 171, "cached 3"));
    ASSERT_TRUE(d->enable(dir.path().c_str()));
    ASSERT_TRUE(writeText(d.get(), 171, "live 2"));
    d->disable();

    const DumpReadResult dump = readDumpFile(dir / kFile);
    ASSERT_EQ(dump.error, DumpReadError::kNone);
    EXPECT_EQ(payloads(dump), (std::vector<std::string>{"earlier run", "cached 1", "cached 2", "live 1",
                                                        "cached 3", "live 2"}));
}

// A plain file stands where a folder is needed, so making the folder fails. DebuggerDumpFile::open
// and DebuggerBase::enable each log one line for it. The record survives because the cache is
// moved only after the file has been opened.
TEST(DebuggerDumpFile, FolderThatCannotBeMadeLeavesTheCacheForLater) {
    TempDir dir;
    LogCapture log;
    FILE* inTheWay = std::fopen((dir / "file").c_str(), "w");
    ASSERT_NE(inTheWay, nullptr);
    std::fclose(inTheWay);
    Debugger d = makeDebugger();
    ASSERT_TRUE(writeText(d.get(), 171, "kept"));
    EXPECT_FALSE(d->enable((dir / "file/below").c_str()));
    EXPECT_FALSE(d->isEnabled());
    EXPECT_EQ(log.count("file_mkdirs failed"), 1u);
    EXPECT_EQ(log.count("open file " + dir / "file/below/" + kFile + " failed"), 1u);

    ASSERT_TRUE(d->enable(dir.path().c_str()));
    d->disable();
    EXPECT_EQ(payloads(readDumpFile(dir / kFile)), (std::vector<std::string>{"kept"}));
}

TEST(DebuggerDumpFile, EverythingWrittenIsInTheFileWhenDisableReturns) {
    TempDir dir;
    Debugger d = makeDebugger();
    ASSERT_TRUE(d->enable(dir.path().c_str()));
    constexpr uint32_t kRecords = 20000;
    for (uint32_t i = 0; i < kRecords; ++i) ASSERT_TRUE(writeSeq(d.get(), i));
    // disable joins the writer thread after it has drained the queue, so the file can be read at
    // once without waiting.
    d->disable();
    const std::vector<uint32_t> got = seqs(readDumpFile(dir / kFile));
    ASSERT_EQ(got.size(), kRecords);
    for (uint32_t i = 0; i < kRecords; ++i) ASSERT_EQ(got[i], i);
}

// Each record counts as 18 + 1000 + 64 = 1082 bytes, so 4194304 / 1082 = 3876 records are kept.
// The first number left in the file is therefore 10000 - 3876 = 6124, which is also the count of
// dropped records that enable logs.
TEST(DebuggerDumpFile, CacheOfADisabledDebuggerKeepsTheNewestWithinItsBound) {
    TempDir dir;
    LogCapture log;
    Debugger d = makeDebugger();
    // Each record: 4 bytes of sequence number, then padding.
    std::string payload(1000, 'p');
    constexpr uint32_t kRecords = 10000;  // about 10 MB, well over the bound
    for (uint32_t i = 0; i < kRecords; ++i) {
        std::memcpy(&payload[0], &i, sizeof i);
        ASSERT_TRUE(d->write(171, 0, payload.data(), static_cast<int32_t>(payload.size())));
    }
    ASSERT_TRUE(d->enable(dir.path().c_str()));
    d->disable();

    const DumpReadResult dump = readDumpFile(dir / kFile);
    const size_t counted =
        DebuggerDumpFile::kHeaderSize + payload.size() + DebuggerDumpFile::kCacheRecordOverhead;
    const size_t kept = DebuggerDumpFile::kCacheLimitBytes / counted;
    ASSERT_EQ(dump.records.size(), kept);
    for (size_t i = 0; i < kept; ++i) {
        uint32_t seq = 0;
        std::memcpy(&seq, dump.records[i].payload.data(), sizeof seq);
        ASSERT_EQ(seq, kRecords - kept + i) << "oldest records are dropped first";
    }
    EXPECT_EQ(log.count(std::to_string(kRecords - kept) +
                        " records made while disabled were dropped from the cache of " + kFile),
              1u);
}

// The small record counts as 5 + 18 + 64 = 87 bytes and is dropped to make room. The cache is then
// empty, which ends the dropping, and the big record goes in although it exceeds the limit.
TEST(DebuggerDumpFile, RecordLargerThanTheCacheBoundIsKeptAlone) {
    TempDir dir;
    Debugger d = makeDebugger();
    ASSERT_TRUE(writeText(d.get(), 171, "small"));
    const std::string big(DebuggerDumpFile::kCacheLimitBytes + 1, 'b');
    ASSERT_TRUE(writeText(d.get(), 171, big));
    ASSERT_TRUE(d->enable(dir.path().c_str()));
    d->disable();
    EXPECT_EQ(payloads(readDumpFile(dir / kFile)), std::vector<std::string>{big});
}

// One thread writes numbered records while another switches the debugger on
// and off as fast as it can: every record lands exactly once and in order,
// in the file or (while disabled) in the cache that the next enable writes.
TEST(DebuggerDumpFile, SwitchingWhileAnotherThreadWritesLosesAndRepeatsNothing) {
    TempDir dir;
    Debugger d = makeDebugger();
    constexpr uint32_t kRecords = 30000;
    std::atomic<bool> done{false};
    std::atomic<int> switches{0};
    std::thread writer([&] {
        for (uint32_t i = 0; i < kRecords; ++i) ASSERT_TRUE(writeSeq(d.get(), i));
        done.store(true);
    });
    std::thread switcher([&] {
        while (!done.load()) {
            ASSERT_TRUE(d->enable(dir.path().c_str()));
            d->disable();
            switches.fetch_add(1);
        }
    });
    writer.join();
    switcher.join();
    // Records written after the switcher's last disable are still in the cache; this last enable
    // moves them to the file.
    ASSERT_TRUE(d->enable(dir.path().c_str()));
    d->disable();

    const std::vector<uint32_t> got = seqs(readDumpFile(dir / kFile));
    ASSERT_EQ(got.size(), kRecords) << "after " << switches.load() << " switches";
    // With the count already checked, matching each number to its index rules out gaps, repeats
    // and swapped records at once.
    for (uint32_t i = 0; i < kRecords; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
}  // namespace cg::client::debug
