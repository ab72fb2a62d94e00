#pragma once

// Frameless main window dragged by its "title" child, with the title buttons
// "title_close" and "title_min" found by object name on every show (and let go
// on every hide). The two button slots are virtual so that a subclass (the
// game window) can replace them. Closing fires "ui_back" as MorvaWindow does.
//
// A drag starts on a press, with any button, inside the title child's
// geometry (compared with the window-relative press position, both ends
// inclusive), unless the window's cursor is the blank cursor (the game hides
// it so) or the window is full screen; it moves the window by the cursor's
// travel since the press and ends on release. GUI thread only.

#include <QPoint>
#include <QPushButton>

#include "morvacommon/widgets/custom/morva_window.h"

class MorvaNormalWindow : public MorvaWindow {
    Q_OBJECT
public:
    explicit MorvaNormalWindow(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

protected slots:
    virtual void onCloseClicked();
    virtual void onMinClicked();

private:
    bool m_dragging = false;
    QPoint m_pressGlobalPos;
    QPoint m_pressWindowPos;
    // Children of this window, found again on every show; null when absent.
    QPushButton* m_closeButton = nullptr;
    QPushButton* m_minButton = nullptr;
};
