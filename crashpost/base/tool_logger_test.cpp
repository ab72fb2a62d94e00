/*
 * Checks the crash tool's logger from outside: the tests build a CToolLogger on a path in a
 * temporary tree, log through it, then decode the file it left and compare the records. Timing
 * matters throughout, because records stay in memory until the threshold is reached or the logger
 * ends, so tests either close a scope before reading or pass a /logbuf value that turns buffering
 * off. A second group drives a live logger through its command window, with the test process
 * playing the log viewer that sends commands, waits for answers and receives copies of records.
 * The format tests call the encoder and decoder directly, with over-long texts and damaged bytes.
 */
#include "crashpost/base/tool_logger.h"

#include "crashpost/base/text_utf.h"
#include "crashpost/base/tlg_format.h"

#include "platform/copydata/copy_data.h"
#include "platform/testing/other_user_test_support.h"
#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using crashpost::CToolLogger;
using crashpost::TlgRecord;
using crashpost::ToolLoggerOptions;

// Opens in binary mode so that record bytes come back unchanged. A missing file reads as an empty
// string, with no failure of its own.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A decoding error is reported with EXPECT, not ASSERT, so the records read before it are still
// returned. Callers that index the result therefore assert its size first.
std::vector<TlgRecord> decodeFile(const std::string& path) {
    std::vector<TlgRecord> records;
    std::string error;
    EXPECT_TRUE(crashpost::decodeTlgRecords(readAll(path), &records, &error)) << error;
    return records;
}

// Each test gets a new fixture and so its own tree; nothing logged by one test is seen by the
// next.
class ToolLoggerTest : public ::testing::Test {
protected:
    // The program name comes first, as in a real argument list, and `extra` follows it in the
    // order given. A test that needs other settings, such as `disabled`, changes the returned
    // copy.
    ToolLoggerOptions options(std::vector<std::string> extra) {
        ToolLoggerOptions o;
        o.args = {"crashpost"};
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        o.logPath = m_path;
        return o;
    }
    // Must stay declared above m_path: members are initialized in declaration order, and the
    // initializer of m_path calls m_tree.path().
    morva::platform::testing::TempTree m_tree;
    // A folder that does not exist yet: the logger makes it.
    std::string m_path = m_tree.path("Norvane/Logs/crashpost.tlg");
};

TEST_F(ToolLoggerTest, RecordsDecodeWithTheirStampsAndScrambledTexts) {
    uint32_t runId = 0;
    {
        // The inner scope matters: with the default threshold of 1000, two records reach the file
        // only when the logger is destroyed at its closing brace.
        CToolLogger logger(options({}));
        runId = logger.runId();
        // The surrounding spaces are there to be trimmed: below, the tag is expected as
        // "crashpost" and the message as "first record". Spaces inside a text stay.
        logger.log("  crashpost ", "  first record  ");
        // Chinese characters and one beyond the 16-bit range must survive the trip through UTF-16,
        // where the latter takes two units. The tag's capitals must be kept as well.
        logger.log("CrashPost", "崩溃 report \xF0\x9F\x92\xA5");
        EXPECT_EQ(access(m_path.c_str(), F_OK), -1) << "buffered until the threshold or the end";
    }
    std::vector<TlgRecord> records = decodeFile(m_path);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].tag, "crashpost");
    EXPECT_EQ(records[0].message, "first record");
    EXPECT_EQ(records[1].tag, "CrashPost");
    EXPECT_EQ(records[1].message, "崩溃 report \xF0\x9F\x92\xA5");
    for (const TlgRecord& r : records) {
        EXPECT_EQ(r.level, 2u);
        EXPECT_EQ(r.processId, static_cast<uint32_t>(getpid()));
        EXPECT_NE(r.threadId, 0u);
        EXPECT_EQ(r.runId, runId);
        // log() takes no function or file name, so the records carry these fixed words in their
        // place.
        EXPECT_EQ(r.function, "func");
        EXPECT_EQ(r.sourceFile, "file");
        // Only a lower bound, since the exact time cannot be known; it catches a stamp left at
        // zero.
        EXPECT_GT(r.timeSeconds, 1600000000);
    }
    // Neither text is stored plainly.
    const std::u16string plain = crashpost::utf8ToUtf16("first record");
    // The search is for the raw UTF-16 bytes, 24 of them for the 12 characters of "first record",
    // so finding them would mean that the message was written without scrambling.
    const std::string bytes = readAll(m_path);
    EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char*>(plain.data()), plain.size() * 2)),
              std::string::npos);
    // Both records are padded to a multiple of 4 bytes, so their sum is one too.
    EXPECT_EQ(bytes.size() % 4, 0u);
}

