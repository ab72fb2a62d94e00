#pragma once

// A dialog whose whole content comes from a description file (dialog_parser.h):
// labels, push buttons and check boxes at fixed pixel positions over a
// background picture, all pictures taken from the program folder. Buttons and
// check boxes act only by naming a UI event, which the dialog dispatches
// through the process-wide EventManager:
//   - a button without event closes the dialog and dispatches nothing;
//   - "app_url" and "app_guide" dispatch their percent-decoded parameter and
//     "app_feedback" the error code shown in the "code" label (the text
//     between its first '[' and last ']', else the button's parameter); the
//     dialog stays open for these three;
//   - any other event closes the dialog first (without "ui_back"), then is
//     dispatched;
//   - a check box dispatches its event with true unless its new state is
//     unchecked, and the dialog stays open;
//   - any other close (the system, a plain close()) dispatches "ui_back"
//     with an empty text.
//
// Each time the dialog is shown it logs one line with its description file
// and the text of its "code" label, so that a reader of the log knows which
// page the user met and with which error code.
//
// When the description cannot be used (missing file, not well-formed, wrong
// root, no width or height), the dialog shows itself as a plain, framed
// message box with the error text and an OK button; it closes as any other
// close does (with "ui_back"), so neither show() nor exec() leaves an
// invisible window behind.
//
// Ownership: the dialog deletes itself when it closes (Qt::WA_DeleteOnClose):
// after a modal run returns, or later on the event loop. Callers create it
// with new and never keep the pointer past showing it.
//
// Threads: GUI thread only. Event callbacks run synchronously inside the
// button and check-box slots and closeEvent; they may close or run other
// dialogs, and this object stays valid until control returns to the event
// loop.

#include <string>

#include <QDialog>

class QLabel;

namespace cg::ui::custom {

class Dialog;

class CommonDialog : public QDialog {
    Q_OBJECT
public:
    // `path` is relative to the program folder ("ui/xml/init_error.xml").
    explicit CommonDialog(const std::string& path, QWidget* parent = nullptr);
    ~CommonDialog() override;

    // Sets the text of the descendant QLabel named `name` (both UTF-8), if any.
    void setLabelText(const std::string& name, const std::string& text);

    // Empty when the description was used; otherwise what went wrong.
    const QString& loadError() const { return m_loadError; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private slots:
    void onButtonClicked();
    void onCheckBoxStateChange(int state);

private:
    std::string getAppPath();
    void setupUIWithXML(const std::string& path);
    bool parseMain(const Dialog& dialog);
    bool parseLabels(const Dialog& dialog);
    bool parseButtons(const Dialog& dialog);
    bool parseCheckBoxes(const Dialog& dialog);
    // The plain message box shown in place of a description that failed.
    void showLoadError();
    QString picture(const std::string& value) const;

    // UTF-8, always ending with "/".
    std::string m_appPath;
    // The same in the local 8-bit encoding; only to open the file.
    std::string m_localAppPath;
    // Global cursor position of the last press or move; (0, 0): no drag.
    int m_dragX = 0;
    int m_dragY = 0;
    // Child of the dialog, named "main"; null until the description is read.
    QWidget* m_main = nullptr;
    bool m_closedByButton = false;
    std::string m_backEvent = "ui_back";
    std::string m_backEventParam;
    QString m_loadError;
    std::string m_path;  // the description file, as given
};

}  // namespace cg::ui::custom
