#include "brisel-sdk/connection/fec_input/fec_handler.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brisel-sdk/common/byte_order.h"
#include "brisel-sdk/common/memory_pool.h"
#include "brisel-sdk/log/log.h"
#include "tests/peers/fec_sender/fec_sender.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stands in for the engine: records every datagram handed to it.
std::vector<Bytes> g_engine;
int g_engineResult = 0;
int recordInput(bsx_pcb*, const uint8_t* data, int length) {
    g_engine.emplace_back(data, data + length);
    return g_engineResult;
}

std::vector<std::string> g_lines;
int collect(int, const char* line) {
    g_lines.emplace_back(line);
    return 0;
}

int fakeEngineStorage;
bsx_pcb* const kEngine = reinterpret_cast<bsx_pcb*>(&fakeEngineStorage);

class FecHandlerTest : public testing::Test {
protected:
    void SetUp() override {
        g_engine.clear();
        g_lines.clear();
        g_engineResult = 0;
        brisel::setLogLevel(brisel::kLogVerbose);
        brisel::setLogCallback(collect);
        handler.setEngineInput(recordInput);
    }
    void TearDown() override { brisel::setLogCallback(nullptr); }

    int input(const Bytes& d) {
        return bsx_fec_input(&handler, kEngine, d.data(), static_cast<int>(d.size()));
    }

    static int countLines(const std::string& text) {
        int c = 0;
        for (const auto& l : g_lines)
            if (l.find(text) != std::string::npos) ++c;
        return c;
    }

    static Bytes stream(size_t n, unsigned seed) {
        std::mt19937 rng(seed);
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        return b;
    }

    brisel::FecHandler handler{kEngine};
    // Decoders alive at most: the highest group and the window behind it.
    static constexpr size_t kWindowGroups = brisel::FecHandler::kGroupWindow + 1;
};

uint32_t seqOf(const Bytes& d) {
    uint32_t v;
    brisel::getUint32(d.data() + 4, &v);
    return v;
}
uint32_t ackOf(const Bytes& d) {
    uint32_t v;
    brisel::getUint32(d.data() + 8, &v);
    return v;
}

TEST_F(FecHandlerTest, PlainSegmentGoesToTheEngineWhole) {
    fecpeer::SegmentFields s;
    s.seq = 1;
    s.ack = 777;
    s.window = 100;
    s.withFec = false;
    const Bytes payload = stream(10, 1);
    const Bytes d = fecpeer::buildSegment(s, payload.data(), payload.size());
    g_engineResult = 10;
    EXPECT_EQ(input(d), 10);
    ASSERT_EQ(g_engine.size(), 1u);
    EXPECT_EQ(g_engine[0], d);
    EXPECT_EQ(handler.lastAck(), 777u);
}

TEST_F(FecHandlerTest, MissingDataSegmentIsRebuiltAtItsSequence) {
    const int sz = 1404;
    fecpeer::FecSender sender(4, 6, sz, 5000, 9);
    sender.setAck(4242);
    const Bytes data = stream(3 * sz + 300, 2);
    std::vector<fecpeer::FecDatagram> group = sender.send(data.data(), data.size());
    ASSERT_TRUE(group.empty());
    group = sender.flush();  // 4 data (the last 300 bytes), 2 repair
    ASSERT_EQ(group.size(), 6u);

    EXPECT_EQ(input(group[0].bytes), 0);
    EXPECT_EQ(input(group[1].bytes), 0);
    EXPECT_EQ(input(group[3].bytes), 0);
    ASSERT_EQ(g_engine.size(), 3u);
    EXPECT_EQ(input(group[4].bytes), brisel::kFecRepairConsumed);
    // The rebuilt segment first, then the repair segment's header alone.
    ASSERT_EQ(g_engine.size(), 5u);
    const Bytes& rebuilt = g_engine[3];
    ASSERT_EQ(rebuilt.size(), 30u + sz);
    EXPECT_EQ(rebuilt[0], 0x6C);
    EXPECT_EQ(rebuilt[1], 0x6F);
    EXPECT_EQ(rebuilt[2], 4);   // ACK
    EXPECT_EQ(rebuilt[3], 30);  // header length
    EXPECT_EQ(seqOf(rebuilt), 5000u + 2 * sz);
    EXPECT_EQ(ackOf(rebuilt), 4242u);
    EXPECT_EQ(rebuilt[12], 0);  // window 0
    EXPECT_EQ(rebuilt[13], 0);
    // Kind-55 mark: the data segment's own option contents, redundant clear.
    const Bytes& original = group[2].bytes;
    EXPECT_EQ(rebuilt[14], 55);
    EXPECT_EQ(rebuilt[15], 16);
    EXPECT_EQ(Bytes(rebuilt.begin() + 16, rebuilt.begin() + 30),
              Bytes(original.begin() + 16, original.begin() + 30));
    EXPECT_EQ(Bytes(rebuilt.begin() + 30, rebuilt.end()),
              Bytes(data.begin() + 2 * sz, data.begin() + 3 * sz));
    EXPECT_EQ(g_engine[4], Bytes(group[4].bytes.begin(), group[4].bytes.begin() + 36));
    EXPECT_EQ(handler.rebuiltSegments(), 1u);
    EXPECT_EQ(
        countLines("reconstruct,seq:" + std::to_string(5000 + 2 * sz) + ", ack:4242, group:9, index:2\n"), 1);

    // The group is done: the second repair changes nothing but its header.
    EXPECT_EQ(input(group[5].bytes), brisel::kFecRepairConsumed);
    EXPECT_EQ(g_engine.size(), 6u);
    EXPECT_EQ(handler.rebuiltSegments(), 1u);
}

