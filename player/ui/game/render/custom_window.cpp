/*
 * Draws the transparent frame over a running game and turns window-system input into calls on a
 * delegate. buildForm lays out the widgets once, init starts the idle watch and the opening
 * notices, uninit stops them, and resizeEvent keeps the edge overlays in place. Keys arrive
 * through an application-wide event filter and pointer motion through raw xcb events, while mouse
 * buttons use the ordinary Qt handlers. Timed behaviour runs on timers made by m_clock, whose
 * callbacks touch the widgets. Maintenance signals from m_dispatcher are queued into slots that
 * show or hide two tips.
 */
#include "player/ui/game/render/custom_window.h"

#include "gamelink/cloudconfig/cloud_config.h"
#include "gamelink/localconfig/local_config.h"
#include "gamelink/report/report_log.h"
#include "gamelink/user/user_internal.h"
#include "morvacommon/widgets/custom/event_manager.h"
#include "outside/configvault/debug_enable.h"
#include "outside/configvault/storage.h"
#include "outside/corekit/monitor_rect.h"
#include "outside/morvaui/game_float_button.h"
#include "platform/x11input/key_repeat.h"

#include <QApplication>
#include <QWindow>
#include <QClipboard>
#include <QCloseEvent>
#include <QLabel>
#include <QMetaType>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QX11Info>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include <xcb/xcb.h>

// Q_INIT_RESOURCE must be used outside any namespace, so it has a global function of its own. It
// registers the images explicitly, which is needed when the resources are linked in from a static
// library.
static void initCustomWindowResources() { Q_INIT_RESOURCE(custom_window); }

