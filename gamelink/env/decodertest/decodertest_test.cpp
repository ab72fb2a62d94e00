/*
 * Runs the decoder test end to end on small files written for each case, then drives
 * NaluFileReader directly, with buffers small enough to force refills. Recorder sits between the
 * threads: the callbacks store what they get under its mutex, and the test body waits for the
 * closing callback before it reads the results. Streams come from an H.264 encoder where pictures
 * must be decoded, and from hand-built units where only parsing, sizes or errors matter.
 */
#include "gamelink/env/decodertest/decodertest.h"

#include "gamelink/env/decodertest/nalu_file_reader.h"
#include "gamelink/h264/h264_test_stream.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/media/test_pattern.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace cg::client::env;

// A file in the test's temporary folder, removed at the end.
class TempFile {
public:
    TempFile(const std::string& name, const std::vector<uint8_t>& bytes) {
        m_path = m_dir.path(name);
        std::FILE* f = std::fopen(m_path.c_str(), "wb");
        // data() of an empty vector may be null, so nothing is written then and the file just
        // stays empty.
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    const char* path() const { return m_path.c_str(); }

private:
    const morva::platform::testing::TempTree m_dir;
    std::string m_path;
};

class Recorder : public DecoderTestCallback {
public:
    void onDecoderTestBegin(int zero, int width, int height) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_zero = zero;
        m_width = width;
        m_height = height;
        m_begun = true;
        m_cv.notify_all();
        // Keeps the decoder test's thread inside its callback while m_holdBegin is set. The wait
        // releases the mutex, so waitBegun and holdBegin can still take it.
        m_cv.wait(lock, [this] { return !m_holdBegin; });
    }
    void onDecoderTestFrame(int64_t begin, int64_t end, void**, int*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_LE(begin, end);
        ++m_frames;
    }
    void onDecoderTestComplete() override { finish(0, ""); }
    void onDecoderTestError(int module, int code, int subCode, const char* message) override {
        // The module number is written out, so a changed kModuleEnvironment fails here.
        EXPECT_EQ(module, 3);
        EXPECT_EQ(subCode, 0);
        finish(code, message);
    }
    // Waits (generously) for the end; false when it never came.
    bool waitEnd() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers an end that came before this call: m_ended is then already true and
        // the wait returns at once.
        return m_cv.wait_for(lock, std::chrono::seconds(120), [this] { return m_ended; });
    }
    void waitBegun() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(120), [this] { return m_begun; });
    }
    void holdBegin(bool hold) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdBegin = hold;
        m_cv.notify_all();
    }

    // Read by the tests without the lock, once waitEnd has returned or when no thread was started.
    // The -1 values differ from the 0 of a good run, so a callback that never came shows up.
    int m_zero = -1, m_width = 0, m_height = 0, m_frames = 0, m_code = -1;
    std::string m_message;
    bool m_begun = false, m_ended = false;

private:
    void finish(int code, const char* message) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_code = code;
        m_message = message;
        m_ended = true;
        // Notified under the lock, so a waiter cannot return, and the recorder cannot be
        // destroyed, before notify_all is done.
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_holdBegin = false;
};

struct TestDeleter {
    void operator()(IDecoderTest* t) const { DecoderTestFactory::destroy(t); }
};
using TestPtr = std::unique_ptr<IDecoderTest, TestDeleter>;

// Returns an empty stream when no encoder could be made. The tests that decode to the end assert
// on that first, so the failure is not mistaken for one of the decoder test.
std::vector<uint8_t> patternStream(int frames, std::vector<size_t>* auSizes = nullptr) {
    auto encoder = media::makeH264PatternEncoder(320, 240, 30, 600000);
    std::vector<uint8_t> out;
    if (!encoder) return out;
    for (const auto& f : media::encodePatternStream(*encoder, 0, frames, 10)) {
        out.insert(out.end(), f.data.begin(), f.data.end());
        if (auSizes) auSizes->push_back(f.data.size());
    }
    return out;
}

