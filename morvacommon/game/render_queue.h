#pragma once

// The frame records waiting for the main thread's render call, between the
// decode thread that hands each frame to the window and the main thread
// that presents it.
//
// The window's renderer holds one picture: the decode thread copies each
// new picture over the last one before its record is queued. A record whose
// picture was overwritten before the main thread came to it can never be
// shown, so it leaves the queue as soon as the newer picture arrives: under
// load the oldest go and the newest stays, and a shown picture has waited
// at most one turn of the main thread, however slow that thread is.
// Records without a picture in the renderer (a frame lost or not decoded,
// one the hardware path draws itself) keep their place, at most
// kMaxRecords records in all; past that the oldest leaves.
//
// One render call serves everything queued: push says when the caller must
// post one (none is pending), takeAll empties the queue and lets the next
// push post again. Records are not owned: what leaves the queue goes back to
// the caller, who closes it.
//
// Threads: any; one mutex, held only inside the calls.

#include "gamelink/debug/frame_info.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

class RenderQueue {
public:
    // At most this many records wait, pictures and others together.
    static constexpr size_t kMaxRecords = 8;

    struct Pushed {
        // True when no render call is pending: the caller posts one.
        bool post = false;
        // Records that left the queue for this one, oldest first: each
        // picture the new one replaced, and the oldest record when the
        // queue was full.
        std::vector<frame_info_t*> dropped;
    };

    // Queues `info`; `picture` when the renderer now holds its picture.
    Pushed push(frame_info_t* info, bool picture);
    // Everything waiting, oldest first.
    std::vector<frame_info_t*> takeAll();
    size_t size() const;

private:
    struct Entry {
        frame_info_t* info;
        bool picture;
    };

    mutable std::mutex m_mutex;
    std::deque<Entry> m_entries;  // oldest first
    bool m_callPending = false;   // a render call was asked for since the last takeAll
};
