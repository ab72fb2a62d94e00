#include "launcher/mainui/mv_main_ui_controller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QNetworkCookie>
#include <QStandardPaths>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWindow>

#include <exception>
#include <string>

#include "launcher/base/mv_directory_manager.h"
#include "launcher/base/mv_error_code_manager.h"
#include "launcher/base/mv_sdk_manager.h"
#include "launcher/base/mv_user_data_manager.h"
#include "launcher/common/mv_alert_box.h"
#include "launcher/common/mv_logger.h"
#include "launcher/common/mv_utils.h"
#include "launcher/common/mv_version.h"
#include "launcher/mainui/mv_about_window.h"
#include "launcher/mainui/mv_archive_scheme_handler.h"
#include "launcher/mainui/mv_main_ui_settings.h"
#include "launcher/mainui/mv_main_window.h"
#include "launcher/mainui/mv_page_url.h"
#include "launcher/mainui/mv_sys_tray_icon.h"
#include "launcher/uitoolkit/window_placement.h"

namespace MORVA {
namespace UI {

using Base::MVDirectoryManager;
using Base::MVSdkManager;
using Base::MVUserDataManager;
using Common::MVLogger;
using Common::MVLogLevel;
using Common::MVSingletonBase;
using Common::MVVersionUtil;

namespace {

// Text arguments reach the delegate as UTF-8.
std::string utf8(const QVariant& value) { return value.toString().toStdString(); }

bool argumentCount(const QVariantList& arguments, int expected, const char* method) {
    if (arguments.size() == expected) return true;
    MVLogger(MVLogLevel::Error).Stream() << method << ": Invalid argument count expected " << expected
                                         << " parameter, but got " << arguments.size();
    return false;
}

// What launchers before the in-memory profile left on disk: the sign-in's
// requests and answers, the launch token's cookie, and the profile folder
// with the front end's local storage and databases (whose deleted entries
// stay in the engine's files until it compacts them). Removed before the
// engine starts; nothing reads them now.
void removeOldProfileFiles(const QString& cache) {
    QDir(cache + QStringLiteral("/Cache")).removeRecursively();
    QDir(cache + QStringLiteral("/storage")).removeRecursively();
}

QWebEngineProfile* makeProfile(QObject* parent, const QString& authApiBase, const QString& gameApiBase,
                               const QString& token) {
    // Off the record: the page's storage (local and session storage, its
    // databases, its cache storage), the cache and the cookies live in
    // memory only, so a sign-out or the exit leaves nothing of the user on
    // disk. The front end keeps nothing across restarts: it gets its facts
    // from the page URL and its token cookie anew each start.
    auto* profile = new QWebEngineProfile(parent);
    const QString cache = QString::fromStdString(MVDirectoryManager::appCacheFolderPath().string());
    removeOldProfileFiles(cache);
    profile->setCachePath(cache);
    // The sign-in's answers (session key, launch token) and the token's
    // cookie stay in memory: on disk they would lie in clear beside the
    // protected copy in the user data.
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->setHttpAcceptLanguage(QString::fromLatin1(kLocale));
    const std::string archive = (MVDirectoryManager::resouceFolderPath() / kArchiveFileName).string();
    profile->installUrlSchemeHandler(
        kVirtualScheme, new MVArchiveSchemeHandler(
                            MVArchive(archive, mainUISettings().archivePassword.toStdString()), profile));
    // The process-wide cookies: the launch token for both API bases.
    for (const QString& base : {authApiBase, gameApiBase}) {
        QNetworkCookie cookie(QByteArray(kTokenCookieName), token.toUtf8());
        cookie.setPath(QStringLiteral("/"));
        profile->cookieStore()->setCookie(cookie, QUrl(base));
    }
    return profile;
}

}  // namespace

template <typename Call>
bool MVMainUIController::withDelegate(const char* what, Call call) {
    std::shared_ptr<IMVMainUIDelegate> delegate = m_delegate.lock();
    if (!delegate) return false;
    try {
        call(*delegate);
    } catch (const std::exception& e) {
        MVLogger(MVLogLevel::Error).Stream()
            << "MVMainUIController: the delegate's " << what << " failed: " << e.what();
    } catch (...) {
        MVLogger(MVLogLevel::Error).Stream() << "MVMainUIController: the delegate's " << what << " failed";
    }
    return true;
}

MVMainUIController::MVMainUIController() : QObject(nullptr) {
    m_trayIcon = new MVSysTrayIcon(nullptr);
    m_trayIcon->connectActivated(this, SLOT(sysTrayActionActivated(QSystemTrayIcon::ActivationReason)));
    m_trayIcon->addAction(QStringLiteral("打开主窗口"), this, SLOT(sysTrayActionShowMainWindow()));
    m_trayIcon->addAction(QStringLiteral("退出MORVA"), this, SLOT(sysTrayActionExitApp()));
    m_trayIcon->setVisible(true);

    auto& sdk = MVSingletonBase<MVSdkManager>::getInstance();
    auto& userData = MVSingletonBase<MVUserDataManager>::getInstance();
    const QString authApi = QString::fromStdString(sdk.authApiBase());
    const QString gameApi = QString::fromStdString(sdk.gameApiBase());
    const QString token = QString::fromStdString(userData.morvaToken());
    m_profile = makeProfile(this, authApi, gameApi, token);

    MVPageFacts& facts = m_pageFacts;
    facts.appId = mainUISettings().appId;
    facts.token = token;
    facts.userId = QString::fromStdString(userData.userId());
    facts.sdkVersion = QString::fromStdString(MVVersionUtil::appVersion().stringValue());
    facts.deviceId = QString::fromStdString(sdk.deviceId());
    facts.deviceType = sdk.deviceType();
    facts.clientType = sdk.clientType();
    facts.clientEnv = sdk.clientEnv();
    facts.payChannel = QString::fromStdString(sdk.payChannel());
    facts.featureVersion = QString::fromStdString(sdk.featureVersion());
    facts.gameTags = QString::fromStdString(sdk.gameTags());
    facts.gameApiBase = gameApi;
    facts.authApiBase = authApi;
    facts.specialTags = QString::fromStdString(MVVersionUtil::specialTags());
    const QUrl url = buildPageUrl(virtualOrigin(), facts);

    m_mainWindow = new MVMainWindow(url.toString(QUrl::FullyEncoded), authApi, gameApi, m_profile, nullptr);
    connect(m_mainWindow->browserView(), &MVCefView::webInvocation, this,
            &MVMainUIController::onWebInvocation);

    if (facts.specialTags.isEmpty()) {
        m_mainWindow->setTaskbarIcon(QStringLiteral(":/MORVA/MORVA.ico"));
    } else {
        const QString iconPath = QCoreApplication::applicationDirPath() + QStringLiteral("/GameIcons/") +
                                 facts.specialTags + QStringLiteral(".ico");
        const QIcon icon = QFileIconProvider().icon(QFileInfo(iconPath));
        m_mainWindow->QWidget::setWindowIcon(icon);
        m_trayIcon->setIcon(icon);
    }
}

MVMainUIController::~MVMainUIController() {
    delete m_mainWindow;
    m_mainWindow = nullptr;
    delete m_trayIcon;
    m_trayIcon = nullptr;
    m_delegate.reset();
    // The profile (a child) goes with the QObject base, after its pages.
}

void MVMainUIController::setDelegate(std::weak_ptr<IMVMainUIDelegate> delegate) {
    m_delegate = std::move(delegate);
}

void MVMainUIController::showMainWindow() {
    m_mainWindow->show();
    UiToolkit::Window::moveToScreenCenter(m_mainWindow, nullptr);
}

void MVMainUIController::updateGameStatus(int status, const std::shared_ptr<Common::MVVariant>& gameInfo) {
    static const char* const kTexts[] = {"start", "play", "finish"};
    if (status < kGameStatusStart || status > kGameStatusFinish) {
        MVLogger(MVLogLevel::Error).Stream() << "Invalid game status:" << status;
        return;
    }
    m_mainWindow->updateGameStatus(QString::fromLatin1(kTexts[status - 1]), gameInfo);
}

void MVMainUIController::notifyUserSignOut() {
    if (m_mainWindow == nullptr) return;
    m_mainWindow->notifyUserSignOut();
    clearSignInData();
}

void MVMainUIController::clearSignInData() {
    // The engine has no call that drops every origin's storage (and its
    // clearHttpCache swaps the profile's network context under the page):
    // a fresh in-memory profile holds nothing of any origin, and the
    // front end starts over on it, signed out. The token of the user who
    // left goes neither into its cookies nor into its page URL.
    m_pageFacts.token.clear();
    m_pageFacts.userId.clear();
    m_profile = makeProfile(this, m_pageFacts.authApiBase, m_pageFacts.gameApiBase, QString());
    m_mainWindow->browserView()->startOver(m_profile, buildPageUrl(virtualOrigin(), m_pageFacts));
}

void MVMainUIController::showGameRunningAlert(const std::shared_ptr<Common::MVVariant>& gameInfo) {
    QString name;
    if (!stringMember(gameInfo, "game_name", name)) {
        MVLogger(MVLogLevel::Error).Stream() << "showGameRunningAlert: the game information has no game_name";
        return;
    }
    Common::MVAlertBox::showModalAlert("", QString::fromUtf8(kGameRunningText).arg(name).toStdString(),
                                       m_mainWindow, Common::MVAlertBox::kAcceptButton);
}

void MVMainUIController::sysTrayActionShowMainWindow() {
    if (m_mainWindow == nullptr) return;
    m_mainWindow->showNormal();
    m_mainWindow->activateWindow();
}

void MVMainUIController::sysTrayActionExitApp() {
    if (m_mainWindow != nullptr) m_mainWindow->quitApp();
}

void MVMainUIController::sysTrayActionActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) sysTrayActionShowMainWindow();
}

