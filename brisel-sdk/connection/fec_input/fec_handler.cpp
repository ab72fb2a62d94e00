/*
 * Takes in the datagrams of one BSX connection, collects the symbols of FEC-marked segments by
 * group, and injects data segments rebuilt from them into the engine. The input function validates
 * a datagram and passes marked payloads to the handler before the engine gets that datagram. The
 * handler first tests the group id against a moving window, then the segment against its group's
 * geometry, and only then feeds the decoder. Once a decoder completes, a sequence deducer set up
 * from a data segment of the same group tells where the missing pieces belong in the stream.
 * Groups that fall behind the window are erased after a symbol is taken.
 */
#include "brisel-sdk/connection/fec_input/fec_handler.h"

#include <cstring>
#include <iterator>
#include <mutex>

#include "brisel-sdk/common/memory_pool.h"
#include "brisel-sdk/connection/bsx/bsx.h"
#include "brisel-sdk/connection/bsx/bsx_segment.h"
#include "brisel-sdk/log/log.h"

namespace brisel {

namespace {
constexpr int kPoolReserve = 30;
constexpr int kWrapperSize = 1500;

// The pool keeps whatever it is given until process end, so reserving 30
// wrappers for every handler ever made would grow it with each reconnection.
// It is topped up only to 30 per handler alive at once (the peak).
std::mutex g_reserveMutex;
int g_liveHandlers = 0;
// High-water mark of wrappers given to the pool; it never goes down, because reserved wrappers
// stay there.
int g_reservedWrappers = 0;

// The first handler reserves 30 wrappers and a second one alive beside it 30 more. If both go and
// one is made again, 30 are wanted against 60 reserved, so nothing is added.
void reserveForNewHandler() {
    std::lock_guard<std::mutex> lock(g_reserveMutex);
    ++g_liveHandlers;
    const int wanted = g_liveHandlers * kPoolReserve;
    if (wanted > g_reservedWrappers) {
        getDataWrapperMemoryPool().reserve(wanted - g_reservedWrappers, kWrapperSize);
        g_reservedWrappers = wanted;
    }
}

// Lowers only the live count. Copying a handler is deleted, so each construction is matched by one
// call from the destructor.
void releaseHandler() {
    std::lock_guard<std::mutex> lock(g_reserveMutex);
    --g_liveHandlers;
}
}  // namespace

FecHandler::FecHandler(bsx_pcb* engine)
    : m_engine(engine),
      m_engineInput(&bsx_input),
      m_buffer(std::make_shared<DataWrapper>(kRebuildBufferSize)) {
    reserveForNewHandler();
}

FecHandler::~FecHandler() { releaseHandler(); }

void FecHandler::handleFec(const bsx::FecHeaderView& view, const uint8_t* payload) {
    const bsx::FecOption& fec = view.fec;
    const uint32_t groupId = fec.groupId;
    // Must come before the table lookup, since operator[] would create an entry even for a group
    // that is turned away.
    if (!admitGroupId(groupId)) return;

    std::shared_ptr<BriselFecDecoder>& decoder = m_decoders[groupId];
    if (!decoder) {
        decoder = std::make_shared<BriselFecDecoder>();
        decoder->init(groupId, fec.k, fec.n, fec.symbolSize, fec.lastLength);
        if (groupId > m_highestGroupId) m_highestGroupId = groupId;
    } else if (decoder->isFinished()) {
        return;
    }
    // A symbol of another geometry, a data index among the repair ones, or a
    // cut symbol (zero-padded by the decoder) would be decoded with the
    // group's matrix into wrong bytes that the engine then takes as the
    // stream.
    if (!fitsGroup(*decoder, view)) {
        ++m_refused;
        // A power of two has a single bit set, so clearing the lowest bit gives 0: 4 & 3 is 0 and
        // logs, 6 & 5 is 4 and does not.
        if ((m_refused & (m_refused - 1)) == 0) {
            BRISEL_LOGW(
                "fec segment refused, group:%u k:%u n:%u symbol size:%u index:%u redundant:%d length:%u, "
                "refused so far:%llu\n",
                static_cast<unsigned>(groupId), static_cast<unsigned>(fec.k), static_cast<unsigned>(fec.n),
                static_cast<unsigned>(fec.symbolSize), static_cast<unsigned>(fec.index),
                fec.redundant ? 1 : 0, static_cast<unsigned>(view.payloadLength),
                static_cast<unsigned long long>(m_refused));
        }
        return;
    }
    // Kept alive across the table edits below.
    std::shared_ptr<BriselFecDecoder> current = decoder;

    // Only a data segment can set up the deducer, because its sequence number and index together
    // fix where the group starts. If init fails, no entry is stored and the group's next accepted
    // data segment tries again.
    if (!fec.redundant && m_deducers.find(groupId) == m_deducers.end()) {
        auto deducer = std::make_shared<BriselFecSequenceDeducer>();
        if (deducer->init(view.header.seq, fec.index, fec.k, fec.n, fec.symbolSize, fec.lastLength))
            m_deducers.emplace(groupId, std::move(deducer));
    }

    BRISEL_LOGD("fec input seq:%lu, ack:%lu, group:%d, k:%u, n:%u index:%d, redundant:%d\n",
                static_cast<unsigned long>(view.header.seq), static_cast<unsigned long>(view.header.ack),
                static_cast<int>(groupId), static_cast<unsigned>(fec.k), static_cast<unsigned>(fec.n),
                static_cast<int>(fec.index), fec.redundant ? 1 : 0);
    const BriselFecDecoder::InputResult r =
        current->input(fec.index, payload, static_cast<int>(view.payloadLength));
    if (r == BriselFecDecoder::kInputCompleted) {
        // A group completed by repair symbols alone has no deducer, so its data cannot be placed
        // in the stream and is not rebuilt. With no data index missing there is nothing to inject.
        auto it = m_deducers.find(groupId);
        if (it != m_deducers.end() && !current->missing().empty()) rebuild(*current, *it->second);
        // Nothing more can be rebuilt from this group.
        current->releaseBuffers();
    }
    eraseStaleGroups();
}

// With a highest of 100, ids 80 to 355 are inside: 20 behind still counts, 256 ahead does not.
// Comparing before subtracting keeps the unsigned difference from wrapping.
bool FecHandler::inWindow(uint32_t groupId, uint32_t highest) {
    // Unsigned arithmetic throughout: group ids only grow on the sender.
    if (groupId <= highest) return highest - groupId <= kGroupWindow;
    return groupId - highest < kMaxGroupAdvance;
}

bool FecHandler::admitGroupId(uint32_t groupId) {
    // Without this case the initial highest of 0 would count as a real id, and a sender starting
    // at group 300 would be outside the window.
    if (!m_anyGroupSeen) {
        m_anyGroupSeen = true;
        m_highestGroupId = groupId;
        return true;
    }
    // One segment inside the window ends a run outside it. The highest is not raised here; that
    // happens in handleFec when a new group gets its decoder.
    if (inWindow(groupId, m_highestGroupId)) {
        m_outsideRun = 0;
        return true;
    }
    if (groupId > m_highestGroupId) {
        ++m_farAhead;
        if ((m_farAhead & (m_farAhead - 1)) == 0) {
            BRISEL_LOGW("fec group:%u far ahead of group:%u, dropped, far ahead so far:%llu\n", groupId,
                        m_highestGroupId, static_cast<unsigned long long>(m_farAhead));
        }
    }
    // The run is measured against its own highest id, not the current window. A segment that is
    // not near it starts a new run of 1, so scattered ids never add up to a move.
    if (m_outsideRun > 0 && inWindow(groupId, m_outsideRunHighest)) {
        ++m_outsideRun;
        if (groupId > m_outsideRunHighest) m_outsideRunHighest = groupId;
    } else {
        m_outsideRun = 1;
        m_outsideRunHighest = groupId;
    }
    if (m_outsideRun < kReanchorSegments) return false;

    ++m_reanchors;
    if ((m_reanchors & (m_reanchors - 1)) == 0) {
        BRISEL_LOGW("fec group window moved from group:%u to group:%u, moves so far:%llu\n", m_highestGroupId,
                    m_outsideRunHighest, static_cast<unsigned long long>(m_reanchors));
    }
    m_highestGroupId = m_outsideRunHighest;
    m_outsideRun = 0;
    eraseOutsideWindow();
    // The run test left groupId at most 20 behind the run's highest, so the segment that completes
    // the run gets FEC work itself.
    return inWindow(groupId, m_highestGroupId);
}

bool FecHandler::fitsGroup(const BriselFecDecoder& decoder, const bsx::FecHeaderView& view) {
    const bsx::FecOption& fec = view.fec;
    if (fec.k != decoder.k() || fec.n != decoder.n() || fec.symbolSize != decoder.symbolSize()) return false;
    // For k 4 and n 6, data may use indexes 0 to 3 and repair 4 and 5.
    if (fec.redundant ? fec.index < fec.k || fec.index >= fec.n : fec.index >= fec.k) return false;
    // Only the last data symbol may be shorter. With three segments of 1404 bytes and a last one
    // of 300, index 3 must carry 300 bytes, while repair symbols are full size.
    const int symbolLength =
        (!fec.redundant && fec.index == fec.k - 1) ? decoder.lastLength() : decoder.symbolSize();
    return view.payloadLength == static_cast<size_t>(symbolLength);
}

bool FecHandler::countMalformed(Malformed kind) {
    const uint64_t count = ++m_malformed[kind];
    return (count & (count - 1)) == 0;
}

uint64_t FecHandler::malformedDatagrams() const {
    uint64_t total = 0;
    for (uint64_t count : m_malformed) total += count;
    return total;
}

// Called once a group has completed with data missing. Each symbol goes through a pooled wrapper
// and is then laid out behind a new header in m_buffer, which is reused for the next index. Every
// exit hands the wrapper back to the pool.
void FecHandler::rebuild(BriselFecDecoder& decoder, const BriselFecSequenceDeducer& deducer) {
    DataWrapperMemoryPool& pool = getDataWrapperMemoryPool();
    std::shared_ptr<DataWrapper> wrapper = pool.get(kWrapperSize);
    if (!wrapper->isValid() || wrapper->capacity() < decoder.symbolSize()) {
        // A failed resize is fatal only if the wrapper still cannot hold one symbol.
        if (!wrapper->resize(kWrapperSize) &&
            (!wrapper->isValid() || wrapper->capacity() < decoder.symbolSize())) {
            BRISEL_LOGE("fec rebuild buffer unavailable, group:%u\n", decoder.groupId());
            pool.put(std::move(wrapper));
            return;
        }
    }
    if (!m_buffer->isValid() || m_engine == nullptr) {
        BRISEL_LOGE("fec rebuild impossible, group:%u\n", decoder.groupId());
        pool.put(std::move(wrapper));
        return;
    }

    const int k = decoder.k();
    for (int index : decoder.missing()) {
        const int length = (index == k - 1) ? decoder.lastLength() : decoder.symbolSize();
        wrapper->assign(decoder.symbol(index), length);
        // For a group starting at sequence 5000 with 1404-byte symbols, index 2 starts at 5000 + 2
        // * 1404 = 7808.
        const uint32_t seq = deducer.start(index);
        BRISEL_LOGD("reconstruct,seq:%u, ack:%u, group:%lu, index:%lu\n", seq, m_lastAck,
                    static_cast<unsigned long>(decoder.groupId()), static_cast<unsigned long>(index));

        bsx::FecOption mark;
        mark.index = static_cast<uint16_t>(index);
        mark.k = static_cast<uint16_t>(k);
        mark.n = static_cast<uint16_t>(decoder.n());
        mark.groupId = decoder.groupId();
        // The rebuilt segment stands for lost data, so it is marked as data even when a repair
        // symbol made it possible.
        mark.redundant = false;
        mark.lastLength = static_cast<uint16_t>(decoder.lastLength());
        mark.symbolSize = static_cast<uint16_t>(decoder.symbolSize());
        uint8_t* out = m_buffer->data();
        const size_t headerLength = bsx::writeRebuiltHeader(out, seq, m_lastAck, mark);
        std::memcpy(out + headerLength, wrapper->data(), length);
        const int total = static_cast<int>(headerLength) + length;
        m_buffer->setLength(total);
        // The result is only logged: m_rebuilt counts segments handed over, whether or not the
        // engine accepted them.
        const int ret = m_engineInput(m_engine, out, total);
        ++m_rebuilt;
        BRISEL_LOGD("reconstruct bsx_input ret = %d \n", ret);
    }
    wrapper->setLength(0);
    pool.put(std::move(wrapper));
    // Later segments of this group now return early in handleFec, so its data is not injected
    // twice.
    decoder.finish();
}

void FecHandler::eraseStaleGroups() {
    // Also keeps the subtraction below from wrapping while the ids are still small.
    if (m_highestGroupId <= kGroupWindow) return;
    const uint32_t floor = m_highestGroupId - kGroupWindow;
    // The map is ordered by id, so the walk stops at the first group to keep. With a highest of 75
    // the floor is 55: group 54 goes and 55 stays, in line with inWindow.
    for (auto it = m_decoders.begin(); it != m_decoders.end() && it->first < floor;) {
        const BriselFecDecoder& d = *it->second;
        if (d.isInitialized() && !d.isFinished()) {
            BRISEL_LOGD("FecDecoder was clean but not decoded, group:%d, k:%d, n:%d, inputIndex:%d\n",
                        static_cast<int>(d.groupId()), d.k(), d.n(), d.inputCount());
        }
        it = m_decoders.erase(it);
    }
    for (auto it = m_deducers.begin(); it != m_deducers.end() && it->first < floor;)
        it = m_deducers.erase(it);
}

// Checks whole tables, as a window that moved down leaves stale groups above it: after a move from
// 5000 to 100, group 5000 is 4900 ahead and goes.
void FecHandler::eraseOutsideWindow() {
    for (auto it = m_decoders.begin(); it != m_decoders.end();)
        it = inWindow(it->first, m_highestGroupId) ? std::next(it) : m_decoders.erase(it);
    for (auto it = m_deducers.begin(); it != m_deducers.end();)
        it = inWindow(it->first, m_highestGroupId) ? std::next(it) : m_deducers.erase(it);
}

}  // namespace brisel

