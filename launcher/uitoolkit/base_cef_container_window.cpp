/*
 * Holds one child widget inside a painted frame and reports window-state changes as size types.
 * Both ways of setting the content, by template name and by pointer, end in replaceCentralWidget,
 * which retires the old widget before it stores the new one. The layout margins and the strips
 * drawn in paintEvent both come from kFrameWidth, so the content never covers the frame.
 */
#include "launcher/uitoolkit/base_cef_container_window.h"

#include <QEvent>
#include <QIcon>
#include <QPainter>
#include <QVBoxLayout>

#include "launcher/uitoolkit/base_ui_loader.h"
#include "launcher/uitoolkit/hit_test.h"

namespace UiToolkit {

BaseCefContainerWindow::BaseCefContainerWindow(QWidget* parent)
    : WindowShadowImpl<QWidget>(parent, kHostFlags), m_layout(new QVBoxLayout) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::StrongFocus);
    setObjectName(QStringLiteral("root"));
    m_layout->setContentsMargins(kFrameWidth, kFrameWidth, kFrameWidth, kFrameWidth);
    m_layout->setSpacing(0);
    setLayout(m_layout);
    setShadowResizeable(true);
}

void BaseCefContainerWindow::replaceCentralWidget(QWidget* widget) {
    if (m_centralWidget) {
        m_layout->removeWidget(m_centralWidget);
        m_centralWidget->hide();
        // Deletion waits for the event loop, so a slot of the old widget can trigger its own
        // replacement; leaving the layout does not hide a widget, hence the hide first.
        m_centralWidget->deleteLater();
    }
    m_layout->addWidget(widget);
    m_centralWidget = widget;
}

void BaseCefContainerWindow::setupUi(const QString& name) {
    if (QWidget* loaded = BaseUiLoader::getInstance().loadUiFile(name)) replaceCentralWidget(loaded);
}

void BaseCefContainerWindow::setCentralWdiget(QWidget* widget) {
    // Without the second test, setting the current widget again would put it back in the layout
    // and still delete it later.
    if (!widget || widget == m_centralWidget) return;
    replaceCentralWidget(widget);
}

void BaseCefContainerWindow::setTaskbarIcon(const QString& path) {
    m_taskbarIcon = path;
    setWindowIcon(QIcon(path));
}

void BaseCefContainerWindow::setTaskbarTitle(const QString& title) {
    m_taskbarTitle = title;
    setWindowTitle(title);
}

bool BaseCefContainerWindow::nativeEvent(const QByteArray& eventType, void* message, long* result) {
    return WindowShadowImpl<QWidget>::nativeEvent(eventType, message, result);
}

void BaseCefContainerWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange) {
        // Full screen has no size type of its own and is not reported.
        const Qt::WindowStates state = windowState();
        // Minimised is tested first because a window minimised while maximised can carry both
        // flags.
        if (state & Qt::WindowMinimized) {
            windowSizeChanged(kSizeMinimized);
        } else if (state & Qt::WindowMaximized) {
            windowSizeChanged(kSizeMaximized);
        } else if (!(state & Qt::WindowFullScreen)) {
            windowSizeChanged(kSizeRestored);
        }
    }
    WindowShadowImpl<QWidget>::changeEvent(event);
}

void BaseCefContainerWindow::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QColor frame{QLatin1String(kFrameColor)};
    const QRect r = rect();
    painter.fillRect(QRect(r.left(), r.top(), r.width(), kFrameWidth), frame);
    // QRect::bottom() is top + height - 1: at height 663 it is 662, and a 1-pixel strip starts at
    // 662 - 1 + 1 = 662, the last row.
    painter.fillRect(QRect(r.left(), r.bottom() - kFrameWidth + 1, r.width(), kFrameWidth), frame);
    painter.fillRect(QRect(r.left(), r.top(), kFrameWidth, r.height()), frame);
    painter.fillRect(QRect(r.right() - kFrameWidth + 1, r.top(), kFrameWidth, r.height()), frame);
}

bool BaseCefContainerWindow::resizebarHitTest(int x, int y, long* result) {
    const int code = hostResizeHitTest(mapFromGlobal(QPoint(x, y)), size(), isMaximized());
    // A miss is written too, as HTNOWHERE; a null `result` only skips the write.
    if (result) *result = code;
    return code != HTNOWHERE;
}

}  // namespace UiToolkit
