/*
 * Plays an animation cut from a horizontal strip of equally wide frames, one frame per timer tick,
 * in either direction. setFrames creates the two timers, so it has to come before the play and
 * stop methods, which use them unchecked. Both directions share m_currentFrame, the frame the next
 * tick shows; starting one stops the other.
 */
#include "morvacommon/widgets/custom/custom_dynamic_widget.h"

#include <QPainter>
#include <QTimer>

CustomDynamicWidget::CustomDynamicWidget(QWidget* parent) : QWidget(parent, Qt::WindowFlags()) {}

void CustomDynamicWidget::setFrames(const QPixmap& strip, short count, int intervalMs) {
    m_frameCount = count;
    m_currentFrame = 0;
    if (m_frames.isEmpty()) {
        m_forwardTimer = new QTimer(this);
        m_backwardTimer = new QTimer(this);
        m_forwardTimer->setInterval(intervalMs);
        m_backwardTimer->setInterval(intervalMs);
        connect(m_forwardTimer, &QTimer::timeout, this, &CustomDynamicWidget::updateClockwise);
        connect(m_backwardTimer, &QTimer::timeout, this, &CustomDynamicWidget::updateCounterclockwise);
    } else {
        m_frames.clear();
    }
    // Integer division: 100 pixels in 3 frames give 33 each, and the last pixel column is dropped.
    const int frameWidth = count > 0 ? strip.width() / count : 0;
    for (int i = 0; i < count; ++i)
        m_frames.append(strip.copy(i * frameWidth, 0, frameWidth, strip.height()));
    if (!m_frames.isEmpty()) m_currentPixmap = m_frames.first();
    setGeometry(0, 0, frameWidth, strip.height());
    update();
}

bool CustomDynamicWidget::playingClockwise() const { return m_forwardTimer && m_forwardTimer->isActive(); }

bool CustomDynamicWidget::playingCounterclockwise() const {
    return m_backwardTimer && m_backwardTimer->isActive();
}

void CustomDynamicWidget::playClockwise() {
    // Reversing a running animation continues from its current frame; from rest it starts at the
    // first.
    if (m_backwardTimer->isActive()) {
        m_backwardTimer->stop();
    } else {
        m_currentFrame = 0;
    }
    m_forwardTimer->start();
}

void CustomDynamicWidget::playCounterclockwise() {
    if (m_forwardTimer->isActive()) {
        m_forwardTimer->stop();
    } else {
        m_currentFrame = m_frameCount - 1;
    }
    // At frame 0 there is nothing to play back, so no timer starts and no finished signal follows.
    if (m_currentFrame > 0) m_backwardTimer->start();
}

void CustomDynamicWidget::updateClockwise() {
    if (0 <= m_currentFrame && m_currentFrame < m_frameCount) {
        m_currentPixmap = m_frames.at(m_currentFrame);
        update();
        if (m_currentFrame < m_frameCount - 1) {
            ++m_currentFrame;
            return;
        }
        if (m_loop) {
            m_currentFrame = 0;
            return;
        }
    }
    // State is reset before the signal, so a connected slot can start playing again at once. The
    // last frame stays on screen.
    m_forwardTimer->stop();
    m_currentFrame = 0;
    emit clockwiseFinished();
}

void CustomDynamicWidget::updateCounterclockwise() {
    if (0 <= m_currentFrame && m_currentFrame < m_frameCount) {
        m_currentPixmap = m_frames.at(m_currentFrame);
        update();
        if (m_currentFrame > 0) {
            --m_currentFrame;
            return;
        }
        if (m_loop) {
            m_currentFrame = m_frameCount - 1;
            return;
        }
    }
    m_backwardTimer->stop();
    m_currentFrame = 0;
    emit counterclockwiseFinished();
}

// Ends playback without a finished signal and returns to the first frame.
void CustomDynamicWidget::stopAnimation() {
    if (m_forwardTimer->isActive()) m_forwardTimer->stop();
    if (m_backwardTimer->isActive()) m_backwardTimer->stop();
    m_currentFrame = 0;
    if (!m_frames.isEmpty()) m_currentPixmap = m_frames.first();
    update();
}

void CustomDynamicWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Scales the frame to the widget's current size.
    painter.drawPixmap(rect(), m_currentPixmap);
}
