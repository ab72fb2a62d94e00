#pragma once

// Read-only, transparent, frameless line edit that the game window lays over
// the picture to show an input-method composition. Committed text leaves
// through commitText; keys travel on to the parent while no composition is
// in progress and stay here during one. GUI thread only.

#include <QLineEdit>

class ImeInputCtrl : public QLineEdit {
    Q_OBJECT
public:
    explicit ImeInputCtrl(QWidget* parent = nullptr);

    // on: show and take popup focus; off: drop focus and hide.
    void setInputVisible(bool on);
    // Places the box at (x, y); height 0 means 16 px, width 0 one average
    // character. A box that holds text keeps its width. The font's point
    // size becomes height - 8.
    void updateInputPos(int x, int y, int width, int height);

signals:
    void commitText(QString text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    // True while no composition is in progress.
    bool m_preeditEmpty = true;
};
