/*
 * Couples the engine's callbacks and timers to the simulator, so a whole transfer runs on
 * simulated time. Datagrams leave the engine through output() and cross one path to the peer; the
 * peer's answers cross the other into onEngineDatagram(). connect() starts two chains of events,
 * tick() and peerTick(), which reschedule themselves. Ticks and accepted input then move
 * application bytes with push() and read(), using m_pending with its offset and m_engineReceived.
 */
#include "tests/peers/bsx_peer/bsx_sim_pair.h"

#include <cstring>

namespace bsxpeer {

BsxSimPair::BsxSimPair(netsim::Simulator& sim, const SimPairConfig& config)
    : m_sim(sim), m_config(config), m_reading(config.engineReads) {
    std::memset(static_cast<void*>(&m_pcb), 0, sizeof(m_pcb));
    m_pcb.owner = this;
    bsx_set_clock(&m_pcb, &BsxSimPair::clock);
    create_bsx(&m_pcb, 0x6C6F, m_sim.nowMs());
    bsx_set_output(&m_pcb, &BsxSimPair::output);
    if (config.fastRetransmit) {
        const int on = 1;
        bsx_setopt(&m_pcb, 0, BSX_OPT_FAST_RETRANSMIT, &on, sizeof(on));
    }
    // The peer's output lambda uses m_toEngine, so this path is registered before the peer exists.
    // The path to the peer comes last because its handler dereferences m_peer.
    m_toEngine =
        m_sim.addPath(config.toEngine, [this](const uint8_t* d, size_t n) { onEngineDatagram(d, n); });
    m_peer = std::make_unique<BsxPeer>(config.peer,
                                       [this](const uint8_t* d, size_t n) { m_sim.send(m_toEngine, d, n); });
    m_toPeer = m_sim.addPath(config.toPeer,
                             [this](const uint8_t* d, size_t n) { m_peer->input(d, n, m_sim.nowMs()); });
}

BsxSimPair::~BsxSimPair() {
    *m_alive = false;
    bsx_release(&m_pcb);
}

int BsxSimPair::output(void* owner, const uint8_t* bytes, int length) {
    auto* self = static_cast<BsxSimPair*>(owner);
    if (self->m_tap) self->m_tap(bytes, static_cast<size_t>(length), self->m_sim.nowMs());
    // A filtered datagram still reports its full length, so the engine sees loss in the network
    // and not a failed send. The tap has already seen it by then.
    if (self->m_filter && !self->m_filter(bytes, static_cast<size_t>(length))) return length;
    self->m_sim.send(self->m_toPeer, bytes, static_cast<size_t>(length));
    return length;
}

uint32_t BsxSimPair::clock(void* owner) { return static_cast<BsxSimPair*>(owner)->m_sim.nowMs(); }

int BsxSimPair::connect() {
    const int r = bsx_connect(&m_pcb);
    // The events hold a weak reference: one that fires after this object is gone finds it expired
    // and does not touch this.
    std::weak_ptr<bool> alive = m_alive;
    m_sim.scheduleAfterMs(bsx_interval(&m_pcb), [this, alive] {
        if (!alive.expired()) tick();
    });
    m_sim.scheduleAfterMs(m_config.peerTickMs, [this, alive] {
        if (!alive.expired()) peerTick();
    });
    return r;
}

void BsxSimPair::tick() {
    m_lastUpdate = bsx_update(&m_pcb, m_sim.nowMs());
    if (m_lastUpdate == BSX_ERR_CLOSED) {
        m_closed = true;
        return;  // a connection stops ticking here
    }
    push();
    read();
    std::weak_ptr<bool> alive = m_alive;
    m_sim.scheduleAfterMs(bsx_interval(&m_pcb), [this, alive] {
        if (!alive.expired()) tick();
    });
}

void BsxSimPair::peerTick() {
    m_peer->tick(m_sim.nowMs());
    std::weak_ptr<bool> alive = m_alive;
    m_sim.scheduleAfterMs(m_config.peerTickMs, [this, alive] {
        if (!alive.expired()) peerTick();
    });
}

void BsxSimPair::onEngineDatagram(const uint8_t* data, size_t length) {
    if (m_closed) return;
    const int r = bsx_input(&m_pcb, data, static_cast<int>(length));
    ++m_inputResults[r];
    // These results end the connection for the pair: flush and push are skipped, and later
    // datagrams stop at the m_closed check.
    if (r == BSX_ERR_RESET || r == BSX_ERR_EOF || r == BSX_ERR_CLOSED) {
        read();  // what arrived before the end is still delivered
        m_closed = true;
        return;
    }
    if (r >= 0) {
        bsx_flush(&m_pcb);
        push();
    }
    read();
}

void BsxSimPair::engineSend(const uint8_t* data, size_t length) {
    m_pending.insert(m_pending.end(), data, data + length);
    push();
}

bool BsxSimPair::engineSendDone() const {
    return m_pendingAt == m_pending.size() && m_pcb.sndQueueBytes == 0 && m_pcb.sndUna == m_pcb.writeSeq;
}

void BsxSimPair::push() {
    // The hook must not call engineSend(), which would enter push() again and run the hook again
    // without end.
    if (m_sendSpaceHook) m_sendSpaceHook();
    while (m_pcb.state == BSX_ESTABLISHED && m_pendingAt < m_pending.size()) {
        const size_t left = m_pending.size() - m_pendingAt;
        // The engine may take less than offered, so the offset advances by n and the rest is
        // offered again until n <= 0. With 150000 bytes waiting and every offer taken whole, the
        // calls offer 65536, 65536 and 18928.
        const int n = bsx_app_send(&m_pcb, m_pending.data() + m_pendingAt,
                                   static_cast<int>(std::min<size_t>(left, 64 * 1024)));
        if (n <= 0) break;
        m_pendingAt += static_cast<size_t>(n);
    }
    if (m_pendingAt == m_pending.size() && !m_pending.empty()) {
        m_pending.clear();
        m_pendingAt = 0;
    }
}

void BsxSimPair::setEngineReading(bool on) {
    m_reading = on;
    if (on) read();
}

void BsxSimPair::read() {
    if (!m_reading) return;
    uint8_t buf[1500];
    for (;;) {
        const int n = bsx_app_recv(&m_pcb, buf, sizeof(buf));
        if (n <= 0) break;
        m_engineReceived.insert(m_engineReceived.end(), buf, buf + n);
    }
}

}  // namespace bsxpeer
