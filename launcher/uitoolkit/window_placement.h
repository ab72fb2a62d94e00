#pragma once

// Placing top-level windows on the screens: centred on a screen or on
// another window, beside another window, and pulled back when too much of a
// window lies off its screen. Screens are Qt's (QScreen): full geometry, and
// the available geometry without panels. GUI thread only; every function but
// moveToParentWinCenter takes an existing widget.

#include <QPoint>

#include "launcher/uitoolkit/uitoolkit_export.h"

class QWidget;

namespace UiToolkit::Window {

// Restores (when minimised), shows, raises and activates the top-level
// window of `widget`. Whether it really comes to the front is up to the
// window manager's focus-stealing rules; nothing is forced.
MVUITOOLKIT_EXPORT void bringWindowForeground(QWidget* widget);

// The position (not applied) that puts `widget` in the middle of the free
// space left or right of `reference` on the reference's screen: the left gap
// when the reference's centre lies right of the screen's centre, else the
// right gap. Vertically centred on the screen.
MVUITOOLKIT_EXPORT void moveBetweenWinAndScreen(QWidget* widget, QWidget* reference, QPoint& position);

// Centres `widget` on the top-level window of `parent`; nothing when either
// is null.
MVUITOOLKIT_EXPORT void moveToParentWinCenter(QWidget* widget, QWidget* parent);

// Centres `widget` on the available area of the screen of `reference`, or
// of the screen under the mouse cursor when `reference` is null.
MVUITOOLKIT_EXPORT void moveToScreenCenter(QWidget* widget, QWidget* reference);

// Moves `widget` back so that at least `fraction` of its width and height
// lies on the screen that holds its corners. A window whose corners lie on
// two or more screens is left where it is.
MVUITOOLKIT_EXPORT void validWindowPosition(QWidget* widget, double fraction);

// Moves `widget` inside the available area of its screen, per axis, where it
// fits on that axis; no move when it is already inside.
MVUITOOLKIT_EXPORT void validWindowScreenBorder(QWidget* widget);

}  // namespace UiToolkit::Window
