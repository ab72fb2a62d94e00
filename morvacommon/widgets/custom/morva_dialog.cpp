/*
 * Moves a frameless dialog by hand and ties its close button to the time it is shown. A press
 * stores the global cursor position, each move shifts the dialog by the difference and stores the
 * new position, and the release clears it.
 */
#include "morvacommon/widgets/custom/morva_dialog.h"

#include <QCloseEvent>
#include <QIcon>
#include <QMouseEvent>
#include <QPushButton>

#include "morvacommon/widgets/custom/event_manager.h"
#include "morvacommon/widgets/custom/ui_resources.h"

MorvaDialog::MorvaDialog(QWidget* parent) : QDialog(parent, Qt::WindowFlags()) {
    cg::ui::custom::ensureUiResources();
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setWindowIcon(QIcon(":/icon/icon.ico"));
}

void MorvaDialog::closeWithoutBack() {
    // Set before close(), because closeEvent reads the flag during that call.
    m_noBack = true;
    close();
}

void MorvaDialog::mousePressEvent(QMouseEvent* event) {
    QDialog::mousePressEvent(event);
    m_lastGlobalPos = event->globalPos();
}

void MorvaDialog::mouseMoveEvent(QMouseEvent* event) {
    QDialog::mouseMoveEvent(event);
    if (m_lastGlobalPos.isNull()) return;
    const QPoint g = event->globalPos();
    // From (100, 100) to (105, 98) the dialog moves by +5 and -2.
    move(geometry().x() + g.x() - m_lastGlobalPos.x(), geometry().y() + g.y() - m_lastGlobalPos.y());
    m_lastGlobalPos = g;
}

void MorvaDialog::mouseReleaseEvent(QMouseEvent* event) {
    QDialog::mouseReleaseEvent(event);
    m_lastGlobalPos = QPoint(0, 0);
}

void MorvaDialog::closeEvent(QCloseEvent*) {
    if (auto* closeButton = findChild<QPushButton*>("title_close")) {
        // Undoes the connect of showEvent; otherwise each further show would add one and a single
        // click would call close() several times.
        disconnect(closeButton, &QPushButton::clicked, this, &MorvaDialog::onCloseClicked);
    }
    if (!m_noBack) cg::ui::custom::EventManager::instance()->dispatch("ui_back", std::string());
}

void MorvaDialog::showEvent(QShowEvent*) {
    if (auto* closeButton = findChild<QPushButton*>("title_close")) {
        connect(closeButton, &QPushButton::clicked, this, &MorvaDialog::onCloseClicked);
    }
}

bool MorvaDialog::nativeEvent(const QByteArray&, void*, long*) { return false; }

void MorvaDialog::onCloseClicked() { close(); }
