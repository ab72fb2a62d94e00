#pragma once

// The drop shadow of a frameless window: a separate top-level tool window 9
// pixels larger than its content on every side, painted with a nine-slice
// texture whose middle is clear. It follows the content's show, hide, move
// and resize (it watches the content's events, so a derived window that
// overrides its own event handlers cannot break the link), never takes
// activation, and, when resizeable, lets the user resize the content by the
// 4 pixels of shadow outside the content's right and bottom edges.
//
// Not owned by the content: WindowShadowImpl creates it and closes it (which
// deletes it) when the content goes. GUI thread only. Which window the window
// manager stacks on top is its own business; the shadow is mapped before the
// content, so without a manager it lies behind it.

#include <memory>

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include "launcher/uitoolkit/uitoolkit_export.h"

namespace Ui {
class ShadowFrameWindow;
}

namespace UiToolkit {

class MVUITOOLKIT_EXPORT ShadowFrameWindow : public QWidget {
    Q_OBJECT
public:
    // How far the shadow reaches out of its content on each side, in pixels.
    static constexpr int kDepth = 9;

    explicit ShadowFrameWindow(QWidget* parent = nullptr);
    ~ShadowFrameWindow() override;

    // The window to follow; null detaches (then nothing the shadow sees moves
    // anything).
    void setContentWidget(QWidget* widget);
    QWidget* contentWidget() const { return m_content; }
    void setResizeable(bool on);
    bool resizeable() const { return m_resizeable; }

    // Receives the content window's native events; consumes none. The
    // following itself works on the content's Qt events.
    bool onContentWidgetNativeEvent(const QByteArray& eventType, void* message, long* result);

    // Puts the shadow around the content's current geometry.
    void placeAroundContent();

protected:
    bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // The resize code of a screen point on the shadow.
    int resizebarHitTest(int x, int y, long* result);
    void followShadow();

    std::unique_ptr<Ui::ShadowFrameWindow> m_form;
    QPointer<QWidget> m_content;
    bool m_resizeable = false;
    // Set while the shadow moves itself after its content, so that move is
    // not taken for the user's resize of the shadow.
    bool m_placing = false;
    // A resize by hand, where no window manager takes the system resize.
    int m_dragCode = 0;
    QPoint m_dragStart;
    QRect m_dragGeometry;
};

}  // namespace UiToolkit