int bsx_fec_input(brisel::FecHandler* handler, bsx_pcb* engine, const uint8_t* datagram, int length) {
    namespace bsx = brisel::bsx;
    using brisel::FecHandler;
    // Not counted as malformed, since this is a caller's mistake and there may be no handler to
    // count it.
    if (handler == nullptr || engine == nullptr || datagram == nullptr) return brisel::kFecShortDatagram;
    // Refusals are peer input that anyone reaching the port can repeat: each
    // is counted, and logged only when its kind's count is a power of two.
    if (length < static_cast<int>(bsx::kHeaderSize)) {
        if (handler->countMalformed(FecHandler::kMalformedShort))
            BRISEL_LOGW("fec short datagram, len:%d\n", length);
        return brisel::kFecShortDatagram;
    }
    // The magic is big-endian: bytes 0x12 0x34 read as 0x1234. The length test above must come
    // first, as it covers bytes 0, 1 and 3.
    const uint16_t magic = static_cast<uint16_t>((datagram[0] << 8) | datagram[1]);
    if (magic != bsx::kMagic) {
        if (handler->countMalformed(FecHandler::kMalformedMagic)) BRISEL_LOGE("fec Bad magic:%x\n", magic);
        return brisel::kFecWrongMagic;
    }
    const int headerLength = datagram[3];
    if (headerLength < static_cast<int>(bsx::kHeaderSize) || headerLength > length) {
        if (handler->countMalformed(FecHandler::kMalformedShort))
            BRISEL_LOGW("fec short datagram, len:%d header len:%d\n", length, headerLength);
        return brisel::kFecShortDatagram;
    }
    bsx::FecHeaderView view;
    if (bsx::readFecHeader(datagram, static_cast<size_t>(length), &view) != bsx::kSegmentOk) {
        if (handler->countMalformed(FecHandler::kMalformedHeaderLength))
            BRISEL_LOGE("fec header len error\n");
        return brisel::kFecHeaderLenError;
    }
    // Rebuilt segments go through this same function but to the handler's own engine, so the
    // engine passed in must be that one.
    FecHandler::EngineInput input = handler->engineInput();

    // Without payload there is no symbol to collect. A bare repair header stops here, while other
    // empty segments, such as pure acknowledgements, go on to the engine.
    if (view.payloadLength == 0) {
        if (view.hasFec && view.fec.redundant) return brisel::kFecRepairConsumed;
    } else if (view.hasFec) {
        // Runs before the engine sees this datagram, so segments rebuilt now arrive ahead of it
        // and carry the acknowledgement number of an earlier one.
        handler->handleFec(view, datagram + view.payloadOffset);
        if (view.fec.redundant) {
            BRISEL_LOGD("input redundant header group_id:%d, index:%d, k:%d, n:%d, redundant:%d\n",
                        static_cast<int>(view.fec.groupId), view.fec.index, view.fec.k, view.fec.n, 1);
            // Passes the header alone, with the length cut at the payload, so that repair bytes
            // are not taken as stream data.
            input(engine, datagram, static_cast<int>(view.payloadOffset));
            return brisel::kFecRepairConsumed;
        }
    }
    // Repair segments return before this point, so they never change the acknowledgement number
    // that rebuilt segments carry.
    handler->setLastAck(view.header.ack);
    return input(engine, datagram, length);
}
