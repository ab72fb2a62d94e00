#pragma once

// The toolkit's message box: a slim-title-bar dialog 348 pixels wide and
// 200 pixels below its title bar with a title, a message (rich text works),
// an accept and a reject button, a check box and a helper link, all hidden
// at first but the texts. showModalAlert shows one and returns which button
// closed it: 1 the accept button or keypad Enter, 0 the reject button,
// Escape or the close button. GUI thread only.

#include <functional>
#include <string>

#include <QString>

#include "launcher/uitoolkit/base_dialog.h"
#include "launcher/uitoolkit/uitoolkit_export.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace UiToolkit {

// Bits of the `buttons` argument; 0 counts as the accept button alone.
enum AlertButton : int { kAlertAccept = 1, kAlertReject = 2 };

class MVUITOOLKIT_EXPORT AlertBox : public BaseDialog {
    Q_OBJECT
public:
    explicit AlertBox(QWidget* parent = nullptr);

    void setTitleText(const QString& text);
    void setMessageText(const QString& text);
    // Qt::AutoText at first, so rich text works; Qt::PlainText for a text
    // that comes from elsewhere and must show as it is.
    void setMessageTextFormat(Qt::TextFormat format);
    void setAcceptButtonText(const QString& text);
    void setRejectButtonText(const QString& text);
    void setCheckboxText(const QString& text);
    void setHelperButtonText(const QString& text);
    void setAcceptButtonVisible(bool on);
    void setRejectButtonVisible(bool on);
    void setCheckboxVisible(bool on);
    void setHelperButtonVisible(bool on);
    void setCheckboxChecked(bool on);
    // Called when the helper link is clicked; the link's target is never
    // opened by the box.
    void setHelperButtonHandler(std::function<void()> handler);

    // A box with `parent`, shown modally and destroyed before the return;
    // the message in Qt::AutoText, so rich text works.
    static int showModalAlert(const QString& title, const QString& message, QWidget* parent, int buttons);
    // The same with the message in `messageFormat` (Qt::PlainText for a
    // text from elsewhere). An overload, not a default argument: callers
    // built against the four-argument form link to a symbol of its own.
    static int showModalAlert(const QString& title, const QString& message, QWidget* parent, int buttons,
                              Qt::TextFormat messageFormat);

protected slots:
    void onHelperClicked(const QString& link);

protected:
    void initUi();

private:
    // Children of the template; null for one the template lacks.
    QLabel* m_title = nullptr;
    QLabel* m_message = nullptr;
    QPushButton* m_accept = nullptr;
    QPushButton* m_reject = nullptr;
    QCheckBox* m_checkbox = nullptr;
    QLabel* m_helper = nullptr;
    std::function<void()> m_helperHandler;
};

// The entry the launcher's common library forwards to: UTF-8 texts (read up
// to the first NUL) and the parent widget as an untyped pointer. The message
// shows as plain text: the launcher's messages carry names and texts from
// the service and its page, which must never render as markup.
MVUITOOLKIT_EXPORT int showModalAlert(const std::string& title, const std::string& message, void* parent,
                                      int buttons);

}  // namespace UiToolkit
