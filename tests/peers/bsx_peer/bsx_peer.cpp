/*
 * Plays the answering side of a BSX connection by hand, for testing an engine. input() checks and
 * sorts each datagram: a SYN gets a SYN-ACK, an ACK moves the send state, and payload goes through
 * onData() into the reassembly map, then to the unread queue and on to the application. Outgoing
 * bytes are cut into segments by send(), let out by pump() as far as the engine's window allows,
 * and repeated by tick(). The peer has no clock or timer, so the caller must pass in the time and
 * call tick() for retransmissions to happen.
 */
#include "tests/peers/bsx_peer/bsx_peer.h"

#include <algorithm>
#include <cstring>

#include "brisel-sdk/connection/bsx/bsx_segment.h"

namespace bsxpeer {

namespace bs = brisel::bsx;

namespace {

// Order of sequence numbers across the 32-bit wrap, valid while they lie less than 2^31 apart. For
// a = 0xFFFFFFF0 and b = 0x10 the difference is -32, so a comes first.
bool seqLess(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

BsxPeer::BsxPeer(const PeerConfig& config, Output output) : m_config(config), m_output(std::move(output)) {
    // The SYN-ACK takes up initialSeq itself, so data begins one later. All three being equal
    // means nothing is queued or in flight.
    m_sndUna = m_sndNxt = m_sndEnd = config.initialSeq + 1;
}

// Bytes held out of order use up the buffer just like unread ones, and an overfull buffer counts
// as no space.
uint32_t BsxPeer::freeSpace() const {
    uint64_t held = m_unread.size();
    for (const auto& r : m_ooo) held += r.second.bytes.size();
    return held >= m_config.receiveBuffer ? 0 : static_cast<uint32_t>(m_config.receiveBuffer - held);
}

uint16_t BsxPeer::windowField() const {
    const uint32_t space = freeSpace();
    // The shift rounds down, so the peer never announces more than it has: 300000 >> 6 is 4687,
    // which the engine reads back as 299968.
    const uint32_t field = m_config.windowScale >= 0 ? space >> m_config.windowScale : space;
    return static_cast<uint16_t>(std::min<uint32_t>(field, 0xFFFF));
}

// Returns the bytes written, which callers add to the fixed header size to get headerLength. `out`
// needs room for everything a header can hold after its fixed part.
size_t BsxPeer::writeCommonOptions(uint8_t* out, uint32_t nowMs) const {
    size_t at = 0;
    if (!m_ooo.empty()) {
        std::vector<std::pair<uint64_t, bs::SackBlock>> runs;
        for (const auto& r : m_ooo) {
            bs::SackBlock b;
            // Runs are keyed by stream offset, and adding the base turns that back into a sequence
            // number. The end is exclusive.
            b.start = m_rcvBase + r.first;
            b.end = b.start + static_cast<uint32_t>(r.second.bytes.size());
            runs.push_back({r.second.touched, b});
        }
        std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        bs::SackBlock blocks[bs::kMaxSackBlocks];
        // If there are more runs than blocks, the ones changed longest ago are left out.
        const size_t n = std::min(runs.size(), bs::kMaxSackBlocks);
        for (size_t i = 0; i < n; ++i) blocks[i] = runs[i].second;
        at += bs::writeSackOption(out + at, blocks, n);
    }
    if (m_engineTimestamps) at += bs::writeTimestampsOption(out + at, nowMs, m_tsRecent);
    return at;
}

void BsxPeer::sendAck(uint32_t nowMs) {
    uint8_t buf[bs::kMaxHeaderLength];
    const size_t options = writeCommonOptions(buf + bs::kHeaderSize, nowMs);
    bs::SegmentHeader h;
    h.magic = m_config.magic;
    h.flags = bs::kFlagAck;
    h.headerLength = static_cast<uint8_t>(bs::kHeaderSize + options);
    h.seq = m_sndNxt;
    h.ack = m_rcvNxt;
    h.window = windowField();
    bs::writeHeader(buf, h);
    // Keeps the window as the engine will compute it, rounding included, for read() to judge
    // whether an update is due.
    m_lastAnnounced = m_config.windowScale >= 0 ? uint32_t{h.window} << m_config.windowScale : h.window;
    ++m_stats.acksSent;
    m_output(buf, h.headerLength);
}

void BsxPeer::onSyn(const uint8_t* data, size_t length, uint32_t nowMs) {
    ++m_stats.synReceived;
    const bs::SegmentHeader in = bs::readHeader(data);
    // A repeated SYN is answered again but changes neither the recorded start of the stream nor
    // the agreed options.
    if (!m_synSeen) {
        m_synSeen = true;
        m_engineIss = in.seq;
        m_rcvBase = m_rcvNxt = in.seq + 1;
        bs::ReceivedOptions o;
        bs::walkOptions(data, in.headerLength, &o);
        // Without the option the engine's window fields count plain bytes.
        m_engineScale = o.hasWindowScale ? o.windowScale : 0;
        m_engineTimestamps = m_config.timestamps && o.hasTimestamps;
        // Fast-open data: found by its kind, skipped by the engine walk.
        for (size_t at = bs::kHeaderSize; at + 1 < in.headerLength;) {
            const uint8_t kind = data[at];
            if (kind == bs::kOptEnd) break;
            if (kind == bs::kOptNop) {
                ++at;
                continue;
            }
            const uint8_t len = data[at + 1];
            // The length includes the kind and length bytes. A value below 2 would stop the walk
            // from advancing, and one past the header would read into the payload.
            if (len < 2 || at + len > in.headerLength) break;
            if (kind == bs::kOptFastOpen)
                m_fastOpen.assign(reinterpret_cast<const char*>(data + at + 2), len - 2);
            at += len;
        }
    }
    bs::ReceivedOptions o;
    bs::walkOptions(data, in.headerLength, &o);
    if (o.hasTimestamps) m_tsRecent = o.tsVal;

    uint8_t buf[64];
    size_t at = bs::kHeaderSize;
    if (m_config.announceMss) at += bs::writeMssOption(buf + at, m_config.mss);
    if (m_config.announceSackPermitted) at += bs::writeSackPermittedOption(buf + at);
    if (m_config.windowScale >= 0)
        at += bs::writeWindowScaleOption(buf + at, static_cast<uint8_t>(m_config.windowScale));
    if (m_engineTimestamps) at += bs::writeTimestampsOption(buf + at, nowMs, m_tsRecent);
    bs::SegmentHeader h;
    h.magic = m_config.magic;
    h.flags = bs::kFlagSyn | bs::kFlagAck;
    h.headerLength = static_cast<uint8_t>(at);
    h.seq = m_config.initialSeq;
    h.ack = m_engineIss + 1;
    // This window goes out unscaled, so the default buffer of 300000 is announced as 65535.
    h.window = static_cast<uint16_t>(std::min<uint32_t>(m_config.receiveBuffer, 0xFFFF));
    bs::writeHeader(buf, h);
    m_output(buf, at);
}

void BsxPeer::input(const uint8_t* data, size_t length, uint32_t nowMs) {
    ++m_stats.datagrams;
    // Must come first: the header and option reads below rely on a segment that passed this check.
    if (bs::checkSegment(data, length, m_config.magic) != bs::kSegmentOk) {
        ++m_stats.malformed;
        return;
    }
    const bs::SegmentHeader h = bs::readHeader(data);
    const size_t payload = length - h.headerLength;
    if (m_keepSeen) {
        SeenSegment s;
        s.flags = h.flags;
        s.headerLength = h.headerLength;
        s.seq = h.seq;
        s.ack = h.ack;
        s.window = h.window;
        s.payload = payload;
        s.nowMs = nowMs;
        s.options.assign(data + bs::kHeaderSize, data + h.headerLength);
        m_seen.push_back(std::move(s));
    }
    // A reset is only counted; the peer keeps its state and goes on answering.
    if (h.flags & bs::kFlagRst) {
        ++m_stats.rstReceived;
        return;
    }
    if (h.flags & bs::kFlagSyn) {
        onSyn(data, length, nowMs);
        return;
    }
    if (!m_synSeen || !(h.flags & bs::kFlagAck)) return;
    // The first ACK of the SYN-ACK may carry data already, so the segment is processed further
    // instead of ending here.
    if (!m_established && h.ack == m_config.initialSeq + 1) m_established = true;
    if (!m_established) return;

    bs::ReceivedOptions o;
    bs::walkOptions(data, h.headerLength, &o);
    if (o.hasTimestamps) m_tsRecent = o.tsVal;
    if (o.hasReceiveStats) std::memcpy(m_engineStats, o.receiveStats, sizeof(m_engineStats));
    onAck(h.ack, h.window, o.sackLength ? data + o.sackOffset : nullptr, o.sackLength);
    if (payload > 0) {
        ++m_stats.dataSegments;
        onData(h.seq, data + h.headerLength, payload);
        // Delivery comes before the acknowledgement, so the window sent out already includes the
        // space it freed. Duplicates are acknowledged too.
        deliver(nowMs);
        sendAck(nowMs);
    }
    // Runs after onAck() so that freshly acknowledged bytes and a wider window are used at once.
    pump(nowMs);
}

// Works in offsets from m_rcvBase. The segment is trimmed to what is new and fits, merged with the
// runs it meets, and the run that starts at the next expected byte, if there is one, moves to the
// unread queue.
void BsxPeer::onData(uint32_t seq, const uint8_t* payload, size_t length) {
    uint32_t start = seq - m_rcvBase;
    uint32_t end = start + static_cast<uint32_t>(length);
    const uint32_t next = m_rcvNxt - m_rcvBase;
    if (end <= next) {
        ++m_stats.duplicateSegments;
        return;
    }
    // Cuts off the part already received: with next at 1000, a segment covering 800 to 1200 loses
    // its first 200 bytes.
    if (start < next) {
        payload += next - start;
        start = next;
    }
    // Held runs are not subtracted, since they lie inside this range themselves. With next at
    // 500000, 100000 bytes unread and a buffer of 300000, the edge is 700000.
    const uint32_t edge =
        next + static_cast<uint32_t>(m_config.receiveBuffer -
                                     std::min<uint64_t>(m_unread.size(), m_config.receiveBuffer));
    if (start >= edge) {
        m_stats.beyondWindow += end - start;
        return;
    }
    if (end > edge) {
        m_stats.beyondWindow += end - edge;
        end = edge;
    }
    // Merge with every held run it touches or overlaps.
    uint32_t lo = start, hi = end;
    // upper_bound() finds the first run that starts after `start`; the one before it may still
    // reach into the segment, or end right where it begins.
    auto it = m_ooo.upper_bound(start);
    if (it != m_ooo.begin()) {
        auto prev = std::prev(it);
        const uint32_t prevEnd = prev->first + static_cast<uint32_t>(prev->second.bytes.size());
        if (prevEnd >= start) it = prev;
    }
    std::vector<std::map<uint32_t, Held>::iterator> touched;
    // Using <= also takes in a run that starts exactly at `end`, so two stored runs never touch.
    // Held runs 1000-2000 and 3000-4000 plus a segment 2000-3000 become one run 1000-4000.
    for (; it != m_ooo.end() && it->first <= end; ++it) touched.push_back(it);
    for (auto t : touched) {
        const uint32_t tEnd = t->first + static_cast<uint32_t>(t->second.bytes.size());
        // One run has it all already. Nothing was changed so far, so that run also keeps its place
        // in the SACK order.
        if (t->first <= start && tEnd >= end) {
            ++m_stats.duplicateSegments;
            return;
        }
        lo = std::min(lo, t->first);
        hi = std::max(hi, tEnd);
    }
    Held run;
    run.bytes.assign(hi - lo, 0);
    std::memcpy(run.bytes.data() + (start - lo), payload, end - start);
    // Copied after the payload, so where they overlap the bytes held first win.
    for (auto t : touched)
        std::memcpy(run.bytes.data() + (t->first - lo), t->second.bytes.data(), t->second.bytes.size());
    run.touched = ++m_touch;
    // Only now, after their bytes were copied. Erasing one map entry leaves the iterators to the
    // others valid.
    for (auto t : touched) m_ooo.erase(t);
    m_ooo.emplace(lo, std::move(run));

    // Looking at the first run is enough: nothing is stored below the next expected byte, and runs
    // never touch, so no second one can follow on directly.
    auto first = m_ooo.begin();
    if (first->first == m_rcvNxt - m_rcvBase) {
        m_unread.insert(m_unread.end(), first->second.bytes.begin(), first->second.bytes.end());
        m_rcvNxt += static_cast<uint32_t>(first->second.bytes.size());
        m_ooo.erase(first);
    }
}

void BsxPeer::deliver(uint32_t nowMs) {
    if (!m_config.autoRead || m_unread.empty()) return;
    take(m_unread.size(), nowMs);
}

// n must not exceed m_unread.size(); both callers see to that.
void BsxPeer::take(size_t n, uint32_t nowMs) {
    const auto end = m_unread.begin() + static_cast<std::ptrdiff_t>(n);
    const uint8_t* bytes;
    if (m_config.keepReceived) {
        const size_t before = m_received.size();
        m_received.insert(m_received.end(), m_unread.begin(), end);
        // Taken after the insert, which may move the vector's storage.
        bytes = m_received.data() + before;
    } else {
        m_delivering.assign(m_unread.begin(), end);
        bytes = m_delivering.data();
    }
    // Removed before the callback runs, so unreadBytes() already shows the new state there.
    m_unread.erase(m_unread.begin(), end);
    m_deliveredBytes += n;
    if (m_deliver) m_deliver(bytes, n, nowMs);
}

size_t BsxPeer::read(size_t max, uint32_t nowMs) {
    const size_t n = std::min(max, m_unread.size());
    if (n == 0) return 0;
    take(n, nowMs);
    // Two segments' worth, 2808 bytes by default. An update goes out only when the last announced
    // window was below this and the free space now reaches it, not after every small read.
    const uint32_t reopen = 2u * m_config.mss;
    if (m_config.windowUpdates && m_established && m_lastAnnounced < reopen && freeSpace() >= reopen)
        sendAck(nowMs);
    return n;
}

void BsxPeer::onAck(uint32_t ack, uint16_t window, const uint8_t* sack, size_t sackLength) {
    // Taken from every ACK, even one that acknowledges nothing new.
    m_engineWindow = uint32_t{window} << m_engineScale;
    // Accepts only an acknowledgement that moves forward and does not pass what was sent.
    if (seqLess(m_sndUna, ack) && !seqLess(m_sndNxt, ack)) {
        m_sndUna = ack;
        // A segment goes only when all of it is acknowledged. One of 1300 bytes at 5001 needs an
        // ack of 6301; with less it stays queued whole.
        while (!m_out.empty() &&
               !seqLess(ack, m_out.front().seq + static_cast<uint32_t>(m_out.front().bytes.size())))
            m_out.pop_front();
    }
    if (sack) {
        const size_t n = bs::sackBlockCount(static_cast<uint8_t>(sackLength));
        for (size_t i = 0; i < n; ++i) {
            const bs::SackBlock b = bs::readSackBlock(sack, i);
            for (Outgoing& o : m_out) {
                const uint32_t oEnd = o.seq + static_cast<uint32_t>(o.bytes.size());
                // The block must cover the whole segment. The mark is never taken back, and tick()
                // then skips the segment until a cumulative ack removes it.
                if (!seqLess(o.seq, b.start) && !seqLess(b.end, oEnd)) o.sacked = true;
            }
        }
    }
}

// Used for first sends and repeats alike. The header is built anew each time, so a repeat carries
// the current acknowledgement, window and timestamps.
void BsxPeer::sendSegment(Outgoing& seg, uint32_t nowMs) {
    uint8_t buf[bs::kMaxHeaderLength + 2048];
    const size_t options = writeCommonOptions(buf + bs::kHeaderSize, nowMs);
    bs::SegmentHeader h;
    h.magic = m_config.magic;
    h.flags = bs::kFlagAck;
    h.headerLength = static_cast<uint8_t>(bs::kHeaderSize + options);
    h.seq = seg.seq;
    h.ack = m_rcvNxt;
    h.window = windowField();
    bs::writeHeader(buf, h);
    std::memcpy(buf + h.headerLength, seg.bytes.data(), seg.bytes.size());
    m_lastAnnounced = m_config.windowScale >= 0 ? uint32_t{h.window} << m_config.windowScale : h.window;
    if (seg.sent) ++m_stats.retransmissions;
    seg.sent = true;
    seg.lastSent = nowMs;
    ++m_stats.segmentsSent;
    const uint32_t end = seg.seq + static_cast<uint32_t>(seg.bytes.size());
    // Moves forward only; a repeat of an older segment leaves it alone.
    if (seqLess(m_sndNxt, end)) m_sndNxt = end;
    m_output(buf, h.headerLength + seg.bytes.size());
}

void BsxPeer::pump(uint32_t nowMs) {
    if (!m_established) return;
    for (Outgoing& o : m_out) {
        if (o.sent) continue;
        const uint32_t end = o.seq + static_cast<uint32_t>(o.bytes.size());
        // Stops rather than skips, which keeps first sends in order. With a window of 4000 and
        // nothing acknowledged, three segments of 1300 go out (3900) and the fourth (5200) waits.
        if (end - m_sndUna > m_engineWindow) break;
        sendSegment(o, nowMs);
    }
}

// May be called before the handshake is done: the segments are queued, and pump() holds them back.
// 3000 bytes become segments of 1300, 1300 and 400.
void BsxPeer::send(const uint8_t* data, size_t length, uint32_t nowMs) {
    const size_t mss = segmentSize();
    for (size_t at = 0; at < length; at += mss) {
        Outgoing o;
        o.seq = m_sndEnd;
        o.bytes.assign(data + at, data + std::min(length, at + mss));
        o.lastSent = 0;
        o.sent = false;
        o.sacked = false;
        m_sndEnd += static_cast<uint32_t>(o.bytes.size());
        m_out.push_back(std::move(o));
    }
    pump(nowMs);
}

void BsxPeer::tick(uint32_t nowMs) {
    for (Outgoing& o : m_out) {
        // The unsigned difference stays right when the millisecond clock wraps. sendSegment() sets
        // lastSent again, so each segment waits a full rtoMs before its next repeat.
        if (o.sent && !o.sacked && nowMs - o.lastSent >= m_config.rtoMs) sendSegment(o, nowMs);
    }
    pump(nowMs);
}

void BsxPeer::sendFin(uint32_t nowMs) {
    uint8_t buf[bs::kMaxHeaderLength];
    const size_t options = writeCommonOptions(buf + bs::kHeaderSize, nowMs);
    bs::SegmentHeader h;
    h.magic = m_config.magic;
    h.flags = bs::kFlagFin | bs::kFlagAck;
    h.headerLength = static_cast<uint8_t>(bs::kHeaderSize + options);
    // Sits right after the last queued byte, even if some are unsent. The FIN is not put in m_out,
    // so tick() does not repeat it.
    h.seq = m_sndEnd;
    h.ack = m_rcvNxt;
    h.window = windowField();
    bs::writeHeader(buf, h);
    m_output(buf, h.headerLength);
}

// Sends a bare header without options and takes the sequence from the caller, so a test can choose
// any value.
void BsxPeer::sendRst(uint32_t seq) {
    uint8_t buf[bs::kHeaderSize];
    bs::SegmentHeader h;
    h.magic = m_config.magic;
    h.flags = bs::kFlagRst | bs::kFlagAck;
    h.headerLength = bs::kHeaderSize;
    h.seq = seq;
    h.ack = m_rcvNxt;
    h.window = windowField();
    bs::writeHeader(buf, h);
    m_output(buf, sizeof(buf));
}

}  // namespace bsxpeer
