#pragma once

// Frameless main window dragged by any point of its surface: each move
// applies the cursor's increment since the previous press or move. A press
// at global (0, 0) is indistinguishable from "no drag" and starts none.
// Closing fires "ui_back" as MorvaWindow does. GUI thread only.

#include <QPoint>

#include "morvacommon/widgets/custom/morva_window.h"

class MorvaMoveableWindow : public MorvaWindow {
    Q_OBJECT
public:
    explicit MorvaMoveableWindow(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    // Global cursor position of the last press or move; (0, 0): no drag.
    QPoint m_lastGlobalPos;
};
