/*
 * Takes the encoded frames of one stream, decodes them on a thread of its own and gives the
 * owner's video callback a record for decoded, dropped and lost frames alike. add() checks the
 * frame's index, decides whether to drop it, copies kept data into a pooled buffer and queues it
 * with its record; service() pops the queue and decodes or hands the record over without a
 * picture. After a gap or a client-side drop, frames are discarded until the next IDR. close()
 * collects indices still queued, which takeUnhanded() returns and continueAfter() feeds to the
 * next stream before its first add().
 */
#include "gamelink/video/rate_control_one_stream.h"

#include "gamelink/base/gamelink_errors.h"
#include "gamelink/base/time.h"
#include "gamelink/env/info.h"
#include "gamelink/gamebase/game_services.h"
#include "gamelink/report/report_log.h"
#include "gamelink/user/user_internal.h"
#include "gamelink/base/core_services.h"
#include "gamelink/base/uuid.h"

#include <algorithm>
#include <new>

#define VLOG(level, ...) report_log(level, __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace cg::client::game {

namespace {

constexpr int kSliceWaitMs = 16;

// Shared by all streams, not locked: it only thins out a log line.
std::atomic<unsigned> g_overstockAnswers{0};

}  // namespace

RateControlOneStream::RateControlOneStream() : m_previousCreated(time_ms()) {}

RateControlOneStream::~RateControlOneStream() { close(); }

// Number of frames that fit in 96 ms, using whole milliseconds per frame: 60 fps gives 96 / 16 = 6
// and 30 fps gives 96 / 33 = 2. The clamp keeps both divisors above zero; beyond 1000 fps the
// inner division would yield 0.
int RateControlOneStream::overstockLimit(int fps) {
    const int clamped = std::min(std::max(fps, 1), 1000);
    return 96 / (1000 / clamped);
}

bool RateControlOneStream::isOverstocked() {
    const int size = m_slices.size();
    const bool overstocked = size > overstockLimit(m_fps);
    // fetch_add returns the old value, so the + 1 counts this answer and every 1000th positive one
    // is logged.
    if (overstocked && (g_overstockAnswers.fetch_add(1, std::memory_order_relaxed) + 1) % 1000 == 0)
        VLOG(REPORT_LOG_INFO, "overstocked, qsize:%d", size);
    return overstocked;
}

bool RateControlOneStream::open(int streamId, int codec, int width, int height, int fps, int launchMode,
                                int launchParameter, void* renderWindow,
                                GameVideoDecoderCallback* videoCallback,
                                RateControlOneStreamCallback* callback, RateControlMemoryPool* pool,
                                IAdaptFrameRate* session) {
    m_session = session;
    if (streamId < 0 || codec == 0 || width < 1 || height < 1 || fps < 1 || launchMode == 0 ||
        videoCallback == nullptr || callback == nullptr || pool == nullptr) {
        VLOG(REPORT_LOG_INFO, "invalid param");
        return false;
    }
    m_streamId = streamId;
    m_codec = codec;
    m_width = width;
    m_height = height;
    m_fps = fps;
    m_launchMode = launchMode;
    m_launchParameter = launchParameter;
    m_videoCallback = videoCallback;
    m_callback = callback;
    m_pool = pool;
    // Decoding can only begin at an IDR, because other frames may refer to pictures this decoder
    // has never seen.
    m_waitIdr = true;
    m_clearUseless = false;
    // -1 means no frame seen yet, which keeps the first frame from being taken for a gap, whatever
    // its index, unless continueAfter() sets a start.
    m_lastIndex = -1;
    m_added = false;
    m_lostWindowStartMs = -1;
    m_lostInWindow = 0;
    m_gapLogsInWindow = 0;
    m_stopped = false;
    m_decoder.reset(new (std::nothrow) GameVideoDecoder());
    if (!m_decoder) {
        VLOG(REPORT_LOG_FATAL, "create video decoder failed, no enough memory");
        gameReportError(kProcessModule, kProcessVideoDecoderMemory, 0,
                        "create video decoder failed, no enough memory");
        close();
        return false;
    }
    if (!m_decoder->open(streamId, codec, width, height, fps, renderWindow, videoCallback)) {
        VLOG(REPORT_LOG_ERROR, "open video decoder failed");
        gameReportError(kProcessModule, kProcessVideoDecoderOpen, codec, "open video decoder failed");
        close();
        return false;
    }
    VLOG(REPORT_LOG_INFO, "before create one stream thread");
    // Started last, because service() uses the decoder and the fields set above from its first
    // step.
    m_service = std::thread(&RateControlOneStream::service, this);
    VLOG(REPORT_LOG_INFO, "after create one stream thread");
    return true;
}

