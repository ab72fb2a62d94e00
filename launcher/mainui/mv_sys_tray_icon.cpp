/*
 * Ties a styled popup menu to a system tray icon and lets callers attach their own slots to both.
 * Receivers are given in the string-based SIGNAL/SLOT form, so a wrong slot name shows up only at
 * run time as a failed connection.
 */
#include "launcher/mainui/mv_sys_tray_icon.h"

namespace MORVA {
namespace UI {

namespace {

constexpr const char* kMenuStyle =
    "QMenu{font:25 14px \"Microsoft YaHei\";color:#FFFFFF;background-color:#000000;"
    "border:1px solid rgba(255,255,255,0.2);margin:0px;}"
    "QMenu::icon{left:23px;top:2px;padding:0px 0px 0px 0px;margin:0px 0px 0px 0px;}"
    "QMenu::indicator{width:0px;}"
    "QMenu::item{height:40px;margin:0px;padding-left:36px;padding-right:16px;padding-top:0px;"
    "padding-bottom:0px;spacing:0px;}"
    "QMenu::item:selected{background-color:#393939;}";

}  // namespace

MVSysTrayIcon::MVSysTrayIcon(QObject* parent) : QObject(parent) {
    m_menu.setStyleSheet(QString::fromLatin1(kMenuStyle));
    m_trayIcon.setIcon(QIcon(QStringLiteral(":/panekit/images/icon.ico")));
    // The tray icon does not take ownership of the menu, so the menu has to outlive it; the
    // declaration order of the two members sees to that.
    m_trayIcon.setContextMenu(&m_menu);
}

// Members go in reverse order: the tray icon, then the menu.
MVSysTrayIcon::~MVSysTrayIcon() = default;

QAction* MVSysTrayIcon::addAction(const QString& text, const QObject* receiver, const char* member,
                                  const QKeySequence& shortcut) {
    QAction* action = m_menu.addAction(text);
    action->setShortcut(shortcut);
    connect(action, SIGNAL(triggered()), receiver, member);
    return action;
}

void MVSysTrayIcon::connectActivated(const QObject* receiver, const char* member) {
    // Without this, a second call would leave the earlier receiver connected and one click would
    // run both.
    disconnect(&m_trayIcon, SIGNAL(activated(QSystemTrayIcon::ActivationReason)), nullptr, nullptr);
    connect(&m_trayIcon, SIGNAL(activated(QSystemTrayIcon::ActivationReason)), receiver, member);
}

}  // namespace UI
}  // namespace MORVA