// One object goes through all the cases, which also shows that a refused start leaves it idle: had
// m_path stayed set, the next case would log "invalid param" in place of its own message.
TEST(DecoderTest, StartRefusesBadArguments) {
    TempFile file("stream.264", {0, 0, 0, 1, 0x67});
    Recorder cb;
    struct Case {
        const char* name;
        const char* path;
        bool withCallback;
        const char* logged;
    };
    const std::string dir = std::string(file.path()).substr(0, std::string(file.path()).rfind('/'));
    // Has the right extension and lies in a folder that exists, so start gets as far as fopen. The
    // /tmp names need no file, since the extension is checked before that.
    const std::string missing = dir + "/missing.264";
    const Case cases[] = {
        {"null path", nullptr, true, "invalid param"},
        {"empty path", "", true, "invalid param"},
        {"no callback", file.path(), false, "invalid param"},
        {"no dot", "/tmp/stream264", true, "/tmp/stream264 is not supported"},
        {"upper-case extension", "/tmp/a.H264", true, ".H264 file is not supported"},
        {"further extension", "/tmp/a.264.bak", true, ".bak file is not supported"},
        {"missing file", missing.c_str(), true, "open file"},
    };
    TestPtr test(DecoderTestFactory::create());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture log;
        EXPECT_FALSE(test->start(c.path, nullptr, true, c.withCallback ? &cb : nullptr));
        EXPECT_TRUE(log.has(c.logged)) << log.dump();
    }
    EXPECT_FALSE(cb.m_begun);
}

TEST(DecoderTest, DecodesEveryAccessUnitOfAFileAndCompletes) {
    std::vector<size_t> sizes;
    auto stream = patternStream(30, &sizes);
    ASSERT_FALSE(stream.empty());
    TempFile file("pattern.264", stream);
    Recorder cb;
    TestPtr test(DecoderTestFactory::create());
    test_support::LogCapture log;
    ASSERT_TRUE(test->start(file.path(), nullptr, true, &cb));
    ASSERT_TRUE(cb.waitEnd());
    // Needed before the second run: the object still counts as running after its thread has
    // finished, and start would refuse.
    test->stop();
    EXPECT_EQ(cb.m_code, 0) << cb.m_message;
    EXPECT_EQ(cb.m_zero, 0);
    EXPECT_EQ(cb.m_width, 320);
    EXPECT_EQ(cb.m_height, 240);
    EXPECT_EQ(cb.m_frames, 30);
    EXPECT_TRUE(log.has("open decoder sw_dec_")) << log.dump();

    // Idle again: the same object runs a second test.
    Recorder again;
    ASSERT_TRUE(test->start(file.path(), nullptr, true, &again));
    ASSERT_TRUE(again.waitEnd());
    EXPECT_EQ(again.m_frames, 30);
}

TEST(DecoderTest, SecondStartWhileRunningIsRefused) {
    auto stream = patternStream(5);
    ASSERT_FALSE(stream.empty());
    TempFile file("pattern.264", stream);
    Recorder cb;
    // Set before start, or the thread could pass onDecoderTestBegin before the hold takes effect.
    cb.holdBegin(true);
    TestPtr test(DecoderTestFactory::create());
    ASSERT_TRUE(test->start(file.path(), nullptr, true, &cb));
    cb.waitBegun();
    Recorder other;
    EXPECT_FALSE(test->start(file.path(), nullptr, true, &other));
    // Must come before the test object is destroyed, whose join would otherwise wait forever on
    // the held callback.
    cb.holdBegin(false);
    ASSERT_TRUE(cb.waitEnd());
    EXPECT_EQ(cb.m_code, 0);
}

TEST(DecoderTest, ErrorsReachTheCallback) {
    using namespace h264test;
    SpsSpec sps;
    // A good sequence parameter set follows, so the case shows that only the first unit is
    // considered.
    std::vector<uint8_t> ppsFirst = makePps(PpsSpec{});
    append(ppsFirst, makeSps(sps));
    std::vector<uint8_t> noPrefix(64, 0x11);
    // The header byte 0x67 has type 7 in its low five bits, but a single byte of content follows,
    // too little to parse.
    std::vector<uint8_t> badSps = {0, 0, 0, 1, 0x67, 0x42};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool software;
        int code;
    };
    const Case cases[] = {
        {"first unit is a picture parameter set", ppsFirst, true, kDecoderTestNoSps},
        {"first unit is a sequence parameter set that does not parse", badSps, true, kDecoderTestNoSps},
        {"no unit prefix", noPrefix, true, kDecoderTestDecodeFailed},
        {"no hardware decoder here", patternStream(2), false, kDecoderTestNoDecoder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file("case.264", c.bytes);
        Recorder cb;
        // Declared after cb and so destroyed first: the thread is joined while its callback still
        // exists.
        TestPtr test(DecoderTestFactory::create());
        ASSERT_TRUE(test->start(file.path(), nullptr, c.software, &cb));
        ASSERT_TRUE(cb.waitEnd());
        EXPECT_EQ(cb.m_code, c.code) << cb.m_message;
        EXPECT_FALSE(cb.m_begun);
    }
}

