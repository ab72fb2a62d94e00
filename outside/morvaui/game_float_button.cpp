/*
 * Draws a round button and turns left-button events into either a drag or a click. A press records
 * where the pointer and the button were, moves place the button relative to those two points, and
 * the release opens the menu if no drag began. The mouse handlers do not call QPushButton's own,
 * so the gesture rests on m_pressed and m_dragging. Choosing a menu entry emits the signal paired
 * with it in the constructor's table.
 */
#include "outside/morvaui/game_float_button.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int kSize = 44;  // px, the button is round

}  // namespace

GameFloatButton::GameFloatButton(QWidget* parent) : QPushButton(parent), m_menu(new QMenu(this)) {
    setObjectName(QStringLiteral("game_float_button"));
    setFixedSize(kSize, kSize);
    setFocusPolicy(Qt::NoFocus);
    setFlat(true);
    setCursor(Qt::PointingHandCursor);

    m_menu->setObjectName(QStringLiteral("game_float_menu"));
    m_menu->setStyleSheet(QStringLiteral(
        "QMenu { background: rgba(20, 24, 32, 230); border: 1px solid rgba(255, 255, 255, 40);"
        " border-radius: 4px; padding: 6px 0px; font-family: \"微软雅黑\"; font-size: 14px; color: white; }"
        "QMenu::item { padding: 7px 28px 7px 20px; }"
        "QMenu::item:selected { background: rgba(0, 215, 255, 70); }"
        "QMenu::separator { height: 1px; background: rgba(255, 255, 255, 40); margin: 4px 10px; }"));
    struct Entry {
        const char* name;
        const char* text;
        void (GameFloatButton::*signal)();
    };
    const Entry entries[] = {
        {"menu_game_setting", "游戏设置", &GameFloatButton::gameSettingClicked},
        {"menu_mouse_sensitive", "鼠标灵敏度", &GameFloatButton::mouseSensitiveClicked},
        {"menu_unlock_mouse", "解锁鼠标", &GameFloatButton::unlockMouseClicked},
        {"menu_feedback", "问题反馈", &GameFloatButton::feedbackClicked},
        {"menu_exit_game", "退出游戏", &GameFloatButton::exitGameClicked},
    };
    for (const Entry& e : entries) {
        if (e.signal == &GameFloatButton::exitGameClicked) m_menu->addSeparator();
        QAction* action = m_menu->addAction(QString::fromUtf8(e.text));
        action->setObjectName(QString::fromLatin1(e.name));
        // The lambda copies the signal pointer, because e refers to an array that is gone once the
        // constructor returns.
        auto signal = e.signal;
        connect(action, &QAction::triggered, this, [this, signal] { emit(this->*signal)(); });
    }
    // The button filters its own events, which is how eventFilter gets to see Enter and Leave.
    installEventFilter(this);
}

GameFloatButton::~GameFloatButton() = default;

void GameFloatButton::setTransparentForMouseEvents(bool transparent) {
    setAttribute(Qt::WA_TransparentForMouseEvents, transparent);
    if (transparent) {
        m_pressed = false;
        m_dragging = false;
    }
}

void GameFloatButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    m_pressed = true;
    m_dragging = false;
    m_pressGlobal = event->globalPos();
    m_pressPos = pos();
    setDown(true);
    event->accept();
}

void GameFloatButton::mouseMoveEvent(QMouseEvent* event) {
    if (!m_pressed) return;
    QPoint delta = event->globalPos() - m_pressGlobal;
    // With a start distance of 10, a shift of (4, 5) counts 9 and is still a click, while (6, 4)
    // counts 10 and starts the drag. Once started, moving back does not end it.
    if (!m_dragging && delta.manhattanLength() < QApplication::startDragDistance()) return;
    m_dragging = true;
    // Global coordinates are used because the button itself moves under the pointer.
    QPoint to = m_pressPos + delta;
    if (QWidget* p = parentWidget()) {
        // In a parent 800 wide the button gets x from 0 to 756; a parent narrower than the button
        // pins it at 0.
        to.setX(qBound(0, to.x(), qMax(0, p->width() - width())));
        to.setY(qBound(0, to.y(), qMax(0, p->height() - height())));
    }
    move(to);
    event->accept();
}

void GameFloatButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m_pressed) {
        event->ignore();
        return;
    }
    m_pressed = false;
    setDown(false);
    // A press near the edge can end outside the button without becoming a drag; that opens
    // nothing.
    bool click = !m_dragging && rect().contains(event->pos());
    m_dragging = false;
    event->accept();
    if (click) openMenu();
}

void GameFloatButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor ring =
        isDown() ? QColor(0, 170, 210) : (underMouse() ? QColor(0, 215, 255) : QColor(255, 255, 255, 200));
    p.setPen(QPen(ring, 2));
    p.setBrush(QColor(20, 24, 32, 200));
    // The 2 px pen is centred on the outline, so the inset keeps the ring inside the widget.
    p.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
    // Three bars: the menu.
    p.setPen(Qt::NoPen);
    p.setBrush(ring);
    const qreal w = width() * 0.42, h = 2.5, x = (width() - w) / 2;
    for (int i = -1; i <= 1; ++i) p.drawRoundedRect(QRectF(x, height() / 2.0 + i * 7 - h / 2, w, h), 1, 1);
}

bool GameFloatButton::eventFilter(QObject* watched, QEvent* event) {
    // Hover changes the ring colour.
    if (watched == this && (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) update();
    return QPushButton::eventFilter(watched, event);
}

void GameFloatButton::openMenu() { m_menu->popup(mapToGlobal(QPoint(0, height() + 4))); }
