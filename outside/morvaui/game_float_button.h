#pragma once

// The in-game float button: a round button over the game that the player
// drags anywhere inside its parent and clicks to open the in-game menu. Each
// of the five menu entries emits its own signal; what the entries do is the
// owner's business.
//
// A press that moves less than the drag distance and is released is a click
// (the menu opens under the button); a longer move drags the button, kept
// inside the parent. While transparent for mouse events the button lets
// every mouse event through to the window below it.
//
// Threads: GUI thread only. Owned by its parent through Qt.

#include <QPoint>
#include <QPushButton>

class QMenu;

class GameFloatButton : public QPushButton {
    Q_OBJECT

public:
    explicit GameFloatButton(QWidget* parent);
    ~GameFloatButton() override;

    void setTransparentForMouseEvents(bool transparent);

signals:
    void gameSettingClicked();
    void unlockMouseClicked();
    void mouseSensitiveClicked();
    void exitGameClicked();
    void feedbackClicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void openMenu();

    QMenu* m_menu;           // child of the button
    QPoint m_pressGlobal;    // global position of the press
    QPoint m_pressPos;       // the button's position at the press
    bool m_pressed = false;  // left button down on the button
    bool m_dragging = false;
};
