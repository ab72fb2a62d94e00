#pragma once

// Frameless dialog base of the player, dragged by any point that does not
// take the mouse itself. Its "title_close" button is connected on every show
// and let go when the dialog closes. Closing dispatches "ui_back" with an
// empty text unless closeWithoutBack closed it; QDialog's own close handling
// (reject) is not run, and the close is accepted. Subclasses that must not
// fire "ui_back" replace closeEvent. GUI thread only.
//
// Windows' fixed-size frame hint has no meaning on X11 and is not set.

#include <QDialog>
#include <QPoint>

class MorvaDialog : public QDialog {
    Q_OBJECT
public:
    explicit MorvaDialog(QWidget* parent = nullptr);

    // Closes without "ui_back", now and for every later close.
    void closeWithoutBack();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // Consumes nothing.
    bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;

protected slots:
    void onCloseClicked();

private:
    bool m_noBack = false;
    // Global cursor position of the last press or move; (0, 0): no drag.
    QPoint m_lastGlobalPos;
};
