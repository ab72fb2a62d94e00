/*
 * Runs the launcher's top-level window: it hosts the browser view, decides what a close request
 * does, and passes game status, sign-out and sign-in tokens on to the page. updateGameStatus
 * writes the game state and information that checkGameRunning reads, and closeEvent asks
 * checkGameRunning last, before the window may go. quitApp reaches the same closeEvent through
 * close(), with a flag set that skips the questions. Modal boxes run nested event loops, so that
 * flag can change in the middle of a close.
 */
#include "launcher/mainui/mv_main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QPalette>
#include <QShowEvent>
#include <QSocketNotifier>
#include <QStandardPaths>

#include "launcher/base/mv_user_data_manager.h"
#include "launcher/common/mv_alert_box.h"
#include "launcher/common/mv_logger.h"
#include "launcher/common/mv_utils.h"
#include "launcher/common/mv_version.h"
#include "launcher/mainui/mv_close_setting_dialog.h"
#include "launcher/mainui/mv_main_ui_settings.h"
#include "outside/mvcore/mv_platform.h"

namespace MORVA {
namespace UI {

using Base::MVUserDataManager;
using Common::MVLogger;
using Common::MVLogLevel;

// The text is cleared before the checks, so checkGameRunning can go on with an empty name after a
// failure. A member of another type, such as {"game_id": 5}, is refused and not converted.
bool stringMember(const std::shared_ptr<Common::MVVariant>& info, const char* key, QString& text) {
    text.clear();
    if (!info || !info->is_object()) return false;
    auto it = info->find(key);
    if (it == info->end() || !it->is_string()) return false;
    text = QString::fromStdString(it->get<std::string>());
    return true;
}

MVMainWindow::MVMainWindow(const QString& url, const QString& authApiBase, const QString& gameApiBase,
                           QWebEngineProfile* profile, QWidget* parent)
    : UiToolkit::BaseCefContainerWindow(parent),
      m_view(new MVCefView(url, profile, this)),
      m_url(url),
      m_authApiBase(authApiBase),
      m_gameApiBase(gameApiBase) {
    setFixedSize(1010, 663);
    setTaskbarTitle(QString::fromUtf8(kMainWindowTitle));
    setWindowTitle(QString::fromUtf8(kMainWindowTitle));
    setShadowResizeable(false);
    QPalette palette = this->palette();
    palette.setBrush(QPalette::All, QPalette::Window, QColor(QString::fromLatin1(kBackgroundColor)));
    setPalette(palette);
    setAutoFillBackground(true);
    // A closed window stays alive as an object, so it can be shown again later and pointers to it
    // stay valid.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setCentralWdiget(m_view);
    connect(m_view, &MVCefView::loadDone, this, &MVMainWindow::onLoadDone);

    if (m_copyData.open(kMainWindowTitle)) {
        m_copyDataNotifier = new QSocketNotifier(m_copyData.descriptor(), QSocketNotifier::Read, this);
        connect(m_copyDataNotifier, &QSocketNotifier::activated, this, &MVMainWindow::readCopyData);
    } else {
        // A second launch cannot bring this window to the front then.
        MVLogger(MVLogLevel::Error).Stream()
            << "MVMainWindow: no hand-off window for a second launch: " << m_copyData.failure();
    }
}

MVMainWindow::~MVMainWindow() {
    m_view->browserStopLoad();
    // Cut before the base class destructors run, so a late loadDone cannot reach a partly
    // destroyed window.
    disconnect(m_view, &MVCefView::loadDone, this, &MVMainWindow::onLoadDone);
    m_gameInfo.reset();
}

void MVMainWindow::readCopyData() {
    morva::platform::CopyDataMessage message;
    // Bounded: a peer flooding the socket cannot hold the main thread.
    for (int i = 0; i < 64; ++i) {
        // Each result that is not kNone uses up one turn. With 70 messages waiting, this call
        // takes 64; the descriptor stays readable, so the notifier fires again for the other 6.
        const auto result = m_copyData.receive(message);
        if (result == morva::platform::CopyDataReceiver::Result::kNone) return;
        if (result != morva::platform::CopyDataReceiver::Result::kMessage) continue;
        if (message.dwData != kActivateCopyDataId) continue;
        // Comes first because the window may be minimized or hidden in the tray, where raising and
        // activating have nothing to act on.
        showNormal();
        raise();
        activateWindow();
    }
}

void MVMainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous shows come from the window system, for example when a minimized window is
    // restored.
    if (event->spontaneous() || m_firstShown) return;
    m_firstShown = true;
    Core::MVPlatform::getInstance()->platformEventBus()->postEvent(
        Core::MVPlatformEvent::kMainWindowLoadDone);
}

QString MVMainWindow::desktopShortcutPath() {
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + QLatin1Char('/') +
           QString::fromLatin1(kShortcutFileName);
}

void MVMainWindow::promptDesktopShortcut() {
    if (Common::MVVersionUtil::launchSpecialVers()) return;
    const QString path = desktopShortcutPath();
    auto& userData = Common::MVSingletonBase<MVUserDataManager>::getInstance();
    // An existing shortcut returns without storing anything: the setting stays at -1, and the
    // offer can still come if the file is deleted later.
    if (QFileInfo::exists(path) || userData.showCreateLinkAlert() >= 0) return;
    const auto answer = Common::MVAlertBox::showModalAlert(
        "", kShortcutOfferText, this, Common::MVAlertBox::kAcceptButton | Common::MVAlertBox::kRejectButton);
    if (answer == Common::MVAlertBox::Accept)
        Common::MVUtils::CreateMORVAShortCut(QCoreApplication::applicationFilePath().toStdWString(),
                                             path.toStdWString(), std::wstring(), std::wstring());
    // Stored after either answer, so a refusal also ends the offers.
    userData.showCreateLinkAlert(1);
}

bool MVMainWindow::checkGameRunning() {
    // States 0 (no game yet) and 2 (finished) both let the close go on.
    if (m_gameState != 1) return false;
    QString name;
    if (!stringMember(m_gameInfo, "game_name", name))
        MVLogger(MVLogLevel::Error).Stream() << "MVMainWindow: the running game has no name";
    const QString text = QString::fromUtf8(kGameRunningText).arg(name);
    Common::MVAlertBox::showModalAlert("", text.toStdString(), this, Common::MVAlertBox::kAcceptButton);
    return true;
}

void MVMainWindow::closeEvent(QCloseEvent* event) {
    if (!m_quitting) {
        promptDesktopShortcut();
        // Read again because quitApp may have run from the tray while the offer was open.
        if (!m_quitting) {
            auto& userData = Common::MVSingletonBase<MVUserDataManager>::getInstance();
            int keep = userData.keepRunningInSysTray();
            if (keep < 0) {
                MVCloseSettingDialog dialog(this);
                if (dialog.doModal() != 1) {
                    event->ignore();
                    return;
                }
                keep = dialog.choice();
                // Without remember the choice counts for this close only, and the stored -1 makes
                // the next one ask again.
                if (dialog.isRemember()) userData.keepRunningInSysTray(keep);
            }
            if (keep > 0) {
                hide();
                // Hiding replaces the close. It returns before the game check, so a running game
                // does not stop the window from going to the tray.
                event->ignore();
                return;
            }
        }
    }
    if (checkGameRunning()) {
        // The refused quit is over; a flag left set would make the next ordinary close skip its
        // questions.
        m_quitting = false;
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void MVMainWindow::quitApp() {
    // Must be set first, since close() runs closeEvent before it returns.
    m_quitting = true;
    close();
}

void MVMainWindow::updateGameStatus(const QString& status,
                                    const std::shared_ptr<Common::MVVariant>& gameInfo) {
    if (status == QLatin1String("start")) {
        // The state changes before the information is checked: a "start" with null information
        // still blocks closing, with an empty name in the alert.
        m_gameState = 1;
        m_gameInfo = gameInfo;
    } else if (status == QLatin1String("finish")) {
        m_gameInfo.reset();
        m_gameState = 2;
    }
    if (!gameInfo) {
        MVLogger(MVLogLevel::Error).Stream() << "Invalid game info";
        return;
    }
    QString gameId;
    if (!stringMember(gameInfo, "game_id", gameId)) {
        MVLogger(MVLogLevel::Error).Stream() << "Invalid game info: no string game_id";
        return;
    }
    m_view->broadcastEvent(
        QStringLiteral("UpdateGameStatus"),
        QVariantMap{{QStringLiteral("status"), status}, {QStringLiteral("gameId"), gameId}});
}

void MVMainWindow::notifyUserSignOut() {
    m_view->broadcastEvent(QStringLiteral("UserSignOut"), QVariantMap());
}

void MVMainWindow::refreshMorvaToken(const QString& token) {
    const QString name = QString::fromLatin1(kTokenCookieName);
    // The same token is set once for each API address, so requests to both carry it.
    m_view->addCookie(name, token, QString(), m_authApiBase);
    m_view->addCookie(name, token, QString(), m_gameApiBase);
}

}  // namespace UI
}  // namespace MORVA
