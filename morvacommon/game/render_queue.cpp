/*
 * Keeps frame records in arrival order and copies decoded pictures into a fixed set of reused
 * buffers. A buffer goes from free to filling while pushPicture copies, to waiting once queued, to
 * taken while the main thread holds it, and back to free on release. Dropping a waiting entry
 * frees its buffer directly. The mutex guards the states, the record list, the count of waiting
 * pictures and the pending-call flag, while the state itself reserves a buffer for copying or
 * reading outside the lock.
 */
#include "morvacommon/game/render_queue.h"

#include <cstring>
#include <new>

namespace {

// Copies `rows` rows of `width` bytes into packed rows.
void copyPlane(uint8_t* dst, const uint8_t* src, int stride, int width, int rows) {
    const size_t w = static_cast<size_t>(width);
    // Without padding the plane is one contiguous block and a single copy does it; otherwise each
    // row skips the stride's extra bytes.
    if (stride == width) {
        std::memcpy(dst, src, w * static_cast<size_t>(rows));
        return;
    }
    for (int r = 0; r < rows; ++r)
        std::memcpy(dst + static_cast<size_t>(r) * w,
                    src + static_cast<size_t>(r) * static_cast<size_t>(stride), w);
}

bool validPicture(const uint8_t* const* planes, const int* strides, int width, int height) {
    if (planes == nullptr || strides == nullptr) return false;
    if (planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr) return false;
    if (width <= 0 || height <= 0 || width > RenderQueue::kMaxPictureWidth ||
        height > RenderQueue::kMaxPictureHeight)
        return false;
    // Rejects negative strides too, as the sizes are positive here. Halves round down, so a width
    // of 5 needs only 2 chroma bytes a row.
    return strides[0] >= width && strides[1] >= width / 2 && strides[2] >= width / 2;
}

}  // namespace

RenderQueue::Pushed RenderQueue::push(frame_info_t* info) {
    Pushed out;
    if (info == nullptr) return out;
    std::lock_guard<std::mutex> lock(m_mutex);
    enqueueLocked(Waiting{info, -1}, out);
    return out;
}

RenderQueue::Pushed RenderQueue::pushPicture(frame_info_t* info, const uint8_t* const* planes,
                                             const int* strides, int width, int height) {
    Pushed out;
    if (info == nullptr) return out;
    if (!validPicture(planes, strides, width, height)) {
        out.dropped.push_back(info);
        return out;
    }
    int index = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_buffers.size() && index < 0; ++i)
            if (m_buffers[i].state == BufferState::kFree) index = static_cast<int>(i);
        // Only with more copying threads than the spare buffer: the oldest
        // waiting picture gives its buffer up.
        if (index < 0 && dropOldestPictureLocked(out)) {
            for (size_t i = 0; i < m_buffers.size() && index < 0; ++i)
                if (m_buffers[i].state == BufferState::kFree) index = static_cast<int>(i);
        }
        // No picture was waiting to be dropped either: all buffers are being filled or are taken.
        // Nothing is queued, so post stays false.
        if (index < 0) {
            out.dropped.push_back(info);
            return out;
        }
        // Reserves the buffer before the lock is dropped, so that another push cannot choose it
        // and takeAll leaves it alone.
        m_buffers[index].state = BufferState::kFilling;
    }

    // Outside the lock: nobody else touches a buffer being filled.
    Buffer& buffer = m_buffers[index];
    const int cw = width / 2;
    const int ch = height / 2;
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t chroma = static_cast<size_t>(cw) * static_cast<size_t>(ch);
    bool copied = true;
    try {
        // For 1920x1080 this is 2073600 luma bytes and twice 518400 chroma bytes, 3110400 in all.
        // Resizing can move the storage, so the plane pointers are set anew for each picture.
        if (buffer.bytes.size() != luma + 2 * chroma) buffer.bytes.resize(luma + 2 * chroma);
    } catch (const std::bad_alloc&) {
        // Swapping with an empty vector gives the old storage back, which clear would not do.
        std::vector<uint8_t>().swap(buffer.bytes);
        copied = false;
    }
    if (copied) {
        Picture& p = buffer.picture;
        p.width = width;
        p.height = height;
        p.planes[0] = buffer.bytes.data();
        p.planes[1] = p.planes[0] + luma;
        p.planes[2] = p.planes[1] + chroma;
        p.strides[0] = width;
        p.strides[1] = cw;
        p.strides[2] = cw;
        p.strides[3] = 0;
        copyPlane(p.planes[0], planes[0], strides[0], width, height);
        copyPlane(p.planes[1], planes[1], strides[1], cw, ch);
        copyPlane(p.planes[2], planes[2], strides[2], cw, ch);
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    if (!copied) {
        buffer.state = BufferState::kFree;
        out.dropped.push_back(info);
        return out;
    }
    buffer.state = BufferState::kWaiting;
    ++m_waitingPictures;
    enqueueLocked(Waiting{info, index}, out);
    return out;
}

