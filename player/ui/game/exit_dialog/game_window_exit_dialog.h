#pragma once

// The exit confirmation dialog of the game window: "是否确认退出云游戏？" with
// "确定" and "取消". exec() gives 1001 when the player confirmed and 0 for
// every other way out (close button, cancel, a close from the window
// system), since exec clears the result as it starts; so one dialog serves
// every exit request of a game.
//
// Unlike its base, closing the dialog fires no "ui_back": the game window
// decides what follows from the result alone.
//
// Threads: GUI thread only. Owned by its parent (the game window) through Qt.

#include "morvacommon/widgets/custom/morva_dialog.h"

class GameWindowExitDialog : public MorvaDialog {
    Q_OBJECT

public:
    static constexpr int kQuitResult = 1001;

    explicit GameWindowExitDialog(QWidget* parent = nullptr);
    ~GameWindowExitDialog() override;

public slots:
    void onCloseClicked();
    void onQuitClicked();

protected:
    // Accepts the close and does nothing else.
    void closeEvent(QCloseEvent* event) override;
};
