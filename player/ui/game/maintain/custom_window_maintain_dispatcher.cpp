/*
 * Compares each reported maintenance status with the last one kept and turns a difference into tip
 * signals, armed timers or the exit signal. init() installs the timer callbacks, connects to the
 * poller and starts it; from then on onChangeStatus() is the entry point, which stops what the old
 * window left running, stores the new values and then announces a cancellation, emits toMaintain
 * or calls scheduleTimers(). The timeout handlers carry on from there, reading the shared
 * m_offlineTime, m_planned and m_gameOnly. Interval, countdown and change notices share one normal
 * tip, so the handlers check which of its timers are active before they show or hide it.
 */
#include "player/ui/game/maintain/custom_window_maintain_dispatcher.h"

#include "gamelink/base/time.h"
#include "gamelink/report/report_log.h"

#include <QMetaType>

#include <climits>
#include <ctime>

namespace {

constexpr int64_t kImportantTipLatestMs = 10800000;  // 3 h before the window
constexpr int64_t kCountdownMs = 600000;             // 10 min before the window
// Must stay a whole multiple of kIntervalTipPeriodMs: the first notice of a far window comes at
// this distance and the rest follow by period, here at 120, 90, 60 and 30 minutes before the
// window.
constexpr int64_t kIntervalTipsFromMs = 7200000;     // 2 h before the window
constexpr int kIntervalTipPeriodMs = 1800000;        // 30 min
constexpr int kTipShowMs = 20000;
constexpr int kCountdownPeriodMs = 1000;

QString grey(const QString& text) {
    return QStringLiteral("<font style ='color:#DADADA;'>") + text + QStringLiteral("</font>");
}

QString highlighted(const QString& text) {
    return QStringLiteral("<font style ='color:#00D7FF;'>") + text + QStringLiteral("</font>");
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const QString& noticeTitle() {
    static const QString title = QString::fromUtf8("【停机维护通知】");
    return title;
}

}  // namespace

// Creates the timers here, not in init(), because stopAllTimers() dereferences them and the
// destructor calls it even when init() never ran. They have no callback until init() sets one.
CustomWindowMaintainDispatcher::CustomWindowMaintainDispatcher(QObject* parent, MaintainService* service,
                                                               IMaintainClock* clock)
    : QObject(parent), m_service(service), m_clock(clock != nullptr ? clock : systemMaintainClock()) {
    m_maintainTimer = m_clock->createTimer();
    m_tipIntervalBeginTimer = m_clock->createTimer();
    m_tipIntervalShowTimer = m_clock->createTimer();
    m_tipIntervalHideTimer = m_clock->createTimer();
    m_tipCountdownBeginTimer = m_clock->createTimer();
    m_tipCountdownShowTimer = m_clock->createTimer();
    m_tipChangeHideTimer = m_clock->createTimer();
}

CustomWindowMaintainDispatcher::~CustomWindowMaintainDispatcher() {
    stopAllTimers();
    // m_service may still be null if init() never ran. The poller itself is not stopped here;
    // uninit() does that.
    if (m_connected && m_service != nullptr) disconnect(m_service, nullptr, this, nullptr);
}

// Can be called again: the poller is stopped first, and timers and callbacks are simply set anew.
// The stored status is not cleared, so after a second init() without uninit() the next status is
// still compared with the old one.
bool CustomWindowMaintainDispatcher::init(std::string gameId) {
    if (m_service == nullptr) m_service = Singleton<MaintainService>::instance();
    m_service->stop();

    // A queued connection copies its arguments by registered type, so these names must be known to
    // Qt before the poller's first signal. They match the spelling used in the signal's parameter
    // list.
    qRegisterMetaType<int64_t>("int64_t");
    qRegisterMetaType<MAINTAINSERVICE_GLOBAL_STATUS>("MAINTAINSERVICE_GLOBAL_STATUS");
    qRegisterMetaType<MAINTAINSERVICE_GAME_STATUS>("MAINTAINSERVICE_GAME_STATUS");

    m_maintainTimer->setSingleShot(true);
    m_tipIntervalBeginTimer->setSingleShot(true);
    m_tipIntervalShowTimer->setSingleShot(false);
    m_tipIntervalShowTimer->setInterval(kIntervalTipPeriodMs);
    m_tipIntervalHideTimer->setSingleShot(true);
    m_tipIntervalHideTimer->setInterval(kTipShowMs);
    m_tipCountdownBeginTimer->setSingleShot(true);
    m_tipCountdownShowTimer->setSingleShot(false);
    m_tipCountdownShowTimer->setInterval(kCountdownPeriodMs);
    m_tipChangeHideTimer->setSingleShot(true);
    m_tipChangeHideTimer->setInterval(kTipShowMs);

    m_maintainTimer->setCallback([this] { onMaintainTimerTimeout(); });
    m_tipIntervalBeginTimer->setCallback([this] { onTipIntervalBeginTimerTimeout(); });
    m_tipIntervalShowTimer->setCallback([this] { onTipIntervalShowTimerTimeout(); });
    m_tipIntervalHideTimer->setCallback([this] { onTipIntervalHideTimerTimeout(); });
    m_tipCountdownBeginTimer->setCallback([this] { onTipCountdownBeginTimerTimeout(); });
    m_tipCountdownShowTimer->setCallback([this] { onTipCountdownShowTimerTimeout(); });
    m_tipChangeHideTimer->setCallback([this] { onTipChangeHideTimerTimeout(); });

    // A second connection would deliver each status twice. Connecting before start() means that a
    // status emitted during the start is not missed.
    if (!m_connected) {
        connect(m_service, &MaintainService::toChangeStatus, this,
                &CustomWindowMaintainDispatcher::onChangeStatus);
        m_connected = true;
    }
    return m_service->start(gameId);
}

void CustomWindowMaintainDispatcher::uninit() {
    if (m_service != nullptr) {
        m_service->stop();
        if (m_connected)
            disconnect(m_service, &MaintainService::toChangeStatus, this,
                       &CustomWindowMaintainDispatcher::onChangeStatus);
    }
    m_connected = false;
    stopAllTimers();
    // The callbacks capture this; dropping them leaves the timers inert until init() installs them
    // again.
    for (IMaintainTimer* timer :
         {m_maintainTimer.get(), m_tipIntervalBeginTimer.get(), m_tipIntervalShowTimer.get(),
          m_tipIntervalHideTimer.get(), m_tipCountdownBeginTimer.get(), m_tipCountdownShowTimer.get(),
          m_tipChangeHideTimer.get()})
        timer->setCallback(nullptr);
    resetFields();
}

// Returns to the values the members are declared with, where 1 is normal service for both
// statuses. Clearing m_initialized makes the next status count as a first one again, which decides
// anew about the important tip.
void CustomWindowMaintainDispatcher::resetFields() {
    m_globalStatus = 1;
    m_globalOfflineTime = 0;
    m_globalOnlineTime = 0;
    m_gameStatus = 1;
    m_gameOfflineTime = 0;
    m_gameOnlineTime = 0;
    m_initialized = false;
    m_planned = false;
    m_gameOnly = false;
    m_offlineTime = 0;
    m_onlineTime = 0;
    m_importantShown = false;
    m_maintainDeadline = Deadline();
    m_intervalBeginDeadline = Deadline();
    m_countdownBeginDeadline = Deadline();
}

// Does not hide a tip already on screen: with its hide timer stopped it would stay, so a caller
// that wants it gone must emit the hide signals. Stopping m_tipChangeHideTimer also ends the
// silence it imposes on the other notices.
void CustomWindowMaintainDispatcher::stopAllTimers() {
    m_maintainTimer->stop();
    m_tipIntervalBeginTimer->stop();
    m_tipIntervalShowTimer->stop();
    m_tipIntervalHideTimer->stop();
    m_tipCountdownBeginTimer->stop();
    m_tipCountdownShowTimer->stop();
    m_tipChangeHideTimer->stop();
}

void CustomWindowMaintainDispatcher::onChangeStatus(MAINTAINSERVICE_GLOBAL_STATUS global_status,
                                                    int64_t global_offline_time, int64_t global_online_time,
                                                    MAINTAINSERVICE_GAME_STATUS game_status,
                                                    int64_t game_offline_time, int64_t game_online_time) {
    // All six values take part, so a moved online time alone counts as a change. Before the first
    // status the fields hold normal service with zero times.
    const bool changed = m_globalStatus != global_status || m_globalOfflineTime != global_offline_time ||
                         m_globalOnlineTime != global_online_time || m_gameStatus != game_status ||
                         m_gameOfflineTime != game_offline_time || m_gameOnlineTime != game_online_time;
    if (!m_initialized) {
        // A first status of normal service: a window announced later gets
        // no important tip.
        if (!changed) m_importantShown = true;
        m_initialized = true;
    }
    if (!changed) return;

    // The old values are needed after the overwrite below: the cancel notice quotes the withdrawn
    // window, and the change notice is given only if a window was known before.
    const int oldGlobalStatus = m_globalStatus;
    const int64_t oldGlobalOffline = m_globalOfflineTime;
    const int64_t oldGlobalOnline = m_globalOnlineTime;
    const int oldGameStatus = m_gameStatus;
    const int64_t oldGameOffline = m_gameOfflineTime;
    const int64_t oldGameOnline = m_gameOnlineTime;
    stopAllTimers();
    // The hide timers were just stopped, so tips of the old window have to be taken down here.
    emit toHideTipImportant();
    emit toHideTipNormal();
    m_globalStatus = global_status;
    m_globalOfflineTime = global_offline_time;
    m_globalOnlineTime = global_online_time;
    m_gameStatus = game_status;
    m_gameOfflineTime = game_offline_time;
    m_gameOnlineTime = game_online_time;

    if (bothNormal()) {
        m_planned = false;
        m_gameOnly = false;
        m_offlineTime = 0;
        m_onlineTime = 0;
        // The notice names the global window if there was one, otherwise the game's, the same
        // precedence as when a window is planned.
        const bool global = oldGlobalStatus != 1;
        showChangeTip(QString::fromUtf8("【停机维护取消通知】") +
                      grey(global ? QString::fromUtf8("云游戏停机维护已取消（原维护时间 ")
                                  : QString::fromUtf8("游戏停机维护已取消（原维护时间 ")) +
                      formatTime(global ? oldGlobalOffline : oldGameOffline) + QStringLiteral(" - ") +
                      formatTime(global ? oldGlobalOnline : oldGameOnline) + grey(QString::fromUtf8("）")));
        return;
    }

    m_planned = true;
    // A global window takes precedence: when both statuses differ from normal, its times drive the
    // timers and the texts speak of the whole service.
    if (m_globalStatus != 1) {
        m_gameOnly = false;
        m_offlineTime = m_globalOfflineTime;
        m_onlineTime = m_globalOnlineTime;
    } else {
        m_gameOnly = true;
        m_offlineTime = m_gameOfflineTime;
        m_onlineTime = m_gameOnlineTime;
    }

    const int64_t now = m_clock->nowMs();
    // Statuses 0 and 2 count as begun whatever their times say; status 3 counts only once its
    // offline time is reached, and otherwise stays a future window for the timers.
    const bool globalNow =
        m_globalStatus == 0 || m_globalStatus == 2 || (m_globalStatus == 3 && now >= m_globalOfflineTime);
    const bool gameNow =
        m_gameStatus == 0 || m_gameStatus == 2 || (m_gameStatus == 3 && now >= m_gameOfflineTime);
    // No timer is armed on this path. The six values stay stored, so the same status reported
    // again is dropped as unchanged and does not emit toMaintain a second time, unlike after
    // onMaintainTimerTimeout().
    if (globalNow || gameNow) {
        report_log(REPORT_LOG_INFO, __FILE__, "CustomWindowMaintainDispatcher::onChangeStatus", __LINE__,
                   "need maintain now");
        emit toMaintain(static_cast<MAINTAINSERVICE_GLOBAL_STATUS>(m_globalStatus), m_globalOfflineTime,
                        m_globalOnlineTime, static_cast<MAINTAINSERVICE_GAME_STATUS>(m_gameStatus),
                        m_gameOfflineTime, m_gameOnlineTime);
        return;
    }

    scheduleTimers();

    if (!m_importantShown) {
        report_log(REPORT_LOG_INFO, __FILE__, "CustomWindowMaintainDispatcher::onChangeStatus", __LINE__,
                   "need show important tip");
        // The important tip gets one turn, used up even when the window is out of range. A first
        // status five hours ahead shows nothing here, and a later move to two hours ahead gives
        // the change notice instead.
        if (now + kCountdownMs < m_offlineTime && m_offlineTime <= now + kImportantTipLatestMs)
            showImportantTip();
        else
            m_importantShown = true;
    }
    // Comes after scheduleTimers() and showImportantTip(): the change tip replaces a countdown
    // text shown just before, and its running hide timer would make showImportantTip() return at
    // once.
    if (m_importantShown && !(oldGlobalStatus == 1 && oldGameStatus == 1)) {
        const bool global = m_globalStatus == 3;
        showChangeTip(QString::fromUtf8("【停机维护变更通知】") +
                      grey(global ? QString::fromUtf8("云游戏停机维护已更改为 ")
                                  : QString::fromUtf8("游戏停机维护已更改为 ")) +
                      formatTime(global ? m_globalOfflineTime : m_gameOfflineTime) + QStringLiteral(" - ") +
                      formatTime(global ? m_globalOnlineTime : m_gameOnlineTime) +
                      grey(QString::fromUtf8(" 进行，带来不便敬请谅解 ")));
    }
}

// Stores the true due time beside the timer, so a clamped wait can be continued. For a window 30
// days ahead, 2592000000 ms, the first wait is 2147483647 ms and the second the remaining
// 444516353 ms. A due time already past gives an interval of 0.
void CustomWindowMaintainDispatcher::arm(IMaintainTimer& timer, Deadline& deadline, int64_t due,
                                         int64_t now) {
    int64_t interval = due - now;
    if (interval < 0) interval = 0;
    deadline.due = due;
    deadline.clamped = interval > INT_MAX;
    timer.setInterval(deadline.clamped ? INT_MAX : static_cast<int>(interval));
    timer.setSingleShot(true);
    timer.start();
}

// Each handler of a deadline timer calls this first and returns on true. An unclamped deadline
// gives false without a look at the clock, so the handler then runs even if it was called
// directly.
bool CustomWindowMaintainDispatcher::rearmIfEarly(IMaintainTimer& timer, Deadline& deadline) {
    if (!deadline.clamped) return false;
    const int64_t now = m_clock->nowMs();
    if (now >= deadline.due) return false;
    arm(timer, deadline, deadline.due, now);
    return true;
}

// Arms the exit, the countdown and the first time-remaining notice from one reading of the clock.
// Expects stopAllTimers() to have run and m_offlineTime to be set.
void CustomWindowMaintainDispatcher::scheduleTimers() {
    const int64_t now = m_clock->nowMs();
    const int64_t remaining = m_offlineTime - now;
    // scheduleTimers() may call the countdown handler directly below; a clamped flag left from an
    // earlier, far window would make that handler re-arm its timer for the old due time instead of
    // starting the countdown.
    m_intervalBeginDeadline = Deadline();
    m_countdownBeginDeadline = Deadline();
    arm(*m_maintainTimer, m_maintainDeadline, m_offlineTime, now);
    // Within the last 10 minutes the countdown starts at once, and no half-hour mark is left to
    // announce.
    if (remaining <= kCountdownMs) {
        onTipCountdownBeginTimerTimeout();
        return;
    }
    arm(*m_tipCountdownBeginTimer, m_countdownBeginDeadline, m_offlineTime - kCountdownMs, now);

    int64_t first = -1;  // delay of the first time-remaining notice, ms
    if (remaining > kIntervalTipsFromMs) {
        // With 3 hours left the first notice waits 3600000 ms, until 2 hours remain.
        first = remaining - kIntervalTipsFromMs;
    } else if (remaining >= kIntervalTipPeriodMs) {
        // The remainder is the way to the next half-hour mark: with 100 minutes left, 6000000 %
        // 1800000 = 600000, so the notice comes in 10 minutes, at 90 minutes left. Exactly on a
        // mark the remainder is 0 and the notice comes after 1 ms, not a half-hour later. Below 30
        // minutes first stays -1 and none is planned.
        first = remaining % kIntervalTipPeriodMs;
        if (first == 0) first = 1;
    }
    if (first >= 0) arm(*m_tipIntervalBeginTimer, m_intervalBeginDeadline, now + first, now);
}

// Has no hide timer: the tip stays until a status change, a change notice or the start of the
// countdown emits toHideTipImportant. The range is tested again on a fresh clock reading, and
// m_importantShown is set only if the tip was really emitted.
void CustomWindowMaintainDispatcher::showImportantTip() {
    if (bothNormal() || m_importantShown || m_tipChangeHideTimer->isActive()) return;
    emit toHideTipNormal();
    const int64_t now = m_clock->nowMs();
    if (!(now + kCountdownMs < m_offlineTime && m_offlineTime <= now + kImportantTipLatestMs)) return;
    emit toShowTipImportant(
        noticeTitle() + grey(m_gameOnly ? QString::fromUtf8("游戏将于 ") : QString::fromUtf8("云游戏将于 ")) +
        formatTime(m_offlineTime) + QStringLiteral(" - ") + formatTime(m_onlineTime) +
        grey(QString::fromUtf8(" 进行停机维护，带来不便敬请理解")));
    m_importantShown = true;
}

// Used for both change and cancel notices. While the hide timer started here is active, the
// interval and countdown handlers emit nothing, so this text keeps the normal tip for its 20 s.
void CustomWindowMaintainDispatcher::showChangeTip(const QString& text) {
    emit toHideTipImportant();
    emit toShowTipNormal(text);
    m_tipChangeHideTimer->setSingleShot(true);
    m_tipChangeHideTimer->setInterval(kTipShowMs);
    m_tipChangeHideTimer->start();
}

void CustomWindowMaintainDispatcher::onMaintainTimerTimeout() {
    if (rearmIfEarly(*m_maintainTimer, m_maintainDeadline)) return;
    // Copies are taken because the fields are reset before the signal goes out; a receiver that
    // calls back into this object already finds normal service stored.
    const int globalStatus = m_globalStatus;
    const int64_t globalOffline = m_globalOfflineTime;
    const int64_t globalOnline = m_globalOnlineTime;
    const int gameStatus = m_gameStatus;
    const int64_t gameOffline = m_gameOfflineTime;
    const int64_t gameOnline = m_gameOnlineTime;
    stopAllTimers();
    // A later status is compared with normal service, so the same window
    // reported again leads to the exit again.
    m_globalStatus = 1;
    m_globalOfflineTime = 0;
    m_globalOnlineTime = 0;
    m_gameStatus = 1;
    m_gameOfflineTime = 0;
    m_gameOnlineTime = 0;
    emit toMaintain(static_cast<MAINTAINSERVICE_GLOBAL_STATUS>(globalStatus), globalOffline, globalOnline,
                    static_cast<MAINTAINSERVICE_GAME_STATUS>(gameStatus), gameOffline, gameOnline);
}

void CustomWindowMaintainDispatcher::onTipIntervalBeginTimerTimeout() {
    if (rearmIfEarly(*m_tipIntervalBeginTimer, m_intervalBeginDeadline)) return;
    m_tipIntervalBeginTimer->stop();
    // The periodic timer would first fire after a full half-hour, so the first notice is shown
    // directly.
    onTipIntervalShowTimerTimeout();
    m_tipIntervalShowTimer->setSingleShot(false);
    m_tipIntervalShowTimer->setInterval(kIntervalTipPeriodMs);
    m_tipIntervalShowTimer->start();
}

void CustomWindowMaintainDispatcher::onTipIntervalShowTimerTimeout() {
    // A notice that falls due while a change notice is up is skipped, not postponed; the next one
    // comes with the following period.
    if (!m_planned || m_tipChangeHideTimer->isActive() || m_tipCountdownShowTimer->isActive()) return;
    const int64_t now = m_clock->nowMs();
    if (m_offlineTime <= now + kCountdownMs) return;
    // 15 s of slack so that a notice computed just before a half-hour mark
    // shows the whole half-hour.
    const int64_t rest = m_offlineTime - now + 15000;
    const int64_t hours = rest / 3600000;
    const int64_t minutes = (rest - hours * 3600000) / 60000;
    emit toShowTipNormal(noticeTitle() +
                         grey(m_gameOnly ? QString::fromUtf8("距离游戏停机维护还有 ")
                                         : QString::fromUtf8("距离云游戏停机维护还有 ")) +
                         highlighted(QString::number(hours) + QString::fromUtf8("小时") +
                                     QString::number(minutes) + QString::fromUtf8("分")) +
                         grey(QString::fromUtf8("，请注意合理安排游戏时间 ")));
    m_tipIntervalHideTimer->setSingleShot(true);
    m_tipIntervalHideTimer->setInterval(kTipShowMs);
    m_tipIntervalHideTimer->start();
}

void CustomWindowMaintainDispatcher::onTipIntervalHideTimerTimeout() {
    // A running countdown owns the normal tip, and hiding here would blank it until its next tick.
    if (!m_tipCountdownShowTimer->isActive()) emit toHideTipNormal();
}

// Reached from its timer or directly from scheduleTimers(). The interval timers are stopped first
// so that no half-hour notice or late hide disturbs the countdown, and the first text is shown at
// once instead of a second later.
void CustomWindowMaintainDispatcher::onTipCountdownBeginTimerTimeout() {
    if (rearmIfEarly(*m_tipCountdownBeginTimer, m_countdownBeginDeadline)) return;
    m_tipIntervalShowTimer->stop();
    m_tipIntervalHideTimer->stop();
    m_tipCountdownBeginTimer->stop();
    emit toHideTipImportant();
    onTipCountdownShowTimerTimeout();
    m_tipCountdownShowTimer->setSingleShot(false);
    m_tipCountdownShowTimer->setInterval(kCountdownPeriodMs);
    m_tipCountdownShowTimer->start();
}

void CustomWindowMaintainDispatcher::onTipCountdownShowTimerTimeout() {
    if (!m_planned || m_tipChangeHideTimer->isActive()) return;
    const int64_t now = m_clock->nowMs();
    // At exactly the offline time the text still shows 0 minutes 0 seconds; past it the last text
    // stays until toMaintain is handled.
    if (m_offlineTime < now) return;
    // The 100 ms absorb a slightly late tick: 599950 ms left becomes 600050 and shows 10 minutes 0
    // seconds rather than 9 minutes 59.
    const int64_t rest = m_offlineTime - now + 100;
    const int64_t minutes = rest / 60000;
    const int64_t seconds = (rest - minutes * 60000) / 1000;
    emit toShowTipNormal(noticeTitle() +
                         grey(m_gameOnly ? QString::fromUtf8("距离游戏停机维护还有 ")
                                         : QString::fromUtf8("距离云游戏停机维护还有 ")) +
                         highlighted(QString::number(minutes) + QString::fromUtf8("分") +
                                     QString::number(seconds) + QString::fromUtf8("秒")) +
                         grey(QString::fromUtf8("，维护期间无法进行游戏，玩家们注意提前下线 ")));
}

// If the countdown is running, its next tick puts its own text back within about a second.
void CustomWindowMaintainDispatcher::onTipChangeHideTimerTimeout() { emit toHideTipNormal(); }

QString CustomWindowMaintainDispatcher::formatTime(int64_t ms) const {
    const struct tm t = time_tm_local_from_ms(ms);
    // tm_mon counts from 0, hence the + 1. Month and day are unpadded, hour and minute have two
    // digits: 5 March, five past nine, gives 3月5日 09:05.
    return highlighted(QString::number(t.tm_mon + 1) + QString::fromUtf8("月") + QString::number(t.tm_mday) +
                       QString::fromUtf8("日 ") + QString::asprintf("%02d", t.tm_hour) + QStringLiteral(":") +
                       QString::asprintf("%02d", t.tm_min));
}
