#pragma once

// The main-window plug-in's controller: owns the main window and the tray
// icon, configures the browser profile (virtual origin served from the
// archive, launch-token cookies, locale, cache) and maps page calls to its
// "onWCB_<method>" slots.
//
// The profile keeps its HTTP cache, its cookies and every origin's storage
// in memory only; what an earlier launcher left of them on disk is removed
// before the engine opens the profile. A sign-out (the page's signOut that
// the delegate accepted, or the platform core's notifyUserSignOut) puts the
// view on a fresh profile (MVCefView::startOver), so nothing of any origin
// (the front end's or a frame's inside it: cookies, local and session
// storage, databases, cache storage, the HTTP cache) stays, and loads the
// front end there anew with the page URL of a signed-out user (no token,
// no user id) before its sign-in page shows.
//
// Page calls: the method name is matched exactly; a name without a slot
// logs "Failed to call web callback:<name>". Handlers that need arguments
// check their count and log an ERROR line otherwise. No exception leaves a
// handler: a delegate's exception is caught and logged.
//
// Threads: main thread only.

#include <memory>

#include <QObject>
#include <QSystemTrayIcon>
#include <QVariantList>

#include "launcher/mainui/mv_page_url.h"
#include "outside/mvcore/mv_main_ui.h"

class QWebEngineProfile;

namespace MORVA {
namespace UI {

class MVMainWindow;
class MVSysTrayIcon;

class MVMainUIController : public QObject, public IMVMainUIController {
    Q_OBJECT

public:
    MVMainUIController();
    ~MVMainUIController() override;

    void setDelegate(std::weak_ptr<IMVMainUIDelegate> delegate) override;
    void showMainWindow() override;
    void updateGameStatus(int status, const std::shared_ptr<Common::MVVariant>& gameInfo) override;
    void notifyUserSignOut() override;
    void showGameRunningAlert(const std::shared_ptr<Common::MVVariant>& gameInfo) override;

    MVMainWindow* mainWindow() const { return m_mainWindow; }
    MVSysTrayIcon* trayIcon() const { return m_trayIcon; }
    // The view's current profile (a new one after each sign-out).
    QWebEngineProfile* profile() const { return m_profile; }

public slots:
    void sysTrayActionShowMainWindow();
    void sysTrayActionExitApp();
    void sysTrayActionActivated(QSystemTrayIcon::ActivationReason reason);
    void onWebInvocation(const QString& method, const QVariantList& arguments);

    void onWCB_closeWindow(const QVariantList& arguments);
    void onWCB_minimizeWindow(const QVariantList& arguments);
    void onWCB_maximizeWindow(const QVariantList& arguments);
    void onWCB_dragWindow(const QVariantList& arguments);
    void onWCB_signOut(const QVariantList& arguments);
    void onWCB_feedBack(const QVariantList& arguments);
    void onWCB_showAbout(const QVariantList& arguments);
    void onWCB_checkForUpdate(const QVariantList& arguments);
    void onWCB_loginMORVAService(const QVariantList& arguments);
    void onWCB_launchGame(const QVariantList& arguments);
    void onWCB_userCodeLoginSuccess(const QVariantList& arguments);
    void onWCB_showErrorCode(const QVariantList& arguments);
    void onWCB_openURL(const QVariantList& arguments);
    void onWCB_viewMORVA(const QVariantList& arguments);
    void onWCB_viewSpeicalGame(const QVariantList& arguments);
    void onWCB_createSpecialLnk(const QVariantList& arguments);
    void onWCB_createMORVALnk(const QVariantList& arguments);

private:
    // Calls `call` with the locked delegate, if there is one; false without.
    template <typename Call>
    bool withDelegate(const char* what, Call call);
    void hideThenShowAgain();
    // Starts the view over on a fresh profile, signed out.
    void clearSignInData();

    QWebEngineProfile* m_profile = nullptr;
    MVPageFacts m_pageFacts;  // as the controller was made, less the user's after a sign-out
    MVMainWindow* m_mainWindow = nullptr;
    MVSysTrayIcon* m_trayIcon = nullptr;
    std::weak_ptr<IMVMainUIDelegate> m_delegate;
};

// The plug-in's only export.
__attribute__((visibility("default"))) std::shared_ptr<IMVMainUIController> createMainUIController();

}  // namespace UI
}  // namespace MORVA