TEST_F(FecHandlerTest, LossesUpToTheRepairCountRebuildEveryDataSegment) {
    // k = 10, n = 14; in each group a different set of up to 4 data segments
    // is lost, the short last segment included.
    const int sz = 500;
    fecpeer::FecSender sender(10, 14, sz, 1, 1);
    const Bytes data = stream(10 * sz * 5 + 123, 3);
    std::vector<fecpeer::FecDatagram> all = sender.send(data.data(), data.size());
    for (auto& d : sender.flush()) all.push_back(d);
    std::mt19937 rng(17);
    // Expected stream content by sequence, from what reaches the engine.
    Bytes got(data.size(), 0);
    std::vector<bool> have(data.size(), false);
    uint64_t dropped = 0;
    size_t i = 0;
    while (i < all.size()) {
        const uint32_t gid = all[i].groupId;
        size_t end = i;
        while (end < all.size() && all[end].groupId == gid) ++end;
        std::vector<int> dataIdx;
        for (size_t j = i; j < end; ++j)
            if (!all[j].repair) dataIdx.push_back(static_cast<int>(j));
        std::shuffle(dataIdx.begin(), dataIdx.end(), rng);
        // At least one data segment must arrive: the group's sequences are
        // deduced from one.
        const size_t lose = std::min<size_t>({4, gid % 5, dataIdx.size() - 1});
        std::vector<bool> drop(all.size(), false);
        for (size_t l = 0; l < lose; ++l) drop[dataIdx[l]] = true;
        dropped += lose;
        for (size_t j = i; j < end; ++j)
            if (!drop[j]) input(all[j].bytes);
        i = end;
    }
    for (const Bytes& d : g_engine) {
        if (d[3] == 36 && d.size() == 36) continue;  // repair headers
        const size_t off = seqOf(d) - 1;
        for (size_t b = d[3]; b < d.size(); ++b) {
            got[off + b - d[3]] = d[b];
            have[off + b - d[3]] = true;
        }
    }
    EXPECT_EQ(handler.rebuiltSegments(), dropped);
    EXPECT_EQ(std::count(have.begin(), have.end(), false), 0);
    EXPECT_EQ(got, data);
}

TEST_F(FecHandlerTest, RepairWithoutPayloadAndCompleteOptionsAreNotFecWork) {
    // A repair header alone: consumed, nothing reaches the engine.
    fecpeer::SegmentFields repair;
    repair.fec = {4, 4, 6, 3, true, 100, 100};
    EXPECT_EQ(input(fecpeer::buildSegment(repair, nullptr, 0)), brisel::kFecRepairConsumed);
    EXPECT_TRUE(g_engine.empty());

    // k = n: the option is treated as absent; the datagram is a plain segment.
    fecpeer::SegmentFields full;
    full.seq = 10;
    full.ack = 55;
    full.fec = {0, 4, 4, 3, false, 100, 100};
    const Bytes payload(100, 7);
    const Bytes d = fecpeer::buildSegment(full, payload.data(), payload.size());
    g_engineResult = 100;
    EXPECT_EQ(input(d), 100);
    ASSERT_EQ(g_engine.size(), 1u);
    EXPECT_EQ(g_engine[0], d);
    EXPECT_EQ(handler.decoderCount(), 0u);
    EXPECT_EQ(handler.lastAck(), 55u);
}

