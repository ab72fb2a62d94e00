#pragma once

// The frameless top-level window of the launcher family. Its whole look
// comes from a template in the toolkit's resources: a 1-pixel light frame, a
// title bar (icon, title, an area for a custom title, helper buttons and the
// minimise, maximise and close buttons) and a client area for the caller's
// central widget. It moves by its icon-and-title area, resizes by the edges
// chosen with setResizebars, closes on Escape when asked, can hide instead
// of closing, lets a receiver of queryClose veto every close, and centres
// itself on its first show. Its drop shadow is the companion of
// WindowShadowImpl.
//
// The order of the virtual operations declared here (setDisconnectMode to
// onSysbtnCloseClicked) is binding: dialogs built against the player's
// outside window classes expect exactly this layout.
//
// GUI thread only. Windows' fixed-size frame hint has no meaning on X11 and
// is not part of the default flags.

#include <string>

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

#include "launcher/uitoolkit/uitoolkit_export.h"
#include "launcher/uitoolkit/window_shadow_impl.h"

class QLabel;
class QPushButton;

namespace UiToolkit {

class MVUITOOLKIT_EXPORT BaseWindow : public WindowShadowImpl<QWidget> {
    Q_OBJECT
public:
    static constexpr Qt::WindowFlags kDefaultFlags = Qt::Window | Qt::FramelessWindowHint |
                                                     Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint |
                                                     Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint;

    // templateId 0 is the slim title bar (24 pixels), any other the full one
    // (46 pixels). Throws std::bad_alloc when the template or one of its
    // named children is missing, which only a broken build can cause.
    explicit BaseWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = kDefaultFlags, int templateId = 1);
    ~BaseWindow() override;

    // Helper widgets at the left of the system buttons.
    void appendTitlebarHelperWidget(QWidget* widget);
    void removeTitlebarHelperWidget(QWidget* widget);

    void centerWindow(QWidget* reference);

    QWidget* centralWidget() const { return m_centralWidget; }
    QWidget* clientareaWidget() const { return m_clientarea; }
    QWidget* customTitlebar() const { return m_customTitlebar; }
    QWidget* titlebarWidget() const { return m_titlebar; }
    QWidget* visualtreeWidget() const { return m_visualtree; }

    // Asks for the user's attention (the taskbar entry), until activated.
    void flashWindow();

    bool hasCloseSysButton() const;
    bool hasMaxSysButton() const;
    bool hasMinSysButton() const;
    bool isCloseSysButtonEnabled() const;
    bool isMaxSysButtonEnabled() const;
    bool isMinSysButtonEnabled() const;
    void setHasCloseSysButton(bool on);
    void setHasMaxSysButton(bool on);
    void setHasMinSysButton(bool on);
    void setEanbleCloseSysButton(bool on);
    void setEnableMaxSysButton(bool on);
    void setEnableMinSysButton(bool on);
    void setCloseSysButtonStyleSheet(const QString& sheet);
    void setMaxSysButtonStyleSheet(const QString& sheet);
    void setMinSysButtonStyleSheet(const QString& sheet);

    void setEnableClientArea(bool on);
    // The widget of the client area. Ignored for null, the current one and
    // the client area itself; the old one is hidden and deleted later.
    void setCentralWidget(QWidget* widget);
    // Loads the template `name` as the central widget; a failed load changes
    // nothing.
    void setupUi(QString name);
    // Shows the custom-title area; `widget` (unless null or the area) takes
    // the place of the previous custom title, which is deleted later.
    void setCustomTitlebar(QWidget* widget);

    void setCloseOnKeyEscape(bool on) { m_closeOnEscape = on; }
    void setEnableDrag(bool on) { m_enableDrag = on; }
    void setHideOnCloseButton(bool on) { m_hideOnClose = on; }
    void setResizeable(bool on) { m_resizeable = on; }
    void setResizeOnRightBottomCorner(bool on) { m_rightBottomGrip = on; }
    // Bits of ResizeBar (hit_test.h): 1 left, 2 top, 4 right, 8 bottom.
    void setResizebars(int mask) { m_resizeBars = mask; }
    bool resizeable() const { return m_resizeable; }