void MVMainUIController::onWebInvocation(const QString& method, const QVariantList& arguments) {
    const QByteArray slot = QByteArray("onWCB_") + method.toUtf8();
    if (!QMetaObject::invokeMethod(this, slot.constData(), Qt::AutoConnection,
                                   Q_ARG(QVariantList, arguments)))
        MVLogger(MVLogLevel::Error).Stream()
            << "Failed to call web callback:" << method.left(64).toStdString();
}

void MVMainUIController::onWCB_closeWindow(const QVariantList&) { m_mainWindow->close(); }

void MVMainUIController::onWCB_minimizeWindow(const QVariantList&) { m_mainWindow->showMinimized(); }

void MVMainUIController::onWCB_maximizeWindow(const QVariantList&) { m_mainWindow->showMaximized(); }

void MVMainUIController::onWCB_dragWindow(const QVariantList&) {
    // The window manager moves the window with the pointer from here on.
    QWidget* top = m_mainWindow->window();
    if (QWindow* handle = top->windowHandle()) handle->startSystemMove();
}

void MVMainUIController::onWCB_signOut(const QVariantList&) {
    bool signedOut = false;
    const int startOvers = m_mainWindow->browserView()->startOvers();
    withDelegate("signOut", [&](IMVMainUIDelegate& d) { signedOut = d.signOut(); });
    if (!signedOut) return;
    // Also when the platform core did not report the sign-out back (once
    // when it did).
    if (m_mainWindow->browserView()->startOvers() == startOvers) clearSignInData();
    m_mainWindow->refreshMorvaToken(QString());
}

