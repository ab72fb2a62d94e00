#pragma once

// The download's progress, then "可以开始安装了" with "安装并重启", or the
// failure text with the error code and a feedback link. With automatic
// install, a finished download starts the install at once and closes the
// window. Closing the window (cancel, the title bar, Escape) ends the
// modal loop of the update run.
//
// Main thread only; the update run posts the download's callbacks here.

#include <memory>

#include "launcher/uitoolkit/base_dialog.h"
#include "launcher/updateui/mv_update_ui_interface.h"
#include "platform/threads/run_on.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

class MVUpdateStatusWindow : public UiToolkit::BaseDialog, public IMVUpdateStatusUIDelegate {
    Q_OBJECT
public:
    explicit MVUpdateStatusWindow(bool downloading);

    void setDelegate(std::weak_ptr<IMVUpdateStatusDelegate> delegate) override {
        m_delegate = std::move(delegate);
    }
    void setAutoInstall(bool on) { m_autoInstall = on; }
    // `fraction` of the package received, 0..1.
    void onDownloadProgress(float fraction);
    // The download's result: 0 ready to install, else the error code.
    void onDownloadFinished(int result);

public slots:
    void onOkClick();
    void onCancelClick();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The constructing one; the download's results are posted to it.
    morva::platform::ThreadChecker m_mainThread;
    bool m_closed = false;
    QProgressBar* m_progressBar = nullptr;
    std::weak_ptr<IMVUpdateStatusDelegate> m_delegate;
    bool m_autoInstall = false;
    QLabel* m_label = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
    QWidget* m_feedback = nullptr;
    QWidget* m_bottomRight = nullptr;
};
