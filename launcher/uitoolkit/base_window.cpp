/*
 * Builds a window from a loaded template, finds its parts by object name once in the constructor
 * and then works on those kept pointers. Mouse events meet in hitTest, whose code chooses between
 * a system move or resize, a drag by hand and ordinary handling; the drag state lives from press
 * to release. The close button, Escape and setDisconnectMode go through close() to closeEvent,
 * where queryClose is asked before the window hides or closes. Style sheets select parts by name
 * too, so the names in template and code must agree.
 */
#include "launcher/uitoolkit/base_window.h"

#include <new>

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QWindow>

#include "launcher/uitoolkit/base_ui_loader.h"
#include "launcher/uitoolkit/hit_test.h"
#include "launcher/uitoolkit/window_placement.h"

namespace UiToolkit {

namespace {

constexpr unsigned kDefaultTitlebarColor = 0x14000000;
constexpr int kMinTitlebarLeftMargin = 4;

// The event type of queryClose, registered once a process.
QEvent::Type queryCloseEventType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// Looks among the descendants of `root` by object name and class. A child with the right name but
// another class counts as missing, and the constructor then throws.
template <class W>
W* child(QWidget* root, const char* name) {
    W* found = root->findChild<W*>(QLatin1String(name));
    if (!found) throw std::bad_alloc();
    return found;
}

}  // namespace

// The order is binding: the template must be in place before its parts are looked up, and the
// parts before the setters that style them. If a lookup throws, the template already belongs to
// this window's tree, so the base class destructor frees it.
BaseWindow::BaseWindow(QWidget* parent, Qt::WindowFlags flags, int templateId)
    : WindowShadowImpl<QWidget>(parent, flags) {
    // Set before a native window exists, as its alpha channel is chosen when it is created.
    // Without one, the template's half-clear frame could not show what lies behind.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    // No WA_PaintOnScreen: that is for windows that paint natively, and on X11
    // it would leave the style-sheet painting undone.
    setFocusPolicy(Qt::StrongFocus);
    setContextMenuPolicy(Qt::PreventContextMenu);

    auto* grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    m_root = BaseUiLoader::getInstance().loadUiFile(templateId == 0
                                                        ? QStringLiteral("panekit/SlimTitlebarBaseWindow.ui")
                                                        : QStringLiteral("panekit/BaseWindow.ui"));
    if (!m_root) {
        // The grid has no parent until setLayout, so nothing else would free it on this path.
        delete grid;
        throw std::bad_alloc();
    }
    grid->addWidget(m_root, 0, 0);
    setLayout(grid);
    m_visualtree = child<QWidget>(m_root, "visualtree");
    m_titlebar = child<QWidget>(m_root, "titlebar");
    m_icontitlepanel = child<QWidget>(m_root, "icontitlepanel");
    m_winiconlabel = child<QLabel>(m_root, "winiconlabel");
    m_wintitlelabel = child<QLabel>(m_root, "wintitlelabel");
    m_wincustomtitle = child<QWidget>(m_root, "wincustomtitle");
    m_sysbtnpanel = child<QWidget>(m_root, "sysbtnpanel");
    m_sysbtncontainer = child<QWidget>(m_root, "sysbtncontainer");
    m_helperbtnpanel = child<QWidget>(m_root, "helperbtnpanel");
    m_sysbtnMin = child<QPushButton>(m_root, "sysbtn_min");
    m_sysbtnMax = child<QPushButton>(m_root, "sysbtn_max");
    m_sysbtnClose = child<QPushButton>(m_root, "sysbtn_close");
    m_clientarea = child<QWidget>(m_root, "clientarea");

    const QPixmap icon(m_iconPath);
    m_winiconlabel->setFixedSize(icon.size());
    m_winiconlabel->setPixmap(icon);
    QWidget::setWindowIcon(QIcon(m_iconPath));

    setWindowBgImage(QStringLiteral(":/panekit/images/default_bg.jpg"), true, true);
    setTitlebarBgColor(kDefaultTitlebarColor);

    m_wintitlelabel->setTextFormat(Qt::PlainText);
    m_winiconlabel->hide();
    m_wincustomtitle->hide();

    // The slots are virtual, so a derived window's override is what runs on a click.
    connect(m_sysbtnMin, &QPushButton::clicked, this, &BaseWindow::onSysbtnMinClicked);
    connect(m_sysbtnMax, &QPushButton::clicked, this, &BaseWindow::onSysbtnMaxClicked);
    connect(m_sysbtnClose, &QPushButton::clicked, this, &BaseWindow::onSysbtnCloseClicked);

    installEventFilter(this);
    // Hover over the edges shows the resize cursor.
    setMouseTracking(true);
}

BaseWindow::~BaseWindow() = default;

void BaseWindow::appendTitlebarHelperWidget(QWidget* widget) {
    if (!widget || widget == m_helperbtnpanel) return;
    m_helperbtnpanel->layout()->addWidget(widget);
}

void BaseWindow::removeTitlebarHelperWidget(QWidget* widget) {
    if (!widget) return;
    m_helperbtnpanel->layout()->removeWidget(widget);
    // Out of the layout, the widget is still a child of the panel; the deferred delete removes it,
    // so callers must not use it afterwards.
    widget->deleteLater();
}

void BaseWindow::centerWindow(QWidget* reference) { Window::moveToScreenCenter(this, reference); }

void BaseWindow::flashWindow() { QApplication::alert(this, 0); }

// isVisibleTo asks whether the button would show if m_root did, so the answer holds before the
// first show and while the window is hidden, when isVisible would be false.
bool BaseWindow::hasCloseSysButton() const { return m_sysbtnClose->isVisibleTo(m_root); }
bool BaseWindow::hasMaxSysButton() const { return m_sysbtnMax->isVisibleTo(m_root); }
bool BaseWindow::hasMinSysButton() const { return m_sysbtnMin->isVisibleTo(m_root); }
bool BaseWindow::isCloseSysButtonEnabled() const { return m_sysbtnClose->isEnabled(); }
bool BaseWindow::isMaxSysButtonEnabled() const { return m_sysbtnMax->isEnabled(); }
bool BaseWindow::isMinSysButtonEnabled() const { return m_sysbtnMin->isEnabled(); }
void BaseWindow::setHasCloseSysButton(bool on) { m_sysbtnClose->setVisible(on); }
void BaseWindow::setHasMaxSysButton(bool on) { m_sysbtnMax->setVisible(on); }
void BaseWindow::setHasMinSysButton(bool on) { m_sysbtnMin->setVisible(on); }
void BaseWindow::setEanbleCloseSysButton(bool on) { m_sysbtnClose->setEnabled(on); }
void BaseWindow::setEnableMaxSysButton(bool on) { m_sysbtnMax->setEnabled(on); }
void BaseWindow::setEnableMinSysButton(bool on) { m_sysbtnMin->setEnabled(on); }
void BaseWindow::setCloseSysButtonStyleSheet(const QString& sheet) { m_sysbtnClose->setStyleSheet(sheet); }
void BaseWindow::setMaxSysButtonStyleSheet(const QString& sheet) { m_sysbtnMax->setStyleSheet(sheet); }
void BaseWindow::setMinSysButtonStyleSheet(const QString& sheet) { m_sysbtnMin->setStyleSheet(sheet); }

void BaseWindow::setEnableClientArea(bool on) { m_clientarea->setEnabled(on); }

// `widget` must be neither null nor the current one, which is deleted here. The layout makes the
// new widget a child of the client area, so the window owns it from then on.
void BaseWindow::replaceCentralWidget(QWidget* widget) {
    if (m_centralWidget) {
        m_clientarea->layout()->removeWidget(m_centralWidget);
        // The delete waits for the event loop; until then the old widget would stay on screen
        // beside the new one.
        m_centralWidget->hide();
        m_centralWidget->deleteLater();
    }
    m_clientarea->layout()->addWidget(widget);
    m_centralWidget = widget;
}

void BaseWindow::setCentralWidget(QWidget* widget) {
    if (!widget || widget == m_centralWidget || widget == m_clientarea) return;
    replaceCentralWidget(widget);
}

void BaseWindow::setupUi(QString name) {
    QWidget* loaded = BaseUiLoader::getInstance().loadUiFile(name);
    if (loaded) replaceCentralWidget(loaded);
}

void BaseWindow::setCustomTitlebar(QWidget* widget) {
    // Comes before the checks, so a null `widget` just reveals the area that the constructor hid.
    m_wincustomtitle->show();
    if (!widget || widget == m_wincustomtitle) return;
    if (m_customTitlebar) {
        m_customTitlebar->hide();
        m_customTitlebar->deleteLater();
    }
    m_wincustomtitle->layout()->addWidget(widget);
    m_customTitlebar = widget;
}

// Each byte is shifted down and masked: 0x80102030 gives red 16, green 32, blue 48 and alpha 128.
// Alpha is the top byte here but goes last in rgba().
void BaseWindow::setTitlebarBgColor(unsigned argb) {
    m_titlebarColor = argb;
    m_titlebar->setStyleSheet(QStringLiteral("#titlebar{background-color:rgba(%1,%2,%3,%4);}")
                                  .arg((argb >> 16) & 0xff)
                                  .arg((argb >> 8) & 0xff)
                                  .arg(argb & 0xff)
                                  .arg((argb >> 24) & 0xff));
}

void BaseWindow::setTitlebarHeight(int height) {
    if (m_titlebar) m_titlebar->setFixedHeight(height);
}

int BaseWindow::titlebarHeigh() const { return m_titlebar ? m_titlebar->height() : -1; }

// The template keeps the margin in the panel's layout (12 pixels in the slim
// one), so that is where it is set and read.
void BaseWindow::setTitlebarLeftMargin(int margin) {
    m_icontitlepanel->layout()->setContentsMargins(qMax(margin, kMinTitlebarLeftMargin), 0, 0, 0);
}

int BaseWindow::titlebarLeftMargin() const { return m_icontitlepanel->layout()->contentsMargins().left(); }

void BaseWindow::setWindowBgImage(const QString& path, bool repeatX, bool repeatY) {
    m_bgImage = path;
    const char* repeat = repeatX && repeatY ? "repeat"
                         : repeatX          ? "repeat-x"
                         : repeatY          ? "repeat-y"
                                            : "no-repeat";
    // setStyleSheet replaces the whole sheet, so this and setWindowBgBorderImage undo each other.
    // The two-argument arg fills both places in one pass, so a "%2" inside the path is left alone.
    m_visualtree->setStyleSheet(QStringLiteral("#visualtree{background-image:url(%1);background-repeat:%2;}")
                                    .arg(path, QLatin1String(repeat)));
}

void BaseWindow::setWindowBgBorderImage(const QString& path, int left, int top, int right, int bottom) {
    m_bgImage = path;
    // arg replaces every occurrence of its number, so each size lands twice: as a slice of the
    // image and as a border width.
    m_visualtree->setStyleSheet(
        QStringLiteral("#visualtree{border-image:url(%1) %2 %3 %4 %5;border-width:%2 %3 %4 %5;}")
            .arg(path)
            .arg(left)
            .arg(top)
            .arg(right)
            .arg(bottom));
}

void BaseWindow::setWindowMaskBorderImage(const QString& path, int left, int top, int right, int bottom) {
    m_bgImage = path;
    QWidget* mask = m_root->findChild<QWidget*>(QStringLiteral("visualmask"));
    if (!mask) return;
    mask->setStyleSheet(
        QStringLiteral("#visualmask{border-image:url(%1) %2 %3 %4 %5;border-width: %2 %3 %4 %5;}")
            .arg(path)
            .arg(left)
            .arg(top)
            .arg(right)
            .arg(bottom));
}

void BaseWindow::showIconPixmap(const QPixmap& pixmap) {
    m_winiconlabel->setFixedSize(pixmap.size());
    m_winiconlabel->setPixmap(pixmap);
    m_winiconlabel->setVisible(true);
}

// The bits act apart: with flag 2 alone the label changes but windowIcon() still gives the old
// path, since m_iconPath follows the window's own icon.
void BaseWindow::setWindowIcon(const QString& path, int flags, bool scaleTo16) {
    if (flags & 2) {
        QPixmap pixmap(path);
        if (scaleTo16) pixmap = pixmap.scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        showIconPixmap(pixmap);
    }
    if (flags & 1) {
        m_iconPath = path;
        QWidget::setWindowIcon(QIcon(path));
    }
}

void BaseWindow::setWindowIcon(const QImage& image, int flags, bool scaleTo16) {
    if (flags & 2) {
        QPixmap pixmap = QPixmap::fromImage(image);
        if (scaleTo16) pixmap = pixmap.scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        showIconPixmap(pixmap);
    }
    if (flags & 1) {
        m_iconPath.clear();
        QWidget::setWindowIcon(QIcon(QPixmap::fromImage(image)));
    }
}

void BaseWindow::setWindowIconVisible(bool on) { m_winiconlabel->setVisible(on); }

void BaseWindow::setWindowTitleVisible(bool on) { m_wintitlelabel->setVisible(on); }

// Alignment is set on every call, so leaving out flag 4 moves a centred title back to the left.
// m_title keeps the text last given with flag 1 or 2.
void BaseWindow::setWindowTitle(const QString& text, int flags) {
    m_wintitlelabel->setAlignment((flags & 4) ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
    if (flags & 2) {
        m_title = text;
        m_wintitlelabel->setText(text);
    }
    if (flags & 1) {
        m_title = text;
        QWidget::setWindowTitle(text);
    }
}

void BaseWindow::setDisconnectMode(bool on) {
    if (on) close();
}

void BaseWindow::onSysbtnMinClicked() { showMinimized(); }

// Only asks for the new state. changeEvent sets the button's face, so it also follows state
// changes that did not start with a click.
void BaseWindow::onSysbtnMaxClicked() {
    if (isMaximized()) {
        showNormal();
    } else {
        showMaximized();
    }
}

void BaseWindow::onSysbtnCloseClicked() { close(); }

bool BaseWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == this) {
        if (event->type() == QEvent::WindowActivate) windowActived();
        if (event->type() == QEvent::WindowDeactivate) windowDeactived();
    }
    return WindowShadowImpl<QWidget>::eventFilter(watched, event);
}

