/*
 * Shows a download's progress and its outcome. The constructor prepares either the downloading or
 * the checking look; onDownloadProgress then moves the bar, and onDownloadFinished switches to
 * ready or failed. Installing is left to a weakly held delegate, called at once with automatic
 * install or from the OK button otherwise. Once the window is closed, both download callbacks do
 * nothing.
 */
#include "launcher/updateui/mv_update_status_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "launcher/base/mv_sdk_manager.h"

namespace {

// The product's web site, where a failed download can be fetched by hand.
constexpr const char* kOfficialSiteUrl = "https://www.morva.net";

}  // namespace

MVUpdateStatusWindow::MVUpdateStatusWindow(bool downloading) : BaseDialog(nullptr, 0) {
    setupUi(QStringLiteral("MVUpdateStatusWindow.ui"));
    setFixedSize(425, 290);
    setResizeable(false);
    setHasMaxSysButton(false);
    setHasMinSysButton(false);
    QWidget* root = centralWidget();
    m_progressBar = root->findChild<QProgressBar*>(QStringLiteral("progressBar"));
    m_label = root->findChild<QLabel*>(QStringLiteral("label"));
    m_ok = root->findChild<QPushButton*>(QStringLiteral("okButton"));
    m_cancel = root->findChild<QPushButton*>(QStringLiteral("cancelButton"));
    m_feedback = root->findChild<QWidget*>(QStringLiteral("feedBackButton"));
    m_bottomRight = root->findChild<QWidget*>(QStringLiteral("bottomRightLabel"));
    // Stays hidden until a download succeeds, so the install can't be started early.
    if (m_ok) m_ok->hide();
    if (downloading) {
        if (m_cancel) m_cancel->show();
        if (m_progressBar) m_progressBar->setValue(0);
        if (m_label) m_label->setText(tr("正在下载更新..."));
    } else {
        if (m_cancel) m_cancel->hide();
        if (m_progressBar) m_progressBar->hide();
        if (m_label) m_label->setText(tr("正在检查更新..."));
    }
    if (m_feedback) m_feedback->hide();
    if (m_bottomRight) m_bottomRight->hide();
    if (m_ok) connect(m_ok, &QPushButton::clicked, this, &MVUpdateStatusWindow::onOkClick);
    if (m_cancel) connect(m_cancel, &QPushButton::clicked, this, &MVUpdateStatusWindow::onCancelClick);
}

void MVUpdateStatusWindow::closeEvent(QCloseEvent* event) {
    // Callbacks posted earlier can still arrive while the closed window object exists; this flag
    // makes them return.
    m_closed = true;
    BaseDialog::closeEvent(event);
}

void MVUpdateStatusWindow::onCancelClick() { close(); }

void MVUpdateStatusWindow::onDownloadProgress(float fraction) {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    if (m_closed || !m_progressBar) return;
    if (!(fraction >= 0.0f)) fraction = 0.0f;  // NaN too
    if (fraction > 1.0f) fraction = 1.0f;
    // The clamped fraction scales the bar's own maximum and is cut to a whole number: with a
    // maximum of 100, 0.456 shows 45.
    m_progressBar->setValue(static_cast<int>(static_cast<float>(m_progressBar->maximum()) * fraction));
}

void MVUpdateStatusWindow::onDownloadFinished(int result) {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    // A result that comes after closing neither installs nor gets reported.
    if (m_closed) return;
    if (result == 0) {
        if (m_progressBar) m_progressBar->setValue(m_progressBar->maximum());
        if (m_label) m_label->setText(tr("可以开始安装了"));
        if (m_ok) m_ok->show();
        if (m_cancel) m_cancel->hide();
        if (m_autoInstall) {
            // Stays -1 when the delegate is gone: the window then closes but the application keeps
            // running.
            int installed = -1;
            // lock() keeps the delegate alive for the whole of installPackage.
            if (std::shared_ptr<IMVUpdateStatusDelegate> delegate = m_delegate.lock())
                installed = delegate->installPackage();
            close();
            // The installer replaces the launcher, which has to end for it.
            if (installed == 0) QCoreApplication::exit(0);
        }
        return;
    }
    if (m_label) {
        m_label->setOpenExternalLinks(true);
        // Rich text makes the anchor a link, and setOpenExternalLinks lets a click open it. Only
        // fixed texts and the numeric code go into this markup.
        m_label->setTextFormat(Qt::RichText);
        m_label->setText(tr("请前往") +
                         QStringLiteral("<a style=\"color:#00FDFF;text-decoration:none;\" href=\"%1\">")
                             .arg(QLatin1String(kOfficialSiteUrl)) +
                         tr("官网") + QStringLiteral("</a>") + tr("下载，错误码") + QStringLiteral("：") +
                         QString::number(result));
    }
    if (m_progressBar) m_progressBar->hide();
    if (m_feedback) m_feedback->show();
    if (m_bottomRight) m_bottomRight->show();
    MORVA::Common::MVSingletonBase<MORVA::Base::MVSdkManager>::getInstance().reportUpdateEvent(result);
}

// Unlike the automatic path, a failed install leaves the window open, so the button can be pressed
// again. The application ends only when the delegate returns 0.
void MVUpdateStatusWindow::onOkClick() {
    std::shared_ptr<IMVUpdateStatusDelegate> delegate = m_delegate.lock();
    if (!delegate) return;
    if (delegate->installPackage() == 0) {
        close();
        QCoreApplication::exit(0);
    }
}