    // 0xAARRGGBB.
    void setTitlebarBgColor(unsigned argb);
    unsigned titlebarBgColor() const { return m_titlebarColor; }
    void setTitlebarHeight(int height);
    // -1 when the template has no title bar.
    int titlebarHeigh() const;
    // At least 4 pixels.
    void setTitlebarLeftMargin(int margin);
    int titlebarLeftMargin() const;

    void setWindowBgImage(const QString& path, bool repeatX, bool repeatY);
    void setWindowBgBorderImage(const QString& path, int left, int top, int right, int bottom);
    void setWindowMaskBorderImage(const QString& path, int left, int top, int right, int bottom);
    QString windowBgImage() const { return m_bgImage; }
    QString windowIcon() const { return m_iconPath; }
    QString windowTitle() const { return m_title; }

    // Flags: 1 the window's own icon or title (the taskbar's), 2 the title
    // bar's label; 4 (title only) centres the title label.
    void setWindowIcon(const QString& path, int flags, bool scaleTo16);
    void setWindowIcon(const QImage& image, int flags, bool scaleTo16);
    void setWindowIconVisible(bool on);
    void setWindowTitleVisible(bool on);
    void setWindowTitle(const QString& text, int flags);

    // On: closes the window (through the queryClose veto); off: nothing.
    virtual void setDisconnectMode(bool on);

signals:
    // Before every close; a receiver that ignores the event keeps the window
    // open.
    void queryClose(QEvent* event);

protected:
    virtual void windowActived() {}
    virtual void windowDeactived() {}
    virtual void themeSkinChanged(std::string skin) {}

protected slots:
    virtual void onSysbtnMinClicked();
    virtual void onSysbtnMaxClicked();
    virtual void onSysbtnCloseClicked();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

    // The hit code of a point relative to the window: the resize test, then
    // the drag test (HTCAPTION on the icon-and-title area only).
    int hitTest(QPoint local) const;
    // Emits queryClose; whether the close may go on.
    bool canCloseNow();

private:
    void replaceCentralWidget(QWidget* widget);
    void showIconPixmap(const QPixmap& pixmap);

    bool m_hideOnClose = false;
    bool m_resizeable = false;
    int m_resizeBars = 12;
    bool m_enableDrag = true;
    bool m_firstShow = true;
    bool m_closeOnEscape = false;
    bool m_rightBottomGrip = false;
    unsigned m_titlebarColor = 0;
    QString m_iconPath = QStringLiteral(":/panekit/images/icon.ico");
    QString m_title;
    QString m_bgImage = QStringLiteral(":/panekit/images/default_bg.jpg");
    // Owned through the widget tree.
    QWidget* m_centralWidget = nullptr;
    QWidget* m_customTitlebar = nullptr;

    QWidget* m_root = nullptr;
    QWidget* m_visualtree = nullptr;
    QWidget* m_titlebar = nullptr;
    QWidget* m_icontitlepanel = nullptr;
    QLabel* m_winiconlabel = nullptr;
    QLabel* m_wintitlelabel = nullptr;
    QWidget* m_wincustomtitle = nullptr;
    QWidget* m_sysbtnpanel = nullptr;
    QWidget* m_sysbtncontainer = nullptr;
    QWidget* m_helperbtnpanel = nullptr;
    QPushButton* m_sysbtnMin = nullptr;
    QPushButton* m_sysbtnMax = nullptr;
    QPushButton* m_sysbtnClose = nullptr;
    QWidget* m_clientarea = nullptr;

    // A move or resize by hand, where no window manager takes the system
    // move or resize: the code pressed, where, and the geometry then.
    int m_dragCode = 0;
    QPoint m_dragStart;
    QRect m_dragGeometry;
};

}  // namespace UiToolkit
