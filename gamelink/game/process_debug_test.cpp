// The session's debug captures and video auto-tuning over real sockets: a
// running session against the fake relay proxy and game server, real video
// from the test-pattern streamer, and the dump files read back after close.

#include "gamelink/base/version.h"
#include "gamelink/debug/debug_test_support.h"
#include "gamelink/debug/debugger_file_uploader.h"
#include "gamelink/debug/dump_reader.h"
#include "gamelink/debug/gamelinkdebug.pb.h"
#include "gamelink/gamebase/frame_format.h"
#include "gamelink/gamebase/frame_info.h"
#include "gamelink/game/streaming_session_test_support.h"
#include "gamelink/localconfig/local_config.h"
#include "gamelink/measure/perf_data_provider.h"
#include "gamelink/user/user_internal.h"
#include "tests/peers/game_server/game_server_frames.h"
#include "tests/peers/game_server/media_streamer.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace cg::client::game {
namespace {

namespace dbg = cg::client::debug;
using testing::StreamingSession;

constexpr int kWaitMs = 30000;
constexpr int kFrames = 20;
constexpr int64_t kLateFrame = 5;  // shown a second late: unsmooth

// The temporary folder (the debug manager's dump folders) and the data
// folder (the games' local settings) of this process, set before either is
// first read.
struct ProcessFolders {
    dbg::testing::TempDir tmp, data;
    ProcessFolders() {
        setenv("TMPDIR", tmp.path().c_str(), 1);
        setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    }
};
ProcessFolders g_folders;

struct Upload {
    std::string dumpDir, userId, gameId, processId, threadId;
};

class RecordingUploader : public dbg::IDebuggerFileUploader {
public:
    bool activate() override { return true; }
    void deactivate() override {}
    bool upload(const char* dumpDir, const char* userId, const char* gameId, const char* processId,
                const char* threadId) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_uploads.push_back({dumpDir, userId, gameId, processId, threadId});
        return true;
    }
    std::vector<Upload> uploads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_uploads;
    }

private:
    std::mutex m_mutex;
    std::vector<Upload> m_uploads;
};

// Told after the session in the same cycle: the session registered first.
class PerfWatch : public PerfDataListener {
public:
    PerfWatch() { PerfDataProvider::instance()->addPerfDataListener(this); }
    ~PerfWatch() { PerfDataProvider::instance()->removePerfDataListener(this); }
    void onPerfData(const _perf_info_t*, int, int, int, int, int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_cycles;
        m_cv.notify_all();
    }
    bool waitCycles(int n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_cycles >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_cycles = 0;
};

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// A session whose owner shows every picture at once, except frame 5, which
// it shows a second late.
class SessionDebug : public ::testing::Test {
protected:
    void SetUp() override {
        s.owner.videoFrameHandler = [this](frame_info_t* info, uint8_t**, int*) {
            info->pts0 = info->dts1 + (info->index == kLateFrame ? 1000 : 1);
            const int64_t index = info->index, pts0 = info->pts0;
            s.process.sendFrameInfo(info);
            s.process.onFrameRendered(info);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_shown[index] = pts0;
            m_cv.notify_all();
        };
    }

    bool waitForPictures(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_shown.size() >= n; });
    }
    std::map<int64_t, int64_t> shown() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_shown;
    }

    // Streams kFrames frames of the test pattern, at most a few ahead of
    // what the owner has shown.
    void stream() {
        game_server::MediaStreamer streamer(s.server);
        game_server::MediaStreamConfig config;
        config.frames = kFrames;
        config.beforeFrame = [this](int i) { return waitForPictures(i > 3 ? i - 3 : 0); };
        ASSERT_TRUE(streamer.start(config));
        ASSERT_TRUE(waitForPictures(kFrames));
        ASSERT_TRUE(streamer.waitDone(kWaitMs));
    }

    void pressHotKey(int last) {
        for (int key : {0x11, 0x10, 0x12, last}) s.process.sendKeyboardKey(0, key, 0, 1, 0);
        for (int key : {last, 0x12, 0x10, 0x11}) s.process.sendKeyboardKey(0, key, 0, 0, 0);
    }

    RecordingUploader uploader;
    StreamingSession s{&uploader};

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<int64_t, int64_t> m_shown;  // frame index -> pts0
};