// Makes the first add() compare its index with the previous stream's last one, so frames lost in
// between get records. Has no effect once a frame was added. With lastIndex 100, the list {99, 98,
// 99, 103} becomes {98, 99}.
void RateControlOneStream::continueAfter(int64_t lastIndex, std::vector<int64_t> unrecorded) {
    if (m_added || lastIndex < 0) return;
    m_lastIndex = lastIndex;
    unrecorded.erase(std::remove_if(unrecorded.begin(), unrecorded.end(),
                                    [lastIndex](int64_t i) { return i < 0 || i > lastIndex; }),
                     unrecorded.end());
    // unique() removes only neighbouring duplicates, so the sort must come first; it also puts the
    // oldest indices at the front, where the trim cuts.
    std::sort(unrecorded.begin(), unrecorded.end());
    unrecorded.erase(std::unique(unrecorded.begin(), unrecorded.end()), unrecorded.end());
    // The newest ones, should there be more than a stream may record.
    if (unrecorded.size() > static_cast<size_t>(kMaxLostRecords))
        unrecorded.erase(unrecorded.begin(), unrecorded.end() - kMaxLostRecords);
    m_unrecorded = std::move(unrecorded);
}

std::vector<int64_t> RateControlOneStream::takeUnhanded() {
    std::vector<int64_t> out = std::move(m_unhanded);
    // A moved-from vector has an unspecified content; clearing it makes a second call return
    // nothing.
    m_unhanded.clear();
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    if (out.size() > static_cast<size_t>(kMaxLostRecords))
        out.erase(out.begin(), out.end() - kMaxLostRecords);
    return out;
}

void RateControlOneStream::waitForIdr(DropReason reason) {
    m_waitIdr = true;
    m_dropReason = reason;
}

_frame_info_t* RateControlOneStream::makeRecord(int64_t index, int frameType, int loss, int length,
                                                int64_t ptsAbs, int64_t pts, int64_t ets, int64_t dts,
                                                int64_t sts, int64_t receiveTime) {
    _frame_info_t* info = FrameInfoManager::newInfo();
    if (info == nullptr) return nullptr;
    info->id = m_streamId;
    info->codec = m_codec;
    info->width = m_width;
    info->height = m_height;
    info->fps = m_fps;
    info->rc = m_launchMode;
    info->param = m_launchParameter;
    info->index = index;
    info->len = length;
    info->loss = loss;
    info->slice = frameType;
    info->pts_abs = ptsAbs;
    info->pts = pts;
    info->ets = ets;
    info->dts = dts;
    info->sts = sts;
    info->rts = receiveTime;
    // rts is the receive time passed in, while rts0 is taken here and is the base for the queue
    // age and arrival interval.
    info->rts0 = time_ms();
    return info;
}

// Takes over both the record and the buffer. If the queue item cannot be allocated, both are
// released here and the owner gets no record for that index. buffer is null for lost and dropped
// frames, which putData accepts.
void RateControlOneStream::pushSlice(_frame_info_t* info, GameVideoDecoderData* buffer) {
    auto* item = new (std::nothrow) GameVideoDecoderDataWithInfo{info, buffer};
    if (item == nullptr) {
        m_pool->putData(buffer);
        FrameInfoManager::freeInfo(info);
        return;
    }
    m_slices.push(item);
}