TEST_F(ToolLoggerTest, OptionsSetTheLevelAndTheThreshold) {
    struct Case {
        std::vector<std::string> args;
        int level;
        uint32_t threshold;
        bool buffering;
    };
    // The threshold is the /logbuf value plus 8 in 32-bit arithmetic: 2 gives 10, 0x10 gives 16 +
    // 8 = 24, and 0xFFFFFFF9 wraps to 1. Thresholds 0 and 1 both count as not buffering, as the
    // first record already reaches them. A malformed option leaves the defaults, level 2 and
    // threshold 1000, untouched.
    const Case cases[] = {
        {{}, 2, 1000, true},
        {{"/3"}, 3, 1000, true},
        {{"/loglevel:1"}, 1, 1000, true},
        {{"/logbuf:2"}, 2, 10, true},
        {{"/logbuf:0x10"}, 2, 24, true},
        {{"/logbuf:0xFFFFFFF8"}, 2, 0, false},  // wraps to 0: every record at once
        {{"/logbuf:0xFFFFFFF9"}, 2, 1, false},
        {{"/logbuf:12a", "/loglevel:x", "/33"}, 2, 1000, true},  // not options: ignored
    };
    for (const Case& c : cases) {
        // Built anew for each case and destroyed before the next, so no setting carries over.
        CToolLogger logger(options(c.args));
        EXPECT_EQ(logger.level(), c.level) << c.args.size();
        EXPECT_EQ(logger.flushThreshold(), c.threshold);
        EXPECT_EQ(logger.buffering(), c.buffering);
    }
}

TEST_F(ToolLoggerTest, LogbufTwoWritesAfterTenRecords) {
    CToolLogger logger(options({"/logbuf:2"}));
    // Nine records stay one short of the threshold, 2 + 8 = 10. The tenth, logged below, must
    // write the whole batch while the logger is still alive, not just itself.
    for (int i = 0; i < 9; ++i) logger.log("crashpost", "record " + std::to_string(i));
    EXPECT_EQ(access(m_path.c_str(), F_OK), -1);
    logger.log("crashpost", "record 9");
    std::vector<TlgRecord> records = decodeFile(m_path);
    ASSERT_EQ(records.size(), 10u);
    EXPECT_EQ(records[9].message, "record 9");
}

TEST_F(ToolLoggerTest, LoglevelOneWritesNothingAndTheEndDropsLaterRecords) {
    {
        // The threshold is 0 here, so a record that passed the level would be in the file at once.
        // Its absence shows that level 1 dropped it, since log() makes records of level 2.
        CToolLogger logger(options({"/loglevel:1", "/logbuf:0xFFFFFFF8"}));
        logger.log("crashpost", "not written");
        logger.close();
    }
    EXPECT_EQ(access(m_path.c_str(), F_OK), -1);

    CToolLogger logger(options({"/logbuf:0xFFFFFFF8"}));
    logger.log("crashpost", "written at once");
    EXPECT_EQ(decodeFile(m_path).size(), 1u);
    logger.close();
    // Closing replaces the level with a marker value, and the later log() call adds nothing: the
    // file still holds one record.
    EXPECT_EQ(logger.level(), crashpost::kToolLogDestroyedLevel);
    logger.log("crashpost", "after the end");
    EXPECT_EQ(decodeFile(m_path).size(), 1u);
}

