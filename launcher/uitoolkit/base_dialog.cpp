#include "launcher/uitoolkit/base_dialog.h"

#include <QCloseEvent>
#include <QHideEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QtGlobal>

namespace UiToolkit {

BaseDialog::BaseDialog(QWidget* parent, int templateId) : BaseWindow(parent, kDialogFlags, templateId) {}

BaseDialog::~BaseDialog() {
    // A dialog destroyed inside its own doModal ends the loop, so the caller
    // gets 0 instead of waiting on a window that is gone.
    exitLoop();
}

void BaseDialog::exitLoop() {
    if (m_loop) m_loop->exit(0);
}

int BaseDialog::doModal() {
    if (m_loop) {
        qWarning("QDialog::exec: Recursive call detected");
        return -1;
    }
    const bool deleteOnClose = testAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_DeleteOnClose, false);
    const bool wasShowModal = testAttribute(Qt::WA_ShowModal);
    setAttribute(Qt::WA_ShowModal, true);
    m_result = 0;
    show();

    QPointer<BaseDialog> guard(this);
    QEventLoop loop;
    m_loop = &loop;
    loop.exec(QEventLoop::DialogExec);
    if (!guard) return 0;
    m_loop = nullptr;

    setAttribute(Qt::WA_ShowModal, wasShowModal);
    const int result = m_result;
    if (deleteOnClose) delete this;
    return result;
}

void BaseDialog::open() {
    if (windowModality() != Qt::WindowModal) setWindowModality(Qt::WindowModal);
    show();
}

void BaseDialog::accept() {
    exitLoop();
    m_result = 1;
    close();
}

void BaseDialog::reject() {
    exitLoop();
    m_result = 0;
    close();
}

void BaseDialog::onSysbtnCloseClicked() { reject(); }

void BaseDialog::closeEvent(QCloseEvent* event) {
    // The loop ends before the close is asked: a vetoed close still ends
    // doModal, with the result already set, while the dialog stays shown.
    exitLoop();
    BaseWindow::closeEvent(event);
}

void BaseDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Enter) {
        accept();
    } else if (event->key() == Qt::Key_Escape) {
        reject();
    }
    BaseWindow::keyPressEvent(event);
}

void BaseDialog::hideEvent(QHideEvent* event) {
    // A dialog hidden by its program (not by the window system, which
    // hides a minimised window) ends its loop: nobody could answer it.
    if (!event->spontaneous()) exitLoop();
    BaseWindow::hideEvent(event);
}

}  // namespace UiToolkit