// The heights work out as 68 * 16 - 4 * 2 = 1080, 15 * 16 = 240 and 23 * 16 - 4 * 2 = 360. The
// stream holds no slice, and the closing code is not checked: the size is reported before the
// first decode call.
TEST(DecoderTest, SizeComesFromTheCroppedSequenceParameterSet) {
    using namespace h264test;
    struct Case {
        int widthMbs, heightMbs, cropBottom, width, height;
    };
    const Case cases[] = {{120, 68, 4, 1920, 1080}, {20, 15, 0, 320, 240}, {40, 23, 4, 640, 360}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        SpsSpec sps;
        sps.width_mbs = c.widthMbs;
        sps.height_mbs = c.heightMbs;
        sps.crop_bottom = c.cropBottom;
        std::vector<uint8_t> bytes = makeSps(sps);
        append(bytes, makePps(PpsSpec{}));
        TempFile file("crop.264", bytes);
        Recorder cb;
        TestPtr test(DecoderTestFactory::create());
        ASSERT_TRUE(test->start(file.path(), nullptr, true, &cb));
        ASSERT_TRUE(cb.waitEnd());
        EXPECT_EQ(cb.m_width, c.width);
        EXPECT_EQ(cb.m_height, c.height);
    }
}

// The reader hands out every byte of the file, in units that end where the
// next prefix begins, whatever the buffer size.
TEST(NaluFileReader, UnitsCoverTheWholeFileAcrossBufferRefills) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 40; ++i) {
        const uint8_t unit[] = {0, 0, 0, 1, 0x41, static_cast<uint8_t>(i), 0x10, 0x20, 0x30, 0x40, 0x50};
        // Lengths run from 5 bytes (prefix and header only) to 11. The counter byte is written
        // only when i % 7 is not 0, so it is never zero and cannot blend into the next prefix.
        bytes.insert(bytes.end(), unit, unit + 5 + (i % 7));
    }
    bytes.push_back(0x99);  // last byte of the last unit
    TempFile file("units.264", bytes);
    // The file is 316 bytes long, so the first three sizes need refills and the last takes it in
    // one go. The longest unit and the 4-byte prefix after it make 15 bytes, which fit even the
    // smallest buffer.
    const size_t buffers[] = {16, 23, 64, NaluFileReader::kDefaultBufferSize};
    for (size_t size : buffers) {
        SCOPED_TRACE(size);
        std::FILE* f = std::fopen(file.path(), "rb");
        NaluFileReader reader;
        ASSERT_TRUE(reader.open(f, size));
        std::vector<uint8_t> all, unit;
        size_t offset = 0;
        int units = 0;
        for (;;) {
            ASSERT_EQ(reader.read(&unit, &offset), 0);
            if (unit.empty()) break;
            EXPECT_EQ(unit[offset], 0x41);
            all.insert(all.end(), unit.begin(), unit.end());
            ++units;
        }
        EXPECT_EQ(units, 40);
        EXPECT_EQ(all, bytes);
        std::fclose(f);
    }
}

TEST(NaluFileReader, UnitLargerThanTheBufferFails) {
    std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x41};
    bytes.resize(100, 0x55);
    TempFile file("big.264", bytes);
    std::FILE* f = std::fopen(file.path(), "rb");
    NaluFileReader reader;
    // The first fill takes 32 of the 100 bytes; the unit then reaches the end of a full buffer
    // with no next prefix in sight.
    ASSERT_TRUE(reader.open(f, 32));
    std::vector<uint8_t> unit;
    size_t offset = 0;
    EXPECT_EQ(reader.read(&unit, &offset), kDecoderTestDecodeFailed);
    std::fclose(f);
}

}  // namespace
