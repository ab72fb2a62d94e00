/*
 * Builds a fixed-size, picture-skinned dialog that asks whether to leave the game, and reports the
 * answer through its result. The constructor registers the image resources, lays the label and
 * buttons on one content widget and wires the clicks. Confirming sets kQuitResult and closes; the
 * close and cancel buttons share a slot that only closes.
 */
#include "player/ui/game/exit_dialog/game_window_exit_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>

// Kept outside the namespaces because Q_INIT_RESOURCE does not work inside one.
static void initExitDialogResources() { Q_INIT_RESOURCE(game_window_exit_dialog); }

namespace {

// The single argument fills all three places: btn_gray gives btn_gray_normal.png,
// btn_gray_hover.png and btn_gray_pressed.png.
QString buttonStyle(const char* picture) {
    return QStringLiteral(
               "QPushButton { border-image: url(:/button/%1_normal.png); color: white; font-size: 14px; }"
               "QPushButton:hover { border-image: url(:/button/%1_hover.png); }"
               "QPushButton:pressed { border-image: url(:/button/%1_pressed.png); }")
        .arg(QLatin1String(picture));
}

// The geometry is relative to the parent, which also owns and deletes the button.
QPushButton* addButton(QWidget* parent, const char* name, QRect geometry, const char* text,
                       const char* picture) {
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(geometry);
    button->setFlat(true);
    button->setStyleSheet(buttonStyle(picture));
    return button;
}

}  // namespace

GameWindowExitDialog::GameWindowExitDialog(QWidget* parent) : MorvaDialog(parent) {
    // Has to come before the style sheets below, which load their pictures from these resources.
    initExitDialogResources();
    setObjectName(QStringLiteral("GameWindowExitDialog"));
    setFixedSize(365, 257);
    QFont f = font();
    f.setFamily(QString::fromUtf8("微软雅黑"));
    setFont(f);
    setStyleSheet(QString());
    setWindowTitle(QApplication::applicationDisplayName());

    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("content"));
    content->setGeometry(0, 0, 365, 257);
    content->setAttribute(Qt::WA_StyledBackground);
    // The name selector limits the picture to this widget; without it the label and buttons would
    // inherit the rule.
    content->setStyleSheet(QStringLiteral("#content { border-image: url(:/background/popup_bkg.png); }"));

    QPushButton* closeBtn = addButton(content, "closeBtn", {330, 15, 20, 20}, "", "btn_close");
    auto* desc = new QLabel(QString::fromUtf8("是否确认退出云游戏？"), content);
    desc->setObjectName(QStringLiteral("descLabel"));
    desc->setGeometry(125, 96, 141, 22);
    desc->setStyleSheet(QStringLiteral("color: white; font-size: 14px;"));
    desc->setTextFormat(Qt::PlainText);
    desc->setScaledContents(true);
    desc->setWordWrap(true);
    QPushButton* okBtn = addButton(content, "okBtn", {80, 150, 82, 31}, "确定", "btn_gray");
    QPushButton* cancelBtn = addButton(content, "cancelBtn", {210, 150, 82, 31}, "取消", "btn_blue");

    setWindowOpacity(1);
    // Lets whatever lies behind the window show through where the picture is transparent.
    setAttribute(Qt::WA_TranslucentBackground);
    connect(closeBtn, &QPushButton::clicked, this, &GameWindowExitDialog::onCloseClicked);
    connect(cancelBtn, &QPushButton::clicked, this, &GameWindowExitDialog::onCloseClicked);
    connect(okBtn, &QPushButton::clicked, this, &GameWindowExitDialog::onQuitClicked);
}

GameWindowExitDialog::~GameWindowExitDialog() = default;

void GameWindowExitDialog::onCloseClicked() { close(); }

void GameWindowExitDialog::onQuitClicked() {
    // Sets the result before closing; closeEvent only accepts the event, so the value stays as
    // set.
    done(kQuitResult);
    close();
}

void GameWindowExitDialog::closeEvent(QCloseEvent* event) { event->accept(); }
