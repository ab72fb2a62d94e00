#pragma once

// Rate control of one video stream: detects frames lost on the way (gaps
// in the frame index), drops what cannot be decoded until the next IDR
// frame, sheds load when its queue holds more than about 96 ms of frames,
// copies the data into pool buffers, makes a frame timing record for every
// frame (lost ones included) and decodes on a thread of its own.
//
// Every record made here reaches the video callback exactly once
// (onVideoFrameDecoded), decoded or with empty picture data and a loss
// status, except the records still queued when the stream closes, which
// close frees.
//
// Threads: open and close on the session's thread (close never on the
// decode thread, which it joins); add on the transport's delivery thread;
// the decode thread is the stream's own.

#include "brisel-sdk/common/safe_queue.h"
#include "gamelink/gamebase/frame_info.h"
#include "gamelink/video/game_video_decoder.h"
#include "gamelink/video/rate_control_memory_pool.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>
#include <memory>
#include <mutex>
#include <thread>

namespace cg::client::game {

// The session's frame-rate adaptation, shown every record the stream hands
// on (its proposal is the session's business). Called on the stream's
// decode thread; implemented by the session, which outlives the stream.
class IAdaptFrameRate {
public:
    virtual int checkAdaptFrameRate(_frame_info_t* info) = 0;

protected:
    ~IAdaptFrameRate() = default;
};

// Implemented by RateControl.
class RateControlOneStreamCallback {
public:
    virtual ~RateControlOneStreamCallback() = default;
    virtual int onFrameDecoded(int64_t bytes) = 0;
    virtual void requestIdr(int64_t index) = 0;
    virtual void requestPauseFrames(int count) = 0;
    virtual void setOverstocked(bool overstocked) = 0;
};

// An item of the slice queue; data null for a frame without data.
struct GameVideoDecoderDataWithInfo {
    _frame_info_t* info;
    GameVideoDecoderData* buffer;
};

// Frame types of _frame_info_t::slice.
constexpr int kSliceIdr = 1;
constexpr int kSliceOther = 3;

// Why frames are dropped until the next IDR.
enum DropReason { kDropNone = 0, kDropGap = 1, kDropOverload = 2, kDropMemory = 3, kDropNoBuffer = 4 };

class RateControlOneStream {
public:
    // A jump of more missing frames than this is a stream reset: no lost
    // record per frame (they would be unbounded), an IDR request at once.
    static constexpr int64_t kMaxLostRecords = 300;
    // Lost records made per second of receive time, over all gaps: an index
    // that keeps jumping back and ahead must not make a record per missing
    // frame at every jump.
    static constexpr int64_t kMaxLostRecordsPerSecond = 300;
    // Gap log lines per second of receive time.
    static constexpr int kMaxGapLogsPerSecond = 10;
    // IDR requests while waiting: at the first frame and every 200 drops.
    static constexpr int kIdrRequestEvery = 200;

    RateControlOneStream();
    ~RateControlOneStream();
    RateControlOneStream(const RateControlOneStream&) = delete;
    RateControlOneStream& operator=(const RateControlOneStream&) = delete;

    bool open(int streamId, int codec, int width, int height, int fps, int launchMode, int launchParameter,
              void* renderWindow, GameVideoDecoderCallback* videoCallback,
              RateControlOneStreamCallback* callback, RateControlMemoryPool* pool, IAdaptFrameRate* session);
    // frameType: kSliceIdr, kSliceOther or 0; codec 1 or 2.
    void add(int64_t index, int frameType, int codec, int width, int height, int64_t ptsAbs, int64_t pts,
             int64_t ets, int64_t dts, int64_t sts, int64_t receiveTime, const uint8_t* data, int length);
    // Stops the decode thread and frees what is still queued; the indices
    // of those records (and of continueAfter's unrecorded ones no frame
    // made yet) are kept for takeUnhanded, since their records never
    // reached the owner.
    void close();
    // The indices close kept, at most kMaxLostRecords (the newest), sorted;
    // empties them.
    std::vector<int64_t> takeUnhanded();
    // Before the first add: the stream goes on from a stream that reached
    // lastIndex (the session's stream before a reconnection), so the first
    // frame's gap check covers the frames sent while no stream received
    // them. unrecorded: indices up to lastIndex whose records never reached
    // the server (the old connection was gone when they were sent); the
    // first add makes a lost record for each, at most kMaxLostRecords.
    // Ignored once a frame was added or for a negative index.
    void continueAfter(int64_t lastIndex, std::vector<int64_t> unrecorded = {});
    // The index of the last frame added, or the one continueAfter gave; -1
    // before either. Transport thread (or after it stopped).
    int64_t lastIndex() const { return m_lastIndex; }