namespace {

constexpr int kDesignWidth = 1024;
constexpr int kDesignHeight = 576;
constexpr int kTipWidth = 672;
constexpr int kTipHeight = 60;
constexpr int kTipTop = 33;
constexpr int kNoticeTop = 47;
constexpr int kLatencyLimit = 999;
constexpr double kBitrateLimitMbps = 99.9;
constexpr int64_t kTimingLimit = 999;
constexpr int kXiMotion = 6;  // XI_Motion of XInput2

const char* const kCountdownPrefix = "<font style ='font-size:14px; color:#FFED00;'>";
const char* const kCountdownSuffix = "秒内若无操作将会自动退出";

// The format attribute lets the compiler check the arguments of each call against its format
// string.
void log(const char* function, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void log(const char* function, int line, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 511 characters; vsnprintf still ends the text with a NUL.
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The finished text is passed as an argument to "%s", so a percent sign in it is not read as a
    // format again.
    report_log(REPORT_LOG_INFO, __FILE__, function, line, "%s", text);
}

// The parent owns the label and deletes it. The object name is what "#name" selectors in the style
// sheets and lookups by name refer to.
QLabel* addLabel(QWidget* parent, const char* name, QRect geometry, const char* text = "") {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setGeometry(geometry);
    return label;
}

QWidget* addWidget(QWidget* parent, const char* name, QRect geometry) {
    auto* widget = new QWidget(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(geometry);
    return widget;
}

QString tipCloseStyle() {
    // A pressed button is usually hovered too, and of equally specific rules the last one wins, so
    // the pressed rule has to stay after the hover rule.
    return QStringLiteral(
        "QPushButton { border-image: url(:/button/btn_tipclose_normal.png); }"
        "QPushButton:hover { border-image: url(:/button/btn_tipclose_hover.png); }"
        "QPushButton:pressed { border-image: url(:/button/btn_tipclose_pressed.png); }");
}

QPushButton* addTipClose(QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setFlat(true);
    // Clicking the button must not take the keyboard focus away from where it is.
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedSize(30, 30);
    button->setStyleSheet(tipCloseStyle());
    return button;
}

// Returns null when there is no manager, so each caller tests the result and falls back to its own
// default.
std::shared_ptr<cg::client::config::IGameLocalConfig> localConfig(const std::string& gameId) {
    auto manager = cg::client::config::LocalConfigManager::getInstance();
    return manager ? manager->getGameLocalConfig(gameId.c_str()) : nullptr;
}

// The major opcode of XInputExtension on $DISPLAY's server, asked once on a
// connection of our own (opcodes are the server's, the same for every
// client); -1 without the extension or a display.
int xinputOpcode() {
    static const int opcode = [] {
        int result = -1;
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        if (c && !xcb_connection_has_error(c)) {
            const char name[] = "XInputExtension";
            // The name's length leaves out the closing NUL: 15 of the array's 16 bytes.
            xcb_query_extension_reply_t* reply =
                xcb_query_extension_reply(c, xcb_query_extension(c, sizeof(name) - 1, name), nullptr);
            if (reply && reply->present) result = reply->major_opcode;
            // xcb allocates the reply with malloc and leaves it to the caller; free accepts the
            // null of a failed query.
            free(reply);
        }
        // A connection in the error state still has to be released with xcb_disconnect, so this
        // does not depend on the error check above.
        if (c) xcb_disconnect(c);
        return result;
    }();
    return opcode;
}

// The part of an XInput2 device event that the frame reads; xcb puts
// full_sequence after the first 32 bytes of a generic event.
struct XiDeviceEvent {
    uint8_t response_type;
    uint8_t extension;
    uint16_t sequence;
    uint32_t length;
    uint16_t event_type;
    uint16_t deviceid;
    uint32_t time;
    uint32_t detail;
    uint32_t root;
    uint32_t event;
    uint32_t child;
    uint32_t full_sequence;
    int32_t root_x;  // 16.16 fixed point
    int32_t root_y;
    int32_t event_x;
    int32_t event_y;
};
// The fields up to child fill 32 bytes, full_sequence adds 4 and the four coordinates 16, which
// makes 52. Without full_sequence in its place each coordinate would be read 4 bytes too early.
static_assert(sizeof(XiDeviceEvent) == 52, "xcb's layout of an XInput2 device event");

}  // namespace

// A null clock selects the system clock. m_dispatcher is constructed from m_clock, and members are
// initialised in the order of their declaration, so the class has to declare m_clock before
// m_dispatcher.
CustomWindow::CustomWindow(IWndMessageDispatchDelegate* delegate, QWidget* parent, IMaintainClock* clock,
                           MaintainService* service)
    : QMainWindow(parent, Qt::Window | Qt::CoverWindow),
      m_delegate(delegate),
      m_clock(clock ? clock : systemMaintainClock()),
      m_dispatcher(nullptr, service, m_clock) {
    initCustomWindowResources();
    // Windows' fixed-size frame hint means nothing on X11 and is not set.
    setWindowFlags(windowFlags() | Qt::Tool | Qt::FramelessWindowHint);
    setWindowTitle(QApplication::applicationDisplayName());
    m_countdownSeconds = kCountdownSeconds;

    // Everything below works on widgets that buildForm creates, so it has to come first.
    buildForm();
    m_netbad->hide();
    setAttribute(Qt::WA_TranslucentBackground);
    m_reconnectingTip->hide();
    // The user id must not catch clicks meant for the game. Changing window flags can hide a
    // widget, so the branches below state its visibility explicitly.
    m_userId->setWindowFlags(m_userId->windowFlags() | Qt::WindowTransparentForInput);
    m_userId->setAttribute(Qt::WA_TransparentForMouseEvents);

    cg::client::user_internal::UserInternal* user =
        cg::client::user_internal::UserInternalFactory::instance();
    // Either the user object or the channel may be null, and strcmp must not be given null. A
    // missing user id leaves the bare "UID:" prefix.
    const char* payChannel = user ? user->getPayChannel() : nullptr;
    if (payChannel && std::strcmp(payChannel, "norvane") == 0) {
        const char* userId = user->getUserId();
        m_userId->setText(QStringLiteral("UID:%1").arg(QString::fromUtf8(userId ? userId : "")));
        m_userId->show();
    } else {
        m_userId->hide();
    }

    // The timers live as long as the window and their callbacks capture this. Creating them here
    // means that updateStats, the reconnect notices and hideResolutionTip can use them without a
    // null check.
    m_netbadTimer = m_clock->createTimer();
    m_netbadTimer->setCallback([this] { onNetbadTipTimeout(); });
    m_reconnectHideTimer = m_clock->createTimer();
    m_reconnectHideTimer->setSingleShot(true);
    m_reconnectHideTimer->setCallback([this] { ReconnectNotifyhideTimer(); });
    m_resolutionTipTimer = m_clock->createTimer();
    // Keys are taken where Qt hands them to this window, in the same queue as
    // the mouse buttons, so that a key never overtakes a click typed before it.
    qApp->installEventFilter(this);
    // A held key must reach the game as repeated key-downs and one key-up.
    // The server's default repeat (a release and a press) relies on Qt
    // pairing the two, which fails when the press has not yet been read:
    // on a busy machine the game saw the key let go and pressed again. With
    // repeats sent as presses alone nothing needs pairing. The setting is
    // the connection's, made once for the process.
    static const bool detectableRepeat = [] {
        // The platform test comes first because there is an X connection to hand over only on X11.
        // If the request fails, handleKey still drops the releases that Qt marks as repeats.
        const bool set = QX11Info::isPlatformX11() &&
                         morva::platform::x11input::setDetectableAutoRepeat(QX11Info::connection(), true);
        if (!set) log("CustomWindow::CustomWindow", __LINE__, "detectable key repeat not available");
        return set;
    }();
    static_cast<void>(detectableRepeat);
}

CustomWindow::~CustomWindow() {
    // From here on no key event may reach handleKey, as the members it uses are about to go.
    qApp->removeEventFilter(this);
    // The timers' callbacks reach members: let go of them first.
    stopCountdown();
    m_idleTimer.reset();
    m_netbadTimer.reset();
    m_reconnectHideTimer.reset();
    m_resolutionTipTimer.reset();
    // Covers a window destroyed without uninit. The flag keeps the tips from being taken down
    // twice.
    if (m_maintainTipsUp) uninitMaintainTips();
}

// Places the widgets for a frame of 1024 by 576; resizeEvent repeats the edge arithmetic for other
// sizes, so a changed margin has to be changed in both. The status box, for example, ends at 881 +
// 138 = 1019 and 548 + 23 = 571, 5 pixels from the right and bottom edges. Parents own the
// widgets, so the member pointers need no delete.
void CustomWindow::buildForm() {
    setFocusPolicy(Qt::NoFocus);
    resize(kDesignWidth, kDesignHeight);
    QFont font(QString::fromUtf8("微软雅黑"));
    font.setPixelSize(12);
    setFont(font);
    setStyleSheet(QStringLiteral("QMainWindow { background: transparent; border: none; }"));

    m_customWidget = new QWidget(this);
    m_customWidget->setObjectName(QStringLiteral("customwidget"));
    m_customWidget->setFocusPolicy(Qt::NoFocus);
    m_customWidget->setStyleSheet(QStringLiteral("#customwidget { background: transparent; border: none; }"));
    setCentralWidget(m_customWidget);
    QWidget* c = m_customWidget;

    // Created in stacking order, bottom first.
    m_status = addWidget(c, "status", {881, 548, 138, 23});
    // The "#status" selector limits the dark background to the box; the QLabel rule keeps its two
    // labels from painting a background over it.
    m_status->setStyleSheet(
        QStringLiteral("#status { background: rgba(0, 0, 0, 128); border-radius: 4px; }"
                       "QLabel { background: transparent; font-size: 14px; color: white; }"));
    // A plain QWidget paints a style sheet background only with this attribute set.
    m_status->setAttribute(Qt::WA_StyledBackground);
    m_statusRtt = addLabel(m_status, "status_rtt", {9, 2, 58, 20}, "延时:-");
    m_statusBitrate = addLabel(m_status, "status_bitrate", {71, 2, 58, 20}, "码率:0.0");
    for (QLabel* l : {m_statusRtt, m_statusBitrate}) l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    m_countdownContent = addWidget(c, "countdown_content", {393, 240, 241, 101});
    m_countdownContent->setAttribute(Qt::WA_StyledBackground);
    m_countdownContent->setStyleSheet(
        QStringLiteral("#countdown_content { border-image: url(:/background/countdown_bkg.png); }"));
    QLabel* head = addLabel(m_countdownContent, "desc_head", {0, 30, 240, 16}, "你已长时间没有操作游戏");
    head->setStyleSheet(QStringLiteral("color: white; font-size: 14px; font-family: \"微软雅黑\";"));
    head->setAlignment(Qt::AlignCenter);
    m_descCountdown = addLabel(m_countdownContent, "desc_countdown", {0, 50, 240, 21});
    m_descCountdown->setStyleSheet(QStringLiteral("color: white; font-size: 14px;"));
    m_descCountdown->setAlignment(Qt::AlignCenter);
    // The text is the number in font markup followed by plain words, so the format is set outright
    // instead of being guessed from the content.
    m_descCountdown->setTextFormat(Qt::RichText);
    // Initial text only: onRecordUserNoAction writes the real number of seconds before it shows
    // the panel.
    m_descCountdown->setText(QStringLiteral("<font style ='color:#ffed00;'>30</font>") +
                             QString::fromUtf8(kCountdownSuffix));
    m_countdownContent->hide();

    QWidget* debugWidget = addWidget(c, "debugwidget", {10, 10, 260, 20});
    m_statusDebug = addLabel(debugWidget, "status_debug", {0, 0, 260, 20});
    m_statusDebug->setStyleSheet(QStringLiteral("color: rgb(192, 192, 192);"));

    m_netbad = addLabel(c, "netbad", {881, 521, 138, 26}, "当前网络质量较差");
    m_netbad->setStyleSheet(
        QStringLiteral("background: rgba(0, 0, 0, 128); color: red; font-size: 14px; border-radius: 4px;"));
    m_netbad->setAlignment(Qt::AlignCenter);

    // The strip ends 5 pixels left of the status box: 303 + 573 + 5 = 881. resizeEvent derives its
    // position from m_status in the same way.
    m_statusDetail = addWidget(c, "status_detail", {303, 548, 573, 23});
    m_statusDetail->setAttribute(Qt::WA_StyledBackground);
    m_statusDetail->setStyleSheet(
        QStringLiteral("#status_detail { background: rgba(0, 0, 0, 128); border-radius: 4px; }"
                       "QLabel { background: transparent; font-size: 14px; color: white; }"));
    // Holds the address of the member to fill, so one loop can create the labels and store each in
    // its own pointer.
    struct Timing {
        QLabel** label;
        const char* name;
        const char* text;
    };
    const Timing timings[] = {
        {&m_statusTotal, "status_total", "总和:-"},
        {&m_statusPtsEts, "status_pts_ets", "采集:-"},
        {&m_statusEtsDts, "status_ets_dts", "编码:-"},
        {&m_statusDtsSts, "status_dts_sts", "发送:-"},
        {&m_statusRtsRts0, "status_rts_rts0", "接收:-"},
        {&m_statusRts0Dts0, "status_rts0_dts0", "缓存:-"},
        {&m_statusDts0Dts1, "status_dts0_dts1", "解码:-"},
        {&m_statusDts1Pts0, "status_dts1_pts0", "渲染:-"},
        {&m_statusFps, "status_fps", "帧率:-"},
    };
    int x = 9;
    for (const Timing& t : timings) {
        *t.label = addLabel(m_statusDetail, t.name, {x, 2, 58, 20}, t.text);
        (*t.label)->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        // Each label is 58 wide with a gap of 4. The ninth starts at 9 + 8 * 62 = 505 and ends at
        // 563, inside the strip's 573.
        x += 62;
    }
    m_statusDetail->hide();

    // This panel is not moved by resizeEvent; notifyConnecting centres it when it is needed.
    m_reconnectingTip = addWidget(c, "reconnecting_tip", {300, 140, 274, 187});
    // Created background first so that the text and the animation lie on it.
    m_reconnectingBk = addLabel(m_reconnectingTip, "reconnecting_label_bk", {-1, 0, 274, 187});
    m_reconnectingText = addLabel(m_reconnectingTip, "reconnecting_label_text", {31, 111, 213, 22});
    m_reconnectingText->setStyleSheet(QStringLiteral(
        "background: transparent; font-family: \"MicrosoftYaHei\"; font-size: 14px; color: white;"));
    m_reconnectingText->setAlignment(Qt::AlignCenter);
    m_reconnectingMovieLabel = addLabel(m_reconnectingTip, "reconnecting_label_movie", {114, 70, 54, 2});

    m_userId = addLabel(c, "user_id", {0, 550, 221, 20}, "UID:");
    m_userId->setStyleSheet(QStringLiteral("font-family: \"微软雅黑\"; color: white;"));
    m_userId->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
}

bool CustomWindow::init(std::string gameId) {
    // Stored before anything else because showNoticeTips, the local configuration lookups and the
    // dispatcher all use m_gameId.
    m_gameId = std::move(gameId);

    m_floatButton = new GameFloatButton(this);
    m_floatButton->move(20, 20);
    m_floatButton->show();
    connect(m_floatButton, &GameFloatButton::gameSettingClicked, this, &CustomWindow::showGameSettingDialog);
    connect(m_floatButton, &GameFloatButton::unlockMouseClicked, this, &CustomWindow::unlockMouseCursor);
    connect(m_floatButton, &GameFloatButton::mouseSensitiveClicked, this,
            &CustomWindow::showMouseSensitiveDialog);
    connect(m_floatButton, &GameFloatButton::exitGameClicked, this,
            &CustomWindow::onFloatButtonExitGameClicked);
    connect(m_floatButton, &GameFloatButton::feedbackClicked, this, &CustomWindow::onFeedbackClicked);

    // The watch is a repeating timer that adds kIdleTickMs to m_idleTime on each tick, while
    // recordUserAction sets the sum back to 0. Idle time is thus measured in whole ticks, not read
    // from the clock.
    m_idleThreshold = kIdleThresholdMs;
    m_idleTimer = m_clock->createTimer();
    m_idleTimer->setSingleShot(false);
    m_idleTimer->setInterval(kIdleTickMs);
    m_idleTimer->setCallback([this] { onRecordUserNoAction(); });
    m_idleTimer->start();

    m_statusDetail->setVisible(cg::sys::config::debugEnabled(cg::sys::config::StorageFactory::instance()));

    // Shows either the loading tip or the resolution and maintenance tips. In the first case the
    // others wait until the user closes the loading tip.
    showNoticeTips();

    // The slot is queued, so it runs from the event loop after the clipboard's own signal handling
    // has finished. Without a clipboard the rest of the frame works unchanged.
    m_clipboard = QApplication::clipboard();
    if (m_clipboard)
        connect(m_clipboard, &QClipboard::dataChanged, this, &CustomWindow::onClipboardDataChanged,
                Qt::QueuedConnection);
    return true;
}

void CustomWindow::uninit() {
    if (m_clipboard)
        disconnect(m_clipboard, &QClipboard::dataChanged, this, &CustomWindow::onClipboardDataChanged);
    // Cleared so that a second uninit does not disconnect again.
    m_clipboard = nullptr;
    if (m_maintainTipsUp) uninitMaintainTips();
    // Stopped but kept, unlike the idle timer, because hideResolutionTip uses it without a null
    // check and may still be called.
    m_resolutionTipTimer->stop();
    m_idleTimer.reset();
    stopCountdown();
}

// ---- overlay ----

void CustomWindow::updateStats(float bitRate, const _perf_info_t& perf, int frameRate) {
    // Half the round trip, rounded up and held within 0 to 999. A round trip of 50 gives 25 and
    // stays white, 51 gives 26 and turns orange, 98 gives 49, and 99 gives 50, which is red and
    // also raises the network warning below.
    int64_t latency = std::clamp<int64_t>((perf.rtt + 1) / 2, 0, kLatencyLimit);
    const char* colour = latency <= 25 ? "white" : (latency < 50 ? "#FF7700" : "red");
    m_statusRtt->setText(QString::fromUtf8("延时:") +
                         QStringLiteral("<font color=%1>%2</font>").arg(QLatin1String(colour)).arg(latency));

    // Divides by a million and caps the result at 99.9, so the text keeps its width: 12345678 is
    // shown as 12.3.
    double mbps = std::clamp(static_cast<double>(bitRate) / 1000 / 1000, 0.0, kBitrateLimitMbps);
    char number[32];
    std::snprintf(number, sizeof(number), "%.1f", mbps);
    m_statusBitrate->setText(QString::fromUtf8("码率:") + QString::fromLatin1(number));

    // Caps large values at 999 so that they fit the narrow labels; there is no lower limit, so a
    // negative value is shown as it is.
    auto show = [](QLabel* label, const char* prefix, int64_t value) {
        label->setText(QString::fromUtf8(prefix) + QString::number(std::min(value, kTimingLimit)));
    };
    show(m_statusTotal, "总和:", perf.total);
    show(m_statusPtsEts, "采集:", perf.pts_ets);
    show(m_statusEtsDts, "编码:", perf.ets_dts);
    show(m_statusDtsSts, "发送:", perf.dts_sts);
    show(m_statusRtsRts0, "接收:", perf.rts_rts0);
    show(m_statusRts0Dts0, "缓存:", perf.rts0_dts0);
    show(m_statusDts0Dts1, "解码:", perf.dts0_dts1);
    show(m_statusDts1Pts0, "渲染:", perf.dts1_pts0);
    show(m_statusFps, "帧率:", frameRate);

    // Uses the same limit as the red colour. Each bad sample restarts the timer, so the warning
    // goes kNetbadMs after the last bad one; a good sample in between does not hide it.
    if (latency >= 50) {
        m_netbad->show();
        m_netbadTimer->stop();
        m_netbadTimer->setSingleShot(true);
        m_netbadTimer->setInterval(kNetbadMs);
        m_netbadTimer->start();
    }
}

void CustomWindow::onNetbadTipTimeout() { m_netbad->hide(); }

void CustomWindow::setDebugText(const QString& text) { m_statusDebug->setText(text); }

// ---- idle watch ----

void CustomWindow::onRecordUserNoAction() {
    // fetch_add returns the value before the addition, so the tick is added again to get the
    // current sum.
    int64_t idle = m_idleTime.fetch_add(kIdleTickMs) + kIdleTickMs;
    if (idle < m_idleThreshold) return;
    log("CustomWindow::onRecordUserNoAction", __LINE__,
        "[gameruning]user don't do anything for %d milliseconds.", static_cast<int>(m_idleThreshold));
    // The sum keeps growing after the threshold, so each later tick comes here as well. An
    // existing countdown timer marks a countdown already begun, which must not restart.
    if (m_countdownTimer) return;
    m_countdownElapsed = 0;
    m_idleTimeoutSent = false;
    showCountdownText(m_countdownSeconds);
    // Centred at the moment of showing, because resizeEvent moves the panel only while it is
    // visible.
    m_countdownContent->move((width() - m_countdownContent->width()) / 2,
                             (height() - m_countdownContent->height()) / 2);
    m_countdownContent->show();
    m_countdownTimer = m_clock->createTimer();
    m_countdownTimer->setCallback([this] { onExitCountDown(); });
    m_countdownTimer->setSingleShot(false);
    m_countdownTimer->setInterval(kCountdownTickMs);
    m_countdownTimer->start();
}

// The full number is shown before the first tick. With m_countdownSeconds at 3, the ticks show 2,
// 1 and 0, and the fourth tick reports the timeout, so the zero stays readable for one tick.
void CustomWindow::onExitCountDown() {
    if (!m_countdownTimer || m_idleTimeoutSent) return;
    m_countdownElapsed += 1;
    if (m_countdownElapsed > m_countdownSeconds) {
        // Once: the exit ends the game, and a repeated notice would report the
        // idle status again on every tick until it has.
        m_idleTimeoutSent = true;
        // Stopped but not destroyed: this runs inside the timer's own callback, and a non-null
        // m_countdownTimer also keeps the idle watch from opening a second countdown.
        m_countdownTimer->stop();
        if (m_delegate) m_delegate->onUserIdleTimeout();
        return;
    }
    showCountdownText(m_countdownSeconds - m_countdownElapsed);
}

void CustomWindow::showCountdownText(int seconds) {
    m_descCountdown->setText(QString::fromLatin1(kCountdownPrefix) + QString::number(seconds) +
                             QStringLiteral("</font>") + QString::fromUtf8(kCountdownSuffix));
}

// Ends the countdown without touching the panel; recordUserAction hides that itself. The reset
// pointer and the cleared flag allow the idle watch to begin a new countdown later.
void CustomWindow::stopCountdown() {
    if (!m_countdownTimer) return;
    m_countdownTimer->stop();
    m_countdownTimer->setCallback(nullptr);
    m_countdownTimer.reset();
    m_idleTimeoutSent = false;
}

// Any user action takes a running countdown away and starts the idle time from 0, so the full
// threshold has to pass before the panel returns.
void CustomWindow::recordUserAction() {
    if (m_countdownTimer) {
        m_countdownContent->hide();
        stopCountdown();
    }
    m_idleTime.store(0);
}

// ---- menu ----

void CustomWindow::onFeedbackClicked() {
    cg::ui::custom::EventManager::instance()->dispatch("ui_feedback", "");
}

void CustomWindow::onFloatButtonExitGameClicked() {
    if (m_delegate) m_delegate->onRequestExit();
}

void CustomWindow::onClipboardDataChanged() { emit toClipboardDataChange(); }

// ---- loading and resolution tips ----

void CustomWindow::showNoticeTips() {
    // Without a local configuration the loading tip counts as not yet shown and appears. The tip
    // is limited to two games, and the early return below postpones the resolution tip and the
    // maintenance notices to onCloseGameTips.
    auto config = localConfig(m_gameId);
    bool shown = config ? config->getShowGameTips() : false;
    if ((m_gameId == "400016" || m_gameId == "100029") && !shown) {
        m_gameTip = new QLabel(this);
        m_gameTip->setObjectName(QStringLiteral("game_tip"));
        m_gameTip->setStyleSheet(QStringLiteral(
            "QLabel { padding-left: 19px; padding-right: 50px; background: rgba(0, 0, 0, 0.9);"
            " border: 1px solid rgba(255, 255, 255, 0.20); font-family: \"微软雅黑\"; font-size: 14px;"
            " color: white; }"));
        m_gameTip->setText(QString::fromUtf8("游戏加载大约需要1-2分钟，黑屏时间请耐心等待。"));
        // adjustSize finds the width that the text and its padding need; then the height is fixed
        // at 60.
        m_gameTip->adjustSize();
        m_gameTip->setFixedSize(m_gameTip->width(), 60);
        m_gameTip->move((width() - m_gameTip->width()) / 2, kNoticeTop);
        m_gameTip->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        m_gameTip->show();

        // A child of the window rather than of the tip, so it has to be moved, shown and removed
        // separately from it.
        m_gameTipClose = addTipClose(this);
        m_gameTipClose->setObjectName(QStringLiteral("game_tip_close"));
        // (tip width + window width) / 2 is the tip's right edge, and the button starts 50 left of
        // it, in the padding. In a window of 1024 a tip of 424 ends at 724 and the button starts
        // at 674. Its top is 47 + (60 - 30) / 2 = 62.
        m_gameTipClose->move((m_gameTip->width() + width()) / 2 - 50, 62);
        m_gameTipClose->show();
        connect(m_gameTipClose, &QPushButton::clicked, this, &CustomWindow::onCloseGameTips);
        return;
    }
    showResolutionTip();
    initMaintainTips();
}

void CustomWindow::onCloseGameTips() {
    // Deleted later: the close button's own click is still on the stack.
    for (QWidget* w : {static_cast<QWidget*>(m_gameTip), static_cast<QWidget*>(m_gameTipClose)}) {
        if (!w) continue;
        w->hide();
        // Detached from the window, so that deleteLater alone is responsible for the widget.
        w->setParent(nullptr);
        w->deleteLater();
    }
    // Cleared at once, so a resize before the delayed deletion does not touch the widgets.
    m_gameTip = nullptr;
    m_gameTipClose = nullptr;
    // Remembered so that later starts skip the tip. The two calls after it are the steps that
    // showNoticeTips left out.
    if (auto config = localConfig(m_gameId)) config->setShowGameTips(true);
    showResolutionTip();
    initMaintainTips();
}

// Warns when the monitor is larger than the first resolution in the game's list, and larger in
// both directions. If that entry is 1920 by 1080, a monitor of 2560 by 1440 gets the tip, while
// 1920 by 1200 does not because the widths are equal. A missing game configuration or an empty
// list gives no tip.
void CustomWindow::showResolutionTip() {
    auto config = localConfig(m_gameId);
    if (config && config->getResolutionTipExposed()) return;
    auto cloud = cg::client::config::CloudConfigManager::getInstance();
    auto game = cloud ? cloud->getGameCloudConfig(m_gameId.c_str()) : nullptr;
    if (!game) return;
    std::vector<cg::client::config::Resolution> list = game->getResolutionList();
    if (list.empty()) return;
    const cg::client::config::Resolution first = list.front();
    corekit::RECT monitor = corekit::resolution::getMonitorRectFromWindow(winId());
    if (!(monitor.right - monitor.left > static_cast<long>(first.width) &&
          monitor.bottom - monitor.top > static_cast<long>(first.height)))
        return;

    // Removes a tip that is still up, since its pointer is overwritten next.
    hideResolutionTip();
    m_resolutionTip = new QLabel(this);
    m_resolutionTip->setObjectName(QStringLiteral("resolution_tip"));
    m_resolutionTip->setStyleSheet(QStringLiteral(
        "QLabel { background: rgba(0, 0, 0, 128); border-radius: 4px; font-family: \"微软雅黑\";"
        " font-size: 18px; color: white; }"));
    m_resolutionTip->setText(
        QString::fromUtf8("目前尚未支持大于%1x%2的分辨率，建议切换显示器分辨率或调整云游戏为窗口模式")
            .arg(first.width)
            .arg(first.height));
    m_resolutionTip->adjustSize();
    // The text is centred, so the extra 30 gives 15 pixels on each side.
    m_resolutionTip->setFixedSize(m_resolutionTip->width() + 30, 44);
    m_resolutionTip->move((width() - m_resolutionTip->width()) / 2, kNoticeTop);
    m_resolutionTip->setAlignment(Qt::AlignCenter);
    m_resolutionTip->show();

    m_resolutionTipTimer->setCallback([this] { onResolutionTipTimeout(); });
    m_resolutionTipTimer->setSingleShot(true);
    m_resolutionTipTimer->setInterval(kResolutionTipMs);
    m_resolutionTipTimer->start();
}

// The tip is marked as seen only after its full time. If a maintenance tip pushes it away earlier,
// the flag stays unset and the tip can appear again at the next start.
void CustomWindow::onResolutionTipTimeout() {
    if (auto config = localConfig(m_gameId)) config->setResolutionTipExposed(true);
    hideResolutionTip();
}

void CustomWindow::hideResolutionTip() {
    m_resolutionTipTimer->stop();
    if (!m_resolutionTip) return;
    m_resolutionTip->hide();
    m_resolutionTip->setParent(nullptr);
    // Deleted immediately, as its callers run from timers and slots and not from an event of the
    // label itself.
    delete m_resolutionTip;
    m_resolutionTip = nullptr;
}

// ---- maintenance notices ----

void CustomWindow::initMaintainTips() {
    // A second call would otherwise create the widgets again and connect each signal twice.
    if (m_maintainTipsUp) return;
    m_importantTip = new QWidget(this);
    m_importantTip->setObjectName(QStringLiteral("tip_important_bg"));
    m_importantTip->setAttribute(Qt::WA_StyledBackground);
    m_importantTip->setStyleSheet(
        QStringLiteral("#tip_important_bg { background: rgba(0, 0, 0, 128); border-radius: 4px; }"));
    m_importantTip->setFixedSize(kTipWidth, kTipHeight);
    m_importantTip->move((width() - kTipWidth) / 2, kTipTop);
    m_importantTipLabel = new QLabel(m_importantTip);
    m_importantTipLabel->setObjectName(QStringLiteral("tip_important_text"));
    m_importantTipLabel->setFixedSize(600, kTipHeight);
    m_importantTipLabel->move(20, 0);
    m_importantTipLabel->setStyleSheet(
        QStringLiteral("background: transparent; font-family: \"微软雅黑\"; font-size: 14px; color: white;"));
    m_importantTipLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QPushButton* close = addTipClose(m_importantTip);
    close->setObjectName(QStringLiteral("tip_important_close"));
    // Puts the button at x = 672 - 30 - 22 = 620, exactly where the text label, 600 wide from 20,
    // ends. Its y is 15, half of what the height of 60 leaves.
    close->move(kTipWidth - 30 - 22, (kTipHeight - 30) / 2);
    connect(close, &QPushButton::clicked, this, &CustomWindow::onHideTipImportant);
    m_importantTip->hide();

    m_normalTip = new QLabel(this);
    m_normalTip->setObjectName(QStringLiteral("tip_normal"));
    m_normalTip->setStyleSheet(QStringLiteral(
        "QLabel { background: rgba(0, 0, 0, 128); border-radius: 4px; font-family: \"微软雅黑\";"
        " font-size: 14px; color: white; }"));
    m_normalTip->setFixedSize(kTipWidth, kTipHeight);
    // The same place and size as the important tip, so the show slots must keep the two from being
    // visible together.
    m_normalTip->move((width() - kTipWidth) / 2, kTipTop);
    m_normalTip->setAlignment(Qt::AlignCenter);
    m_normalTip->hide();

    // Queued connections copy their arguments by way of the meta-type system, which looks the
    // types up by these names. With an unregistered type Qt prints a warning and the slot is not
    // called.
    qRegisterMetaType<int64_t>("int64_t");
    qRegisterMetaType<MAINTAINSERVICE_GLOBAL_STATUS>("MAINTAINSERVICE_GLOBAL_STATUS");
    qRegisterMetaType<MAINTAINSERVICE_GAME_STATUS>("MAINTAINSERVICE_GAME_STATUS");
    // Queued, so the slots run from the event loop and not inside the dispatcher's own call. A
    // handler that ends in uninitMaintainTips therefore does not tear the dispatcher down while it
    // is emitting.
    connect(&m_dispatcher, &CustomWindowMaintainDispatcher::toMaintain, this, &CustomWindow::onMaintain,
            Qt::QueuedConnection);
    connect(&m_dispatcher, &CustomWindowMaintainDispatcher::toShowTipImportant, this,
            &CustomWindow::onShowTipImportant, Qt::QueuedConnection);
    connect(&m_dispatcher, &CustomWindowMaintainDispatcher::toHideTipImportant, this,
            &CustomWindow::onHideTipImportant, Qt::QueuedConnection);
    connect(&m_dispatcher, &CustomWindowMaintainDispatcher::toShowTipNormal, this,
            &CustomWindow::onShowTipNormal, Qt::QueuedConnection);
    connect(&m_dispatcher, &CustomWindowMaintainDispatcher::toHideTipNormal, this,
            &CustomWindow::onHideTipNormal, Qt::QueuedConnection);
    m_maintainTipsUp = true;
    // Called last, when widgets and connections are in place, so that no early signal is lost.
    m_dispatcher.init(m_gameId);
}

// The dispatcher is stopped and disconnected before the widgets go. Calls already queued can still
// be delivered after the disconnect, and the tip slots therefore check their pointers.
void CustomWindow::uninitMaintainTips() {
    m_dispatcher.uninit();
    disconnect(&m_dispatcher, nullptr, this, nullptr);
    delete m_normalTip;
    m_normalTip = nullptr;
    delete m_importantTip;
    m_importantTip = nullptr;
    // The label was a child of the important tip and has just been deleted with it, so only the
    // pointer is cleared.
    m_importantTipLabel = nullptr;
    m_maintainTipsUp = false;
}

void CustomWindow::onShowTipImportant(QString text) {
    if (!m_importantTip) return;
    // The resolution tip lies from 47 to 91 and these tips from 33 to 93, so they would overlap.
    hideResolutionTip();
    if (m_normalTip && m_normalTip->isVisible()) m_normalTip->hide();
    m_importantTipLabel->setText(text);
    m_importantTip->show();
}

void CustomWindow::onHideTipImportant() {
    if (m_importantTip) m_importantTip->hide();
}

void CustomWindow::onShowTipNormal(QString text) {
    if (!m_normalTip) return;
    hideResolutionTip();
    // The important tip has precedence: a normal notice that arrives while it is up is dropped,
    // not kept for later. The final countdown gets through because the dispatcher withdraws the
    // important tip when it starts.
    if (m_importantTip && m_importantTip->isVisible()) return;
    m_normalTip->setText(text);
    m_normalTip->show();
}

void CustomWindow::onHideTipNormal() {
    if (m_normalTip) m_normalTip->hide();
}

void CustomWindow::onMaintain(MAINTAINSERVICE_GLOBAL_STATUS globalStatus, int64_t globalOffline,
                              int64_t globalOnline, MAINTAINSERVICE_GAME_STATUS gameStatus,
                              int64_t gameOffline, int64_t gameOnline) {
    if (m_delegate)
        m_delegate->onMaintainStatus(globalStatus, globalOffline, globalOnline, gameStatus, gameOffline,
                                     gameOnline);
}

// ---- reconnect notices ----

void CustomWindow::notifyConnecting() {
    // Centred on each call, since a resize does not move this panel.
    m_reconnectingTip->move((width() - m_reconnectingTip->width()) / 2,
                            (height() - m_reconnectingTip->height()) / 2);
    log("CustomWindow::notifyConnecting", __LINE__, "reconnecting notify");
    if (m_reconnectingTip->isVisible()) {
        // The "reconnected" notice is still up while its hide timer runs: the
        // connection is lost again, so the notice says so again.
        if (!m_reconnectHideTimer->isActive()) {
            log("CustomWindow::notifyConnecting", __LINE__, "reconnecting notify is isVisible");
            return;
        }
        // Otherwise the timer of the earlier "reconnected" notice would soon hide the new one.
        m_reconnectHideTimer->stop();
    }
    showReconnecting();
}

void CustomWindow::showReconnecting() {
    m_reconnectingTip->show();
    m_reconnectingText->setText(QString::fromUtf8("与服务器断开连接，正在重连中..."));
    m_reconnectingBk->setPixmap(QPixmap(QStringLiteral(":/reconnectingimage/reconnecting_bk.png")));
    // The background has to stay below the text and the animation, which are its siblings.
    m_reconnectingBk->lower();
    m_reconnectMovie.stop();
    m_reconnectMovie.setFileName(QStringLiteral(":/reconnectingimage/reconnecting_movie.gif"));
    m_reconnectingMovieLabel->setMovie(&m_reconnectMovie);
    // The speed is a percentage, so 750 plays the animation 7.5 times as fast as stored.
    m_reconnectMovie.setSpeed(750);
    m_reconnectMovie.start();
    m_reconnectingMovieLabel->show();
}

void CustomWindow::notifyConnected() {
    // A connection made without a loss before it gets no notice, as the panel is not visible then.
    if (!m_reconnectingTip->isVisible()) return;
    log("CustomWindow::notifyConnected", __LINE__, "reconnecting notify close");
    m_reconnectingMovieLabel->hide();
    m_reconnectMovie.stop();
    m_reconnectingText->setText(QString::fromUtf8("已重新连接服务器成功"));
    m_reconnectingBk->setPixmap(QPixmap(QStringLiteral(":/reconnectingimage/reconnect_ok_bk.png")));
    m_reconnectingBk->lower();
    m_reconnectHideTimer->setInterval(kReconnectedMs);
    // While this timer runs, the visible panel means "reconnected"; notifyConnecting relies on
    // that to tell it from a reconnect still in progress.
    m_reconnectHideTimer->start();
}

void CustomWindow::ReconnectNotifyhideTimer() {
    m_reconnectHideTimer->stop();
    m_reconnectingTip->hide();
}

// ---- cursor ----

bool CustomWindow::setGameCursorVisible(bool visible) {
    // While the cursor is hidden the float button lets mouse events through, so clicks at its
    // position go to the game.
    if (m_floatButton) m_floatButton->setTransparentForMouseEvents(!visible);
    setCursor(visible ? m_gameCursor : QCursor(Qt::BlankCursor));
    return true;
}

// Only unlocking acts here, by making the float button clickable again. Locking leaves the button
// as setGameCursorVisible last set it.
void CustomWindow::setCursorLocked(bool locked) {
    if (!locked && m_floatButton) m_floatButton->setTransparentForMouseEvents(false);
}

void CustomWindow::moveCursorTo(float x, float y) {
    // Turns a fraction of the window into a pixel from 1 to size - 2, which keeps the cursor off
    // the border. At a width of 1024, 0 gives 1, 0.5 gives 512, and 1.0 gives 1024, cut to 1022.
    auto place = [](int size, float fraction) {
        int p = static_cast<int>(size * fraction);
        if (p < 1) return 1;
        return std::min(p, size - 2);
    };
    QCursor::setPos(mapToGlobal(QPoint(place(width(), x), place(height(), y))));
}

// ---- events ----

void CustomWindow::setShortcutTexts(const std::string& fullScreen, const std::string& unlockCursor) {
    m_fullScreenShortcutText = fullScreen;
    m_unlockCursorShortcutText = unlockCursor;
}

void CustomWindow::deliverRawInput(const NativeRawMouse& input) {
    // The pointer refers to the caller's object, so a receiver that needs the data later has to
    // copy it.
    if (m_delegate) m_delegate->onRawInput(&input);
}

void CustomWindow::mousePressEvent(QMouseEvent* event) {
    // The delegate sees the event before the base class, whose default handler may change its
    // accepted state. Release and wheel keep the same order.
    if (m_delegate) m_delegate->onMousePressEvent(event);
    QMainWindow::mousePressEvent(event);
}

void CustomWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (m_delegate) m_delegate->onMouseReleaseEvent(event);
    QMainWindow::mouseReleaseEvent(event);
}

void CustomWindow::wheelEvent(QWheelEvent* event) {
    if (m_delegate) m_delegate->onWheelEvent(event);
    QMainWindow::wheelEvent(event);
}

// Keys reach the delegate through eventFilter, at the window.
void CustomWindow::keyPressEvent(QKeyEvent* event) { QMainWindow::keyPressEvent(event); }
void CustomWindow::keyReleaseEvent(QKeyEvent* event) { QMainWindow::keyReleaseEvent(event); }

void CustomWindow::focusInEvent(QFocusEvent* event) {
    log("CustomWindow::focusInEvent", __LINE__, "[ccccccccccccc]focus in");
    // Focus changes also reach the delegate through handleXcbEvent, so it may hear of one change
    // by both paths.
    if (m_delegate) m_delegate->onFocusIn();
    QMainWindow::focusInEvent(event);
}

void CustomWindow::focusOutEvent(QFocusEvent* event) {
    log("CustomWindow::focusOutEvent", __LINE__, "[ccccccccccccc]focus out");
    if (m_delegate) m_delegate->onFocusOut();
    QMainWindow::focusOutEvent(event);
}

void CustomWindow::paintEvent(QPaintEvent*) {
    // Alpha 1, not 0: a fully transparent window lets the clicks through to
    // whatever lies below it on some compositors.
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 1));
}

