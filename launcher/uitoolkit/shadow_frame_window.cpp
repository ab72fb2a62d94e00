#include "launcher/uitoolkit/shadow_frame_window.h"

#include <QEvent>
#include <QMouseEvent>
#include <QWindow>

#include "launcher/uitoolkit/hit_test.h"
#include "launcher/uitoolkit/ui_shadow_frame_window.h"

namespace UiToolkit {

ShadowFrameWindow::ShadowFrameWindow(QWidget* parent)
    : QWidget(parent), m_form(std::make_unique<Ui::ShadowFrameWindow>()) {
    // Windows' fixed-size frame hint has no meaning on X11 and is not set.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    // The shadow must never take the focus from the window it belongs to.
    setAttribute(Qt::WA_ShowWithoutActivating);
    m_form->setupUi(this);
    // The band's cursor shows where the shadow resizes.
    setMouseTracking(true);
}

ShadowFrameWindow::~ShadowFrameWindow() = default;

void ShadowFrameWindow::setContentWidget(QWidget* widget) {
    if (m_content) m_content->removeEventFilter(this);
    m_content = widget;
    if (m_content) m_content->installEventFilter(this);
}

void ShadowFrameWindow::setResizeable(bool on) { m_resizeable = on; }

bool ShadowFrameWindow::onContentWidgetNativeEvent(const QByteArray&, void*, long*) { return false; }

bool ShadowFrameWindow::nativeEvent(const QByteArray& eventType, void* message, long* result) {
    return QWidget::nativeEvent(eventType, message, result);
}

void ShadowFrameWindow::placeAroundContent() {
    if (!m_content) return;
    const QRect g = m_content->geometry().adjusted(-kDepth, -kDepth, kDepth, kDepth);
    if (g == geometry()) return;
    m_placing = true;
    setGeometry(g);
    m_placing = false;
}

bool ShadowFrameWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_content) {
        switch (event->type()) {
            case QEvent::Show:
                placeAroundContent();
                show();
                // A new native window starts on top of the stack: without
                // this the shadow, made after its window, would cover it and
                // take its clicks wherever nothing composites it away.
                m_content->raise();
                break;
            case QEvent::Hide:
                hide();
                break;
            case QEvent::Move:
            case QEvent::Resize:
                placeAroundContent();
                break;
            default:
                break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ShadowFrameWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A new size that the content did not cause is a resize of the shadow
    // (by the user or the window manager): the content takes it.
    if (!m_placing) followShadow();
}

void ShadowFrameWindow::followShadow() {
    if (!m_content) return;
    const QRect target = geometry().adjusted(kDepth, kDepth, -kDepth, -kDepth);
    if (target != m_content->geometry()) m_content->setGeometry(target);
}

int ShadowFrameWindow::resizebarHitTest(int x, int y, long* result) {
    const int code = shadowResizeHitTest(QPoint(x, y), geometry(), m_resizeable, isMaximized());
    if (result) *result = code;
    return code;
}

void ShadowFrameWindow::mousePressEvent(QMouseEvent* event) {
    const int code = event->button() == Qt::LeftButton
                         ? resizebarHitTest(event->globalPos().x(), event->globalPos().y(), nullptr)
                         : HTNOWHERE;
    if (code == HTNOWHERE) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    if (windowHandle() && windowHandle()->startSystemResize(edgesOfHitCode(code))) return;
    m_dragCode = code;
    m_dragStart = event->globalPos();
    m_dragGeometry = geometry();
}

void ShadowFrameWindow::mouseMoveEvent(QMouseEvent* event) {
    if (m_dragCode == HTNOWHERE) {
        if (event->buttons() == Qt::NoButton) {
            const int code = resizebarHitTest(event->globalPos().x(), event->globalPos().y(), nullptr);
            setCursor(cursorOfHitCode(code));
        }
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPoint delta = event->globalPos() - m_dragStart;
    const Qt::Edges edges = edgesOfHitCode(m_dragCode);
    QRect g = m_dragGeometry;
    if (edges & Qt::RightEdge) g.setWidth(qMax(minimumWidth(), m_dragGeometry.width() + delta.x()));
    if (edges & Qt::BottomEdge) g.setHeight(qMax(minimumHeight(), m_dragGeometry.height() + delta.y()));
    if (edges & Qt::TopEdge)
        g.setTop(qMin(g.bottom() - minimumHeight() + 1, m_dragGeometry.top() + delta.y()));
    setGeometry(g);
    event->accept();
}

void ShadowFrameWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (m_dragCode != HTNOWHERE && event->button() == Qt::LeftButton) {
        m_dragCode = HTNOWHERE;
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

}  // namespace UiToolkit
