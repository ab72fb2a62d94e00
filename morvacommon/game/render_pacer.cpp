/*
 * Moves queue entries to the window one painted picture at a time. run starts a drain, which stops
 * at the first entry that gave the window a picture and starts a timer. Either the paint signal,
 * through a queued call, or the timer then leads to presentNext, which clears the wait and drains
 * again.
 */
#include "morvacommon/game/render_pacer.h"

#include <utility>

#include "morvacommon/game/game_window_interface.h"

RenderPacer::RenderPacer(RenderQueue& queue, Present present, QObject* parent)
    : QObject(parent), m_queue(queue), m_present(std::move(present)) {
    m_paintWait.setSingleShot(true);
    m_paintWait.setInterval(kPaintWaitMs);
    connect(&m_paintWait, &QTimer::timeout, this, &RenderPacer::onPaintWaitOver);
}

void RenderPacer::setWindow(IGameWindowInterface* window) {
    disconnect(m_paintConnection);
    m_paintConnection = {};
    m_paintWait.stop();
    m_awaitingPaint = false;
    m_paintSeen = false;
    if (window != nullptr)
        m_paintConnection = connect(window, &IGameWindowInterface::framePainted, this,
                                    &RenderPacer::onFramePainted, Qt::DirectConnection);
}

void RenderPacer::setPaintWaitMs(int ms) { m_paintWait.setInterval(ms > 0 ? ms : kPaintWaitMs); }

void RenderPacer::run() {
    if (!m_awaitingPaint) drain();
}

void RenderPacer::onFramePainted() {
    // A paint while nothing waits for one (an expose, a resize) changes
    // nothing; a paint after the presentation shows the presented picture.
    if (!m_awaitingPaint || m_paintSeen) return;
    // Set before posting, so that further paints ahead of the queued call do not post another.
    m_paintSeen = true;
    QMetaObject::invokeMethod(this, &RenderPacer::onPaintSeen, Qt::QueuedConnection);
}

void RenderPacer::onPaintSeen() {
    // The timer may have presented another picture since this call was posted; presentNext cleared
    // m_paintSeen, so the late call does nothing until the new picture is painted.
    if (m_awaitingPaint && m_paintSeen) presentNext();
}

void RenderPacer::onPaintWaitOver() {
    if (m_awaitingPaint) presentNext();
}

void RenderPacer::presentNext() {
    m_awaitingPaint = false;
    m_paintSeen = false;
    m_paintWait.stop();
    drain();
}

void RenderPacer::drain() {
    RenderQueue::Entry entry;
    while (m_queue.takeNext(entry)) {
        const bool painting = m_present(entry.info, entry.picture);
        // The buffer goes back before any paint, so the present callback must have finished with
        // the picture when it returns.
        m_queue.release(entry);
        if (painting) {
            m_awaitingPaint = true;
            m_paintSeen = false;
            m_paintWait.start();
            return;
        }
    }
}