void BaseWindow::keyPressEvent(QKeyEvent* event) {
    // Escape gets here only if the focused child left it unhandled. WA_DeleteOnClose deletes
    // later, so the call below still has a live window.
    if (m_closeOnEscape && event->key() == Qt::Key_Escape) close();
    QWidget::keyPressEvent(event);
}

// The event lives on the stack and is read as soon as emit returns, so receivers must be connected
// directly; a queued one would come too late. It starts accepted, so without a receiver the close
// goes on. With several, the last to accept or ignore decides.
bool BaseWindow::canCloseNow() {
    QEvent query(queryCloseEventType());
    query.setAccepted(true);
    emit queryClose(&query);
    return query.isAccepted();
}

void BaseWindow::closeEvent(QCloseEvent* event) {
    if (!canCloseNow()) {
        event->ignore();
        return;
    }
    // Ignoring the event makes QWidget::close() skip WA_DeleteOnClose, so the hidden window can be
    // shown again. The veto was asked first, so it stops a hide as well.
    if (m_hideOnClose) {
        hide();
        event->ignore();
        return;
    }
    event->accept();
}

void BaseWindow::showEvent(QShowEvent* event) {
    if (m_firstShow) {
        if (parentWidget()) {
            Window::moveToParentWinCenter(this, parentWidget());
        } else {
            Window::moveToScreenCenter(this, nullptr);
        }
        m_firstShow = false;
    }
    WindowShadowImpl<QWidget>::showEvent(event);
}

