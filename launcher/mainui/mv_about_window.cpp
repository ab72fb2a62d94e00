/*
 * Builds the about window from a .ui resource, dresses it for a normal or a special version, and
 * runs the update check behind its button. A click goes through onCheckForUpdate to either the
 * replaced check or the update manager; both report a status through the same callback, which
 * posts to the main thread and ends in checkDone. Two flags steer this: m_checking allows one
 * check at a time, and m_closed makes a late result go unused.
 */
#include "launcher/mainui/mv_about_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>

#include <utility>

#include "launcher/base/mv_update_manager.h"
#include "launcher/common/mv_logger.h"
#include "launcher/common/mv_version.h"
#include "outside/mvasynctask/mvasynctask.h"
#include "outside/mvcore/mv_platform.h"

namespace MORVA {
namespace UI {

namespace {

MVAboutWindow::UpdateCheck& updateCheck() {
    static MVAboutWindow::UpdateCheck check;
    return check;
}

}  // namespace

// The check is shared by all about windows of the process; setting an empty one brings the update
// manager back into use.
void MVAboutWindow::setUpdateCheck(UpdateCheck check) { updateCheck() = std::move(check); }

MVAboutWindow::MVAboutWindow(QWidget* parent) : UiToolkit::BaseDialog(parent, 0) {
    setResizeable(false);
    setHasMaxSysButton(false);
    setHasMinSysButton(false);
    setupUi(QStringLiteral("mainui/MVAboutWindow.ui"));
    setFixedSize(426, 290 + titlebarHeigh());
    // findChild gives null when the .ui file has no such widget, so each use of the button and the
    // labels is guarded.
    m_checkButton = findChild<QPushButton*>(QStringLiteral("checkButton"));
    if (m_checkButton != nullptr)
        connect(m_checkButton, &QPushButton::clicked, this, &MVAboutWindow::onCheckForUpdate);
    auto* nameLabel = findChild<QLabel*>(QStringLiteral("nameLabel"));
    const std::string tags = Common::MVVersionUtil::specialTags();
    // The tags name the image folder: "abc" gives ":/panekit/images/abc/btn_update_normal.png".
    // With empty tags that path would have no folder name, so the plain look is used even for a
    // special version.
    if (Common::MVVersionUtil::launchSpecialVers() && !tags.empty()) {
        const QString t = QString::fromStdString(tags);
        if (nameLabel != nullptr)
            nameLabel->setText(QString::fromStdString(Common::MVVersionUtil::specialAboutTitle()));
        const QString spaces(17, QLatin1Char(' '));
        if (m_checkButton != nullptr)
            m_checkButton->setStyleSheet(
                QStringLiteral("QPushButton { height:32px;width: 191px;border-image: "
                               "url(:/panekit/images/%1/btn_update_normal.png);color:rgb(255, 255, 255);}")
                    .arg(t) +
                spaces +
                QStringLiteral(
                    "QPushButton:hover {border-image: url(:/panekit/images/%1/btn_update_hover.png);}")
                    .arg(t) +
                spaces +
                QStringLiteral(
                    "QPushButton:pressed {border-image: url(:/panekit/images/%1/btn_update_pressed.png);}")
                    .arg(t));
        setWindowBgBorderImage(QStringLiteral("\":/panekit/images/%1/about_bg@2x.png\"").arg(t), 0, 0, 0, 0);
    } else {
        if (nameLabel != nullptr) nameLabel->hide();
        setWindowBgBorderImage(QStringLiteral("\":/panekit/images/about_bg@2x.png\""), 0, 0, 0, 0);
    }
    if (auto* msgLabel = findChild<QLabel*>(QStringLiteral("msgLabel")))
        msgLabel->setText(QStringLiteral("版本：") +
                          QString::fromStdString(Common::MVVersionUtil::appVersion().stringValue()));
}

void MVAboutWindow::closeEvent(QCloseEvent* event) {
    // Set before the base class acts, as the object may outlive its closing and still get a
    // result.
    m_closed = true;
    UiToolkit::BaseDialog::closeEvent(event);
}

void MVAboutWindow::onCheckForUpdate() {
    if (m_checking) return;
    m_checking = true;
    // The callback may outlive the window. The guard is only carried along on the reporting thread
    // and is tested on the main thread, where widgets live.
    QPointer<MVAboutWindow> guard(this);
    Done done = [guard](int status) {
        Common::MVLogger(Common::MVLogLevel::Info).Stream() << "check update end. " << status;
        Common::MVAsyncTask::postMainTask([guard, status] {
            if (guard) guard->checkDone(status);
        });
    };
    if (updateCheck()) {
        // The callback is moved away here, so this branch must return before the code below uses
        // it.
        updateCheck()(true, std::move(done));
        return;
    }
    // The manager's status is passed on as its plain number, and checkDone compares it with 1.
    Common::MVSingletonBase<Base::MVUpdateManager>::getInstance().checkForUpdateAndInstaller(
        true, [done](MVUpdateStatus status) { done(static_cast<int>(status)); });
}

void MVAboutWindow::checkDone(int status) {
    // Cleared before the closed test, so a finished check does not block the next one.
    m_checking = false;
    if (m_closed) return;
    if (status == 1) {
        // The event is posted after closing, and no member is touched from here on.
        close();
        Core::MVPlatform::getInstance()->platformEventBus()->postEvent(
            Core::MVPlatformEvent::kShowCheckUpdate);
        return;
    }
    if (m_checkButton != nullptr) m_checkButton->setText(QString::fromUtf8(kUpToDateText));
}

}  // namespace UI
}  // namespace MORVA
