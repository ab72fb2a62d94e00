/*
 * Builds the widget tree of the network test window in code, with fixed pixel positions and no
 * layouts. Three helpers make pages, labels and buttons; setupUi hangs five pages of the same
 * rectangle on one content widget and finally calls retranslateUi for the fixed texts. Labels that
 * depend on a result stay empty here. The widgets are reached through members, which must not be
 * used before setupUi has run.
 */
#include "player/ui/net_test/net_test_dialog_form.h"

#include "player/ui/net_test/radius_progress_bar.h"

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>

namespace {

const char* const kWhite14 = "color: rgb(255, 255, 255); font-size: 14px;";
const char* const kGray12 = "color: rgb(175, 175, 175); font-size: 12px;";

// Each page covers the same area: with the content at 370 x 260, x runs from 10 to 360 and y from
// 42 to 242. The pages therefore hide one another, and the strip above y = 42 stays free.
QWidget* page(QWidget* content, const char* name) {
    auto* widget = new QWidget(content);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(10, 42, 350, 200);
    return widget;
}

QLabel* label(QWidget* parent, const char* name, const QRect& geometry, const char* style,
              Qt::Alignment alignment = Qt::AlignCenter, bool wrap = false) {
    auto* widget = new QLabel(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(geometry);
    // A style set on the widget itself wins over the window-wide rule, so a 14px label is not held
    // to the window's 12px.
    widget->setStyleSheet(QString::fromLatin1(style));
    widget->setAlignment(alignment);
    widget->setWordWrap(wrap);
    return widget;
}

// `pictures`: "blue", "gray" or "close", the button picture family under
// :/button/.
QPushButton* button(QWidget* parent, const char* name, const QRect& geometry, const char* pictures) {
    auto* widget = new QPushButton(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(geometry);
    // A flat button normally draws no raised frame of its own, leaving the look to the pictures.
    widget->setFlat(true);
    widget->setCursor(Qt::PointingHandCursor);
    const QString family = QString::fromLatin1(pictures);
    // The close family carries no caption, so %2 in the style below becomes empty for it.
    const QString text = family == QLatin1String("close")
                             ? QString()
                             : QStringLiteral("color: rgb(255, 255, 255); font-size: 14px;");
    // The two-argument arg fills both markers in one pass: the family goes into all three picture
    // paths and the text style into the normal state. For "blue" the first path becomes
    // :/button/btn_blue_normal.png.
    widget->setStyleSheet(
        QStringLiteral("QPushButton { border-image: url(:/button/btn_%1_normal.png); %2 }"
                       "QPushButton:hover { border-image: url(:/button/btn_%1_hover.png); }"
                       "QPushButton:pressed { border-image: url(:/button/btn_%1_pressed.png); }")
            .arg(family, text));
    return widget;
}

}  // namespace

void Ui_NetTestDialog::setupUi(QMainWindow* window) {
    window->setObjectName(QStringLiteral("NetTestDialog"));
    window->resize(370, 260);
    // The maximum equals the initial size, so the window cannot grow past the background and the
    // fixed positions.
    window->setMaximumSize(370, 260);
    window->setStyleSheet(QStringLiteral("* { font-family: \"微软雅黑\"; font-size: 12px; }"));

    content = new QWidget(window);
    content->setObjectName(QStringLiteral("content"));
    content->setMaximumSize(370, 260);
    // The #content selector matches the object name set above. Without a selector, the child
    // widgets would take on the background picture too.
    content->setStyleSheet(QStringLiteral("#content { border-image: url(:/background/popup_bkg.png); }"));

    // A child of the content and not of a page, so it stays visible whichever page is up. It ends
    // at y = 35, above the pages' top edge at 42.
    closeBtn = button(content, "closeBtn", QRect(330, 15, 20, 20), "close");

    content_testing = page(content, "content_testing");
    content_tip = label(content_testing, "content_tip", QRect(0, 69, 350, 22), kWhite14);
    content_progress = new RadiusProgressBar(content_testing);
    content_progress->setObjectName(QStringLiteral("content_progress"));
    // Centred in the 350 pixel page: 58 + 234 + 58 = 350.
    content_progress->setGeometry(58, 102, 234, 6);

    content_testing_failed = page(content, "content_testing_failed");
    // No text is set for this label; the picture comes from its style and is stretched to the 40 x
    // 40 rectangle.
    sadLabel = label(content_testing_failed, "sadLabel", QRect(152, 33, 40, 40),
                     "border-image: url(:/icon/icon_sad.png);");
    restartBtn = button(content_testing_failed, "restartBtn", QRect(69, 135, 82, 31), "blue");
    descLabel = label(content_testing_failed, "descLabel", QRect(0, 85, 350, 22),
                      "font-family: \"微软雅黑\"; color: rgb(255, 255, 255); font-size: 14px;",
                      Qt::AlignCenter, true);
    descLabel->setTextFormat(Qt::PlainText);
    desc2Label =
        label(content_testing_failed, "desc2Label", QRect(0, 110, 350, 22),
              "font-family: \"微软雅黑\"; color: rgb(175, 175, 175); font-size: 12px; line-height: 24px;",
              Qt::AlignCenter, true);
    // The dialog fills this label with font tags and entities such as &lt;, which must be
    // interpreted. The label above is fixed to plain text, so markup in a translation would appear
    // literally.
    desc2Label->setTextFormat(Qt::RichText);
    quitBtn = button(content_testing_failed, "quitBtn", QRect(194, 135, 82, 31), "gray");

    content_testing_success = page(content, "content_testing_success");
    // An empty placeholder: the dialog takes its geometry for the animation it lays on top, so
    // moving this rectangle moves the animation. queue_loading_logo plays the same part on the
    // queue page.
    loading_logo = label(content_testing_success, "loading_logo", QRect(152, 41, 40, 40), "");
    successLabel = label(content_testing_success, "successLabel", QRect(0, 93, 350, 22), kWhite14);
    // The two figures share a row and are left-aligned: this one ends at x = 181 and the next
    // begins at 200.
    bandwidthLabel = label(content_testing_success, "bandwidthLabel", QRect(80, 117, 101, 22), kGray12,
                           Qt::AlignLeft | Qt::AlignVCenter);
    latencyLabel = label(content_testing_success, "latencyLabel", QRect(200, 117, 81, 21), kGray12,
                         Qt::AlignLeft | Qt::AlignVCenter);

    content_start_game_failed = page(content, "content_start_game_failed");
    startgameresultlabel =
        label(content_start_game_failed, "startgameresultlabel", QRect(0, 60, 350, 22), kWhite14);
    quit2Btn = button(content_start_game_failed, "quit2Btn", QRect(194, 130, 82, 31), "gray");
    feedbackBtn = button(content_start_game_failed, "feedbackBtn", QRect(69, 130, 82, 31), "blue");
    // Wrapping and the height of 41 leave room for a detail longer than one line.
    errLabel =
        label(content_start_game_failed, "errLabel", QRect(0, 80, 350, 41), kGray12, Qt::AlignCenter, true);

    content_schedule_queue = page(content, "content_schedule_queue");
    queue_loading_logo = label(content_schedule_queue, "queue_loading_logo", QRect(145, 41, 50, 50), "");
    queue_index_label = label(content_schedule_queue, "queue_index_label", QRect(0, 100, 350, 31), kWhite14,
                              Qt::AlignCenter, true);
    queue_cancel_btn = button(content_schedule_queue, "queue_cancel_btn", QRect(130, 150, 82, 31), "gray");

    // The window takes ownership of the content, and with it of the whole tree below.
    window->setCentralWidget(content);
    // Must come last, since retranslateUi dereferences widgets from all five pages.
    retranslateUi(window);
}

void Ui_NetTestDialog::retranslateUi(QMainWindow*) {
    // translate returns the source text when no translation is installed, so the Chinese strings
    // double as the default. The context must stay "NetTestDialog" for catalogue entries to match.
    const auto tr = [](const char* text) { return QCoreApplication::translate("NetTestDialog", text); };
    content_tip->setText(tr("为保障游戏体验，正在进行网络测速…"));
    restartBtn->setText(tr("重新测速"));
    descLabel->setText(tr("抱歉，你的网络环境尚未达到测试要求"));
    quitBtn->setText(tr("确定"));
    quit2Btn->setText(tr("确定"));
    feedbackBtn->setText(tr("反馈"));
    queue_cancel_btn->setText(tr("退出"));
}
