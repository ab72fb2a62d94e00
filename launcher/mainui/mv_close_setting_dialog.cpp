/*
 * Builds the close dialog from its .ui file and ties the buttons found by name to accept, reject
 * and the header's slots, which record the choice and the remember flag for the caller to read
 * afterwards.
 */
#include "launcher/mainui/mv_close_setting_dialog.h"

#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>

namespace MORVA {
namespace UI {

MVCloseSettingDialog::MVCloseSettingDialog(QWidget* parent) : UiToolkit::BaseDialog(parent, 0) {
    setupUi(QStringLiteral("mainui/MVCloseSettingDialog.ui"));
    // The title bar's height comes on top of the 214: a bar of 30 gives 350 x 244.
    setFixedSize(350, 214 + titlebarHeigh());
    setResizeable(false);
    setHasMaxSysButton(false);
    setHasMinSysButton(false);
    if (auto* confirm = findChild<QPushButton*>(QStringLiteral("pbtnConfirm")))
        connect(confirm, &QPushButton::clicked, this, &MVCloseSettingDialog::accept);
    if (auto* cancel = findChild<QPushButton*>(QStringLiteral("pbtnCancel")))
        connect(cancel, &QPushButton::clicked, this, &MVCloseSettingDialog::reject);
    if (auto* remember = findChild<QCheckBox*>(QStringLiteral("cbtnRemember"))) {
        // Set before the connect, so the initial state does not call rememberStateChanged.
        remember->setChecked(m_remember);
        connect(remember, &QCheckBox::stateChanged, this, &MVCloseSettingDialog::rememberStateChanged);
    }
    auto* minimize = findChild<QRadioButton*>(QStringLiteral("rbtnMinimize"));
    if (minimize != nullptr)
        connect(minimize, &QRadioButton::clicked, this, &MVCloseSettingDialog::hideSelected);
    if (auto* exitApp = findChild<QRadioButton*>(QStringLiteral("rbtnExitApp")))
        connect(exitApp, &QRadioButton::clicked, this, &MVCloseSettingDialog::closeSelected);
    // setChecked emits toggled, not clicked, so hideSelected does not run for the preselection;
    // the matching choice is stored by hand.
    m_choice = 1;
    if (minimize != nullptr) minimize->setChecked(true);
}

}  // namespace UI
}  // namespace MORVA