TEST_F(ToolLoggerTest, DisabledLoggerWritesNothing) {
    // Buffering is off, so a missing file can't be explained by records still waiting in memory.
    ToolLoggerOptions o = options({"/logbuf:0xFFFFFFF8"});
    o.disabled = true;
    CToolLogger logger(o);
    logger.log("crashpost", "x");
    logger.close();
    EXPECT_EQ(access(m_path.c_str(), F_OK), -1);
}

TEST_F(ToolLoggerTest, RotatesAtStartOnlyAboveFiveMegabytes) {
    struct Case {
        size_t bytes;
        bool rotated;
    };
    // 5242880 is 5 * 1024 * 1024. A file of exactly that size stays; one byte more moves it.
    const Case cases[] = {{5242881, true}, {5242880, false}};
    for (const Case& c : cases) {
        // Puts both cases on the same footing: three files of known content and nothing left from
        // the previous turn.
        m_tree.remove("Norvane");
        m_tree.write("Norvane/Logs/crashpost.tlg", std::string(c.bytes, 'o'));
        m_tree.write("Norvane/Logs/crashpost.tlg.1", "previous");
        m_tree.write("Norvane/Logs/crashpost.tlg.2", "oldest");
        { CToolLogger logger(options({})); }
        struct stat info;
        if (c.rotated) {
            // Nothing was logged, so no new file has taken the place of the one that moved to
            // ".1".
            EXPECT_NE(stat(m_path.c_str(), &info), 0) << c.bytes << ": the old file moved away";
            ASSERT_EQ(stat((m_path + ".1").c_str(), &info), 0);
            EXPECT_EQ(static_cast<size_t>(info.st_size), c.bytes);
            // The older files must move first, ".1" to ".2" and then the log to ".1"; the other
            // order would lose "previous". The former ".2", "oldest", is overwritten.
            EXPECT_EQ(readAll(m_path + ".2"), "previous");
        } else {
            ASSERT_EQ(stat(m_path.c_str(), &info), 0);
            EXPECT_EQ(static_cast<size_t>(info.st_size), c.bytes);
            EXPECT_EQ(readAll(m_path + ".1"), "previous");
            EXPECT_EQ(readAll(m_path + ".2"), "oldest");
        }
    }
}

TEST_F(ToolLoggerTest, ReadOnlyFileIsMadeWritableAgain) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes read-only files anyway";
    m_tree.write("Norvane/Logs/crashpost.tlg", "");
    // Leaves only the owner's read permission, so the record below can land only if the logger
    // changes the mode itself.
    chmod(m_path.c_str(), 0400);
    CToolLogger logger(options({"/logbuf:0xFFFFFFF8"}));
    logger.log("crashpost", "x");
    EXPECT_EQ(decodeFile(m_path).size(), 1u);
}

// A message folder another user made first, or a link or a file in its
// place, leaves the tool without its command window: the log says so once.
TEST_F(ToolLoggerTest, ACommandWindowThatCannotOpenSaysWhyInTheLog) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied at once, because the setenv call below may invalidate the pointer that getenv
    // returned.
    const std::string savedRuntime = saved ? saved : "";
    const std::string runtime = m_tree.path("run");
    // Puts an ordinary file where this user's message folder would be, so the folder can be
    // neither made nor used.
    m_tree.write("run/morva-copydata-" + std::to_string(geteuid()), "");
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    {
        CToolLogger logger(options({}));
        EXPECT_TRUE(logger.commandWindowTitle().empty());
    }
    // Restored before the assertions below, since a failing ASSERT leaves the test and would pass
    // the changed variable on to later tests. An unset variable is unset again, not set to an
    // empty text.
    if (saved)
        setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    const std::vector<TlgRecord> records = decodeFile(m_path);
    // The test logged nothing, so the one record is the logger's own, written out when the scope
    // ended.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message.rfind("no command window ", 0), 0u) << records[0].message;
    EXPECT_NE(records[0].message.find("morva-copydata-" + std::to_string(geteuid()) + " is not a folder"),
              std::string::npos)
        << records[0].message;
}

