#pragma once

// Plays a frame animation cut from one horizontal picture strip, forwards or
// backwards, on two repeating timers (both children of the widget). The
// widget draws the frame on show scaled into its rectangle.
//
// Callers run setFrames before any play or stop call (the timers exist only
// after it) and pass a count from 1 to 32767. Looping is always on, so during
// normal play neither finished signal fires; the animation runs until
// stopAnimation. GUI thread only.

#include <QList>
#include <QPixmap>
#include <QWidget>

class QTimer;

class CustomDynamicWidget : public QWidget {
    Q_OBJECT
public:
    explicit CustomDynamicWidget(QWidget* parent = nullptr);

    // Cuts `strip` into `count` frames of (strip width / count) pixels (the
    // columns left over at the right are dropped), shows frame 0 and sizes
    // the widget to one frame. The first call fixes the timers' interval
    // (ms); later calls only replace the frames.
    void setFrames(const QPixmap& strip, short count, int intervalMs);
    // Forwards: continues from the frame on show when playing backwards,
    // else from frame 0.
    void playClockwise();
    // Backwards: continues from the frame on show when playing forwards, else
    // from the last frame; with a single frame it starts nothing.
    void playCounterclockwise();
    // Stops and shows frame 0.
    void stopAnimation();

    short currentFrame() const { return m_currentFrame; }
    int frameCount() const { return m_frames.size(); }
    const QPixmap& currentPixmap() const { return m_currentPixmap; }
    bool playingClockwise() const;
    bool playingCounterclockwise() const;

signals:
    void clockwiseFinished();
    void counterclockwiseFinished();

protected:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void updateClockwise();
    void updateCounterclockwise();

private:
    bool m_loop = true;
    short m_frameCount = 0;
    short m_currentFrame = 0;
    QTimer* m_forwardTimer = nullptr;
    QTimer* m_backwardTimer = nullptr;
    QPixmap m_currentPixmap;
    QList<QPixmap> m_frames;
};