bool BaseWindow::nativeEvent(const QByteArray& eventType, void* message, long* result) {
    return WindowShadowImpl<QWidget>::nativeEvent(eventType, message, result);
}

void BaseWindow::changeEvent(QEvent* event) {
    // The maximise button shows the restore face while the window is
    // maximised.
    if (event->type() == QEvent::WindowStateChange && m_sysbtnMax->isVisibleTo(m_root)) {
        if (isMaximized()) {
            m_sysbtnMax->setChecked(true);
        } else if (!isMinimized()) {
            m_sysbtnMax->setChecked(false);
        }
    }
    WindowShadowImpl<QWidget>::changeEvent(event);
}

// Edges are tested before the caption, so a point on an active edge of the title bar resizes
// instead of moving. Zero from the resize test means no edge.
int BaseWindow::hitTest(QPoint local) const {
    const QPoint inRoot = m_root->mapFrom(this, local);
    WindowHitFlags flags;
    flags.resizeable = m_resizeable;
    flags.maximised = isMaximized();
    flags.resizeBars = m_resizeBars;
    flags.rightBottomGrip = m_rightBottomGrip;
    if (const int code = windowResizeHitTest(inRoot, m_root->size(), flags)) return code;
    if (!m_enableDrag) return HTNOWHERE;
    // childAt gives the deepest child, so a label inside the panel counts as the panel, while a
    // system button or helper widget does not.
    QWidget* under = childAt(local);
    if (!under || (under != m_icontitlepanel && !m_icontitlepanel->isAncestorOf(under))) return HTNOWHERE;
    const QPoint inPanel = m_icontitlepanel->mapFrom(this, local);
    return m_icontitlepanel->rect().contains(inPanel) ? HTCAPTION : HTNOWHERE;
}

