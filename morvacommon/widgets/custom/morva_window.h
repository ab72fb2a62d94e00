#pragma once

// Main-window base of the player. Closing it tells the UI states to go back:
// closeEvent dispatches "ui_back" with an empty text through the process-wide
// EventManager, unless the window was closed with closeWithoutBack. The close
// is accepted either way. GUI thread only; the "ui_back" callbacks run inside
// closeEvent.
//
// Windows' fixed-size frame hint has no meaning on X11 and is not set.

#include <QMainWindow>

class MorvaWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MorvaWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());

    // Closes without "ui_back", now and for every later close.
    void closeWithoutBack();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Set only by closeWithoutBack, never cleared.
    bool m_noBack = false;
};
