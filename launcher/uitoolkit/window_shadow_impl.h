#pragma once

// Gives a top-level QWidget window a drop-shadow companion
// (ShadowFrameWindow) and keeps the two together. Only the QWidget instance
// exists (built once in the library); it adds no virtual operation of its
// own, so a class derived from it keeps QWidget's virtual layout plus its own.

#include <QPointer>
#include <QShowEvent>
#include <QWidget>

#include "launcher/uitoolkit/shadow_frame_window.h"
#include "launcher/uitoolkit/uitoolkit_export.h"

namespace UiToolkit {

template <class T>
class WindowShadowImpl : public T {
public:
    explicit WindowShadowImpl(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~WindowShadowImpl() override;

    // Whether the shadow's outer band resizes this window.
    void setShadowResizeable(bool on);

    // Places the shadow around the window (and its minimum 18 pixels above
    // the window's) before the window appears.
    void showEvent(QShowEvent* event) override;
    // Hands every native event to the shadow first; it consumes none.
    bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;

protected:
    // The companion, for the windows built on this one and for tests; null
    // once something else closed it.
    ShadowFrameWindow* shadowWindow() const { return m_shadow; }

private:
    // Guarded: the shadow deletes itself when closed.
    QPointer<ShadowFrameWindow> m_shadow;
};

extern template class MVUITOOLKIT_EXPORT WindowShadowImpl<QWidget>;

}  // namespace UiToolkit