// Repeats the layout of buildForm for the new size. At 1280 by 720 the status box goes to 1137,
// 692, the detail strip to 559, 692 and the network warning to y = 665, one pixel above the box.
// Tips and the float button may not exist yet, hence the null checks.
void CustomWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    const int W = event->size().width();
    const int H = event->size().height();
    m_status->move(W - m_status->width() - 5, H - m_status->height() - 5);
    m_statusDetail->move(m_status->x() - m_statusDetail->width() - 5, m_status->y());
    if (m_countdownContent->isVisible())
        m_countdownContent->move((W - m_countdownContent->width()) / 2,
                                 (H - m_countdownContent->height()) / 2);
    if (m_resolutionTip) m_resolutionTip->move((W - m_resolutionTip->width()) / 2, kNoticeTop);
    if (m_gameTip) {
        m_gameTip->move((W - m_gameTip->width()) / 2, kNoticeTop);
        if (m_gameTipClose) m_gameTipClose->move((m_gameTip->width() + W) / 2 - 50, 62);
    }
    m_netbad->move(W - m_netbad->width() - 5, H - m_netbad->height() - 29);
    if (m_floatButton) {
        // Keeps its position unless the window has become too small for it; then it is pulled back
        // to the right or bottom edge.
        QPoint p = m_floatButton->pos();
        if (p.x() > W - m_floatButton->width()) p.setX(W - m_floatButton->width());
        if (p.y() > H - m_floatButton->height()) p.setY(H - m_floatButton->height());
        m_floatButton->move(p);
    }
    if (m_importantTip) m_importantTip->move((W - m_importantTip->width()) / 2, kTipTop);
    if (m_normalTip) m_normalTip->move((W - m_normalTip->width()) / 2, kTipTop);
    m_userId->move(5, H - m_userId->height() - 5);
}