TEST_F(SessionDebug, SwitchedOnTheDumpFolderHoldsEveryCaptureAfterClose) {
    version_name_set("mvgame 3.1.0");
    cg::client::user_internal::UserInternal::instance()->setUserInfo("", "", "signed-in", "", "", "", "", "",
                                                                     "", "", 0);
    ASSERT_TRUE(s.start(game_server::HandshakeScript(), "[debug]\nenable = true\n"));
    // Ctrl+Shift+Alt+F9 through the session's keyboard sender switches the
    // hot-key captures on; F10 the audio-video capture.
    pressHotKey(0x78);
    pressHotKey(0x79);
    s.process.sendMouseMove(0, 3, -4, 100, 200, 1920, 1080);
    s.process.sendMouseWheel(0, -120, 100, 200, 1920, 1080);
    s.process.sendMouseKey(0, 1, 1, 100, 200, 1920, 1080);
    // A block that fails the magic check: the reader hands it to the
    // protocol-stream capture and finds the next frame after it.
    const game_server::Bytes junk(40, 0xEE);
    s.server.send(junk);
    ASSERT_NO_FATAL_FAILURE(stream());
    {
        PerfWatch perf;
        ASSERT_TRUE(perf.waitCycles(1));
    }
    s.process.close();

    const auto uploads = uploader.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].userId, s.args.userId);
    EXPECT_EQ(uploads[0].gameId, s.args.gameId);
    EXPECT_EQ(uploads[0].threadId, s.args.threadId);
    const std::string dir = uploads[0].dumpDir + "/";

    // Every closed frame, without the extension.
    const auto frames = dbg::readDumpFile(dir + "frame_info.morvadmp");
    ASSERT_EQ(frames.error, dbg::DumpReadError::kNone);
    std::vector<int64_t> indexes;
    for (const auto& r : frames.records) {
        if (r.type != 4) continue;
        const auto* m = r.as<dbg::DebuggerFrameInfoData>();
        ASSERT_NE(m, nullptr);
        EXPECT_FALSE(m->has_frameinfoext());
        indexes.push_back(m->stream().index());
    }
    ASSERT_EQ(indexes.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(indexes[i], i);

    // The late frame among the unsmooth ones, with the previous good
    // frame's presentation time.
    const auto pictures = shown();
    const auto unsmooth = dbg::readDumpFile(dir + "unsmooth_frame_info.morvadmp");
    ASSERT_EQ(unsmooth.error, dbg::DumpReadError::kNone);
    bool lateFound = false;
    for (const auto& r : unsmooth.records) {
        const auto* m = r.as<dbg::DebuggerFrameInfoData>();
        if (m == nullptr || m->stream().index() != kLateFrame) continue;
        lateFound = true;
        EXPECT_EQ(m->timestamp().pts0(), pictures.at(kLateFrame));
        EXPECT_EQ(m->frameinfoext().last_non_loss_pts0(), pictures.at(kLateFrame - 1));
    }
    EXPECT_TRUE(lateFound);

    // Performance records from the provider's cycles.
    const auto perf = dbg::readDumpFile(dir + "perf.morvadmp");
    ASSERT_EQ(perf.error, dbg::DumpReadError::kNone);
    size_t perfRecords = 0;
    for (const auto& r : perf.records) perfRecords += r.type == 5 ? 1 : 0;
    EXPECT_GE(perfRecords, 1u);

    // The sent input, the hot keys included (kept while the capture was
    // off, written once F9 switched it on).
    const auto input = dbg::readDumpFile(dir + "input.morvadmp");
    ASSERT_EQ(input.error, dbg::DumpReadError::kNone);
    std::map<int, int> kinds;
    for (const auto& r : input.records)
        if (r.type == 6) ++kinds[r.subType];
    EXPECT_EQ(kinds[dbg::DIDT_KEYBOARD], 16);
    EXPECT_EQ(kinds[dbg::DIDT_MOUSE_MOVE], 1);
    EXPECT_EQ(kinds[dbg::DIDT_MOUSE_WHEEL], 1);
    EXPECT_EQ(kinds[dbg::DIDT_MOUSE_KEY], 1);

    // The block that held the junk, once.
    const auto stream = dbg::readDumpFile(dir + "proto_stream.morvadmp");
    ASSERT_EQ(stream.error, dbg::DumpReadError::kNone);
    std::vector<std::string> blocks;
    for (const auto& r : stream.records)
        if (r.type == 171) blocks.push_back(r.payload);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_NE(blocks[0].find(std::string(junk.begin(), junk.end())), std::string::npos);

    // The received video from the first IDR frame on, each frame's bytes
    // after its timing record.
    const auto av = dbg::readDumpFile(dir + "av.morvadmp");
    ASSERT_EQ(av.error, dbg::DumpReadError::kNone);
    size_t videoFrames = 0;
    for (const auto& r : av.records) videoFrames += r.type == 3 ? 1 : 0;
    EXPECT_EQ(videoFrames, static_cast<size_t>(kFrames));

    // The environment record names the session.
    const auto env = dbg::readDumpFile(dir + "env.morvadmp");
    ASSERT_EQ(env.error, dbg::DumpReadError::kNone);
    ASSERT_FALSE(env.records.empty());
    const auto* e = env.records.back().as<dbg::DebuggerEnvData>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->version(), "mvgame 3.1.0");
    EXPECT_EQ(e->user_id(), "signed-in");
    EXPECT_TRUE(e->session().empty());
    EXPECT_EQ(e->thread_id(), s.args.threadId);
    EXPECT_EQ(e->game_id(), s.args.gameId);
    EXPECT_EQ(e->proxy_port(), s.args.proxyPort);
}