TEST_F(FecHandlerTest, GroupsFarBehindAreDroppedAndStaleGroupsErased) {
    const Bytes payload(100, 1);
    auto dataSeg = [&](uint32_t gid, uint16_t index) {
        fecpeer::SegmentFields s;
        s.seq = gid * 1000 + index * 100;
        s.fec = {index, 4, 6, gid, false, 100, 100};
        return fecpeer::buildSegment(s, payload.data(), payload.size());
    };
    for (uint32_t gid = 40; gid <= 60; ++gid) input(dataSeg(gid, 0));
    EXPECT_EQ(handler.decoderCount(), 21u);
    input(dataSeg(75, 0));
    EXPECT_EQ(handler.highestGroupId(), 75u);
    // Groups below 75 - 20 are gone, each logged as not decoded.
    EXPECT_EQ(handler.decoderCount(), 7u);  // 55..60 and 75
    EXPECT_EQ(handler.deducerCount(), 7u);
    EXPECT_EQ(countLines("FecDecoder was clean but not decoded, group:40, k:4, n:6, inputIndex:1\n"), 1);

    // Group 50 after 75: no FEC work, but the engine still gets the segment.
    g_engine.clear();
    input(dataSeg(50, 1));
    EXPECT_EQ(g_engine.size(), 1u);
    EXPECT_EQ(handler.decoderCount(), 7u);
    // Group 55 (exactly 20 behind) is still taken.
    input(dataSeg(55, 1));
    EXPECT_EQ(handler.decoderCount(), 7u);
}

TEST_F(FecHandlerTest, HostileDatagramsAreRejectedWithoutHarm) {
    const Bytes payload(2047, 0x5A);
    auto seg = [&](fecpeer::FecFields f, size_t len) {
        fecpeer::SegmentFields s;
        s.seq = 100;
        s.fec = f;
        return fecpeer::buildSegment(s, payload.data(), len);
    };
    Bytes badMagic = seg({0, 4, 6, 1, false, 10, 10}, 10);
    badMagic[0] = 0x12;
    Bytes pastHeader = seg({0, 4, 6, 1, false, 10, 10}, 10);
    pastHeader[15] = 30;  // FEC option length running past the 36-byte header
    Bytes zeroLength = seg({0, 4, 6, 1, false, 10, 10}, 10);
    zeroLength[14] = 9;  // unknown kind
    zeroLength[15] = 0;  // would not advance
    Bytes headerPastEnd = seg({0, 4, 6, 1, false, 10, 10}, 0);
    headerPastEnd[3] = 40;
    Bytes headerBelow14 = seg({0, 4, 6, 1, false, 10, 10}, 10);
    headerBelow14[3] = 8;
    const Bytes tiny = {0x6C, 0x6F, 4, 14, 0, 0};

    struct Case {
        const char* name;
        Bytes datagram;
        int result;
        size_t engineCalls;
    };
    const Case cases[] = {
        {"wrong magic", badMagic, brisel::kFecWrongMagic, 0},
        {"option past header length", pastHeader, brisel::kFecHeaderLenError, 0},
        {"option length 0", zeroLength, brisel::kFecHeaderLenError, 0},
        {"6 bytes", tiny, brisel::kFecShortDatagram, 0},
        {"header length past the end", headerPastEnd, brisel::kFecShortDatagram, 0},
        {"header length below 14", headerBelow14, brisel::kFecShortDatagram, 0},
        // Accepted as segments, but refused as FEC work; each still reaches the engine.
        {"symbol size 2047", seg({0, 4, 6, 2, false, 2047, 2047}, 2047), 0, 1},
        {"last length past symbol", seg({0, 4, 6, 3, false, 2000, 100}, 100), 0, 1},
        {"k = 0", seg({0, 0, 6, 4, false, 100, 100}, 100), 0, 1},
        {"index beyond n", seg({9, 4, 6, 5, false, 100, 100}, 100), 0, 1},
        {"payload longer than symbol", seg({0, 4, 6, 6, false, 100, 50}, 100), 0, 1},
        {"n above 256", seg({0, 4, 1000, 7, false, 100, 100}, 100), 0, 1},
    };
    for (const Case& c : cases) {
        g_engine.clear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(input(c.datagram), c.result) << c.name;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_engine.size(), c.engineCalls) << c.name;
    }
    EXPECT_EQ(bsx_fec_input(&handler, kEngine, nullptr, 100), brisel::kFecShortDatagram);
    EXPECT_EQ(bsx_fec_input(&handler, nullptr, tiny.data(), 6), brisel::kFecShortDatagram);
    EXPECT_EQ(bsx_fec_input(nullptr, kEngine, tiny.data(), 6), brisel::kFecShortDatagram);
    // The six datagrams this layer refused; a caller's null arguments are not peer input.
    EXPECT_EQ(handler.malformedDatagrams(), 6u);
    EXPECT_EQ(countLines("fec Bad magic:126f\n"), 1);
    EXPECT_EQ(countLines("fec header len error\n"), 2);

    // A refused group never rebuilds, even once it has k symbols.
    g_engine.clear();
    for (uint16_t i = 1; i < 6; ++i) input(seg({i, 4, 6, 2, i >= 4, 2047, 2047}, 2047));
    EXPECT_EQ(handler.rebuiltSegments(), 0u);
    for (const Bytes& d : g_engine) EXPECT_NE(d[3], 30) << "a rebuilt segment was injected";
}