void CustomWindow::closeEvent(QCloseEvent* event) {
    log("CustomWindow::closeEvent", __LINE__, "CustomWindow::closeEvent");
    // Closing the window is only a request, handled like the exit entry of the float button.
    if (m_delegate) m_delegate->onRequestExit();
    // The frame stays open until the game ends.
    event->ignore();
}

bool CustomWindow::nativeEvent(const QByteArray& eventType, void* message, long* result) {
    // The event is only observed here. It still goes to the base class and Qt handles it as usual.
    if (message && eventType == "xcb_generic_event_t") handleXcbEvent(message);
    return QMainWindow::nativeEvent(eventType, message, result);
}

bool CustomWindow::eventFilter(QObject* watched, QEvent* event) {
    // Qt sends each key to the window first, then to the focus widget; only
    // the window's copy is taken, whichever child has the focus.
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) && watched &&
        watched == static_cast<QObject*>(windowHandle())) {
        // On X11 the native scan code is the X keycode and the native modifiers are the event's
        // state mask. The key is read and not consumed, so it continues on its normal way through
        // Qt.
        const auto* key = static_cast<const QKeyEvent*>(event);
        handleKey(key->nativeScanCode(), key->nativeModifiers(), event->type() == QEvent::KeyPress,
                  key->isAutoRepeat());
    }
    return QMainWindow::eventFilter(watched, event);
}

