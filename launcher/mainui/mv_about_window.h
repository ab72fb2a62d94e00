#pragma once

// The about window: the program version and an update check.
//
// The check runs through MVUpdateManager (or the check a test sets with
// setUpdateCheck). Its completion may come
// on any thread; the rest runs on the main thread and only while the window
// still exists and has not been closed. A second click while a check runs
// does nothing.
//
// Main thread only.

#include <functional>

#include <QPointer>

#include "launcher/uitoolkit/base_dialog.h"

class QPushButton;

namespace MORVA {
namespace UI {

class MVAboutWindow : public UiToolkit::BaseDialog {
    Q_OBJECT

public:
    // 0 up to date (also a failed check), 1 an update is available.
    using Done = std::function<void(int status)>;
    // `userAsked` is true for the about window's check.
    using UpdateCheck = std::function<void(bool userAsked, Done done)>;
    static void setUpdateCheck(UpdateCheck check);

    static constexpr const char* kUpToDateText = "当前已是最新版本";

    explicit MVAboutWindow(QWidget* parent);

public slots:
    void onCheckForUpdate();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void checkDone(int status);

    bool m_checking = false;
    bool m_closed = false;
    QPushButton* m_checkButton = nullptr;
};

}  // namespace UI
}  // namespace MORVA
