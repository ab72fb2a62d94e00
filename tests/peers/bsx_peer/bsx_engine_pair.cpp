/*
 * Drives two BSX engines against each other over simulated paths and measures a timed stream of
 * frames between them. Application bytes wait in an end's pending buffer until push() gets them
 * into its engine; the engine's datagrams leave through output() onto a simulator path, whose
 * delivery calls input() on the other end, where read() collects what is ready. A tick that renews
 * itself keeps each engine's timers going. establish() has to come first, since it opens the
 * engines and starts the ticks; after that the simulator's events drive both ends.
 */
#include "tests/peers/bsx_peer/bsx_engine_pair.h"

#include <algorithm>
#include <cstring>

#include "brisel-sdk/connection/bsx/bsx_segment.h"

namespace bsxpeer {

namespace {

constexpr uint16_t kMagic = 0x6C6F;
// What a connection hands the engine per read: one whole segment.
constexpr int kReadBytes = 1500;
// Largest piece handed to bsx_app_send at once.
constexpr size_t kSendPiece = 64 * 1024;

// The SYN-ACK that answers `peerIss`, made from an engine's own SYN.
std::vector<uint8_t> synAckFromSyn(std::vector<uint8_t> syn, uint32_t peerIss) {
    // Works on its own copy, so the captured SYN stays as it was. Sequence, window and options are
    // kept; a SYN takes up one sequence number, so a peerIss of 5000 is acknowledged as 5001.
    brisel::bsx::SegmentHeader h = brisel::bsx::readHeader(syn.data());
    h.flags = brisel::bsx::kFlagSyn | brisel::bsx::kFlagAck;
    h.ack = peerIss + 1;
    brisel::bsx::writeHeader(syn.data(), h);
    return syn;
}

}  // namespace

// ---- EngineEnd ---------------------------------------------------------------

int EngineEnd::output(void* owner, const uint8_t* bytes, int length) {
    auto* self = static_cast<EngineEnd*>(owner);
    const size_t n = static_cast<size_t>(length);
    // Capture comes before the filter and the network, so handshake datagrams can neither be
    // filtered nor lost.
    if (self->m_capture) {
        self->m_capture->emplace_back(bytes, bytes + n);
        return length;
    }
    // A filtered datagram still reports its full length, so to the engine it looks sent and then
    // lost on the way.
    if (self->m_filter && !self->m_filter(bytes, n)) return length;
    self->m_pair->m_sim.send(self->m_path, bytes, n);
    return length;
}

uint32_t EngineEnd::clock(void* owner) { return static_cast<EngineEnd*>(owner)->m_pair->m_sim.nowMs(); }

// Only records the stop and leaves the engine alone: input() and push() check m_closed and do
// nothing from here on.
void EngineEnd::stop(int code) {
    m_closed = true;
    m_closeCode = code;
    m_closedAt = m_pair->m_sim.nowMs();
}

void EngineEnd::input(const uint8_t* data, size_t length) {
    if (m_closed) return;  // a stopped connection no longer reads its socket
    const int r = bsx_input(&m_pcb, data, static_cast<int>(length));
    // Counted before the result is acted on, so the result that stops the end is in the map too.
    ++m_inputResults[r];
    if (r == BSX_ERR_EOF) {
        read();  // what the FIN completed is still delivered
        stop(r);
        return;
    }
    if (r == BSX_ERR_RESET || r == BSX_ERR_CLOSED) {
        stop(r);
        return;
    }
    // Other errors are counted but do not stop the end.
    if (r < 0) return;
    bsx_flush(&m_pcb);
    read();
    // Comes last because an acknowledgement in this datagram may have freed send memory for bytes
    // still pending.
    push();
}

// Each run schedules the next one, so establish() needs to start this only once per end. The chain
// ends when the engine reports itself closed, because that path returns before scheduling.
void EngineEnd::tick() {
    const int r = bsx_update(&m_pcb, m_pair->m_sim.nowMs());
    if (r == BSX_ERR_CLOSED) {
        stop(r);
        return;
    }
    push();
    m_pair->scheduleTick(*this);
}

void EngineEnd::send(const uint8_t* data, size_t length) {
    m_pending.insert(m_pending.end(), data, data + length);
    push();
}

bool EngineEnd::sendDone() const {
    // Bytes can wait in three places, and all must be empty: not yet taken by the engine, queued
    // inside it, or sent but not acknowledged.
    return m_pendingAt == m_pending.size() && m_pcb.sndQueueBytes == 0 && m_pcb.sndUna == m_pcb.writeSeq;
}

// Offers pending bytes until the engine takes no more. With 100000 bytes pending the first call
// offers 65536 and, if all are taken, the second 34464. Before the engine is established nothing
// is offered, and the bytes wait for a later input or tick.
void EngineEnd::push() {
    while (!m_closed && m_pcb.state == BSX_ESTABLISHED && m_pendingAt < m_pending.size()) {
        const size_t left = m_pending.size() - m_pendingAt;
        const int n = bsx_app_send(&m_pcb, m_pending.data() + m_pendingAt,
                                   static_cast<int>(std::min(left, kSendPiece)));
        // A full engine and an error both end the loop; the offset has not moved, so the same
        // bytes are offered again next time.
        if (n <= 0) break;
        m_pendingAt += static_cast<size_t>(n);
    }
    // The buffer is emptied only once all of it was taken, so m_pendingAt stays a valid offset in
    // between.
    if (m_pendingAt == m_pending.size() && !m_pending.empty()) {
        m_pending.clear();
        m_pendingAt = 0;
    }
}

void EngineEnd::setReading(bool on) {
    m_reading = on;
    // Fetches at once what piled up during the pause instead of waiting for the next input.
    if (on) read();
}

void EngineEnd::read() {
    if (!m_reading) return;
    uint8_t buf[kReadBytes];
    bool any = false;
    for (;;) {
        const int n = bsx_app_recv(&m_pcb, buf, sizeof(buf));
        if (n <= 0) break;
        m_received.insert(m_received.end(), buf, buf + n);
        any = true;
    }
    // Called once per round, not per piece, so the total can jump by many segments.
    if (any && m_onRead) m_onRead(m_received.size());
}

// ---- BsxEnginePair -------------------------------------------------------------

BsxEnginePair::BsxEnginePair(netsim::Simulator& sim, const EnginePairConfig& config)
    : m_sim(sim), m_config(config) {
    for (EngineEnd* end : {&m_sender, &m_receiver}) {
        end->m_pair = this;
        // m_pcb has no initialiser, so its fields hold indeterminate values until this point.
        std::memset(static_cast<void*>(&end->m_pcb), 0, sizeof(end->m_pcb));
        // The static callbacks get this pointer back and cast it to EngineEnd.
        end->m_pcb.owner = end;
        bsx_set_clock(&end->m_pcb, &EngineEnd::clock);
        create_bsx(&end->m_pcb, kMagic, m_sim.nowMs());
        bsx_set_output(&end->m_pcb, &EngineEnd::output);
        if (config.fastRetransmit) {
            const int on = 1;
            bsx_setopt(&end->m_pcb, 0, BSX_OPT_FAST_RETRANSMIT, &on, sizeof(on));
        }
    }
    // An end's m_path is the one it sends on, so its delivery function feeds the other end.
    m_sender.m_path =
        m_sim.addPath(config.toReceiver, [this](const uint8_t* d, size_t n) { m_receiver.input(d, n); });
    m_receiver.m_path =
        m_sim.addPath(config.toSender, [this](const uint8_t* d, size_t n) { m_sender.input(d, n); });
}

BsxEnginePair::~BsxEnginePair() {
    *m_alive = false;
    bsx_release(&m_sender.m_pcb);
    bsx_release(&m_receiver.m_pcb);
}

void BsxEnginePair::setPaths(const netsim::PathConfig& toReceiver, const netsim::PathConfig& toSender) {
    m_sim.setPathConfig(m_sender.m_path, toReceiver);
    m_sim.setPathConfig(m_receiver.m_path, toSender);
}

bool BsxEnginePair::establish() {
    std::vector<std::vector<uint8_t>> fromSender, fromReceiver;
    m_sender.m_capture = &fromSender;
    m_receiver.m_capture = &fromReceiver;
    // Each connect must put out exactly one datagram, since index 0 is taken as the SYN below.
    const bool synsOut = bsx_connect(&m_sender.m_pcb) == 0 && bsx_connect(&m_receiver.m_pcb) == 0 &&
                         fromSender.size() == 1 && fromReceiver.size() == 1;
    if (synsOut) {
        const auto toReceiver = synAckFromSyn(fromSender[0], m_receiver.m_pcb.initialSendSeq);
        const auto toSender = synAckFromSyn(fromReceiver[0], m_sender.m_pcb.initialSendSeq);
        // The SYN-ACKs are copies, so the SYNs can go; what is captured next is only what the
        // engines send in answer.
        fromSender.clear();
        fromReceiver.clear();
        bsx_input(&m_receiver.m_pcb, toReceiver.data(), static_cast<int>(toReceiver.size()));
        bsx_input(&m_sender.m_pcb, toSender.data(), static_cast<int>(toSender.size()));
    }
    // Must be reset before returning, as the pointers refer to local vectors. From here on output
    // goes to the simulator.
    m_sender.m_capture = nullptr;
    m_receiver.m_capture = nullptr;
    // The ACK each sent in answer carries its scaled window: hand it over.
    for (const auto& d : fromSender) bsx_input(&m_receiver.m_pcb, d.data(), static_cast<int>(d.size()));
    for (const auto& d : fromReceiver) bsx_input(&m_sender.m_pcb, d.data(), static_cast<int>(d.size()));
    scheduleTick(m_sender);
    scheduleTick(m_receiver);
    return m_sender.m_pcb.state == BSX_ESTABLISHED && m_receiver.m_pcb.state == BSX_ESTABLISHED;
}

void BsxEnginePair::scheduleTick(EngineEnd& end) {
    // The pair holds the only lasting reference to m_alive, so a tick still waiting in the
    // simulator finds it expired once the pair is gone and does not touch `end`.
    std::weak_ptr<bool> alive = m_alive;
    m_sim.scheduleAfterMs(bsx_interval(&end.m_pcb), [&end, alive] {
        if (!alive.expired()) end.tick();
    });
}

// ---- Frame stream ---------------------------------------------------------------

bool FrameStreamResult::clean(int frames) const {
    // A close code is 0 only if that end never stopped, so an orderly end of stream fails this as
    // well.
    return established && framesArrived == frames && bytesExact && senderCloseCode == 0 &&
           receiverCloseCode == 0 && resetsReceived == 0 && senderDone;
}

FrameStreamResult runFrameStream(const FrameStreamConfig& config, uint64_t seed) {
    FrameStreamResult r;
    netsim::Simulator sim(seed);
    EnginePairConfig pairConfig;
    pairConfig.toReceiver = pairConfig.toSender = config.path;
    pairConfig.fastRetransmit = config.fastRetransmit;
    // Declared after the simulator it refers to, so it is destroyed first.
    BsxEnginePair pair(sim, pairConfig);
    r.established = pair.establish();
    if (!r.established) return r;

    const size_t frames = static_cast<size_t>(config.frames);
    std::vector<uint8_t> stream(frames * config.frameBytes);
    // A separate generator, so filling the stream draws nothing from the simulator's own. The same
    // seed gives the same bytes.
    netsim::Random fill(seed * 7919 + 1);
    for (size_t i = 0; i < stream.size(); i += 8) {
        const uint64_t v = fill.next();
        for (size_t j = 0; j < 8 && i + j < stream.size(); ++j)
            stream[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }

    const uint64_t start = sim.nowMicros() + 1000;
    // Whole microseconds, rounded down: 60 frames per second give 16666. The rate must not be 0.
    const uint64_t period = 1000000 / config.framesPerSecond;
    std::vector<uint64_t> doneAt;
    doneAt.reserve(frames);
    // One read can finish several frames, hence the loop. With 65536-byte frames a total of 140000
    // completes two, and both get the same time.
    pair.receiver().setReadCallback([&](size_t total) {
        while (doneAt.size() < frames && total >= (doneAt.size() + 1) * config.frameBytes)
            doneAt.push_back(sim.nowMicros());
    });
    for (size_t i = 0; i < frames; ++i) {
        // `i` is copied because the loop variable is gone when the event runs; the rest outlives
        // the run.
        sim.scheduleAt(start + i * period, [&, i] {
            pair.sender().send(stream.data() + i * config.frameBytes, config.frameBytes);
        });
    }
    // Needs at least one frame, as frames - 1 is unsigned. The defaults give 119 * 16666 +
    // 20000000 = 21983254 microseconds after the start.
    const uint64_t deadline = start + (frames - 1) * period + uint64_t{config.settleMs} * 1000;
    sim.runUntil(
        [&] {
            // sendDone() alone is not enough, since it can also hold between two frames.
            return pair.sender().closed() || pair.receiver().closed() ||
                   (doneAt.size() == frames && pair.sender().sendDone());
        },
        deadline);

    EngineEnd& s = pair.sender();
    EngineEnd& d = pair.receiver();
    r.framesArrived = static_cast<int>(doneAt.size());
    r.bytesExact = d.received() == stream;
    r.senderCloseCode = s.closeCode();
    r.receiverCloseCode = d.closeCode();
    for (EngineEnd* e : {&s, &d}) {
        auto it = e->inputResults().find(BSX_ERR_RESET);
        if (it != e->inputResults().end()) r.resetsReceived += it->second;
    }
    r.senderDone = s.sendDone();
    // Counted from the planned send time: a frame due at start + 16666 and read by start + 41666
    // took 25 ms.
    for (size_t i = 0; i < doneAt.size(); ++i)
        r.frameDelayMs.push_back(static_cast<double>(doneAt[i] - (start + i * period)) / 1000.0);
    // Without a finished frame there is no time span to divide by, and the rate stays 0. As an
    // example, 120 frames of 64 KiB are 7.5 MiB, and over 2.5 s that makes 3 MiB/s.
    if (!doneAt.empty() && doneAt.back() > start)
        r.goodputMiBps = static_cast<double>(d.received().size()) / (1 << 20) /
                         (static_cast<double>(doneAt.back() - start) / 1e6);
    r.virtualMs = static_cast<uint32_t>((sim.nowMicros() - start) / 1000);
    r.dataTransmissions = s.pcb()->dataTransmissions;
    r.retransmissionsTotal = s.pcb()->retransmissionsTotal;
    return r;
}

}  // namespace bsxpeer
