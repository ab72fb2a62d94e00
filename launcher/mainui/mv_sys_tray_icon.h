#pragma once

// The launcher's tray icon with its context menu. Starts hidden.
// Main thread only.

#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

namespace MORVA {
namespace UI {

class MVSysTrayIcon : public QObject {
    Q_OBJECT

public:
    explicit MVSysTrayIcon(QObject* parent);
    ~MVSysTrayIcon() override;

    QAction* addAction(const QString& text, const QObject* receiver, const char* member,
                       const QKeySequence& shortcut = QKeySequence());
    void setVisible(bool visible) { m_trayIcon.setVisible(visible); }
    void setIcon(const QIcon& icon) { m_trayIcon.setIcon(icon); }
    // Drops every earlier receiver of the icon's activation first.
    void connectActivated(const QObject* receiver, const char* member);

    QMenu* menu() { return &m_menu; }
    QSystemTrayIcon* trayIcon() { return &m_trayIcon; }

private:
    QMenu m_menu;
    QSystemTrayIcon m_trayIcon;
};

}  // namespace UI
}  // namespace MORVA
