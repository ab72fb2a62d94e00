#pragma once

// Test set-up for the toolkit's real widgets: one QApplication per test
// program on a private Xvfb (xcb platform), with one screen or two side by
// side, and screenshots for a reader to look at.

#include <QApplication>
#include <QString>

class QWidget;

namespace UiToolkit::testing {

// Starts a private Xvfb once per process (a 1280 x 1024 screen, or with
// `twoScreens` a desktop of two monitors: 1280 x 1024 at the origin and
// 1024 x 768 right of it), points DISPLAY at it and builds the QApplication
// on xcb. Null when the server could not start. The first call decides the
// layout.
QApplication* xvfbApplication(bool twoScreens = false);

// Saves widget->grab() as <screenshot dir>/<name>.png; the path, or an
// empty text when it could not be written.
QString saveScreenshot(QWidget* widget, const QString& name);

// Shows `widget` and waits until the window system has exposed it.
bool showAndWait(QWidget* widget);

}  // namespace UiToolkit::testing
