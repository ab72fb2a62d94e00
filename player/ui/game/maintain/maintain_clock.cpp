/*
 * Supplies real time to the maintenance notices: the clock reads time_ms, and each timer wraps a
 * QTimer that forwards its timeouts to a stored callback.
 */
#include "player/ui/game/maintain/maintain_clock.h"

#include "gamelink/base/time.h"

#include <QObject>
#include <QTimer>

namespace {

class QtMaintainTimer : public IMaintainTimer {
public:
    QtMaintainTimer() {
        m_timer.setTimerType(Qt::PreciseTimer);
        // Connected once for the timer's life; setCallback just swaps m_callback, and while that
        // is empty a timeout does nothing.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (m_callback) m_callback();
        });
    }
    void setSingleShot(bool singleShot) override { m_timer.setSingleShot(singleShot); }
    void setInterval(int ms) override { m_timer.setInterval(ms); }
    void start() override { m_timer.start(); }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }
    void setCallback(std::function<void()> callback) override { m_callback = std::move(callback); }

private:
    QTimer m_timer;
    std::function<void()> m_callback;
};

class SystemMaintainClock : public IMaintainClock {
public:
    int64_t nowMs() override { return time_ms(); }
    std::unique_ptr<IMaintainTimer> createTimer() override { return std::make_unique<QtMaintainTimer>(); }
};

}  // namespace

IMaintainClock* systemMaintainClock() {
    // Built on the first call and kept until the process ends.
    static SystemMaintainClock clock;
    return &clock;
}
