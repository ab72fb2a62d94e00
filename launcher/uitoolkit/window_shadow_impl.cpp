/*
 * Ties a shadow window to the life of its content window: created and attached in the constructor,
 * placed on each show, fed native events, detached and closed in the destructor. Each use first
 * tests the guarded pointer, because the shadow may already be gone.
 */
#include "launcher/uitoolkit/window_shadow_impl.h"

namespace UiToolkit {

template <class T>
WindowShadowImpl<T>::WindowShadowImpl(QWidget* parent, Qt::WindowFlags flags)
    : T(parent, flags), m_shadow(new ShadowFrameWindow(nullptr)) {
    m_shadow->setContentWidget(this);
}

template <class T>
WindowShadowImpl<T>::~WindowShadowImpl() {
    if (m_shadow) {
        // Detached first: the shadow outlives this object until the event loop deletes it and must
        // not keep a pointer to it.
        m_shadow->setContentWidget(nullptr);
        // Hidden at once, deleted by the event loop (WA_DeleteOnClose).
        m_shadow->close();
        m_shadow = nullptr;
    }
}

template <class T>
void WindowShadowImpl<T>::setShadowResizeable(bool on) {
    if (m_shadow) m_shadow->setResizeable(on);
}

template <class T>
void WindowShadowImpl<T>::showEvent(QShowEvent* event) {
    if (m_shadow) {
        const int d = ShadowFrameWindow::kDepth;
        m_shadow->placeAroundContent();
        // The shadow extends d pixels on both sides, hence 2 * d in each dimension.
        m_shadow->setMinimumSize(this->minimumSize() + QSize(2 * d, 2 * d));
    }
    T::showEvent(event);
}

template <class T>
bool WindowShadowImpl<T>::nativeEvent(const QByteArray& eventType, void* message, long* result) {
    if (m_shadow) m_shadow->onContentWidgetNativeEvent(eventType, message, result);
    return T::nativeEvent(eventType, message, result);
}

// The member bodies are visible only here, so another T would need its own line to link.
template class WindowShadowImpl<QWidget>;

}  // namespace UiToolkit