void RateControlOneStream::add(int64_t index, int frameType, int codec, int width, int height, int64_t ptsAbs,
                               int64_t pts, int64_t ets, int64_t dts, int64_t sts, int64_t receiveTime,
                               const uint8_t* data, int length) {
    // A rejected frame does not advance m_lastIndex: if 7 is refused after 6, then 8 sees one
    // frame missing and 7 is recorded as lost.
    if (index < 0 || codec == 0 || width < 1 || height < 1 || data == nullptr || length < 1 || m_stopped)
        return;
    // Comes before any drop decision, so the dump also contains frames that are never decoded.
    if (debug_es_running()) dumpCopy(data, length);

    if (codec != m_codec || width != m_width || height != m_height) {
        VLOG(REPORT_LOG_INFO, "frame index:%lld, codec %d->%d, width %d->%d, height %d->%d, frame type:%d",
             static_cast<long long>(index), m_codec, codec, m_width, width, m_height, height, frameType);
        m_codec = codec;
        m_width = width;
        m_height = height;
        // A frame of another type that brings the new format is dropped below; an IDR clears the
        // wait again in this same call.
        m_waitIdr = true;
    }

    const bool firstFrame = !m_added;
    m_added = true;
    if (!m_unrecorded.empty()) {
        VLOG(REPORT_LOG_INFO, "%d frames before %lld were not recorded, recorded as lost now",
             static_cast<int>(m_unrecorded.size()), static_cast<long long>(index));
        // These indices are not above m_lastIndex, so queueing them before the gap check keeps the
        // records in ascending order.
        for (int64_t i : m_unrecorded) {
            _frame_info_t* lost = makeRecord(i, 0, kFrameLostBeforeClient, 0, 0, 0, 0, 0, 0, receiveTime);
            if (lost != nullptr) pushSlice(lost, nullptr);
        }
        m_unrecorded.clear();
        m_unrecorded.shrink_to_fit();
    }
    // With m_lastIndex 10, index 14 leaves 3 missing and records 11, 12 and 13. A repeated 10
    // gives -1: it makes no record but still waits for an IDR.
    if (m_lastIndex >= 0 && index != m_lastIndex + 1) {
        waitForIdr(kDropGap);
        const int64_t missing = index - m_lastIndex - 1;
        // A new one-second window also begins when the receive time runs backwards; otherwise the
        // old allowance could stay used up for a long time.
        if (m_lostWindowStartMs < 0 || receiveTime < m_lostWindowStartMs ||
            receiveTime - m_lostWindowStartMs >= 1000) {
            m_lostWindowStartMs = receiveTime;
            m_lostInWindow = 0;
            m_gapLogsInWindow = 0;
        }
        if (missing > kMaxLostRecords) {
            // Far more than a burst of loss: the server restarted its count
            // or the index is garbage. Recover at once instead of making a
            // record per missing frame.
            if (m_gapLogsInWindow < kMaxGapLogsPerSecond) {
                ++m_gapLogsInWindow;
                VLOG(REPORT_LOG_INFO, "frame index jump %lld -> %lld, stream reset, request an IDR",
                     static_cast<long long>(m_lastIndex), static_cast<long long>(index));
            }
            // An ordinary gap sends no request at this point; there the request comes from the IDR
            // wait further down, if this frame is not an IDR itself.
            m_callback->requestIdr(index);
        } else {
            // An index going back (missing < 0) makes no record.
            const int64_t made =
                std::max<int64_t>(0, std::min(missing, kMaxLostRecordsPerSecond - m_lostInWindow));
            // Charges the records to this window's allowance, which bounds the extra queue load.
            // With 5 frames missing and 3 left in the allowance, the first 3 get records and the
            // other 2 get none.
            m_lostInWindow += made;
            for (int64_t i = m_lastIndex + 1; i < m_lastIndex + 1 + made; ++i) {
                _frame_info_t* lost = makeRecord(i, 0, kFrameLostBeforeClient, 0, 0, 0, 0, 0, 0, receiveTime);
                if (lost == nullptr) {
                    VLOG(REPORT_LOG_INFO, "no enough memory");
                    continue;
                }
                pushSlice(lost, nullptr);
            }
            if (m_gapLogsInWindow < kMaxGapLogsPerSecond) {
                ++m_gapLogsInWindow;
                VLOG(REPORT_LOG_INFO, "frame %lld~%lld are dropped by proxy, wait next IDR%s",
                     static_cast<long long>(m_lastIndex + 1), static_cast<long long>(index - 1),
                     made < missing ? " (lost records capped this second)" : "");
            }
        }
    }
    if (firstFrame)
        VLOG(REPORT_LOG_INFO, "got first slice, index %lld, type %d", static_cast<long long>(index),
             frameType);

    bool drop = false;
    if (frameType == kSliceIdr) {
        m_waitIdr = false;
        m_dropCount = 0;
        if (isOverstocked()) {
            VLOG(REPORT_LOG_INFO, "queue is overstocked when IDR coming! begin to clear useless slice");
            // An IDR is never dropped for overload. Instead the decode thread hands over the
            // queued non-IDR frames undecoded until it has decoded an IDR, which empties the
            // backlog quickly.
            m_clearUseless = true;
        }
    } else if (m_waitIdr) {
        drop = true;
        ++m_dropCount;
        // The first frame asks at once; after that one request goes out per kIdrRequestEvery
        // dropped frames, so the server is not asked for each one.
        if (firstFrame || m_dropCount % kIdrRequestEvery == 0) {
            VLOG(REPORT_LOG_INFO, "wait for idr frame count:%d index : %lld", m_dropCount,
                 static_cast<long long>(index));
            m_callback->requestIdr(index);
        }
    } else if (isOverstocked()) {
        drop = true;
        // Later frames may depend on the one dropped here, so they are dropped as well until an
        // IDR arrives.
        waitForIdr(kDropOverload);
        m_callback->requestIdr(index);
        VLOG(REPORT_LOG_INFO, "slice queue is full, drop slice index : %lld and wait next IDR",
             static_cast<long long>(index));
    }
    // Advanced for dropped frames too, so that a client-side drop does not look like a network gap
    // to the next frame.
    m_lastIndex = index;

    _frame_info_t* info = makeRecord(index, frameType, drop ? kFrameDroppedByClient : kFrameDecoded, length,
                                     ptsAbs, pts, ets, dts, sts, receiveTime);
    if (info == nullptr) {
        VLOG(REPORT_LOG_INFO, "no enough memory to create frame info, drop frame");
        waitForIdr(kDropMemory);
        return;
    }

    GameVideoDecoderData* buffer = nullptr;
    if (!drop) {
        bool noMemory = false;
        // May block the calling thread for up to 16 ms while the pool is exhausted; close() ends
        // that wait by halting the pool.
        buffer = m_pool->getData(data, static_cast<size_t>(length), &noMemory);
        if (buffer == nullptr) {
            if (noMemory) {
                VLOG(REPORT_LOG_INFO, "no enough memory, drop frame video id %d, index %lld", m_streamId,
                     static_cast<long long>(index));
                waitForIdr(kDropMemory);
            } else {
                if (frameType == kSliceIdr)
                    VLOG(REPORT_LOG_INFO, "IDR has been dropped, index:%lld", static_cast<long long>(index));
                VLOG(REPORT_LOG_INFO, "data is invalid, drop frame video id %d, index %lld", m_streamId,
                     static_cast<long long>(index));
                waitForIdr(kDropNoBuffer);
            }
            m_callback->requestIdr(index);
            // The frame is still queued, without a buffer, so the owner receives a record of the
            // drop.
            info->loss = kFrameDroppedByClient;
        }
    }

    // The record is complete before it is queued: once pushed, the decode
    // thread may hand it to the owner, who frees it.
    {
        // m_created holds the creation times of frames still queued. With 100 and 116 waiting, a
        // record made at 140 gets a queue age of 40; with none waiting, the front is the record
        // itself and the age is 0.
        std::lock_guard<std::mutex> lock(m_createdMutex);
        m_created.push_back(info->rts0);
        info->queue_age = info->rts0 - m_created.front();
    }
    // For the first frame this is measured from the construction of the stream object, not from
    // open().
    info->arrival_interval = info->rts0 - m_previousCreated;
    m_previousCreated = info->rts0;
    if (m_session != nullptr) m_session->checkAdaptFrameRate(info);

    pushSlice(info, buffer);
    // Evaluated after the push, so the reported state includes the frame just queued.
    m_callback->setOverstocked(isOverstocked());
}