void MVMainUIController::onWCB_feedBack(const QVariantList&) {
    withDelegate("showFeedback", [](IMVMainUIDelegate& d) { d.showFeedback(); });
}

void MVMainUIController::onWCB_showAbout(const QVariantList&) {
    withDelegate("onShowAbout", [](IMVMainUIDelegate& d) { d.onShowAbout(); });
    MVAboutWindow about(m_mainWindow);
    about.doModal();
}

void MVMainUIController::onWCB_checkForUpdate(const QVariantList&) {
    withDelegate("checkForUpdate", [](IMVMainUIDelegate& d) { d.checkForUpdate(); });
}

void MVMainUIController::onWCB_loginMORVAService(const QVariantList& arguments) {
    if (!argumentCount(arguments, 1, "loginMORVAService")) return;
    (void)arguments.at(0).toString();
}

void MVMainUIController::onWCB_launchGame(const QVariantList& arguments) {
    if (!argumentCount(arguments, 5, "launchGame")) return;
    withDelegate("launchGame", [&](IMVMainUIDelegate& d) {
        d.launchGame(utf8(arguments.at(0)), utf8(arguments.at(1)), utf8(arguments.at(2)),
                     utf8(arguments.at(3)));
    });
    MVSingletonBase<MVSdkManager>::getInstance().reportLaunchGameEvent(arguments.at(4).toInt());
}

