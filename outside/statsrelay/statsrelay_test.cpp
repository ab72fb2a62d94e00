/*
 * Drives the reporter through its public functions and checks the JSON lines it leaves in a spool
 * file. The fixture sends the spool to a temporary folder for each test, but the reporter itself
 * is one per process: its header and sequence numbers carry over from test to test. The tests
 * therefore compare sequence numbers with each other rather than with fixed values. The last test
 * needs no spool and checks how the default path follows from the environment.
 */
#include "outside/statsrelay/statsrelay.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_tree.h"
#include "tests/support/spool_reader.h"

namespace {

using CfVaultRptNameSpace::CfVaultRptEvent;
using CfVaultRptNameSpace::CfVaultRptField;
using nlohmann::json;
namespace fs = std::filesystem;

// Every line of the spool, parsed; a line that is not JSON fails the test.
std::vector<json> readSpool(const std::string& path) {
    std::vector<json> lines = test_support::readSpool(path);
    for (const json& line : lines) EXPECT_FALSE(line.is_discarded());
    return lines;
}

// Reduces the lines to their function names, so one comparison covers both the number and the
// order of calls. A line without "call" gives "" and makes that comparison fail.
std::vector<std::string> calls(const std::vector<json>& lines) {
    std::vector<std::string> names;
    for (const json& line : lines) names.push_back(line.value("call", ""));
    return names;
}

// Points the shared reporter at a fresh file before a test and leaves it uninitialised afterwards,
// which the next test may rely on.
class StatsRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_spool = m_dir.path("nested/folder/events.spool");
        statsrelay::setSpoolPath(m_spool);
    }
    void TearDown() override {
        // Finalize comes first so that its own line still goes to the temporary spool; after the
        // path is reset, it would land in the default one.
        CfVaultRpt_Finalize();
        statsrelay::setSpoolPath("");
    }

    morva::platform::testing::TempTree m_dir;
    std::string m_spool;
};

TEST_F(StatsRelayTest, KeepsEveryCallInOrderWithItsArgumentsAndResult) {
    CfVaultRpt_SetReporter("pc");
    CfVaultRpt_SetHeadVer(1);
    CfVaultRpt_SetInterval(20000);
    CfVaultRpt_SetMaxCacheCnt(1024);
    EXPECT_EQ(CfVaultErrRpt(5, 4, 1, 2, 3, "before %s", "init"), -1);
    CfVaultRpt_Initialize();
    CfVaultRpt_AddHeadKV_STRING("user_id", "u1");
    CfVaultRpt_AddHeadKV_STRING("user_id", "u2");  // replaces
    EXPECT_EQ(CfVaultRpt_AddHeadKV_STRING(nullptr, "x"), -1);
    EXPECT_EQ(CfVaultErrRpt(1700000000, 4, 7, 60601, 9, "%s %d", "code", 42), 0);
    CfVaultRptEvent event;
    event.eventId = 20305;
    event.addInt32("count", -3);
    EXPECT_EQ(CfVaultRpt_Report(&event), 0);
    EXPECT_EQ(CfVaultRpt_Report(nullptr), -1);
    CfVaultRpt_Finalize();
    EXPECT_EQ(CfVaultRpt_Report(&event), -1);

    // Can be read while the reporter keeps the file open, as lines go out through write without a
    // buffer in the process.
    const std::vector<json> lines = readSpool(m_spool);
    ASSERT_EQ(calls(lines), (std::vector<std::string>{
                                "CfVaultRpt_SetReporter", "CfVaultRpt_SetHeadVer", "CfVaultRpt_SetInterval",
                                "CfVaultRpt_SetMaxCacheCnt", "CfVaultErrRpt", "CfVaultRpt_Initialize",
                                "CfVaultRpt_AddHeadKV_STRING", "CfVaultRpt_AddHeadKV_STRING",
                                "CfVaultRpt_AddHeadKV_STRING", "CfVaultErrRpt", "CfVaultRpt_Report",
                                "CfVaultRpt_Report", "CfVaultRpt_Finalize", "CfVaultRpt_Report"}));
    // Checks steps of 1 instead of absolute numbers, as tests that ran earlier in the process have
    // already used some.
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i]["seq"].get<uint64_t>(), lines[i - 1]["seq"].get<uint64_t>() + 1);

    EXPECT_EQ(lines[0]["reporter"], "pc");
    EXPECT_EQ(lines[1]["version"], 1);
    EXPECT_EQ(lines[2]["interval_ms"], 20000);
    EXPECT_EQ(lines[3]["count"], 1024);
    EXPECT_EQ(lines[4]["result"], -1);  // not initialised yet
    EXPECT_EQ(lines[8]["result"], -1);  // no key

    const json& error = lines[9];
    EXPECT_EQ(error["time"], 1700000000);
    EXPECT_EQ(error["module"], 4);
    EXPECT_EQ(error["sub_module"], 7);
    EXPECT_EQ(error["code"], 60601);
    EXPECT_EQ(error["sub_code"], 9);
    EXPECT_EQ(error["message"], "code 42");
    // The second value for the key, as the header holds one value per key and is copied when the
    // report is made.
    EXPECT_EQ(error["header"]["user_id"], "u2");
    EXPECT_EQ(error["result"], 0);

    const json& report = lines[10];
    EXPECT_EQ(report["event_id"], 20305);
    EXPECT_EQ(report["second_id"], -1);
    // Type 4 is kFieldInt32, and the value is stored as text, so -3 appears as "-3". Comparing the
    // whole array also proves that no other field or key is present.
    EXPECT_EQ(report["fields"], json::parse(R"([{"name":"count","type":4,"value":"-3"}])"));
    EXPECT_EQ(report["header"]["user_id"], "u2");
    EXPECT_EQ(lines[11]["result"], -1);  // no event
    EXPECT_EQ(lines[13]["result"], -1);  // after Finalize
}

