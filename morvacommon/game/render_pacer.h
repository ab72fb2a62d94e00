#pragma once

// Presents the records of a RenderQueue on the main thread at the pace of the
// game window's paints: one picture per paint, records without a picture at
// once and in order.
//
// run() (the queue's post) hands waiting entries to `present` until one of
// them gave the window a picture; the next entry waits until the window says
// that picture was painted (IGameWindowInterface::framePainted), or until
// kPaintWaitMs passed without a paint (a minimised or hidden window paints
// nothing, and a renderer may be missing), so the queue never stalls. A
// picture handed over before the previous one was painted would overwrite it
// in the renderer unseen; a queue drained faster than the window paints
// would count such pictures as shown.
//
// Threads: main thread only (the thread that made it).

#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <functional>

#include "morvacommon/game/render_queue.h"

class IGameWindowInterface;

class RenderPacer : public QObject {
    Q_OBJECT
public:
    // Longest wait for the window's paint of a presented picture, ms: a
    // few frame intervals, longer than a slow software paint takes.
    static constexpr int kPaintWaitMs = 100;

    // Hands one entry to the window; `picture` is null for a record without
    // one and valid during the call only. True when the window got a
    // picture to paint (the pacer then waits for its paint).
    using Present = std::function<bool(frame_info_t* info, const RenderQueue::Picture* picture)>;

    // The queue is not owned and must outlive the pacer.
    RenderPacer(RenderQueue& queue, Present present, QObject* parent = nullptr);

    // The window whose paints pace the queue (not owned); null for none,
    // which also forgets an awaited paint.
    void setWindow(IGameWindowInterface* window);

    // Presents what waits, unless a presented picture still waits for its
    // paint (that paint goes on from there).
    void run();

    // The wait for a paint, ms (kPaintWaitMs by default); from the next
    // presentation on.
    void setPaintWaitMs(int ms);

    // A presented picture waits for its paint.
    bool awaitingPaint() const { return m_awaitingPaint; }

private:
    // The window's signal, inside its paint: notes the paint and goes on
    // from the event loop (presenting may replace the renderer that is
    // painting).
    void onFramePainted();
    // Posted by onFramePainted; nothing when a later presentation has
    // superseded the paint it noted.
    void onPaintSeen();
    void onPaintWaitOver();
    void presentNext();
    void drain();

    RenderQueue& m_queue;
    Present m_present;
    QTimer m_paintWait;
    QMetaObject::Connection m_paintConnection;
    bool m_awaitingPaint = false;  // a presented picture waits for its paint
    bool m_paintSeen = false;      // and the window painted since it was presented
};