void MVMainUIController::onWCB_userCodeLoginSuccess(const QVariantList& arguments) {
    if (!argumentCount(arguments, 4, "userCodeLoginSuccess")) return;
    withDelegate("userCodeLoginSuccess", [&](IMVMainUIDelegate& d) {
        d.userCodeLoginSuccess(utf8(arguments.at(0)), utf8(arguments.at(1)), utf8(arguments.at(2)),
                               utf8(arguments.at(3)));
    });
    m_mainWindow->refreshMorvaToken(arguments.at(2).toString());
}

void MVMainUIController::onWCB_showErrorCode(const QVariantList& arguments) {
    if (!m_mainWindow->firstShown()) return;
    if (!argumentCount(arguments, 3, "showErrorCode")) return;
    const long a = arguments.at(0).toInt();
    const long b = arguments.at(1).toInt();
    const long c = arguments.at(2).toInt();
    MVSingletonBase<Base::MVErrorCodeManager>::getInstance().showErrorCodeAlert(a, b, c, nullptr);
    withDelegate("showErrorCode", [&](IMVMainUIDelegate& d) { d.showErrorCode(a, b, c); });
}

void MVMainUIController::onWCB_openURL(const QVariantList& arguments) {
    if (!argumentCount(arguments, 1, "openURL")) return;
    m_mainWindow->browserView()->openExternalUrl(arguments.at(0).toString());
}

void MVMainUIController::hideThenShowAgain() {
    m_mainWindow->hide();
    QTimer::singleShot(1000, this, &MVMainUIController::sysTrayActionShowMainWindow);
}

void MVMainUIController::onWCB_viewMORVA(const QVariantList&) {
    hideThenShowAgain();
    MVVersionUtil::launchSpecialVers(false);
}

void MVMainUIController::onWCB_viewSpeicalGame(const QVariantList&) {
    hideThenShowAgain();
    MVVersionUtil::launchSpecialVers(true);
}

void MVMainUIController::onWCB_createSpecialLnk(const QVariantList&) {
    // Only an edition we know names its shortcut; its tags then are a plain
    // word, safe inside the icon's path.
    const std::string name = MVVersionUtil::specialShortCutName();
    if (name.empty()) {
        MVLogger(MVLogLevel::Error).Stream() << "createSpecialLnk: no known special edition";
        return;
    }
    const QString tags = QString::fromStdString(MVVersionUtil::specialTags());
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    const QString link =
        desktop + QLatin1Char('/') + QString::fromStdString(name) + QStringLiteral(".desktop");
    const QString icon = QCoreApplication::applicationDirPath() + QStringLiteral("/GameIcons/") + tags +
                         QStringLiteral(".ico");
    Common::MVUtils::CreateMORVAShortCut(
        QCoreApplication::applicationFilePath().toStdWString(), link.toStdWString(),
        (QStringLiteral("/specialvers=") + tags).toStdWString(), icon.toStdWString());
}

void MVMainUIController::onWCB_createMORVALnk(const QVariantList&) {
    const QString link = MVMainWindow::desktopShortcutPath();
    if (QFileInfo::exists(link)) return;
    Common::MVUtils::CreateMORVAShortCut(QCoreApplication::applicationFilePath().toStdWString(),
                                         link.toStdWString(), std::wstring(), std::wstring());
}

std::shared_ptr<IMVMainUIController> createMainUIController() {
    return std::make_shared<MVMainUIController>();
}

}  // namespace UI
}  // namespace MORVA
