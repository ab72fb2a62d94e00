#pragma once

// Test set-up for real Qt widgets: one QApplication per test program, on a
// private Xvfb (xcb platform) or on the offscreen platform, real pointer
// input through the X server's XTest extension, and screenshots for a reader
// to look at.

#include <QApplication>
#include <QPoint>
#include <QString>

class QWidget;

namespace cg::ui::custom::testing {

// Starts a private Xvfb (once per process), points DISPLAY at it and builds
// the process's QApplication on xcb. Null when Xvfb could not start.
QApplication* xvfbApplication();
// The process's QApplication on the offscreen platform (no X needed).
QApplication* offscreenApplication();

// Saves widget->grab() as <screenshot dir>/<name>.png; returns the path, or
// an empty text when it could not be written.
QString saveScreenshot(QWidget* widget, const QString& name);

// Real pointer input, through the X server of xvfbApplication. Each call is
// flushed to the server before it returns; the caller waits for the widgets
// to see its effect (QTest::qWaitFor).
class XPointer {
public:
    XPointer();
    ~XPointer();
    XPointer(const XPointer&) = delete;
    XPointer& operator=(const XPointer&) = delete;

    bool ok() const { return m_display != nullptr; }
    void moveTo(QPoint global);
    // X button numbers: 1 left.
    void press(int button = 1);
    void release(int button = 1);

private:
    void* m_display = nullptr;
};

}  // namespace cg::ui::custom::testing