void CustomWindow::handleKey(uint32_t keycode, uint32_t state, bool down, bool autoRepeat) {
    // X keycodes have 8 bits. The limit also keeps the index into m_keysDown within 0 to 255.
    if (keycode > 255) return;
    // X reports the modifiers as they were just before the event. With Alt on Mod1, pressing Alt
    // alone therefore gives KeyDown, while its release gives SysKeyUp.
    const bool alt = (state & XCB_MOD_MASK_1) != 0;
    NativeKeyMessage msg;
    msg.keycode = keycode;
    msg.state = state;
    if (down) {
        msg.type = alt ? NativeKeyMessage::SysKeyDown : NativeKeyMessage::KeyDown;
        // With detectable repeat a held key arrives as presses without releases, so a press of a
        // key already down counts as a repeat. The bit is tested before it is set; the other way
        // round even a first press would look repeated.
        msg.autoRepeat = autoRepeat || m_keysDown.test(keycode);
        m_keysDown.set(keycode);
        if (m_delegate) m_delegate->onKeyDown(&msg);
    } else {
        // Without detectable repeat (see the constructor) the server repeats
        // a held key as a release and a press, which Qt marks as a repeat
        // when it can pair them. That release is not passed on, so a held key
        // gives repeated key-downs and one key-up, as the game expects.
        if (autoRepeat) return;
        msg.type = alt ? NativeKeyMessage::SysKeyUp : NativeKeyMessage::KeyUp;
        m_keysDown.reset(keycode);
        if (m_delegate) m_delegate->onKeyUp(&msg);
    }
}

