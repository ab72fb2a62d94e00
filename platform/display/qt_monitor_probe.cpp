#include "platform/display/qt_monitor_probe.h"

#include "platform/display/x11_display.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include <cmath>
#include <limits>

namespace morva::platform {

namespace {

// Squared distance of a point from a rectangle (0 inside it).
long long distanceSquared(const QRect& rect, const QPoint& point) {
    const long long dx = point.x() < rect.left()    ? rect.left() - point.x()
                         : point.x() > rect.right() ? point.x() - rect.right()
                                                    : 0;
    const long long dy = point.y() < rect.top()      ? rect.top() - point.y()
                         : point.y() > rect.bottom() ? point.y() - rect.bottom()
                                                     : 0;
    return dx * dx + dy * dy;
}

class QtMonitorProbe : public IMonitorProbe {
public:
    std::optional<MonitorConfig> monitorUnderCursor() override {
        if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return std::nullopt;
        const QPoint point = QCursor::pos();
        QScreen* screen = QGuiApplication::screenAt(point);
        if (screen == nullptr) {
            long long best = std::numeric_limits<long long>::max();
            for (QScreen* candidate : QGuiApplication::screens()) {
                const long long d = distanceSquared(candidate->geometry(), point);
                if (d < best) {
                    best = d;
                    screen = candidate;
                }
            }
        }
        if (screen == nullptr) return std::nullopt;
        const QRect area = screen->geometry();
        const qreal ratio = screen->devicePixelRatio();
        MonitorConfig config;
        config.width = static_cast<int>(std::lround(area.width() * ratio));
        config.height = static_cast<int>(std::lround(area.height() * ratio));
        // Qt's xcb screens fall back to a dpi from the monitor's physical
        // size when the desktop asks for none (Xft.dpi), which is no scale
        // the user chose: the X server's own answer (Xft.dpi, else 96) wins
        // when there is one.
        int dpi = static_cast<int>(std::lround(screen->logicalDotsPerInch()));
        if (const std::optional<DisplayFacts> facts = queryDisplay()) dpi = facts->logicalDpi;
        config.scalePercent = scalePercent(dpi, config.width, area.width());
        return config;
    }
};

}  // namespace

IMonitorProbe& qtMonitorProbe() {
    static QtMonitorProbe probe;
    return probe;
}

}  // namespace morva::platform