    // The overstock limit for a frame rate, clamped to 1..1000 fps so the
    // frame interval is never 0: 96 / (1000 / fps).
    static int overstockLimit(int fps);
    bool isOverstocked();

    // For tests and statistics; read on the transport thread.
    bool waitingForIdr() const { return m_waitIdr; }
    int dropReason() const { return m_dropReason; }
    int queuedSlices() { return m_slices.size(); }

private:
    void service();
    void decodeItem(GameVideoDecoderDataWithInfo& item);
    void applyResult(_frame_info_t* info, int result);
    void handOverEmpty(_frame_info_t* info);
    void releaseItem(GameVideoDecoderDataWithInfo& item);
    _frame_info_t* makeRecord(int64_t index, int frameType, int loss, int length, int64_t ptsAbs, int64_t pts,
                              int64_t ets, int64_t dts, int64_t sts, int64_t receiveTime);
    void pushSlice(_frame_info_t* info, GameVideoDecoderData* buffer);
    void waitForIdr(DropReason reason);
    void dumpCopy(const uint8_t* data, int length);
    void dumpService();
    std::string dumpFileName();

    int m_streamId = -1;
    int m_codec = 0;
    int m_width = 0;
    int m_height = 0;
    int m_fps = 60;
    int m_launchMode = 0;
    int m_launchParameter = 0;
    std::atomic<bool> m_stopped{false};
    std::thread m_service;
    int64_t m_lastIndex = -1;
    bool m_added = false;  // a frame was added since open
    // From continueAfter, sorted and unique; emptied by the first add.
    std::vector<int64_t> m_unrecorded;
    // Kept by close for takeUnhanded.
    std::vector<int64_t> m_unhanded;
    // Lost-record budget (transport thread): the window's start (receive
    // time, ms; -1 before the first) and the records made in it.
    int64_t m_lostWindowStartMs = -1;
    int64_t m_lostInWindow = 0;
    int m_gapLogsInWindow = 0;
    std::unique_ptr<GameVideoDecoder> m_decoder;
    GameVideoDecoderCallback* m_videoCallback = nullptr;
    RateControlOneStreamCallback* m_callback = nullptr;
    RateControlMemoryPool* m_pool = nullptr;
    IAdaptFrameRate* m_session = nullptr;

    // Slice queue: transport thread pushes, decode thread pops.
    SQueue::BlockingSafeQueue<GameVideoDecoderDataWithInfo*> m_slices;
    bool m_waitIdr = true;                    // transport thread
    std::atomic<bool> m_clearUseless{false};  // set by the transport thread, cleared by the decode thread
    int m_dropReason = kDropNone;
    int m_dropCount = 0;
    int m_uselessCount = 0;  // decode thread
    // Creation times (ms) of the queued frames that still count as queued:
    // both threads use it, so it has a lock of its own.
    std::mutex m_createdMutex;
    std::deque<int64_t> m_created;
    int64_t m_previousCreated = 0;

    // Elementary-stream dump: the transport thread queues copies, the dump
    // thread writes them to one file per stream.
    SQueue::BlockingSafeQueue<std::vector<uint8_t>*> m_dumpQueue;
    std::thread m_dumpThread;
    std::string m_dumpPath;  // built once, by the dump thread
    FILE* m_dumpFile = nullptr;
};

}  // namespace cg::client::game