TEST_F(SessionDebug, SwitchedOffNothingIsCapturedButTheFolderIsStillOffered) {
    ASSERT_TRUE(s.start(game_server::HandshakeScript(), "[debug]\nenable = false\n"));
    pressHotKey(0x78);
    s.process.sendMouseMove(0, 3, -4, 100, 200, 1920, 1080);
    s.server.send(game_server::Bytes(40, 0xEE));
    ASSERT_NO_FATAL_FAILURE(stream());
    s.process.close();

    const auto uploads = uploader.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(filesIn(uploads[0].dumpDir).empty()) << uploads[0].dumpDir;
}

TEST_F(SessionDebug, ServerTuningReplyAndFormatChangesReachTheAutoTuning) {
    auto config = cg::client::config::LocalConfigManager::getInstance()->getGameLocalConfig("game");
    ASSERT_TRUE(config);
    config->setRecommendedResolution({0, 0});  // no recommendation yet
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.process.autoTuning());

    // The decoder opens on the streamed 320 x 192 picture: the game's
    // preferred resolution and the session's size follow it.
    ASSERT_NO_FATAL_FAILURE(stream());
    EXPECT_EQ(config->getPreferredResolution().width, 320u);
    EXPECT_EQ(config->getPreferredResolution().height, 192u);
    EXPECT_EQ(s.process.width(), 320);
    EXPECT_EQ(s.process.height(), 192);

    // Sub-type 11: 30 fps, the fastest stream, H.264, 1280 x 720. A cursor
    // notice behind it tells that it was read.
    const game_server::Bytes reply = {30, 0, 1, 1, 0x00, 0x05, 0xD0, 0x02};
    s.server.send(game_server::bodyFrame(frame::kServerControl, 11, reply));
    s.server.send(game_server::bodyFrame(frame::kServerControl, 4, {0, 1, 0, 0}));
    ASSERT_TRUE(s.owner.waitFor("cursor visibility", 1, kWaitMs));

    const VideoAutoTuning::Recommendation r = s.process.autoTuning()->recommendation();
    EXPECT_TRUE(r.present);
    EXPECT_EQ(r.width, 1280);
    EXPECT_EQ(r.height, 720);
    EXPECT_EQ(r.fps, 30);
    EXPECT_EQ(r.codec, 1);
    EXPECT_EQ(s.process.fps(), 30);
    EXPECT_EQ(config->getPreferredFrameRate(), 30u);
    EXPECT_EQ(config->getRecommendedResolution().width, 1280u);
    EXPECT_EQ(config->getCodecTypeVideo(), 1u);

    // The next open loads that recommendation before choosing its codec: a
    // game recommended on H.264 stays there where H.265 would decode.
    s.process.close();
    testing::ScopedH265Probe h265(true);
    testing::SessionArgs args = s.args;
    args.videoCodec = kProcessCodecH265;
    ProcessImpl next(&uploader);
    testing::RecordingOwner owner;
    args.openOn(next, &owner);
    EXPECT_EQ(next.videoCodec(), kProcessCodecH264);
    EXPECT_TRUE(next.autoTuning()->recommendation().present);
    next.close();
}

}  // namespace
}  // namespace cg::client::game
