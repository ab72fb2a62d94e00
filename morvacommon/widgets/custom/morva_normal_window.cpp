/*
 * Drags a window that has no system title bar and wires up its close and minimise buttons. A press
 * records where the cursor and window were, and later moves place the window from those two points
 * until a release clears the flag. Hiding drops the connections that showing made, so a click
 * still runs its slot once after the window is shown again.
 */
#include "morvacommon/widgets/custom/morva_normal_window.h"

#include <QCursor>
#include <QIcon>
#include <QMouseEvent>

#include "morvacommon/widgets/custom/ui_resources.h"

MorvaNormalWindow::MorvaNormalWindow(QWidget* parent) : MorvaWindow(parent, Qt::WindowFlags()) {
    cg::ui::custom::ensureUiResources();
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setWindowIcon(QIcon(":/icon/icon.ico"));
}

void MorvaNormalWindow::mousePressEvent(QMouseEvent* event) {
    if (cursor() != QCursor(Qt::BlankCursor)) {
        const QPoint p = event->pos();
        QWidget* title = findChild<QWidget*>("title");
        if (title && title->x() <= p.x() && p.x() <= title->x() + title->width() && title->y() <= p.y() &&
            p.y() <= title->y() + title->height() && !isFullScreen()) {
            m_pressGlobalPos = event->globalPos();
            m_dragging = true;
            // pos() counts a window frame and setGeometry() does not; the two agree here because
            // the window is frameless.
            m_pressWindowPos = pos();
        }
    }
    MorvaWindow::mousePressEvent(event);
}

void MorvaNormalWindow::mouseMoveEvent(QMouseEvent* event) {
    if (m_dragging && !isFullScreen()) {
        const QPoint g = event->globalPos();
        // Measured from the press, not the last move, so skipped moves add no drift: press at
        // (500, 300) with the window at (400, 280), cursor now at (520, 310), gives (420, 290).
        setGeometry(g.x() - m_pressGlobalPos.x() + m_pressWindowPos.x(),
                    g.y() - m_pressGlobalPos.y() + m_pressWindowPos.y(), width(), height());
    }
    MorvaWindow::mouseMoveEvent(event);
}

void MorvaNormalWindow::mouseReleaseEvent(QMouseEvent* event) {
    m_dragging = false;
    MorvaWindow::mouseReleaseEvent(event);
}

void MorvaNormalWindow::showEvent(QShowEvent*) {
    m_closeButton = findChild<QPushButton*>("title_close");
    if (m_closeButton)
        connect(m_closeButton, &QPushButton::clicked, this, &MorvaNormalWindow::onCloseClicked);
    m_minButton = findChild<QPushButton*>("title_min");
    if (m_minButton) connect(m_minButton, &QPushButton::clicked, this, &MorvaNormalWindow::onMinClicked);
}

void MorvaNormalWindow::hideEvent(QHideEvent*) {
    if (m_closeButton)
        disconnect(m_closeButton, &QPushButton::clicked, this, &MorvaNormalWindow::onCloseClicked);
    if (m_minButton) disconnect(m_minButton, &QPushButton::clicked, this, &MorvaNormalWindow::onMinClicked);
}

void MorvaNormalWindow::onCloseClicked() { close(); }

void MorvaNormalWindow::onMinClicked() {
    if (!isMinimized()) showMinimized();
}
