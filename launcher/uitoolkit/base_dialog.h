#pragma once

// A BaseWindow with a result and its own modal loop. doModal shows the
// dialog application-modal and returns 1 after accept, 0 after reject, the
// close button or any other close (also when the dialog was destroyed while
// its loop ran), and -1 when called while its own loop already runs. The
// keypad Enter key accepts and Escape rejects; the main Return key is left
// to the dialog's widgets.
//
// accept and reject come after BaseWindow's virtual operations, in this
// order; dialogs built against the player's outside classes rely on it.
// GUI thread only. The loop keeps processing events, so timers and work
// posted to the main thread go on while a dialog is open.

#include <QEventLoop>

#include "launcher/uitoolkit/base_window.h"
#include "launcher/uitoolkit/uitoolkit_export.h"

namespace UiToolkit {

class MVUITOOLKIT_EXPORT BaseDialog : public BaseWindow {
    Q_OBJECT
public:
    static constexpr Qt::WindowFlags kDialogFlags =
        Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowTitleHint;

    // templateId 0 the slim title bar, any other the full one.
    explicit BaseDialog(QWidget* parent = nullptr, int templateId = 1);
    ~BaseDialog() override;

    int doModal();
    // Window-modal, returns at once.
    void open();
    int result() const { return m_result; }

public slots:
    virtual void accept();
    virtual void reject();

protected:
    void onSysbtnCloseClicked() override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void exitLoop();

    int m_result = 0;
    // The loop of a running doModal (on its stack), null otherwise.
    QEventLoop* m_loop = nullptr;
};

}  // namespace UiToolkit