// One segment that does not fit the group set up by its first segment (its
// geometry, its index, or a payload cut short), sent while the group misses
// data index 2: taken as a symbol, it would complete the group with a wrong
// symbol and the "rebuilt" segment would carry wrong bytes into the stream.
// It is refused and counted; the genuine repair that follows rebuilds index
// 2 byte-exact.
TEST_F(FecHandlerTest, SegmentsThatDoNotFitTheGroupTakeNoPartInIt) {
    const int sz = 1000;
    struct Case {
        const char* name;
        fecpeer::FecFields fec;  // group 3; the genuine group is k 4, n 6, symbol size 1000
        int payload;
        int engineResult;  // what bsx_fec_input gives for it
    };
    const Case cases[] = {
        {"k differs", {4, 3, 6, 3, true, sz, sz}, sz, brisel::kFecRepairConsumed},
        {"n differs", {4, 4, 8, 3, true, sz, sz}, sz, brisel::kFecRepairConsumed},
        {"symbol size differs", {4, 4, 6, 3, true, 600, 600}, 600, brisel::kFecRepairConsumed},
        {"repair at a data index", {2, 4, 6, 3, true, sz, sz}, sz, brisel::kFecRepairConsumed},
        {"data at a repair index", {4, 4, 6, 3, false, sz, sz}, sz, 0},
        {"repair cut short", {4, 4, 6, 3, true, sz, sz}, sz - 100, brisel::kFecRepairConsumed},
        {"data cut short", {2, 4, 6, 3, false, sz, sz}, sz - 1, 0},
    };
    const Bytes data = stream(4 * sz, 31);
    const Bytes forgedSymbol = stream(sz, 32);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_engine.clear();
        brisel::FecHandler fresh(kEngine);
        fresh.setEngineInput(recordInput);
        fecpeer::FecSender sender(4, 6, sz, 9000, 3);
        std::vector<fecpeer::FecDatagram> group = sender.send(data.data(), data.size());
        ASSERT_EQ(group.size(), 6u);
        auto in = [&](const Bytes& d) {
            return bsx_fec_input(&fresh, kEngine, d.data(), static_cast<int>(d.size()));
        };
        for (int i : {0, 1, 3}) in(group[i].bytes);

        fecpeer::SegmentFields forged;
        forged.seq = 9000 + 2 * sz;
        forged.fec = c.fec;
        const Bytes d = fecpeer::buildSegment(forged, forgedSymbol.data(), static_cast<size_t>(c.payload));
        EXPECT_EQ(in(d), c.engineResult);
        EXPECT_EQ(fresh.refusedSegments(), 1u);
        EXPECT_EQ(fresh.rebuiltSegments(), 0u);

        EXPECT_EQ(in(group[4].bytes), brisel::kFecRepairConsumed);
        ASSERT_EQ(fresh.rebuiltSegments(), 1u);
        const Bytes* rebuilt = nullptr;
        for (const Bytes& e : g_engine)
            if (e.size() > 30 && e[14] == 55) rebuilt = &e;
        ASSERT_NE(rebuilt, nullptr);
        EXPECT_EQ(seqOf(*rebuilt), 9000u + 2 * sz);
        EXPECT_EQ(Bytes(rebuilt->begin() + 30, rebuilt->end()),
                  Bytes(data.begin() + 2 * sz, data.begin() + 3 * sz));
    }
}