// Null planes tell the owner that there is no picture. The record belongs to the owner from this
// call on and must not be touched afterwards.
void RateControlOneStream::handOverEmpty(_frame_info_t* info) {
    uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};
    m_videoCallback->onVideoFrameDecoded(info, planes, strides);
}

// Maps a non-zero decoder result to a loss code: negative is a decode error, 1 and 2 share
// kFrameDecoderFailure5, anything else is kFrameDecoderFailure4. Only negative results and 2 ask
// for an IDR. The request reads info->index, so it has to precede the handover.
void RateControlOneStream::applyResult(_frame_info_t* info, int result) {
    if (result < 0) {
        info->loss = kFrameDecodeError;
        m_callback->requestIdr(info->index);
    } else if (result == 1) {
        info->loss = kFrameDecoderFailure5;
    } else if (result == 2) {
        m_callback->requestIdr(info->index);
        info->loss = kFrameDecoderFailure5;
    } else {
        info->loss = kFrameDecoderFailure4;
    }
    handOverEmpty(info);
}

void RateControlOneStream::decodeItem(GameVideoDecoderDataWithInfo& item) {
    _frame_info_t* info = item.info;
    // Read before decoding: once the picture is out the owner may have
    // freed the record.
    const bool idr = info->slice == kSliceIdr;
    const uint8_t* data = item.buffer != nullptr ? item.buffer->data : nullptr;
    const int length = item.buffer != nullptr ? static_cast<int>(item.buffer->length) : 0;
    const int result = m_decoder->decode(info, data, length);
    // True means the decoder has already passed the record on, so it may be freed by now; it must
    // be neither read nor handed over a second time.
    const bool handedOver = m_decoder->handedOver();
    m_callback->onFrameDecoded(length);
    if (result != 0) {
        if (!handedOver) applyResult(info, result);
        return;
    }
    if (idr) {
        // Reached only when decoding succeeded. An IDR that fails leaves the flag set, and the
        // frames depending on it go on being skipped.
        m_clearUseless = false;
        if (m_uselessCount > 0) {
            VLOG(REPORT_LOG_INFO, "%d useless slice has been dropped", m_uselessCount);
            m_uselessCount = 0;
        }
    }
    // A unit that gave no picture (a pending frame, a skipped one) still
    // ends at the owner, marked as not decoded.
    if (!handedOver) {
        info->loss = kFrameDecoderFailure4;
        handOverEmpty(info);
    }
}

