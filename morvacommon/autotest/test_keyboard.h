#pragma once

// The virtual keyboard of the test agent: every key event the harness
// injects becomes one toKey signal, with the harness's key code as it came
// (a Windows virtual-key code) and true for down.
//
// Threads: instance() from any thread (built once); the agent emits on the
// main thread, so receivers there get the signal directly.

#include <QObject>

class TestKeyboard : public QObject {
    Q_OBJECT

public:
    static TestKeyboard* instance();
    bool init() { return true; }
    void uninit() {}

signals:
    void toKey(int key, bool state);

private:
    TestKeyboard() = default;
};
