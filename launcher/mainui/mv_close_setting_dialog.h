#pragma once

// Asks what the main window's close button should do: keep the launcher in
// the tray (choice 1, preselected) or exit (0), and whether to remember it.
// Main thread only.

#include "launcher/uitoolkit/base_dialog.h"

namespace MORVA {
namespace UI {

class MVCloseSettingDialog : public UiToolkit::BaseDialog {
    Q_OBJECT

public:
    explicit MVCloseSettingDialog(QWidget* parent);

    bool isRemember() const { return m_remember; }
    // -1 before any choice was made, 1 tray, 0 exit.
    int choice() const { return m_choice; }

public slots:
    void rememberStateChanged(int state) { m_remember = state != 0; }
    void hideSelected() { m_choice = 1; }
    void closeSelected() { m_choice = 0; }

private:
    bool m_remember = false;
    int m_choice = -1;
};

}  // namespace UI
}  // namespace MORVA