// A forged FEC segment with a group id far from the sender's numbering,
// before the first honest group or among them, whole or cut short: it never
// takes FEC away for good. In every group after it one data segment is lost
// and rebuilt byte-exact; a far-ahead id is counted and never adopted, and
// ids seen before the honest ones give way once the honest ones keep coming.
TEST_F(FecHandlerTest, AForgedGroupIdCannotTurnFecOff) {
    const int sz = 500;
    constexpr int kGroups = 12;
    struct Case {
        const char* name;
        bool first;        // sent before any honest segment (else after group 0)
        uint32_t groupId;  // the honest groups are 100..111
        bool redundant;
        int payload;
        int rebuiltAtLeast;  // of the kGroups - 1 losses after group 0
        uint64_t farAhead;   // counted as far ahead
        uint64_t reanchors;  // the window moved to the honest groups
    };
    const Case cases[] = {
        {"repair far ahead", false, 0xFFFFFF00u, true, sz, kGroups - 1, 1, 0},
        {"data far ahead", false, 5000, false, sz, kGroups - 1, 1, 0},
        {"cut repair far ahead", false, 0x7FFFFFFFu, true, 10, kGroups - 1, 1, 0},
        {"repair just inside the advance", false, 100 + 255, true, sz, kGroups - 3, 0, 1},
        {"repair far ahead before the first group", true, 0xFFFFFF00u, true, sz, kGroups - 3, 0, 1},
        // The honest ids lie within the advance of it: the window simply moves on.
        {"repair behind before the first group", true, 3, true, sz, kGroups - 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_engine.clear();
        brisel::FecHandler fresh(kEngine);
        fresh.setEngineInput(recordInput);
        auto in = [&](const Bytes& d) {
            bsx_fec_input(&fresh, kEngine, d.data(), static_cast<int>(d.size()));
        };
        const Bytes forgedSymbol = stream(static_cast<size_t>(c.payload), 40);
        fecpeer::SegmentFields forged;
        forged.seq = 1;
        forged.fec = {static_cast<uint16_t>(c.redundant ? 4 : 0), 4, 6, c.groupId, c.redundant, sz, sz};
        const Bytes forgedDatagram = fecpeer::buildSegment(forged, forgedSymbol.data(), forgedSymbol.size());

        fecpeer::FecSender sender(4, 6, sz, 7000, 100);
        const Bytes data = stream(static_cast<size_t>(4 * sz * kGroups), 41);
        const std::vector<fecpeer::FecDatagram> all = sender.send(data.data(), data.size());
        ASSERT_EQ(all.size(), static_cast<size_t>(6 * kGroups));
        if (c.first) in(forgedDatagram);
        for (const fecpeer::FecDatagram& d : all) {
            const uint32_t group = d.groupId - 100;
            // Group 0 arrives whole; later groups lose data index 1.
            if (group > 0 && !d.repair && d.index == 1) continue;
            in(d.bytes);
            if (!c.first && group == 0 && d.index == 5) in(forgedDatagram);
        }
        EXPECT_GE(fresh.rebuiltSegments(), static_cast<uint64_t>(c.rebuiltAtLeast));
        EXPECT_EQ(fresh.farAheadSegments(), c.farAhead);
        EXPECT_EQ(fresh.reanchors(), c.reanchors);
        EXPECT_EQ(fresh.highestGroupId(), 100u + kGroups - 1);
        // The last group's lost segment came back byte-exact.
        const uint32_t lastStart = 7000 + static_cast<uint32_t>(4 * sz * (kGroups - 1) + sz);
        const Bytes* rebuilt = nullptr;
        for (const Bytes& e : g_engine)
            if (e.size() > 30 && e[14] == 55 && seqOf(e) == lastStart) rebuilt = &e;
        ASSERT_NE(rebuilt, nullptr);
        EXPECT_EQ(Bytes(rebuilt->begin() + 30, rebuilt->end()),
                  Bytes(data.begin() + (lastStart - 7000), data.begin() + (lastStart - 7000) + sz));
        // Nothing of the forged group was kept.
        EXPECT_LE(fresh.decoderCount(), FecHandlerTest::kWindowGroups);
    }
}

// Refused datagrams are counted by kind; each kind's log line is written for
// its 1st, 2nd, 4th, ... occurrence, so a flood leaves a handful of lines.
TEST_F(FecHandlerTest, MalformedDatagramsAreCountedAndTheirLogIsBounded) {
    Bytes badMagic = {0x12, 0x34, 4, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2};
    const Bytes tiny = {0x6C, 0x6F, 4};
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(input(badMagic), brisel::kFecWrongMagic);
        EXPECT_EQ(input(tiny), brisel::kFecShortDatagram);
    }
    EXPECT_EQ(handler.malformedDatagrams(), 2000u);
    EXPECT_TRUE(g_engine.empty());
    EXPECT_EQ(countLines("fec Bad magic:1234\n"), 10);  // 1, 2, 4, ..., 512
    EXPECT_EQ(countLines("fec short datagram, len:3\n"), 10);
}

}  // namespace

