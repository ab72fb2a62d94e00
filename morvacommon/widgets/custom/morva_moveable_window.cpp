/*
 * Moves a frameless main window by the cursor's steps, from the press that stores a position to
 * the release that clears it.
 */
#include "morvacommon/widgets/custom/morva_moveable_window.h"

#include <QIcon>
#include <QMouseEvent>

#include "morvacommon/widgets/custom/ui_resources.h"

MorvaMoveableWindow::MorvaMoveableWindow(QWidget* parent) : MorvaWindow(parent, Qt::WindowFlags()) {
    cg::ui::custom::ensureUiResources();
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setWindowIcon(QIcon(":/icon/icon.ico"));
}

void MorvaMoveableWindow::mousePressEvent(QMouseEvent* event) { m_lastGlobalPos = event->globalPos(); }

void MorvaMoveableWindow::mouseMoveEvent(QMouseEvent* event) {
    if (m_lastGlobalPos.isNull()) return;
    const QPoint g = event->globalPos();
    move(geometry().x() + g.x() - m_lastGlobalPos.x(), geometry().y() + g.y() - m_lastGlobalPos.y());
    // The next step counts from here; with the old position kept, the distance already covered
    // would be added again.
    m_lastGlobalPos = g;
}

void MorvaMoveableWindow::mouseReleaseEvent(QMouseEvent*) { m_lastGlobalPos = QPoint(0, 0); }
