// The debugger kinds: what each typed write puts into its dump file, read
// back with the dump reader, and which arguments each refuses.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gamelink/debug/debug_test_support.h"
#include "gamelink/debug/debugger_av.h"
#include "gamelink/debug/debugger_env.h"
#include "gamelink/debug/debugger_frame_info.h"
#include "gamelink/debug/debugger_input.h"
#include "gamelink/debug/debugger_perf.h"
#include "gamelink/debug/debugger_proto_stream.h"
#include "gamelink/debug/dump_reader.h"
#include "gamelink/debug/gamelinkdebug.pb.h"

namespace cg::client::debug {
namespace {

using testing::LogCapture;
using testing::TempDir;

// A record whose every field differs: stream values 1 to 11 in field order,
// stage times 101 to 110, periods 201 to 209.
frame_info_t numberedRecord(int32_t slice = 11) {
    frame_info_t info{};
    info.id = 1, info.codec = 2, info.width = 3, info.height = 4, info.fps = 5, info.rc = 6, info.param = 7;
    info.index = 8, info.len = 9, info.loss = 10, info.slice = 11;
    // The order here must follow the field order of the timestamp message, because expectNumbered
    // checks by position: pts_abs gets 101 and pts0, the tenth, gets 110.
    int64_t* stamps[] = {&info.pts_abs, &info.pts,  &info.ets,  &info.dts,  &info.sts,
                         &info.rts,     &info.rts0, &info.dts0, &info.dts1, &info.pts0};
    for (int i = 0; i < 10; ++i) *stamps[i] = 101 + i;
    // Same rule for the period message: pts_ets gets 201 and total, the ninth, gets 209.
    int64_t* periods[] = {&info.pts_ets,   &info.ets_dts,   &info.dts_sts,   &info.rtt,  &info.rts_rts0,
                          &info.rts0_dts0, &info.dts0_dts1, &info.dts1_pts0, &info.total};
    for (int i = 0; i < 9; ++i) *periods[i] = 201 + i;
    info.decode_render_mesh = 99;  // not part of the dump
    // The default keeps the stream numbering unbroken for expectNumbered. The audio/video test
    // passes 1 or 3 instead, because there the slice value decides whether a frame can start the
    // dump.
    if (slice != 11) info.slice = slice;
    return info;
}

// Field i (in declaration order) of `message` holds first + i.
void expectNumbered(const google::protobuf::Message& message, int64_t first, int skipLast = 0) {
    // Walking the fields by reflection means that a field added to the message is checked here
    // too, and fails until the record and the copying code supply the next number.
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    // skipLast leaves out trailing fields that the writer does not fill: with nine fields and
    // skipLast 1, indexes 0 to 7 are checked.
    for (int i = 0; i < descriptor->field_count() - skipLast; ++i) {
        const auto* field = descriptor->field(i);
        // A reflection getter must match the field's type, and protobuf treats a mismatch as
        // fatal, so this helper suits only messages made of int64 and int32 fields.
        const int64_t got = field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_INT64
                                ? reflection->GetInt64(message, field)
                                : reflection->GetInt32(message, field);
        EXPECT_EQ(got, first + i) << descriptor->name() << "." << field->name();
    }
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. The result comes
// back even after a read error, so callers still check the record count themselves.
DumpReadResult readBack(const TempDir& dir, const char* file) {
    DumpReadResult dump = readDumpFile(dir / file);
    EXPECT_EQ(dump.error, DumpReadError::kNone) << file;
    return dump;
}

// Every kind that caches: one record made before the first enable and one
// after, both read back as the kind's message, the cached one first.
TEST(DebuggerKinds, EveryKindRoundTripsWithItsCachedRecordsFirst) {
    // The lambdas below capture pad and info by reference, so both must outlive the loop over
    // kinds.
    const XINPUT_GAMEPAD pad{0x1000, 1, 2, 3, 4, 5, 6};
    const frame_info_t info = numberedRecord();
    // Each entry hides one kind behind IDebugger: writeOne puts n into some field and numberOf
    // takes it out again. For the environment, n = 1 is written as port 1001 and read back as 1.
    // The casts in writeOne are valid only while create in the same entry makes that same kind.
    struct Kind {
        const char* file;
        std::function<IDebugger*()> create;
        std::function<bool(IDebugger*, int)> writeOne;  // record n of two
        uint8_t type, subType;
        std::function<int64_t(const DumpRecord&)> numberOf;  // n back from the record
    } kinds[] = {
        {"env.morvadmp", [] { return DebuggerEnvFactory::create(); },
         [](IDebugger* d, int n) {
             return static_cast<IDebuggerEnv*>(d)->writeEnv("1.0", "dev", "user", "s", "42", "t", "game",
                                                            "10.0.0.1", 1000 + n, "10.0.0.2", "");
         },
         2, 0, [](const DumpRecord& r) { return r.as<DebuggerEnvData>()->proxy_port() - 1000; }},
        {"frame_info.morvadmp", [] { return DebuggerFrameInfoFactory::create(); },
         [&](IDebugger* d, int n) {
             // n travels in the extension, so the flag must be true; without it both records would
             // read back as 0.
             DebuggerFrameInfoArg arg{&info, true, n};
             return static_cast<IDebuggerFrameInfo*>(d)->writeFrameInfo(&arg);
         },
         4, 0,
         [](const DumpRecord& r) {
             return r.as<DebuggerFrameInfoData>()->frameinfoext().last_non_loss_pts0();
         }},
        {"perf.morvadmp", [] { return DebuggerPerfFactory::create(); },
         [](IDebugger* d, int n) {
             return static_cast<IDebuggerPerf*>(d)->writePerf(1, 2, 3, 4, 5, 6, 7, 8, 60, 5000, n, 0, 0);
         },
         5, 0, [](const DumpRecord& r) { return r.as<DebuggerPerfData>()->cpu(); }},
        {"input.morvadmp", [] { return DebuggerInputFactory::create(); },
         [](IDebugger* d, int n) { return static_cast<IDebuggerInput*>(d)->writeKeyboard(65 + n, 1); }, 6, 3,
         [](const DumpRecord& r) { return r.as<DebuggerInputKeyboardData>()->key() - 65; }},
        {"input.morvadmp", [] { return DebuggerInputFactory::create(); },
         [&](IDebugger* d, int n) { return static_cast<IDebuggerInput*>(d)->writeGCState(n, &pad); }, 6, 2,
         [](const DumpRecord& r) { return r.as<DebuggerInputGameControllerData>()->index(); }},
        {"proto_stream.morvadmp", [] { return DebuggerProtoStreamFactory::create(); },
         [](IDebugger* d, int n) {
             // These two bytes have no terminator, so the length is passed, and the payload must
             // come back as exactly "M0" or "M1".
             const char bytes[] = {'M', static_cast<char>('0' + n)};
             return static_cast<IDebuggerProtoStream*>(d)->writeStream(bytes, 2);
         },
         171, 0, [](const DumpRecord& r) { return r.payload == "M0"   ? 0
                                                  : r.payload == "M1" ? 1
                                                                      : -1; }},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.file);
        // Declared before the debugger and so destroyed after it: the folder object outlives the
        // one that writes into it.
        TempDir dir;
        std::unique_ptr<IDebugger> d(k.create());
        // The debugger is not enabled yet, so true here means the record was accepted for caching,
        // not that it reached a file.
        ASSERT_TRUE(k.writeOne(d.get(), 0));
        ASSERT_TRUE(d->enable(dir.path().c_str()));
        ASSERT_TRUE(k.writeOne(d.get(), 1));
        // The debugger still exists when the file is read below, so it is disabled first to finish
        // the file.
        d->disable();
        const DumpReadResult dump = readBack(dir, k.file);
        ASSERT_EQ(dump.records.size(), 2u);
        for (int n = 0; n < 2; ++n) {
            EXPECT_EQ(dump.records[n].type, k.type);
            EXPECT_EQ(dump.records[n].subType, k.subType);
            // Record 0 was made before enable and record 1 after, so a number equal to the index
            // shows that the cached record was written first.
            EXPECT_EQ(k.numberOf(dump.records[n]), n);
        }
    }
}

TEST(DebuggerKinds, FrameInfoCopiesEveryValueAndTheExtensionOnlyWhenFlagged) {
    TempDir dir;
    const frame_info_t info = numberedRecord();
    IDebuggerFrameInfo* d = DebuggerFrameInfoFactory::createWithFileName("unsmooth_frame_info.morvadmp");
    ASSERT_TRUE(d->enable(dir.path().c_str()));
    // The two arguments separate the flag from the value: 777 without the flag must leave no
    // extension, while 0 with the flag must leave one.
    DebuggerFrameInfoArg plain{&info, false, 777};
    DebuggerFrameInfoArg flagged{&info, true, 0};
    ASSERT_TRUE(d->writeFrameInfo(&plain));
    ASSERT_TRUE(d->writeFrameInfo(&flagged));
    // Capturing starts after the accepted writes, so the count of 2 below belongs to the two
    // refusals alone.
    LogCapture log;
    EXPECT_FALSE(d->writeFrameInfo(nullptr));
    // info is null by its default initialiser, so this call passes the null-argument check and is
    // refused by the check on the record.
    DebuggerFrameInfoArg empty{};
    EXPECT_FALSE(d->writeFrameInfo(&empty));
    EXPECT_EQ(log.count("invalid param"), 2u);
    DebuggerFrameInfoFactory::release(d);

    const DumpReadResult dump = readBack(dir, "unsmooth_frame_info.morvadmp");
    ASSERT_EQ(dump.records.size(), 2u);
    const DebuggerFrameInfoData* first = dump.records[0].as<DebuggerFrameInfoData>();
    ASSERT_NE(first, nullptr);
    // The three number ranges, 1 to 11, 101 to 110 and 201 to 209, do not overlap, so a value
    // copied into the wrong sub-message fails as clearly as one in the wrong field.
    expectNumbered(first->stream(), 1);
    expectNumbered(first->timestamp(), 101);
    expectNumbered(first->period(), 201);
    EXPECT_FALSE(first->has_frameinfoext());
    const DebuggerFrameInfoData* second = dump.records[1].as<DebuggerFrameInfoData>();
    ASSERT_NE(second, nullptr);
    // Present even with a zero value: the extension was asked for.
    EXPECT_TRUE(second->has_frameinfoext());
    EXPECT_EQ(second->frameinfoext().last_non_loss_pts0(), 0);
}

TEST(DebuggerKinds, FrameInfoFileNames) {
    struct Case {
        std::function<IDebuggerFrameInfo*()> create;
        const char* file;
    } cases[] = {
        {[] { return DebuggerFrameInfoFactory::create(); }, "frame_info.morvadmp"},
        {[] { return DebuggerFrameInfoFactory::createWithFileName(""); }, "frame_info.morvadmp"},
        {[] { return DebuggerFrameInfoFactory::createWithFileName("unsmooth_frame_info.morvadmp"); },
         "unsmooth_frame_info.morvadmp"},
    };
    const frame_info_t info = numberedRecord();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A new folder for each case matters because the first two cases expect the same file
        // name; a file left by one could otherwise hide a failure in the other.
        TempDir dir;
        IDebuggerFrameInfo* d = c.create();
        ASSERT_TRUE(d->enable(dir.path().c_str()));
        DebuggerFrameInfoArg arg{&info, false, 0};
        ASSERT_TRUE(d->writeFrameInfo(&arg));
        // Released without a disable call, so release itself must leave a file that can be read.
        DebuggerFrameInfoFactory::release(d);
        EXPECT_EQ(readBack(dir, c.file).records.size(), 1u);
    }
}

TEST(DebuggerKinds, AudioVideoStartsAtTheFirstIdrAndNeverCaches) {
    TempDir dir;
    LogCapture log;
    IDebuggerAV* d = DebuggerAVFactory::create();
    // In these tests slice 1 stands for an IDR frame and slice 3 for a frame that cannot start the
    // dump.
    const frame_info_t idr = numberedRecord(1);
    const frame_info_t other = numberedRecord(3);
    const std::string bytes = "frame";
    const int32_t len = static_cast<int32_t>(bytes.size());

    EXPECT_TRUE(d->writeVideo(&idr, bytes.data(), len));  // disabled: dropped, not cached
    ASSERT_TRUE(d->enable(dir.path().c_str()));
    // Waiting for the first IDR is not an error: the call returns true, though the frame is
    // dropped.
    EXPECT_TRUE(d->writeVideo(&other, "skipped", 7));  // before the first IDR
    EXPECT_TRUE(d->writeVideo(&idr, bytes.data(), len));
    EXPECT_TRUE(d->writeVideo(&other, "next", 4));
    d->disable();
    EXPECT_TRUE(d->writeVideo(&idr, "while off", 9));
    ASSERT_TRUE(d->enable(dir.path().c_str()));
    EXPECT_TRUE(d->writeVideo(&other, "after", 5));  // started survives disable

    EXPECT_FALSE(d->writeVideo(nullptr, "x", 1));
    EXPECT_FALSE(d->writeVideo(&idr, nullptr, 1));
    EXPECT_FALSE(d->writeVideo(&idr, "x", 0));
    EXPECT_EQ(log.count("invalid param"), 3u);
    DebuggerAVFactory::release(d);

    const DumpReadResult dump = readBack(dir, "av.morvadmp");
    // Six calls return true but only three frames are stored: "frame", "next" and "after". Each
    // stored frame makes two records, its timing and then its bytes, which gives 6.
    ASSERT_EQ(dump.records.size(), 6u);
    const char* frames[] = {"frame", "next", "after"};
    // Frame i has its timing at index 2i and its bytes at 2i + 1, so "after", with i = 2, is at 4
    // and 5.
    for (int i = 0; i < 3; ++i) {
        const DumpRecord& timing = dump.records[2 * i];
        const DumpRecord& frame = dump.records[2 * i + 1];
        EXPECT_EQ(timing.type, DDT_FRAME_INFO);
        ASSERT_NE(timing.as<DebuggerFrameInfoData>(), nullptr);
        EXPECT_FALSE(timing.as<DebuggerFrameInfoData>()->has_frameinfoext());
        EXPECT_EQ(frame.type, DDT_AV);
        EXPECT_EQ(frame.subType, DAVDT_VIDEO);
        EXPECT_EQ(frame.payload, frames[i]);
    }
    // Slice 1 in the very first record shows that the slice 3 frame sent before the IDR left no
    // timing record either.
    EXPECT_EQ(dump.records[0].as<DebuggerFrameInfoData>()->stream().slice(), 1);
}

TEST(DebuggerKinds, EnvironmentRefusesIncompleteRecordsAndNeverStoresTheSession) {
    struct Case {
        const char* name;
        const char* session;
        // Wide enough to carry ports beyond the valid range of 1 to 65535. Cut to 16 bits, 65536
        // would become 0 and 65537 would become 1, which looks valid, so the two cases together
        // catch a range check made after narrowing.
        uint32_t port;
        const char* option;
        const char* gameId;
        bool accepted;
    } cases[] = {
        {"complete", "secret-session", 8000, "opts", "g", true},
        {"highest port taken", "s", 65535, "", "g", true},
        {"port 65536", "s", 65536, "", "g", false},
        {"empty option", "s", 1, "", "g", true},
        {"port 0", "s", 0, "", "g", false},
        {"port 65537", "s", 65537, "", "g", false},
        {"null option", "s", 8000, nullptr, "g", false},
        {"empty session", "", 8000, "", "g", false},
        {"null session", nullptr, 8000, "", "g", false},
        {"empty game id", "s", 8000, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LogCapture log;
        IDebuggerEnv* d = DebuggerEnvFactory::create();
        ASSERT_TRUE(d->enable(dir.path().c_str()));
        EXPECT_EQ(d->writeEnv("1.2.3", "dev-1", "user-1", c.session, "4242", "thread-1", c.gameId, "10.1.1.1",
                              c.port, "10.2.2.2", c.option),
                  c.accepted);
        DebuggerEnvFactory::release(d);
        // Done for refused cases as well: a refusal must still leave a file that reads without
        // error, just with no records in it.
        const DumpReadResult dump = readBack(dir, "env.morvadmp");
        if (!c.accepted) {
            EXPECT_TRUE(dump.records.empty());
            EXPECT_EQ(log.count("invalid param"), 1u);
            continue;
        }
        ASSERT_EQ(dump.records.size(), 1u);
        const DebuggerEnvData* env = dump.records[0].as<DebuggerEnvData>();
        ASSERT_NE(env, nullptr);
        EXPECT_EQ(env->version(), "1.2.3");
        EXPECT_EQ(env->dev_id(), "dev-1");
        EXPECT_EQ(env->user_id(), "user-1");
        EXPECT_EQ(env->process_id(), "4242");
        EXPECT_EQ(env->thread_id(), "thread-1");
        EXPECT_EQ(env->game_id(), "g");
        EXPECT_EQ(env->proxy_ip(), "10.1.1.1");
        EXPECT_EQ(env->proxy_port(), static_cast<int32_t>(c.port));
        EXPECT_EQ(env->cgs_ip(), "10.2.2.2");
        EXPECT_EQ(env->option(), c.option);
        EXPECT_EQ(env->open_id(), "");
        EXPECT_EQ(env->session(), "");
        // Searching the raw payload finds the session text in whatever field it might land, not
        // only in session. The check has force in the "complete" case, whose session contains
        // "secret".
        EXPECT_EQ(dump.records[0].payload.find("secret"), std::string::npos);
    }
}

TEST(DebuggerKinds, InputRecordsCarryTheLeafMessageUnderItsKind) {
    TempDir dir;
    LogCapture log;
    IDebuggerInput* d = DebuggerInputFactory::create();
    ASSERT_TRUE(d->enable(dir.path().c_str()));
    // The values sit at the ends of their ranges, with a trigger at 255 and sticks at -32768 and
    // 32767, so a field that is narrowed or loses its sign on the way shows up below.
    const XINPUT_GAMEPAD pad{0x8001, 255, 7, -32768, 32767, -1, 1};
    ASSERT_TRUE(d->writeString("héllo"));
    ASSERT_TRUE(d->writeGCState(3, &pad));
    ASSERT_TRUE(d->writeReserved(1, 2));  // writes nothing
    ASSERT_TRUE(d->writeKeyboard(0x41, 1));
    ASSERT_TRUE(d->writeKeyboard(0x41, 2));  // only 1 is pressed
    // Key and pressed are both at their defaults here, which protobuf leaves out of the bytes, so
    // this covers a record with an empty payload.
    ASSERT_TRUE(d->writeMouseKey(DIMKT_NONE, 0));
    ASSERT_TRUE(d->writeMouseMove(-5, 6, 100, 200, 1920, 1080));
    ASSERT_TRUE(d->writeMouseWheel(-120, 10, 20, 30, 40));
    EXPECT_FALSE(d->writeString(""));
    EXPECT_FALSE(d->writeString(nullptr));
    EXPECT_FALSE(d->writeGCState(0, nullptr));
    EXPECT_EQ(log.count("invalid param"), 3u);
    DebuggerInputFactory::release(d);

    const DumpReadResult dump = readBack(dir, "input.morvadmp");
    // Eight calls were accepted, but writeReserved stores nothing, which leaves seven records; the
    // three refused calls add none.
    ASSERT_EQ(dump.records.size(), 7u);
    std::vector<int> subTypes;
    for (const DumpRecord& r : dump.records) {
        EXPECT_EQ(r.type, DDT_INPUT);
        subTypes.push_back(r.subType);
    }
    // Comparing the whole list checks the order of the records as well as their kinds, which the
    // fixed indexes used below depend on.
    EXPECT_EQ(subTypes, (std::vector<int>{DIDT_STRING, DIDT_GAMECONTROLLER, DIDT_KEYBOARD, DIDT_KEYBOARD,
                                          DIDT_MOUSE_KEY, DIDT_MOUSE_MOVE, DIDT_MOUSE_WHEEL}));
    EXPECT_EQ(dump.records[0].as<DebuggerInputStringData>()->str(), "héllo");
    const auto* gc = dump.records[1].as<DebuggerInputGameControllerData>();
    EXPECT_EQ(gc->index(), 3);
    EXPECT_EQ(gc->buttons(), 0x8001);  // unsigned: Y is 32768, not negative
    EXPECT_EQ(gc->lt(), 255);
    EXPECT_EQ(gc->rt(), 7);
    EXPECT_EQ(gc->lx(), -32768);
    EXPECT_EQ(gc->ly(), 32767);
    EXPECT_EQ(gc->rx(), -1);
    EXPECT_EQ(gc->ry(), 1);
    // writeGCState does not set trace, so it reads back as its default.
    EXPECT_EQ(gc->trace(), 0);
    EXPECT_TRUE(dump.records[2].as<DebuggerInputKeyboardData>()->pressed());
    EXPECT_FALSE(dump.records[3].as<DebuggerInputKeyboardData>()->pressed());
    EXPECT_EQ(dump.records[4].payload, "");  // button 0 released: all zero
    const auto* move = dump.records[5].as<DebuggerInputMouseMoveData>();
    EXPECT_EQ(move->rx(), -5);
    EXPECT_EQ(move->h(), 1080);
    const auto* wheel = dump.records[6].as<DebuggerInputMouseWheelData>();
    EXPECT_EQ(wheel->z(), -120);
    EXPECT_EQ(wheel->h(), 40);
}

TEST(DebuggerKinds, PerformanceKeepsIntervalsInOrderWithoutTotal) {
    TempDir dir;
    IDebuggerPerf* d = DebuggerPerfFactory::create();
    ASSERT_TRUE(d->enable(dir.path().c_str()));
    // The first eight arguments are the intervals, numbered so that a swapped pair would show. The
    // ninth is 4294967356, wider than 32 bits, and its low half is the 60 expected for fps below.
    ASSERT_TRUE(
        d->writePerf(201, 202, 203, 204, 205, 206, 207, 208, (int64_t{1} << 32) + 60, -1, 12, 345, 678));
    DebuggerPerfFactory::release(d);
    const DumpReadResult dump = readBack(dir, "perf.morvadmp");
    ASSERT_EQ(dump.records.size(), 1u);
    const DebuggerPerfData* perf = dump.records[0].as<DebuggerPerfData>();
    ASSERT_NE(perf, nullptr);
    // The period message has nine fields and writePerf supplies eight intervals, so the last
    // field, total, is left out here and checked for 0 on the next line.
    expectNumbered(perf->period(), 201, /*skipLast=*/1);
    EXPECT_EQ(perf->period().total(), 0);
    EXPECT_EQ(perf->fps(), 60);  // low 32 bits
    EXPECT_EQ(perf->bitrate(), -1);
    EXPECT_EQ(perf->cpu(), 12);
    EXPECT_EQ(perf->ram(), 345);
    EXPECT_EQ(perf->handle(), 678);
}

TEST(DebuggerKinds, ReleaseOfAnEnabledDebuggerLeavesACompleteFile) {
    TempDir dir;
    IDebuggerInput* d = DebuggerInputFactory::create();
    ASSERT_TRUE(d->enable(dir.path().c_str()));
    constexpr int kRecords = 5000;
    // rx carries the loop index, so the last record can be recognised: it must hold 4999.
    for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(d->writeMouseMove(i, 0, 0, 0, 0, 0));
    // No disable call comes before this, so release has to get every accepted record into the file
    // before the dump is read.
    DebuggerInputFactory::release(d);
    const DumpReadResult dump = readBack(dir, "input.morvadmp");
    ASSERT_EQ(dump.records.size(), static_cast<size_t>(kRecords));
    EXPECT_EQ(dump.records.back().as<DebuggerInputMouseMoveData>()->rx(), kRecords - 1);

    // Release of nothing does nothing.
    DebuggerAVFactory::release(nullptr);
    DebuggerEnvFactory::release(nullptr);
    DebuggerFrameInfoFactory::release(nullptr);
    DebuggerInputFactory::release(nullptr);
    DebuggerPerfFactory::release(nullptr);
    DebuggerProtoStreamFactory::release(nullptr);
}

}  // namespace
}  // namespace cg::client::debug
