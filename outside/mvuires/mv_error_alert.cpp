/*
 * Builds a modal dialog on the stack, runs it in exec until the user closes it and turns the
 * outcome into 1 or 0. The labels, the layout and the button box belong to the dialog, so they go
 * with it on return. Their object names let findChild reach a widget without relying on its
 * Chinese text.
 */
#include "outside/mvuires/mv_error_alert.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace MORVA {
namespace UiRes {

int MVErrorAlert::showErrorAlert(const std::string& message, const std::string& code,
                                 std::function<void()> callback, void* parent) {
    QDialog dialog(static_cast<QWidget*>(parent));
    dialog.setObjectName("MVErrorAlert");
    dialog.setWindowTitle(QString::fromUtf8("提示"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* messageLabel = new QLabel(QString::fromUtf8(message.c_str()), &dialog);
    messageLabel->setObjectName("message");
    messageLabel->setWordWrap(true);
    auto* codeLabel = new QLabel(QString::fromUtf8(code.c_str()), &dialog);
    codeLabel->setObjectName("code");
    auto* feedback = new QLabel(QString::fromUtf8("<a href=\"feedback\">反馈问题</a>"), &dialog);
    feedback->setObjectName("feedback");
    feedback->setVisible(static_cast<bool>(callback));
    // Following the link does not close the dialog: the callback runs inside exec's event loop and
    // runs again at a further click.
    QObject::connect(feedback, &QLabel::linkActivated, &dialog, [callback](const QString&) {
        if (callback) callback();
    });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setObjectName("ok");
    buttons->button(QDialogButtonBox::Ok)->setText(QString::fromUtf8("确定"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    layout->addWidget(messageLabel);
    layout->addWidget(codeLabel);
    layout->addWidget(feedback);
    layout->addWidget(buttons);
    return dialog.exec() == QDialog::Accepted ? 1 : 0;
}

}  // namespace UiRes
}  // namespace MORVA
