#pragma once

// Turns the maintenance poller's status changes into timed notices for the
// in-game frame and, when a window begins, into the maintenance exit.
//
// For one known window (offline time ahead):
//   - between 3 hours and 10 minutes ahead, at a change while the important
//     tip has not had its turn: the important tip, once;
//   - from 2 hours ahead: a time-remaining notice at each whole half-hour
//     before the offline time, shown for 20 s;
//   - from 10 minutes ahead: a countdown replaced every second, the
//     important tip removed;
//   - at the offline time: toMaintain with the six values.
// A window that moves gives a change notice, a withdrawn one a cancel
// notice (20 s each; the other notices stay silent meanwhile). A status
// whose window has begun (status 2, or 3 with the offline time passed)
// gives toMaintain at once.
//
// Times are ms on the clock's scale (time_ms). Intervals longer than a
// timer holds (INT32_MAX ms, about 24.8 days) are armed at the longest
// interval and re-armed for the rest, so a far window is timed exactly.
//
// Texts are Qt rich text; dates in local time.
//
// Threads: main thread only. The poller's signal arrives queued; the
// timers fire on the main thread. The dispatcher is held by value in the
// in-game frame.

#include "morvacommon/service/maintain_service.h"
#include "player/ui/game/maintain/maintain_clock.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>

class CustomWindowMaintainDispatcher : public QObject {
    Q_OBJECT

public:
    // service: the poller to follow (Singleton<MaintainService> when null);
    // clock: time and timers (systemMaintainClock() when null). Both must
    // outlive the dispatcher.
    explicit CustomWindowMaintainDispatcher(QObject* parent = nullptr, MaintainService* service = nullptr,
                                            IMaintainClock* clock = nullptr);
    ~CustomWindowMaintainDispatcher() override;

    // Restarts the poller for gameId and follows its status changes; the
    // result is MaintainService::start's.
    bool init(std::string gameId);
    // Stops the poller, stops following it and clears every field.
    void uninit();

signals:
    void toMaintain(MAINTAINSERVICE_GLOBAL_STATUS global_status, int64_t global_offline_time,
                    int64_t global_online_time, MAINTAINSERVICE_GAME_STATUS game_status,
                    int64_t game_offline_time, int64_t game_online_time);
    void toShowTipImportant(QString text);
    void toHideTipImportant();
    void toShowTipNormal(QString text);
    void toHideTipNormal();

public slots:
    void onChangeStatus(MAINTAINSERVICE_GLOBAL_STATUS global_status, int64_t global_offline_time,
                        int64_t global_online_time, MAINTAINSERVICE_GAME_STATUS game_status,
                        int64_t game_offline_time, int64_t game_online_time);
    void onMaintainTimerTimeout();
    void onTipIntervalBeginTimerTimeout();
    void onTipIntervalShowTimerTimeout();
    void onTipIntervalHideTimerTimeout();
    void onTipCountdownBeginTimerTimeout();
    void onTipCountdownShowTimerTimeout();
    void onTipChangeHideTimerTimeout();

private:
    // A single-shot timer for a point in time that may lie further ahead
    // than one interval can reach.
    struct Deadline {
        int64_t due = 0;       // ms
        bool clamped = false;  // armed short of due: re-arm at timeout
    };

    void resetFields();
    void stopAllTimers();
    void scheduleTimers();
    void arm(IMaintainTimer& timer, Deadline& deadline, int64_t due, int64_t now);
    // True when the deadline's timer fired early because of clamping; it is
    // then re-armed for the rest.
    bool rearmIfEarly(IMaintainTimer& timer, Deadline& deadline);
    void showImportantTip();
    void showChangeTip(const QString& text);
    QString formatTime(int64_t ms) const;
    bool bothNormal() const { return m_globalStatus == 1 && m_gameStatus == 1; }

    MaintainService* m_service;  // not owned
    IMaintainClock* m_clock;     // not owned
    bool m_connected = false;

    int m_globalStatus = 1;
    int64_t m_globalOfflineTime = 0;
    int64_t m_globalOnlineTime = 0;
    int m_gameStatus = 1;
    int64_t m_gameOfflineTime = 0;
    int64_t m_gameOnlineTime = 0;
    bool m_initialized = false;
    bool m_planned = false;
    bool m_gameOnly = false;
    int64_t m_offlineTime = 0;
    int64_t m_onlineTime = 0;
    bool m_importantShown = false;

    std::unique_ptr<IMaintainTimer> m_maintainTimer;
    std::unique_ptr<IMaintainTimer> m_tipIntervalBeginTimer;
    std::unique_ptr<IMaintainTimer> m_tipIntervalShowTimer;
    std::unique_ptr<IMaintainTimer> m_tipIntervalHideTimer;
    std::unique_ptr<IMaintainTimer> m_tipCountdownBeginTimer;
    std::unique_ptr<IMaintainTimer> m_tipCountdownShowTimer;
    std::unique_ptr<IMaintainTimer> m_tipChangeHideTimer;

    Deadline m_maintainDeadline;
    Deadline m_intervalBeginDeadline;
    Deadline m_countdownBeginDeadline;
};