// Runs one adder per case and checks the resulting field directly, without the spool. The integer
// cases use the limits of their types, where a wrong sign or width would show: UINT32_MAX printed
// as signed would give -1. The 26-letter name must come back as its first 19 letters, a to s.
TEST_F(StatsRelayTest, FieldsKeepTypeNameAndTextForm) {
    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*add)(CfVaultRptEvent&);
        int type;
        const char* name;
        const char* value;
    } cases[] = {
        {"int32", [](CfVaultRptEvent& e) { e.addInt32("i", INT32_MIN); }, 4, "i", "-2147483648"},
        {"uint32", [](CfVaultRptEvent& e) { e.addUInt32("u", UINT32_MAX); }, 5, "u", "4294967295"},
        {"uint64", [](CfVaultRptEvent& e) { e.addUInt64("w", UINT64_MAX); }, 7, "w", "18446744073709551615"},
        {"text",
         [](CfVaultRptEvent& e) { e.addText("t", "a text longer than thirty-two bytes, kept whole"); }, 8,
         "t", "a text longer than thirty-two bytes, kept whole"},
        {"no name", [](CfVaultRptEvent& e) { e.addInt32(nullptr, 5); }, 9, "nokey", ""},
        {"no text", [](CfVaultRptEvent& e) { e.addText("t", nullptr); }, 9, "t", ""},
        {"long name", [](CfVaultRptEvent& e) { e.addUInt32("abcdefghijklmnopqrstuvwxyz", 1); }, 5,
         "abcdefghijklmnopqrs", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CfVaultRptEvent event;
        c.add(event);
        // Holds for the cases without a name or text too: the field is appended, just unset.
        ASSERT_EQ(event.fields.size(), 1u);
        EXPECT_EQ(event.fields[0]->type(), c.type);
        EXPECT_STREQ(event.fields[0]->name(), c.name);
        EXPECT_EQ(event.fields[0]->valueText(), c.value);
    }
    CfVaultRptEvent fresh;
    EXPECT_EQ(fresh.eventId, -1);
    EXPECT_EQ(fresh.thirdId, -1);
    // Allows a few seconds between the constructor's reading of the clock and this one.
    EXPECT_NEAR(static_cast<double>(fresh.time), static_cast<double>(std::time(nullptr)), 5.0);
}

