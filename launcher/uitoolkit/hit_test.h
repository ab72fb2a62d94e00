#pragma once

// Where a press on a frameless window lands: a resize edge, the caption or
// nothing. The codes keep the values of the Windows hit-test answers, so the
// tables of the window classes read the same on every platform. The tests are
// pure functions of the point, the size and the window's flags; the mouse
// handlers of the windows turn a code into a system move or resize.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <Qt>

#include "launcher/uitoolkit/uitoolkit_export.h"

namespace UiToolkit {

enum HitCode : int {
    HTNOWHERE = 0,
    HTCAPTION = 2,
    HTLEFT = 10,
    HTRIGHT = 11,
    HTTOP = 12,
    HTTOPLEFT = 13,
    HTTOPRIGHT = 14,
    HTBOTTOM = 15,
    HTBOTTOMLEFT = 16,
    HTBOTTOMRIGHT = 17,
};

// Edges of a resize hit code for QWindow::startSystemResize; empty for
// HTNOWHERE and HTCAPTION.
MVUITOOLKIT_EXPORT Qt::Edges edgesOfHitCode(int code);

// The cursor a hit code shows.
MVUITOOLKIT_EXPORT Qt::CursorShape cursorOfHitCode(int code);

// Resize bars of BaseWindow::setResizebars.
enum ResizeBar : int { kResizeLeft = 1, kResizeTop = 2, kResizeRight = 4, kResizeBottom = 8 };

struct WindowHitFlags {
    bool resizeable = false;
    bool maximised = false;
    int resizeBars = kResizeRight | kResizeBottom;
    bool rightBottomGrip = false;
};

// BaseWindow's resize test, `local` relative to the window's top-left. The
// bands are 3 pixels inside the 1-pixel frame line (which never resizes) on
// the left and top, and the last 3 pixels on the right and bottom; the grip
// is the 14 x 14 corner. HTNOWHERE when maximised or not resizeable.
MVUITOOLKIT_EXPORT int windowResizeHitTest(QPoint local, QSize size, const WindowHitFlags& flags);

// The shadow's resize test, `screen` in screen coordinates and `shadow` the
// shadow window's geometry: the 4 pixels of shadow just outside the
// content's right and bottom edges, and the two right corners.
MVUITOOLKIT_EXPORT int shadowResizeHitTest(QPoint screen, QRect shadow, bool resizeable, bool maximised);

// The browser host window's test of its 4-pixel right and bottom bands,
// `local` relative to the window's top-left.
MVUITOOLKIT_EXPORT int hostResizeHitTest(QPoint local, QSize size, bool maximised);

}  // namespace UiToolkit