namespace {

// Spare wrappers in the process-wide pool: a spare comes back with 1500
// bytes, a newly made one with the size asked for.
int spareWrappers() {
    brisel::DataWrapperMemoryPool& pool = brisel::getDataWrapperMemoryPool();
    std::vector<std::shared_ptr<brisel::DataWrapper>> taken;
    int spares = 0;
    for (;;) {
        auto w = pool.get(7);
        const bool fresh = w->capacity() == 7;
        if (!fresh) {
            ++spares;
            taken.push_back(std::move(w));
        } else {
            break;
        }
    }
    for (auto& w : taken) pool.put(std::move(w));
    return spares;
}

TEST(FecHandlerPool, ReservationFollowsHandlersAliveNotHandlersEverMade) {
    const int before = spareWrappers();
    { brisel::FecHandler first; }
    const int one = spareWrappers();
    EXPECT_GE(one, 30);
    for (int i = 0; i < 20; ++i) brisel::FecHandler reconnect;
    EXPECT_EQ(spareWrappers(), one);
    {
        brisel::FecHandler a, b, c;
        EXPECT_GE(spareWrappers(), 90);
    }
    EXPECT_LE(spareWrappers(), std::max(before, 90));
}

}  // namespace

namespace {

// Each connection's handler lives on one thread, but the wrapper pool and the
// code tables are process-wide: handlers on different threads must not race.
thread_local uint64_t t_rebuiltBytes = 0;
int countRebuilt(bsx_pcb*, const uint8_t* data, int length) {
    if (length > 30 && data[14] == 55) t_rebuiltBytes += static_cast<uint64_t>(length - 30);
    return 0;
}

TEST(FecHandlerThreads, HandlersOnSeparateThreadsShareThePool) {
    brisel::setLogLevel(brisel::kLogPlain);
    constexpr int kThreads = 4;
    std::vector<uint64_t> rebuilt(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &rebuilt] {
            brisel::FecHandler handler(kEngine);
            handler.setEngineInput(countRebuilt);
            fecpeer::FecSender sender(8, 10, 700, 1, 1);
            Bytes data(8 * 700 * 6);
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * (t + 3));
            for (const auto& d : sender.send(data.data(), data.size())) {
                if (!d.repair && (d.index == 1 || d.index == 5)) continue;  // lost
                bsx_fec_input(&handler, kEngine, d.bytes.data(), static_cast<int>(d.bytes.size()));
            }
            rebuilt[t] = t_rebuiltBytes;
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(rebuilt[t], 6u * 2 * 700) << "thread " << t;
}

}  // namespace
