#pragma once

// The frame records and decoded pictures waiting for the main thread, between
// the decode thread that hands each frame over and the main thread that
// presents them one paint at a time (RenderPacer).
//
// The decoder's planes are valid only during its callback, and the window's
// renderer holds one picture: a picture copied straight into the renderer
// would overwrite the one before it whenever two frames arrive within one
// paint (a TCP stream delivers them in bursts). So the decode thread copies
// each picture into one of a few picture buffers owned here, with tight
// strides (Y width, U and V width / 2), and the main thread takes the oldest
// waiting picture, hands it to the window and releases the buffer.
//
// Bounds: at most kMaxWaitingPictures pictures and kMaxRecords records
// (pictures and records without one together) wait; past either the oldest
// waiting leaves at once, so a burst is shown frame by frame, a slow main
// thread loses the oldest pictures and never the newest, and a shown picture
// has waited at most kMaxWaitingPictures paints. Records without a picture
// (a frame lost, not decoded, or drawn by the hardware path) keep their
// place in the order. A picture that cannot be copied (sizes out of bounds,
// a null plane, no memory) leaves at once as well.
//
// What leaves the queue goes back to the caller, who closes it: records are
// never owned here. One post per batch: push says when the caller must post
// a call to the main thread (none is pending); the main thread takes entries
// until takeNext finds none, and from then on the next push posts again.
//
// Threads: push and pushPicture on any thread (the decode thread); takeNext
// and release on the main thread; takeAll and size on any. One mutex, held
// only inside the calls: a picture is copied outside it, into a buffer that
// only the copying thread touches until it is queued. A picture still being
// copied while takeAll runs is queued after it.

#include "gamelink/debug/frame_info.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

class RenderQueue {
public:
    // A TCP stream delivers frames in pairs and threes behind a short
    // stall; three waiting pictures show such a burst whole while keeping
    // a picture at most three paints behind the stream.
    static constexpr size_t kMaxWaitingPictures = 3;
    // At most this many records wait, pictures and others together.
    static constexpr size_t kMaxRecords = 8;
    // The waiting pictures, the one the main thread is handing to the
    // window and the one the decode thread is copying.
    static constexpr size_t kPictureBuffers = kMaxWaitingPictures + 2;
    // The largest picture copied, pixels (4096x2304 is 14 MiB a buffer).
    static constexpr int kMaxPictureWidth = 4096;
    static constexpr int kMaxPictureHeight = 2304;

    // One copied picture: Y of width x height bytes, U and V of
    // width / 2 x height / 2, rows packed.
    struct Picture {
        int width = 0;
        int height = 0;
        uint8_t* planes[3] = {nullptr, nullptr, nullptr};  // Y, U, V; into the buffer
        int strides[4] = {0, 0, 0, 0};                     // width, width / 2, width / 2, 0
    };

    struct Pushed {
        // True when no call to the main thread is pending: the caller posts one.
        bool post = false;
        // Records that left the queue with this push, oldest first: the
        // oldest waiting past a bound, and the new record itself when its
        // picture could not be copied.
        std::vector<frame_info_t*> dropped;
    };

    // What takeNext gives: a record and its picture (null for none), valid
    // until release.
    struct Entry {
        frame_info_t* info = nullptr;
        const Picture* picture = nullptr;
        int buffer = -1;  // the picture's buffer, -1 for none
    };

    RenderQueue() = default;
    RenderQueue(const RenderQueue&) = delete;
    RenderQueue& operator=(const RenderQueue&) = delete;

    // Queues a record without a picture. A null record is ignored.
    Pushed push(frame_info_t* info);
    // Copies the picture (planes Y, U, V with their strides in bytes, of
    // width x height pixels) and queues the record with it. The planes are
    // read during the call only.
    Pushed pushPicture(frame_info_t* info, const uint8_t* const* planes, const int* strides, int width,
                       int height);

    // Main thread. The oldest waiting entry; false when none waits, and then
    // the next push posts again. An entry with a picture keeps its buffer
    // until release.
    bool takeNext(Entry& out);
    // Main thread: the entry's buffer may be reused; the entry is cleared.
    void release(Entry& entry);

    // Everything waiting, oldest first; their buffers are free again and the
    // next push posts.
    std::vector<frame_info_t*> takeAll();
    // Records waiting.
    size_t size() const;

private:
    enum class BufferState { kFree, kFilling, kWaiting, kTaken };
    struct Buffer {
        std::vector<uint8_t> bytes;  // allocated on first use, resized on a size change
        Picture picture;
        BufferState state = BufferState::kFree;
    };
    struct Waiting {
        frame_info_t* info;
        int buffer;  // -1: no picture
    };

    // Under m_mutex: queues `w` and drops what the bounds push out.
    void enqueueLocked(const Waiting& w, Pushed& out);
    // Under m_mutex: removes the oldest waiting picture (its buffer free
    // again) into out.dropped; false when none waits.
    bool dropOldestPictureLocked(Pushed& out);

    mutable std::mutex m_mutex;
    std::array<Buffer, kPictureBuffers> m_buffers;
    std::deque<Waiting> m_waiting;  // oldest first
    size_t m_waitingPictures = 0;
    bool m_callPending = false;  // a call was asked for and has not found the queue empty since
};
