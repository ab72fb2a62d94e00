#pragma once

// The frameless top-level window that hosts an embedded browser view as its
// only content (the page draws its own title bar). A 1-pixel frame in
// "#17181a" surrounds the content: the layout keeps 1-pixel margins and the
// window paints them. Window-state changes reach windowSizeChanged; the
// shadow companion is resizeable, so its outer band resizes the window.
// GUI thread only.

#include <QString>
#include <QWidget>

#include "launcher/uitoolkit/uitoolkit_export.h"
#include "launcher/uitoolkit/window_shadow_impl.h"

class QVBoxLayout;

namespace UiToolkit {

class MVUITOOLKIT_EXPORT BaseCefContainerWindow : public WindowShadowImpl<QWidget> {
    Q_OBJECT
public:
    static constexpr Qt::WindowFlags kHostFlags = Qt::Window | Qt::FramelessWindowHint |
                                                  Qt::WindowMinimizeButtonHint |
                                                  Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint;
    // The frame's colour and width in pixels.
    static constexpr const char* kFrameColor = "#17181a";
    static constexpr int kFrameWidth = 1;

    // Size types of windowSizeChanged, the values Windows' WM_SIZE uses.
    enum SizeType : unsigned { kSizeRestored = 0, kSizeMinimized = 1, kSizeMaximized = 2 };

    explicit BaseCefContainerWindow(QWidget* parent = nullptr);

    // Loads the template `name` as the central widget; a failed load changes
    // nothing.
    void setupUi(const QString& name);
    // Ignored for null and for the current central widget; the old one is
    // hidden at once and deleted later.
    void setCentralWdiget(QWidget* widget);
    QWidget* centralWidget() const { return m_centralWidget; }
    void setTaskbarIcon(const QString& path);
    void setTaskbarTitle(const QString& title);

protected:
    // Restored (0), minimised (1) or maximised (2); empty here.
    virtual void windowSizeChanged(unsigned int sizeType) {}

    bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

    // The 4-pixel right and bottom resize bands, for derived windows that
    // want them; `x`, `y` in screen coordinates. Writes the hit code into
    // `result` and says whether there was one.
    bool resizebarHitTest(int x, int y, long* result);

private:
    void replaceCentralWidget(QWidget* widget);

    QString m_taskbarTitle;
    QString m_taskbarIcon;
    // Owned through the widget tree.
    QWidget* m_centralWidget = nullptr;
    QVBoxLayout* m_layout;
};

}  // namespace UiToolkit
