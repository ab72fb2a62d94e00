/*
 * Builds the update dialog from a UI description and fills it with the texts passed in. It starts
 * as an offer; showAsLatestVersion turns the same window into a plain notice. The mode flag
 * decides whether pressing the button counts as acceptance, which the caller reads once the dialog
 * has closed.
 */
#include "launcher/updateui/mv_update_alert_window.h"

#include <QLabel>
#include <QPushButton>

MVUpdateAlertWindow::MVUpdateAlertWindow(const std::string& latestVersion, const std::string& newFeatures,
                                         const std::string& appVersion)
    : BaseDialog(nullptr, 0), m_latestVersion(latestVersion) {
    setupUi(QStringLiteral("MVUpdateAlertWindow.ui"));
    setFixedSize(426, 376);
    setResizeable(false);
    setHasMaxSysButton(false);
    setHasMinSysButton(false);
    QWidget* root = centralWidget();
    m_message = root->findChild<QLabel*>(QStringLiteral("msgLabel"));
    m_ok = root->findChild<QPushButton*>(QStringLiteral("okButton"));
    QLabel* features = root->findChild<QLabel*>(QStringLiteral("featureLable"));
    // findChild gives null for a name the layout lacks, so each widget is tested before use.
    if (m_ok) {
        connect(m_ok, &QPushButton::clicked, this, &MVUpdateAlertWindow::onOkClick);
        m_ok->setText(tr("更新"));
    }
    // The versions and the notes are the service's text: shown as they are,
    // never as markup, links or pictures.
    if (m_message) {
        m_message->setTextFormat(Qt::PlainText);
        // The two-argument arg() fills both places in one pass, so a "%2" inside the latest
        // version is not replaced in turn.
        m_message->setText(
            tr("MORVA%1可供下载，您现在的版本是%2")
                .arg(QString::fromStdString(latestVersion), QString::fromStdString(appVersion)));
    }
    if (features) {
        features->setTextFormat(Qt::PlainText);
        features->setText(QString::fromStdString(newFeatures));
    }
}

void MVUpdateAlertWindow::showAsLatestVersion() {
    m_latestVersionMode = true;
    if (m_message) m_message->setText(tr("%1是当前的最新版本").arg(QString::fromStdString(m_latestVersion)));
    if (m_ok) m_ok->setText(tr("完成"));
}

void MVUpdateAlertWindow::onOkClick() {
    // Both modes close the window, but only the offer records consent; closing it any other way
    // leaves m_accepted false.
    if (!m_latestVersionMode) m_accepted = true;
    close();
}