TEST(TlgFormatTest, SizesFollowTheTextsAndLongTextsAreCut) {
    TlgRecord r;
    r.function = "func";
    r.tag = "crashpost";
    // Longer than the format allows, to force the cut to kTlgMaxMessageUnits checked below.
    r.message = std::string(40000, 'm');
    r.sourceFile = std::string(40, 's');
    const std::string bytes = crashpost::encodeTlgRecord(r);
    const size_t units = 4 + 9 + crashpost::kTlgMaxMessageUnits;
    // Function, tag and message take 2 bytes per unit plus a 2-byte terminator each, 6 in all; the
    // other 3 of the 9 round up to a multiple of 4. With 23 units, 46 + 9 = 55 becomes 52, which
    // is 46 + 6. The source file's length is not in the sum, as it lies in the fixed header.
    EXPECT_EQ(bytes.size(), ((2 * units + 9) & ~size_t{3}) + crashpost::kTlgHeaderBytes);
    std::vector<TlgRecord> decoded;
    std::string error;
    ASSERT_TRUE(crashpost::decodeTlgRecords(bytes, &decoded, &error)) << error;
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].message.size(), crashpost::kTlgMaxMessageUnits);
    EXPECT_EQ(decoded[0].sourceFile, std::string(31, 's'));
}