// The caller has already counted the new picture in m_waitingPictures. A fourth waiting picture
// therefore pushes out the first, and a ninth record the front one; the new entry is at the back
// and stays.
void RenderQueue::enqueueLocked(const Waiting& w, Pushed& out) {
    m_waiting.push_back(w);
    while (m_waitingPictures > kMaxWaitingPictures) dropOldestPictureLocked(out);
    while (m_waiting.size() > kMaxRecords) {
        const Waiting oldest = m_waiting.front();
        m_waiting.pop_front();
        // A picture dropped by the record bound must return its buffer and its count as well, or
        // the buffer would never be reused.
        if (oldest.buffer >= 0) {
            m_buffers[oldest.buffer].state = BufferState::kFree;
            --m_waitingPictures;
        }
        out.dropped.push_back(oldest.info);
    }
    out.post = !m_callPending;
    m_callPending = true;
}

bool RenderQueue::dropOldestPictureLocked(Pushed& out) {
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        // Records without a picture are passed over and keep their place, since dropping them
        // would free no buffer.
        if (it->buffer < 0) continue;
        m_buffers[it->buffer].state = BufferState::kFree;
        --m_waitingPictures;
        out.dropped.push_back(it->info);
        m_waiting.erase(it);
        return true;
    }
    return false;
}

bool RenderQueue::takeNext(Entry& out) {
    out = Entry{};
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_waiting.empty()) {
        // Cleared under the same lock that found the queue empty: a concurrent push is either
        // taken by this call or asks for a new post, so no record is left stranded.
        m_callPending = false;
        return false;
    }
    const Waiting w = m_waiting.front();
    m_waiting.pop_front();
    out.info = w.info;
    if (w.buffer >= 0) {
        // Keeps pushPicture from overwriting the picture while the main thread reads it without
        // the lock.
        m_buffers[w.buffer].state = BufferState::kTaken;
        --m_waitingPictures;
        out.picture = &m_buffers[w.buffer].picture;
        out.buffer = w.buffer;
    }
    return true;
}

void RenderQueue::release(Entry& entry) {
    if (entry.buffer >= 0 && static_cast<size_t>(entry.buffer) < m_buffers.size()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_buffers[entry.buffer].state == BufferState::kTaken)
            m_buffers[entry.buffer].state = BufferState::kFree;
    }
    // Clearing the entry makes a second release of it harmless, since its buffer index is then -1.
    entry = Entry{};
}

std::vector<frame_info_t*> RenderQueue::takeAll() {
    std::vector<frame_info_t*> out;
    std::lock_guard<std::mutex> lock(m_mutex);
    out.reserve(m_waiting.size());
    for (const Waiting& w : m_waiting) {
        out.push_back(w.info);
        if (w.buffer >= 0) m_buffers[w.buffer].state = BufferState::kFree;
    }
    m_waiting.clear();
    m_waitingPictures = 0;
    // A call posted earlier may still arrive after this; it finds the queue empty or takes what
    // was pushed since.
    m_callPending = false;
    return out;
}

size_t RenderQueue::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiting.size();
}
