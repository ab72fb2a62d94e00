// The test helper that reads dump files back: every record before a damaged
// one, and the damage named with its offset.

#include <gtest/gtest.h>

#include <string>

#include "gamelink/debug/dump_reader.h"
#include "gamelink/debug/gamelinkdebug.pb.h"

namespace cg::client::debug {
namespace {

// Builds a record by hand in the layout readDump expects. The length is separate from the payload
// so that a case can state a false one, such as 10 for the three bytes "abc".
std::string record(uint8_t type, uint8_t subType, int64_t length, const std::string& payload) {
    std::string out;
    out += static_cast<char>(type);
    out += static_cast<char>(subType);
    for (int i = 7; i >= 0; --i) out += static_cast<char>(uint64_t{0x11} >> (8 * i));  // time 0x11
    // Most significant byte first; a length of -1 becomes eight 0xff bytes, which the reader turns
    // back into -1.
    for (int i = 7; i >= 0; --i) out += static_cast<char>(static_cast<uint64_t>(length) >> (8 * i));
    return out + payload;
}

// The intact record that starts every case, so damage in the tail lies at a non-zero offset and
// one record must survive it.
std::string goodLog() {
    DebuggerLogData log;
    log.set_content("hello");
    const std::string bytes = log.SerializeAsString();
    return record(1, 0, static_cast<int64_t>(bytes.size()), bytes);
}

TEST(DumpReader, ReadsRecordsUntilTheFirstDamage) {
    const std::string good = goodLog();
    struct Case {
        const char* name;
        // Bytes placed directly after the good log.
        std::string tail;
        DumpReadError error;
    } cases[] = {
        {"nothing more", "", DumpReadError::kNone},
        {"raw protocol bytes", record(171, 0, 3, "\x01\x02\x03"), DumpReadError::kNone},
        {"video bytes", record(3, 2, 1, "v"), DumpReadError::kNone},
        {"short header", record(1, 0, 0, "").substr(0, 17), DumpReadError::kTruncatedHeader},
        {"negative length", record(1, 0, -1, ""), DumpReadError::kBadLength},
        {"length past the end", record(171, 0, 10, "abc"), DumpReadError::kTruncatedPayload},
        {"huge length", record(171, 0, INT64_MAX, "abc"), DumpReadError::kTruncatedPayload},
        {"unknown type", record(9, 0, 0, ""), DumpReadError::kUnknownRecord},
        {"input kind 0", record(6, 0, 0, ""), DumpReadError::kUnknownRecord},
        {"log with a sub-type", record(1, 1, 0, ""), DumpReadError::kUnknownRecord},
        {"not a message", record(1, 0, 1, "\xff"), DumpReadError::kBadMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DumpReadResult dump = readDump(good + c.tail);
        EXPECT_EQ(dump.error, c.error);
        // Only an intact, non-empty tail adds a second record. The empty tail also ends in kNone
        // but leaves just the log.
        const size_t expectedRecords = c.error == DumpReadError::kNone && !c.tail.empty() ? 2 : 1;
        // Asserted rather than expected, because the lines below index the first record.
        ASSERT_EQ(dump.records.size(), expectedRecords);
        ASSERT_NE(dump.records[0].as<DebuggerLogData>(), nullptr);
        EXPECT_EQ(dump.records[0].as<DebuggerLogData>()->content(), "hello");
        EXPECT_EQ(dump.records[0].timeMs, 0x11);
        if (c.error != DumpReadError::kNone) {
            // The offset is where the damaged record's header begins, even when the fault is in
            // its length or payload.
            EXPECT_EQ(dump.errorOffset, good.size());
        }
    }
}

TEST(DumpReader, MissingFileIsNamed) {
    EXPECT_EQ(readDumpFile("/nonexistent/dump.morvadmp").error, DumpReadError::kCannotOpen);
}

}  // namespace
}  // namespace cg::client::debug