TEST(TlgFormatTest, BrokenRecordsStopTheDecoderAndKeepThoseBefore) {
    TlgRecord r;
    r.function = "func";
    r.tag = "t";
    r.message = "hello";
    const std::string good = crashpost::encodeTlgRecord(r);
    // Damages one byte in a second copy of the record and puts an intact copy before it. `at`
    // counts from the start of the damaged record, and the intact one is what the decoder must
    // still deliver.
    auto patched = [&good](size_t at, char value) {
        std::string bytes = good;
        bytes[at] = value;
        return good + bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Each entry breaks one rule and leaves the rest intact where it can. The cut record loses 4
    // bytes, so its length is still a multiple of 4 and only the missing end gives it away. Adding
    // 1 to the low byte of a size that is a multiple of 4 can't give another multiple of 4.
    const Case cases[] = {
        {"cut header", good + good.substr(0, 100)},
        {"cut record", good + good.substr(0, good.size() - 4)},
        {"size not a multiple of 4", patched(0, static_cast<char>(good.size() + 1))},
        {"size below the header", patched(0, 8)},
        {"function offset moved", patched(56, 0)},
        {"tag offset before the function", patched(58, static_cast<char>(crashpost::kTlgHeaderBytes))},
        {"message without terminator", patched(62, static_cast<char>(good[62] - 2))},
    };
    for (const Case& c : cases) {
        std::vector<TlgRecord> records;
        std::string error;
        EXPECT_FALSE(crashpost::decodeTlgRecords(c.bytes, &records, &error)) << c.what;
        EXPECT_EQ(records.size(), 1u) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

// `status` receives the raw result of system(), so callers must take it apart with WIFEXITED and
// WEXITSTATUS. Error output goes into the same file as the normal output, so a failing run
// explains itself in the returned text.
std::string runDump(const std::string& file, int* status) {
    std::string out = file + ".out";
    std::string command = std::string(TLG_DUMP) + " '" + file + "' > '" + out + "' 2>&1";
    *status = system(command.c_str());
    return readAll(out);
}

// The next message of `window`, waiting for it (the bound is generous for a
// busy machine; the answer comes at once).
bool nextMessage(morva::platform::CopyDataReceiver& window, morva::platform::CopyDataMessage& message) {
    // Receives before it waits, so a message already queued is returned without a poll. The result
    // of poll is not needed, as the next turn simply tries again. 100 turns of up to 100 ms give
    // about 10 seconds before it returns false.
    for (int turn = 0; turn < 100; ++turn) {
        if (window.receive(message) == morva::platform::CopyDataReceiver::Result::kMessage) return true;
        pollfd fd{window.descriptor(), POLLIN, 0};
        poll(&fd, 1, 100);
    }
    return false;
}

// Lowest byte first, the form in which the command window takes and returns numbers: 2 becomes the
// bytes 02 00 00 00.
std::string u32Text(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// A tool of the user's (a log viewer) driving the logger through its
// command window and watching its records.
class ToolLoggerCommandTest : public ToolLoggerTest {
protected:
    // The process id keeps the title apart from that of a test run going on at the same time.
    // ask() must build the very same title, since answers are sent to the window it names.
    void SetUp() override { ASSERT_TRUE(m_answers.open("tool logger answers:" + std::to_string(getpid()))); }
    void command(CToolLogger& logger, uint32_t code, const std::string& argument) {
        ASSERT_EQ(morva::platform::sendCopyData(logger.commandWindowTitle(), code, argument.data(),
                                                argument.size()),
                  morva::platform::CopyDataSend::kSent);
    }
    // The answer to a query, which also shows every earlier command was run.
    std::string ask(CToolLogger& logger, uint32_t code) {
        // The argument of a query is the title of the window that wants the answer. Failures come
        // back as texts in brackets because ASSERT can't be used in a function that returns a
        // value; they match no expected answer, so the caller's comparison fails and shows the
        // reason.
        const std::string me = "tool logger answers:" + std::to_string(getpid());
        if (morva::platform::sendCopyData(logger.commandWindowTitle(), code, me.data(), me.size()) !=
            morva::platform::CopyDataSend::kSent)
            return "(not sent)";
        morva::platform::CopyDataMessage message;
        if (!nextMessage(m_answers, message)) return "(no answer)";
        if (message.dwData != code) return "(answer to another query)";
        return message.bytes;
    }
    morva::platform::CopyDataReceiver m_answers;
};

TEST_F(ToolLoggerCommandTest, CommandsSetAndAnswerTheLevelAndBuffering) {
    // The test never calls into the logger to have commands handled: it waits in ask() while the
    // logger answers by itself.
    CToolLogger logger(options({}));
    ASSERT_EQ(logger.commandWindowTitle(), "loger command window:" + std::to_string(getpid()));
    // One command window per process: a second logger has none.
    EXPECT_EQ(CToolLogger(options({})).commandWindowTitle(), "");

    EXPECT_EQ(ask(logger, crashpost::kToolLogGetLevel), u32Text(2));
    EXPECT_EQ(ask(logger, crashpost::kToolLogGetBuffering), u32Text(1));
    command(logger, crashpost::kToolLogSetLevel, u32Text(1));
    // Besides checking the value, waiting for this answer makes sure the new level is in force
    // before the log() call that it must suppress.
    EXPECT_EQ(ask(logger, crashpost::kToolLogGetLevel), u32Text(1));
    logger.log("crashpost", "below the level");
    command(logger, crashpost::kToolLogSetLevel, u32Text(3));
    command(logger, crashpost::kToolLogSetBuffering, u32Text(0));
    command(logger, 0x19820826, u32Text(0));  // not a command: ignored
    EXPECT_EQ(ask(logger, crashpost::kToolLogGetBuffering), u32Text(0));
    EXPECT_EQ(logger.level(), 3);
    logger.log("crashpost", "written at once");
    std::vector<TlgRecord> records = decodeFile(m_path);
    // One record, not two: "below the level" was dropped when it was logged, so raising the level
    // afterwards doesn't bring it back.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "written at once");
}

TEST_F(ToolLoggerCommandTest, ViewerGetsEveryRecordUntilItCloses) {
    // Unbuffered, so the file can be compared with the viewer's copies while the logger is still
    // running.
    CToolLogger logger(options({"/logbuf:0xFFFFFFF8"}));
    ASSERT_NE(logger.commandWindowTitle(), "");
    const std::string viewerTitle = "tool logger viewer:" + std::to_string(getpid());
    morva::platform::CopyDataReceiver viewer;
    ASSERT_TRUE(viewer.open(viewerTitle));
    EXPECT_EQ(ask(logger, crashpost::kToolLogGetViewer), "");
    command(logger, crashpost::kToolLogSetViewer, viewerTitle);
    EXPECT_EQ(ask(logger, crashpost::kToolLogGetViewer), viewerTitle);

    logger.log("crashpost", "first");
    logger.log("CrashPost", "second");
    morva::platform::CopyDataMessage copies[2];
    ASSERT_TRUE(nextMessage(viewer, copies[0]));
    ASSERT_TRUE(nextMessage(viewer, copies[1]));
    // Each copy is the record as the file holds it.
    EXPECT_EQ(copies[0].dwData, crashpost::kToolLogViewerRecord);
    // Joined in order of arrival, the copies must equal the file byte for byte: the viewer gets
    // the encoded, scrambled record and has to decode it itself.
    EXPECT_EQ(copies[0].bytes + copies[1].bytes, readAll(m_path));
    EXPECT_EQ(decodeFile(m_path).size(), 2u);

    // A viewer that has closed is forgotten at the next record.
    viewer.close();
    logger.log("crashpost", "third");
    // The logger learns that the viewer is gone only when it sends the third record. That record
    // still reaches the file, as the count below shows.
    EXPECT_EQ(logger.viewerWindow(), "");
    EXPECT_EQ(ask(logger, crashpost::kToolLogGetViewer), "");
    EXPECT_EQ(decodeFile(m_path).size(), 3u);
}

TEST_F(ToolLoggerTest, TlgDumpPrintsEveryRecord) {
    {
        CToolLogger logger(options({}));
        logger.log("crashpost", "Ext1=7, Ext2=9, Ext3=uid:42|gid:1234");
        logger.log("CrashPost", "CCrashPostInfo::RestartCrashProcess Fail!");
    }
    int status = 0;
    std::string out = runDump(m_path, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[crashpost] Ext1=7, Ext2=9, Ext3=uid:42|gid:1234"), std::string::npos) << out;
    EXPECT_NE(out.find("<" + std::to_string(getpid()) + ":"), std::string::npos) << out;
    EXPECT_NE(out.find("[CrashPost] CCrashPostInfo::RestartCrashProcess Fail!"), std::string::npos) << out;

    // Three stray bytes are too few for a record header. The dump must end with status 1, not 0,
    // yet print the whole records that come before them.
    m_tree.write("broken.tlg", readAll(m_path) + "xyz");
    out = runDump(m_tree.path("broken.tlg"), &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    EXPECT_NE(out.find("Ext3=uid:42"), std::string::npos) << "records before the break are printed";
}

}  // namespace

namespace {

// The logger's windows are the user's alone: another user can neither take
// the command window's name first nor get the records of a viewer whose
// title it holds.
TEST_F(ToolLoggerTest, AnotherUserTakesNoWindowAndGetsNoRecord) {
    using morva::platform::CopyDataMessage;
    using morva::platform::CopyDataReceiver;
    using morva::platform::CopyDataSend;
    using morva::platform::testing::OtherUserProcess;
    if (!morva::platform::testing::canActAsOtherUser())
        GTEST_SKIP() << "not root: no process of another user can be made here";
    morva::platform::testing::SharedTempFolder shared;
    // The titles are built here, with the test's process id, because getpid() inside the other
    // process would give a different one.
    const std::string commandTitle = crashpost::toolLogCommandWindowTitle(static_cast<uint32_t>(getpid()));
    const std::string viewerTitle = "tool logger viewer:" + std::to_string(getpid());
    const std::string commandSocket = morva::platform::copyDataSocketPath(commandTitle);
    const std::string userFolder = morva::platform::copyDataFolder();
    // The other user comes first: it holds the viewer's title in its own
    // folder, and makes this user's folder to bind the command window in it.
    OtherUserProcess other([&](OtherUserProcess& self) {
        // Each failing step returns its own number, which join() hands back at the end, so a
        // failure tells which step it was; 0 means nothing was received.
        CopyDataReceiver viewer;
        if (!viewer.open(viewerTitle)) return 3;
        if (mkdir(userFolder.c_str(), 0700) != 0) return 4;
        const int squat = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, commandSocket.data(), commandSocket.size());
        if (bind(squat, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return 5;
        // Open to everyone, so that file modes can't be what keeps a message from this socket; if
        // one were sent, the recv below would find it.
        chmod(commandSocket.c_str(), 0777);
        chmod(userFolder.c_str(), 0777);
        // Tells the test that both sockets are in place, then waits until it has finished logging.
        // Without this exchange, the check for messages could run before there was anything to
        // receive.
        self.signal();
        if (self.wait() < 0) return 6;
        // What reached either socket is queued by now.
        CopyDataMessage message;
        if (viewer.receive(message) != CopyDataReceiver::Result::kNone) return 7;
        char byte;
        // Any result from 0 up counts as received, since a datagram may be empty. MSG_DONTWAIT
        // makes an empty queue an error at once, where a plain recv would block for good.
        if (recv(squat, &byte, 1, MSG_DONTWAIT) >= 0) return 8;
        return 0;
    });
    ASSERT_TRUE(other.started());
    ASSERT_EQ(other.wait(), 1) << "the other user did not get ready";
    {
        CToolLogger logger(options({}));
        EXPECT_EQ(logger.commandWindowTitle(), "") << "a folder of another user is no window of ours";
        logger.log("crashpost", "with no command window");
    }
    // The user's own folder again: the viewer title names no window of the user's.
    morva::platform::testing::removeAll(userFolder);
    CToolLogger logger(options({}));
    ASSERT_EQ(logger.commandWindowTitle(), commandTitle);
    const std::string answersTitle = "tool logger answers:" + std::to_string(getpid());
    CopyDataReceiver answers;
    ASSERT_TRUE(answers.open(answersTitle));
    ASSERT_EQ(morva::platform::sendCopyData(commandTitle, crashpost::kToolLogSetViewer, viewerTitle.data(),
                                            viewerTitle.size()),
              CopyDataSend::kSent);
    // The answer to this query shows that the viewer was set before the record is logged.
    ASSERT_EQ(morva::platform::sendCopyData(commandTitle, crashpost::kToolLogGetViewer, answersTitle.data(),
                                            answersTitle.size()),
              CopyDataSend::kSent);
    CopyDataMessage answer;
    ASSERT_TRUE(nextMessage(answers, answer));
    // The title is accepted although no window of this user has it. That comes out only when the
    // next record is sent, and the logger then forgets it.
    EXPECT_EQ(answer.bytes, viewerTitle);
    logger.log("crashpost", "a record for the viewer");
    EXPECT_EQ(logger.viewerWindow(), "") << "the viewer is not there for this user: forgotten";
    other.signal();
    EXPECT_EQ(other.join(), 0) << "the other user received something";
}

// A logger's command window reads every message as a command: the logger
// takes none as its viewer and sends none an answer (its own would answer
// itself without end). A window of another logger's title stands in here.
TEST_F(ToolLoggerCommandTest, CommandWindowsAreNeverViewersNorAnswered) {
    CToolLogger logger(options({}));
    ASSERT_NE(logger.commandWindowTitle(), "");
    // The title that a logger in process 1 would have, opened here as an ordinary window so that
    // the test can see whatever is sent to it.
    const std::string another = crashpost::toolLogCommandWindowTitle(1);
    morva::platform::CopyDataReceiver anotherWindow;
    ASSERT_TRUE(anotherWindow.open(another));
    // Both the logger's own title and a foreign one must be refused, so the check has to recognize
    // command window titles in general, not just its own.
    for (const std::string& window : {logger.commandWindowTitle(), another}) {
        command(logger, crashpost::kToolLogSetViewer, window);
        EXPECT_EQ(ask(logger, crashpost::kToolLogGetViewer), "") << window;
    }
    // Each query names the other command window as the place for its answer, and all three must be
    // left unanswered.
    for (uint32_t query :
         {crashpost::kToolLogGetViewer, crashpost::kToolLogGetLevel, crashpost::kToolLogGetBuffering})
        command(logger, query, another);
    logger.log("crashpost", "no copy to a command window");
    // Answered after the queries above: any answer to them came first.
    EXPECT_EQ(ask(logger, crashpost::kToolLogGetLevel), u32Text(2));
    morva::platform::CopyDataMessage message;
    // Nothing may have arrived by now: no answer to the three queries and no copy of the logged
    // record.
    EXPECT_EQ(anotherWindow.receive(message), morva::platform::CopyDataReceiver::Result::kNone);
}

}  // namespace