void CustomWindow::handleXcbEvent(const void* message) {
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client, so it is masked out to treat both kinds
    // alike: 0x89 becomes 9, a focus-in.
    switch (event->response_type & ~0x80) {
        case XCB_FOCUS_IN:
        case XCB_FOCUS_OUT: {
            // xcb uses one structure for focus-in and focus-out, so the cast fits both cases.
            const auto* focus = static_cast<const xcb_focus_in_event_t*>(message);
            // The pointer's position and keyboard grabs (popup menus) move the X
            // focus without changing which window is active.
            if (focus->detail == XCB_NOTIFY_DETAIL_POINTER || focus->detail == XCB_NOTIFY_DETAIL_INFERIOR ||
                focus->mode == XCB_NOTIFY_MODE_GRAB || focus->mode == XCB_NOTIFY_MODE_UNGRAB)
                break;
            if ((event->response_type & ~0x80) == XCB_FOCUS_OUT) {
                // Keys released while another window has the focus never reach us.
                m_keysDown.reset();
                if (m_delegate) m_delegate->onFocusOut();
            } else {
                focusInFromWindowSystem();
            }
            break;
        }
        case XCB_MOTION_NOTIFY: {
            const auto* motion = static_cast<const xcb_motion_notify_event_t*>(message);
            // The coordinates are signed in the event and passed on as their 16-bit pattern. A
            // position 5 pixels left of the window arrives as 65531, and the receiver has to read
            // it back as signed.
            if (m_delegate)
                m_delegate->onMouseMove(static_cast<uint16_t>(motion->event_x),
                                        static_cast<uint16_t>(motion->event_y));
            break;
        }
        case XCB_GE_GENERIC: {
            const auto* ge = static_cast<const xcb_ge_generic_event_t*>(message);
            // Generic events of different extensions share this response type, so the extension's
            // opcode is compared as well. The event type is tested first, which delays the lookup
            // until a candidate appears. An opcode of -1 matches nothing, as the field is an
            // unsigned byte.
            if (ge->event_type != kXiMotion || ge->extension != xinputOpcode()) break;
            const auto* xi = static_cast<const XiDeviceEvent*>(message);
            // Shifting right by 16 drops the fraction of the fixed-point value: 0x00648000 is
            // 100.5 and gives 100.
            if (m_delegate)
                m_delegate->onMouseMove(static_cast<uint16_t>(xi->event_x >> 16),
                                        static_cast<uint16_t>(xi->event_y >> 16));
            break;
        }
        default:
            break;
    }
}

void CustomWindow::focusInFromWindowSystem() {
    // The cursor position is in screen coordinates and is mapped into the window first. Focus
    // gained while the pointer is outside the frame is not reported from here.
    if (m_delegate && rect().contains(mapFromGlobal(QCursor::pos()))) m_delegate->onFocusIn();
}
