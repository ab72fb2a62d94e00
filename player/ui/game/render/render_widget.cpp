/*
 * Keeps one child renderer matched to the requested stream settings and makes a separate window
 * follow the widget. replaceRender compares a request with m_record, drops the old renderer,
 * stores the request, then builds from it. A resize is passed on to both children at once, while
 * the window's position follows later through the queued toAdjustCustomWnd signal.
 */
#include "player/ui/game/render/render_widget.h"

#include <QMutexLocker>
#include <QResizeEvent>

#include <cstring>

RenderWidget::RenderWidget(QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags) {
    // Queued: a move or resize inside a layout pass settles first, and the
    // frame then follows the final geometry.
    connect(this, &RenderWidget::toAdjustCustomWnd, this, &RenderWidget::onAdjustCustomWnd,
            Qt::QueuedConnection);
}

RenderWidget::~RenderWidget() {
    disconnect(this, &RenderWidget::toAdjustCustomWnd, this, &RenderWidget::onAdjustCustomWnd);
    dropRender();
}

void RenderWidget::dropRender() {
    if (m_render == nullptr) return;
    m_render->close();
    delete m_render;
    m_render = nullptr;
}

bool RenderWidget::replaceRender(int on, int vsync, int width, int height, const int stride[4]) {
    int s[4] = {0, 0, 0, 0};
    // A null stride counts as four zeros, so repeating an "off" request with null compares equal
    // and returns false.
    if (stride != nullptr) std::memcpy(s, stride, sizeof(s));
    if (m_record.on == on && m_record.vsync == vsync && m_record.width == width &&
        m_record.height == height && std::memcmp(m_record.stride, s, sizeof(s)) == 0)
        return false;
    dropRender();
    {
        // The comparison above needs no lock because this thread is the only writer; the lock
        // stops currentRecord from copying a half-written record.
        QMutexLocker lock(&m_recordMutex);
        m_record.on = on;
        m_record.vsync = vsync;
        m_record.width = width;
        m_record.height = height;
        std::memcpy(m_record.stride, s, sizeof(s));
    }
    if (on != 0) {
        m_render = new GLRender(width, height, m_record.stride, vsync, this);
        connect(m_render, &QOpenGLWidget::frameSwapped, this, &RenderWidget::framePainted);
        m_render->move(0, 0);
        m_render->resize(size());
        // Qt leaves a child created under an already visible parent hidden until it is shown.
        m_render->show();
    }
    return true;
}

RenderWidget::ResetRecord RenderWidget::currentRecord() const {
    QMutexLocker lock(&m_recordMutex);
    return m_record;
}

void RenderWidget::setCustomWindow(QWidget* customWindow) { m_customWindow = customWindow; }

void RenderWidget::onAdjustCustomWnd() {
    if (m_customWindow == nullptr) return;
    // A top-level window is moved in screen coordinates, hence the mapping.
    m_customWindow->move(mapToGlobal(QPoint(0, 0)));
}

void RenderWidget::moveEvent(QMoveEvent*) { emit toAdjustCustomWnd(); }

void RenderWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_render != nullptr) m_render->resize(event->size());
    if (m_customWindow != nullptr) m_customWindow->resize(event->size());
    emit toAdjustCustomWnd();
}
