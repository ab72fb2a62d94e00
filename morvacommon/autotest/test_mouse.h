#pragma once

// The virtual mouse of the test agent: each injected event becomes one
// signal with the values as they came. toKey: a MouseKey button (1 left,
// 2 right, 3 middle, 4 and 5 the side buttons) and true for down; toPos: a
// pointer position; toMove: a relative move in pixels; toWheel: a wheel turn.
//
// Threads: as TestKeyboard.

#include <QObject>

class TestMouse : public QObject {
    Q_OBJECT

public:
    static TestMouse* instance();
    bool init() { return true; }
    void uninit() {}

signals:
    void toKey(int key, bool state);
    void toPos(float x, float y);
    void toMove(int x, int y);
    void toWheel(int z);

private:
    TestMouse() = default;
};