void BaseWindow::mousePressEvent(QMouseEvent* event) {
    const int code = event->button() == Qt::LeftButton ? hitTest(event->pos()) : HTNOWHERE;
    if (code == HTNOWHERE) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    QWindow* handle = windowHandle();
    if (handle) {
        const bool taken =
            code == HTCAPTION ? handle->startSystemMove() : handle->startSystemResize(edgesOfHitCode(code));
        // The window system now runs the drag and may keep the release to itself, so m_dragCode
        // stays HTNOWHERE and mouseMoveEvent does not move the window too.
        if (taken) return;
    }
    m_dragCode = code;
    m_dragStart = event->globalPos();
    m_dragGeometry = geometry();
}

void BaseWindow::mouseMoveEvent(QMouseEvent* event) {
    if (m_dragCode == HTNOWHERE) {
        // No button down means a hover. The caption is mapped to HTNOWHERE to keep the ordinary
        // cursor over the title.
        if (event->buttons() == Qt::NoButton) {
            const int code = hitTest(event->pos());
            setCursor(cursorOfHitCode(code == HTCAPTION ? HTNOWHERE : code));
        }
        QWidget::mouseMoveEvent(event);
        return;
    }
    event->accept();
    // Measured from the press and not from the last move, so stopping at the minimum size adds no
    // drift.
    const QPoint delta = event->globalPos() - m_dragStart;
    if (m_dragCode == HTCAPTION) {
        move(m_dragGeometry.topLeft() + delta);
        return;
    }
    const Qt::Edges edges = edgesOfHitCode(m_dragCode);
    const QSize min = minimumSize();
    QRect g = m_dragGeometry;
    // QRect's right() is left + width - 1, hence the + 1. With left 100, width 420 and minimum
    // width 200, right is 519 and left stops at 320: the width is then 200 and the right edge has
    // not moved.
    if (edges & Qt::LeftEdge) g.setLeft(qMin(m_dragGeometry.left() + delta.x(), g.right() + 1 - min.width()));
    if (edges & Qt::RightEdge) g.setWidth(qMax(min.width(), m_dragGeometry.width() + delta.x()));
    if (edges & Qt::TopEdge) g.setTop(qMin(m_dragGeometry.top() + delta.y(), g.bottom() + 1 - min.height()));
    if (edges & Qt::BottomEdge) g.setHeight(qMax(min.height(), m_dragGeometry.height() + delta.y()));
    setGeometry(g);
}

void BaseWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (m_dragCode != HTNOWHERE && event->button() == Qt::LeftButton) {
        m_dragCode = HTNOWHERE;
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void BaseWindow::mouseDoubleClickEvent(QMouseEvent* event) {
    // A double click on the caption maximises (a maximised window stays so);
    // it is taken whether or not the window has a maximise button.
    if (event->button() == Qt::LeftButton && hitTest(event->pos()) == HTCAPTION) {
        if (m_sysbtnMax->isVisibleTo(m_root)) showMaximized();
        event->accept();
        return;
    }
    // Qt's default hands the event to mousePressEvent, so a double click on a resize edge starts a
    // resize like a single press.
    QWidget::mouseDoubleClickEvent(event);
}

}  // namespace UiToolkit
