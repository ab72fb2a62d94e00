/*
 * Classifies a point near a window's border as a Windows-style hit code, and translates such a
 * code into Qt edges or a cursor. Each of the three tests gives up first on windows that may not
 * resize, then checks the side columns, and settles corners inside them before the plain top or
 * bottom bands, so a corner is not mistaken for a single edge. Nothing is stored between calls.
 */
#include "launcher/uitoolkit/hit_test.h"

namespace UiToolkit {

namespace {

// Width of the resize band in pixels, and the side of the corner grip.
constexpr int kWindowBand = 3;
constexpr int kGrip = 14;
constexpr int kShadowBand = 4;
// How far the shadow reaches out of its content on each side.
constexpr int kShadowDepth = 9;
constexpr int kHostBand = 4;

}  // namespace

Qt::Edges edgesOfHitCode(int code) {
    switch (code) {
        case HTLEFT:
            return Qt::LeftEdge;
        case HTRIGHT:
            return Qt::RightEdge;
        case HTTOP:
            return Qt::TopEdge;
        case HTBOTTOM:
            return Qt::BottomEdge;
        case HTTOPLEFT:
            return Qt::TopEdge | Qt::LeftEdge;
        case HTTOPRIGHT:
            return Qt::TopEdge | Qt::RightEdge;
        case HTBOTTOMLEFT:
            return Qt::BottomEdge | Qt::LeftEdge;
        case HTBOTTOMRIGHT:
            return Qt::BottomEdge | Qt::RightEdge;
        default:
            return Qt::Edges();
    }
}

Qt::CursorShape cursorOfHitCode(int code) {
    switch (code) {
        case HTLEFT:
        case HTRIGHT:
            return Qt::SizeHorCursor;
        case HTTOP:
        case HTBOTTOM:
            return Qt::SizeVerCursor;
        // Opposite corners share a cursor because they lie on the same diagonal.
        case HTTOPLEFT:
        case HTBOTTOMRIGHT:
            return Qt::SizeFDiagCursor;
        case HTTOPRIGHT:
        case HTBOTTOMLEFT:
            return Qt::SizeBDiagCursor;
        default:
            return Qt::ArrowCursor;
    }
}

int windowResizeHitTest(QPoint local, QSize size, const WindowHitFlags& flags) {
    if (flags.maximised || !flags.resizeable) return HTNOWHERE;
    const int x = local.x(), y = local.y(), w = size.width(), h = size.height();
    // The grip ignores resizeBars, so it works even with every bar off. Both comparisons are
    // strict: at width 400 it covers x 387 to 399.
    if (flags.rightBottomGrip && w - kGrip < x && x < w && h - kGrip < y && y < h) return HTBOTTOMRIGHT;
    const bool top = (flags.resizeBars & kResizeTop) && 1 <= y && y <= kWindowBand;
    // The extra 1 offsets the strict comparison: at height 300 the band is rows 297 to 299.
    const bool bottom = (flags.resizeBars & kResizeBottom) && h - kWindowBand - 1 < y && y < h;
    // Left is tried before right, and top before bottom, which decides the answer when a tiny
    // window makes bands overlap.
    if ((flags.resizeBars & kResizeLeft) && 1 <= x && x <= kWindowBand) {
        if (top) return HTTOPLEFT;
        if (bottom) return HTBOTTOMLEFT;
        return HTLEFT;
    }
    if ((flags.resizeBars & kResizeRight) && w - kWindowBand - 1 < x && x < w) {
        if (top) return HTTOPRIGHT;
        if (bottom) return HTBOTTOMRIGHT;
        return HTRIGHT;
    }
    if (top) return HTTOP;
    if (bottom) return HTBOTTOM;
    return HTNOWHERE;
}

int shadowResizeHitTest(QPoint screen, QRect shadow, bool resizeable, bool maximised) {
    if (maximised || !resizeable) return HTNOWHERE;
    const int x = screen.x(), y = screen.y();
    // First column right of the content: a shadow at x 91, 418 wide, gives 91 + 418 - 9 = 500.
    const int right = shadow.x() + shadow.width() - kShadowDepth;
    const int bottom = shadow.y() + shadow.height() - kShadowDepth;
    const int top = shadow.y() + kShadowDepth;
    if (right <= x && x < right + kShadowBand) {
        // `top` is the content's own first row and belongs to the corner; with top 100 the corner
        // is rows 97 to 100.
        if (top - kShadowBand < y && y <= top) return HTTOPRIGHT;
        if (bottom <= y && y < bottom + kShadowBand) return HTBOTTOMRIGHT;
        return HTRIGHT;
    }
    if (bottom <= y && y < bottom + kShadowBand) return HTBOTTOM;
    return HTNOWHERE;
}

int hostResizeHitTest(QPoint local, QSize size, bool maximised) {
    if (maximised) return HTNOWHERE;
    const int x = local.x(), y = local.y(), w = size.width(), h = size.height();
    const bool bottom = h - kHostBand < y && y < h;
    if (w - kHostBand < x && x < w) {
        // Row 0 is left out, so the topmost pixel of the right band answers HTRIGHT.
        if (0 < y && y < kHostBand) return HTTOPRIGHT;
        if (bottom) return HTBOTTOMRIGHT;
        return HTRIGHT;
    }
    if (bottom) return HTBOTTOM;
    return HTNOWHERE;
}

}  // namespace UiToolkit