// Values that would end a JSON string or a spool line, or are not UTF-8.
TEST_F(StatsRelayTest, AwkwardTextsLeaveOneValidLinePerCall) {
    const std::string awkward = "quote \" backslash \\ line\nbreak\r tab\t";
    CfVaultRpt_Initialize();
    CfVaultRpt_AddHeadKV_STRING("k\"ey", awkward.c_str());
    CfVaultErrRpt(0, 4, 0, 0, 0, "%s", awkward.c_str());
    CfVaultRptEvent event;
    event.addText("bad\xff", "\xc3\x28 not utf-8");
    CfVaultRpt_Report(&event);

    const std::vector<json> lines = readSpool(m_spool);
    // One line each for Initialize, AddHeadKV, ErrRpt and Report; a raw line break in a value
    // would have split a line and raised the count.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1]["value"], awkward);
    EXPECT_EQ(lines[2]["message"], awkward);
    EXPECT_EQ(lines[2]["header"]["k\"ey"], awkward);
    // The byte c3 opens a two-byte sequence, but 28 cannot continue it. So c3 alone becomes
    // U+FFFD, written ef bf bd, and 28 stays as the "(" it is.
    EXPECT_EQ(lines[3]["fields"][0]["value"], "\xef\xbf\xbd( not utf-8");
}

TEST_F(StatsRelayTest, ErrorMessageIsKeptWhole) {
    CfVaultRpt_Initialize();
    // With the "!" the message has 5001 characters, so a fixed buffer of a common size would cut
    // it.
    const std::string longText(5000, 'm');
    CfVaultErrRpt(0, 4, 0, 0, 0, "%s!", longText.c_str());
    const std::vector<json> lines = readSpool(m_spool);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["message"], longText + "!");
}

TEST_F(StatsRelayTest, ConcurrentReportsEachGetOneWholeLine) {
    CfVaultRpt_Initialize();
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread repeats a letter of its own, a to d, so a payload mixed from two threads
            // can be recognised.
            const std::string text(300, static_cast<char>('a' + t));
            for (int i = 0; i < kEach; ++i) {
                CfVaultRptEvent event;
                event.addInt32("thread", t);
                event.addText("payload", text.c_str());
                CfVaultRpt_Report(&event);
            }
        });
    }
    // Once the threads have joined, their reports have been written and the file can be read.
    for (std::thread& thread : threads) thread.join();

    const std::vector<json> lines = readSpool(m_spool);
    // 4 threads with 200 reports make 800 lines, plus the one of Initialize, which the loop below
    // skips by starting at 1.
    ASSERT_EQ(lines.size(), 1u + kThreads * kEach);
    std::set<uint64_t> seqs;
    for (size_t i = 1; i < lines.size(); ++i) {
        const json& fields = lines[i]["fields"];
        ASSERT_EQ(fields.size(), 2u);
        const int t = std::stoi(fields[0]["value"].get<std::string>());
        // The thread number in the first field tells which letter the second must consist of,
        // whatever order the threads wrote in.
        EXPECT_EQ(fields[1]["value"], std::string(300, static_cast<char>('a' + t)));
        seqs.insert(lines[i]["seq"].get<uint64_t>());
    }
    // The set drops duplicates, so 800 entries mean that no two reports got the same number.
    EXPECT_EQ(seqs.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(StatsRelaySpoolPath, ComesFromTheEnvironment) {
    // A null member means the variable is unset, "" that it is set but empty; the third case shows
    // that empty values fall through to HOME.
    struct Case {
        const char* spool;
        const char* state;
        const char* home;
        std::string expected;
    } cases[] = {
        {"/x/spool.file", "/state", "/home/u", "/x/spool.file"},
        {nullptr, "/state", "/home/u", "/state/norvane/morva/statsrelay.spool"},
        {"", "", "/home/u", "/home/u/.local/state/norvane/morva/statsrelay.spool"},
    };
    auto put = [](const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    const char* names[] = {"MORVA_STATSRELAY_SPOOL", "XDG_STATE_HOME", "HOME"};
    // Keeps the text and whether the variable was set, as "" alone could mean either. The text is
    // copied because a later setenv may invalidate what getenv returned.
    std::vector<std::pair<std::string, bool>> saved;
    for (const char* name : names)
        saved.emplace_back(std::getenv(name) ? std::getenv(name) : "", std::getenv(name));
    for (const Case& c : cases) {
        put("MORVA_STATSRELAY_SPOOL", c.spool);
        put("XDG_STATE_HOME", c.state);
        put("HOME", c.home);
        EXPECT_EQ(statsrelay::defaultSpoolPath(), c.expected);
    }
    // Puts the variables back for tests that run later in the same process.
    for (size_t i = 0; i < saved.size(); ++i)
        put(names[i], saved[i].second ? saved[i].first.c_str() : nullptr);
}

}  // namespace
