/*
 * Computes window positions from Qt's screen rectangles and, except in moveBetweenWinAndScreen(),
 * applies them with move(). Each function first finds a screen through screenOfPoint(), which
 * falls back to the nearest screen, so a window lying wholly off the desktop still has one to
 * return to. QRect's right() and bottom() are the last pixels inside, one less than x + width and
 * y + height; the arithmetic below depends on that difference.
 */
#include "launcher/uitoolkit/window_placement.h"

#include <climits>
#include <set>

#include <QCursor>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>

namespace UiToolkit::Window {

namespace {

// The screen holding `point`, else the nearest one (a point between or
// beyond the screens still belongs to one), else the primary screen.
QScreen* screenOfPoint(QPoint point) {
    if (QScreen* s = QGuiApplication::screenAt(point)) return s;
    // Stays null only when there is no screen at all; availableOf() then yields an empty
    // rectangle.
    QScreen* best = QGuiApplication::primaryScreen();
    long bestDistance = LONG_MAX;
    for (QScreen* s : QGuiApplication::screens()) {
        const QRect g = s->geometry();
        // Distance to the screen's span on this axis, 0 within it. For x = 1300 and a screen
        // ending at 1279, dx is 21.
        const long dx = point.x() < g.left() ? g.left() - point.x() : qMax(0, point.x() - g.right());
        const long dy = point.y() < g.top() ? g.top() - point.y() : qMax(0, point.y() - g.bottom());
        // Squares order the same way as distances, so no root is needed. On a tie the screen
        // listed first stays.
        if (dx * dx + dy * dy < bestDistance) {
            bestDistance = dx * dx + dy * dy;
            best = s;
        }
    }
    return best;
}

// The screen a widget is on, judged by the centre of its top-level window.
QScreen* screenOfWidget(QWidget* widget) {
    QWidget* top = widget->window();
    return screenOfPoint(top->frameGeometry().center());
}

QRect availableOf(QScreen* screen) { return screen ? screen->availableGeometry() : QRect(); }

}  // namespace

void bringWindowForeground(QWidget* widget) {
    QWidget* top = widget->window();
    // Clears only the minimised bit, so a maximised window comes back maximised.
    if (top->isMinimized()) top->setWindowState(top->windowState() & ~Qt::WindowMinimized);
    top->show();
    top->raise();
    top->activateWindow();
}

void moveBetweenWinAndScreen(QWidget* widget, QWidget* reference, QPoint& position) {
    const QRect a = availableOf(screenOfWidget(reference));
    // The reference counts with its frame, while the widget counts with its sizeHint(), whatever
    // its current size.
    const QRect r(reference->pos(), reference->frameGeometry().size());
    const QRect w(widget->pos(), widget->sizeHint());
    const int y = int(a.y() + a.height() / 2.0 - w.height() / 2.0);
    int x;
    // Strictly greater: a reference centred exactly takes the right gap.
    if (r.x() + r.width() / 2.0 > a.x() + a.width() / 2.0) {
        // Middle of the gap from a.x() to r.x(), less half the widget. With a.x() = 0, r.x() = 900
        // and a width of 200 this gives 350. A gap narrower than the widget is not handled
        // specially; the result then overlaps both ends.
        x = int((a.x() + r.x() - w.width()) / 2.0);
    } else {
        x = int((r.x() + r.width() + a.x() + a.width() - w.width()) / 2.0);
    }
    position = QPoint(x, y);
}

void moveToParentWinCenter(QWidget* widget, QWidget* parent) {
    if (!widget || !parent) return;
    QWidget* top = parent->window();
    if (!top) return;
    // A 600 x 400 parent at (100, 100) has its centre at (399, 299); a 200 x 100 widget has its
    // own at (99, 49), so it moves to (300, 250).
    widget->move(top->rect().center() + top->frameGeometry().topLeft() - widget->rect().center());
}

void moveToScreenCenter(QWidget* widget, QWidget* reference) {
    QScreen* screen = reference ? screenOfWidget(reference) : screenOfPoint(QCursor::pos());
    const QRect a = availableOf(screen);
    widget->move(a.center() - widget->rect().center());
}

void validWindowPosition(QWidget* widget, double fraction) {
    const QRect g = widget->geometry();
    const QPoint p1 = g.topLeft(), p2 = g.bottomRight(), p3 = g.bottomLeft(), p4 = g.topRight();
    // p2 - p1 is the width less one: 400 wide at 0.5 gives trunc(199.5) = 199.
    const int dx = int((p2.x() - p1.x()) * fraction);
    const int dy = int((p2.y() - p1.y()) * fraction);
    std::set<QScreen*> screens;
    int sx = 0, sy = 0;
    // screenOfPoint() also answers for points off every screen, so contains() decides whether the
    // corner counts. `s` is meaningful only when this returns true.
    auto screenRect = [&screens](QPoint corner, QRect& s) {
        QScreen* screen = screenOfPoint(corner);
        if (!screen) return false;
        s = screen->geometry();
        if (!s.contains(corner)) return false;
        screens.insert(screen);
        return true;
    };
    QRect s;
    if (screenRect(p1, s)) {
        // With the left edge at 1180 on a 1280 wide screen and dx = 199, the limit is 1081 and sx
        // is -99.
        const int limitX = s.x() + s.width() - dx, limitY = s.y() + s.height() - dy;
        if (p1.x() > limitX) sx = limitX - p1.x();
        if (p1.y() > limitY) sy = limitY - p1.y();
    }
    if (screenRect(p2, s)) {
        const int limitX = s.x() + dx, limitY = s.y() + dy;
        if (p2.x() < limitX) sx = limitX - p2.x();
        if (p2.y() < limitY) sy = limitY - p2.y();
    }
    // Shares its x with p1 and its y with p2. On one screen it finds the same shift for a shared
    // edge, which is why shifts are assigned and not added up.
    if (screenRect(p3, s)) {
        const int limitX = s.x() + s.width() - dx, limitY = s.y() + dy;
        if (p3.x() > limitX) sx = limitX - p3.x();
        if (p3.y() < limitY) sy = limitY - p3.y();
    }
    if (screenRect(p4, s)) {
        const int limitX = s.x() + dx, limitY = s.y() + s.height() - dy;
        if (p4.x() < limitX) sx = limitX - p4.x();
        if (p4.y() > limitY) sy = limitY - p4.y();
    }
    // Corners on different screens would mix limits of both in sx and sy. With no corner on a
    // screen the set is empty and both shifts stay 0.
    if (screens.size() <= 1) widget->move(p1 + QPoint(sx, sy));
}

void validWindowScreenBorder(QWidget* widget) {
    const QRect a = availableOf(screenOfWidget(widget));
    const QPoint current = widget->pos();
    QPoint p = current;
    const int width = widget->width(), height = widget->height();
    // Only a width that fits is corrected, so pulling in the right edge cannot push the left one
    // out.
    if (width <= a.width()) {
        if (p.x() < a.x()) {
            p.setX(a.x());
        } else if (const int overflow = a.x() + a.width() - p.x() - width; overflow < 0) {
            p.rx() += overflow;
        }
    }
    if (height <= a.height()) {
        if (p.y() < a.y()) {
            p.setY(a.y());
        } else if (const int overflow = a.y() + a.height() - p.y() - height; overflow < 0) {
            p.ry() += overflow;
        }
    }
    if (p != current) widget->move(p);
}

}  // namespace UiToolkit::Window