void RateControlOneStream::releaseItem(GameVideoDecoderDataWithInfo& item) {
    m_pool->putData(item.buffer);
    item.buffer = nullptr;
}

void RateControlOneStream::service() {
    VLOG(REPORT_LOG_INFO, "one stream service thread in");
    // The decoder is opened, used and closed on this one thread.
    m_decoder->openDecoder();
    // Stopping does not drain the queue: items left behind are collected by close() after the
    // join.
    while (!m_stopped) {
        GameVideoDecoderDataWithInfo* item = m_slices.popFor(kSliceWaitMs);
        if (item == nullptr) continue;
        _frame_info_t* info = item->info;
        // Lost records never entered m_created, so popping a time for them would shift the ages of
        // the real frames.
        if (info->loss != kFrameLostBeforeClient) {
            std::lock_guard<std::mutex> lock(m_createdMutex);
            if (!m_created.empty()) m_created.pop_front();
        }
        // Records already marked as lost or dropped carry no data. The IDR test comes before the
        // m_clearUseless test, so an IDR is decoded even while the backlog is being cleared.
        if (info->loss != kFrameDecoded) {
            handOverEmpty(info);
        } else if (info->slice == kSliceIdr) {
            decodeItem(*item);
        } else if (m_clearUseless) {
            info->loss = kFrameDroppedByClient;
            ++m_uselessCount;
            handOverEmpty(info);
        } else {
            decodeItem(*item);
        }
        releaseItem(*item);
        // Only the queue item is deleted; its record has gone to the owner and its buffer back to
        // the pool.
        delete item;
    }
    m_decoder->closeDecoder();
}

void RateControlOneStream::dumpCopy(const uint8_t* data, int length) {
    if (!m_dumpThread.joinable()) m_dumpThread = std::thread(&RateControlOneStream::dumpService, this);
    // The data belongs to the caller and is written later on another thread, hence a copy of its
    // own.
    auto* copy = new (std::nothrow) std::vector<uint8_t>(data, data + length);
    if (copy != nullptr) m_dumpQueue.push(copy);
}

namespace {

// The user id comes from the service: only characters that cannot leave
// the dump folder or change the name's shape go into the file name.
std::string safeNamePart(const char* text) {
    std::string out = text != nullptr ? text : "";
    for (char& c : out) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '@' || c == '+';
        if (!ok) c = '_';
    }
    return out;
}

}  // namespace

