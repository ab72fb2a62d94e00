/*
 * Turns closing a window into a "ui_back" event unless m_noBack is set, which must happen before
 * close() because that runs closeEvent at once.
 */
#include "morvacommon/widgets/custom/morva_window.h"

#include <QCloseEvent>

#include "morvacommon/widgets/custom/event_manager.h"

MorvaWindow::MorvaWindow(QWidget* parent, Qt::WindowFlags flags) : QMainWindow(parent, flags) {}

void MorvaWindow::closeWithoutBack() {
    m_noBack = true;
    close();
}

void MorvaWindow::closeEvent(QCloseEvent* event) {
    if (m_noBack) return;
    cg::ui::custom::EventManager::instance()->dispatch("ui_back", std::string());
}