std::string RateControlOneStream::dumpFileName() {
    char uuid[33] = {};
    base::coreUuid(uuid);
    const char* extension = m_codec == 1 ? "264" : m_codec == 2 ? "265" : m_codec == 3 ? "266" : "unknown";
    return std::string(debug_es_get_path()) + "es_[" +
           safeNamePart(cg::client::user_internal::UserInternalFactory::instance()->getUserId()) + "]_[" +
           safeNamePart(cg::client::env::InfoFactory::instance()->getProcessId()) + "]_[" +
           std::to_string(m_streamId) + "]_[" + uuid + "]." + extension;
}

void RateControlOneStream::dumpService() {
    unsigned written = 0;
    // Both conditions are needed, so that frames queued before the stop are still written.
    while (!(m_stopped && m_dumpQueue.empty())) {
        std::vector<uint8_t>* copy = m_dumpQueue.popFor(kSliceWaitMs);
        if (copy == nullptr) continue;
        // The name is built once, at the first frame written; a later codec change keeps the same
        // file and extension.
        if (m_dumpPath.empty()) {
            m_dumpPath = dumpFileName();
            m_dumpFile = std::fopen(m_dumpPath.c_str(), "ab+");
            if (m_dumpFile == nullptr) VLOG(REPORT_LOG_WARNING, "open es file %s failed", m_dumpPath.c_str());
        } else if (m_dumpFile == nullptr) {
            // The path is known but no file is open, after a failed open or after the stream was
            // closed and reopened. Append mode preserves earlier content.
            m_dumpFile = std::fopen(m_dumpPath.c_str(), "ab+");
        }
        if (m_dumpFile != nullptr) {
            size_t done = 0;
            // fwrite may take only part of the data, so the rest is retried; a write of 0 bytes
            // gives up on this frame.
            while (done < copy->size()) {
                const size_t n = std::fwrite(copy->data() + done, 1, copy->size() - done, m_dumpFile);
                if (n == 0) break;
                done += n;
            }
            if (++written % 1025 == 0) std::fflush(m_dumpFile);
        }
        delete copy;
    }
    if (m_dumpFile != nullptr) std::fclose(m_dumpFile);
    m_dumpFile = nullptr;
}

// May be called again, as the destructor does: joins are guarded by joinable() and the pool by a
// null check. Halting the pool and the queue comes first, so that threads waiting on them wake up.
void RateControlOneStream::close() {
    m_stopped = true;
    if (m_pool != nullptr) m_pool->halt();
    m_slices.halt();
    if (m_service.joinable()) {
        VLOG(REPORT_LOG_INFO, "stream %d closing, its decode thread ends after the record it hands over",
             m_streamId);
        // The queue is drained only after this join, so no item is in use by the decode thread. A
        // thread cannot join itself, so close() must not be called from the video callback on that
        // thread.
        m_service.join();
    }
    // What is still queued never reaches the owner: free it here, keeping
    // the indices so that a stream after this one records them.
    m_unhanded.insert(m_unhanded.end(), m_unrecorded.begin(), m_unrecorded.end());
    // Indices handed in by continueAfter() are still here if no frame was ever added; they move on
    // to the next stream instead of being forgotten.
    m_unrecorded.clear();
    GameVideoDecoderDataWithInfo* item = nullptr;
    while (m_slices.tryPop(item)) {
        m_unhanded.push_back(item->info->index);
        FrameInfoManager::freeInfo(item->info);
        if (m_pool != nullptr) m_pool->putData(item->buffer);
        delete item;
    }
    m_slices.reset();
    if (!m_unhanded.empty())
        VLOG(REPORT_LOG_INFO, "stream %d closed with %d records not handed over, kept for the next stream",
             m_streamId, static_cast<int>(m_unhanded.size()));
    // The dump thread writes out what is queued, then ends.
    if (m_dumpThread.joinable()) m_dumpThread.join();
    m_dumpQueue.reset();
    // The decoder has to outlive the service thread, which calls closeDecoder() as its last step.
    m_decoder.reset();
    std::lock_guard<std::mutex> lock(m_createdMutex);
    m_created.clear();
}

}  // namespace cg::client::game
