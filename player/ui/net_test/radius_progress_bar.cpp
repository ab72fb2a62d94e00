#include "player/ui/net_test/radius_progress_bar.h"

#include <QPainter>
#include <QPixmap>

// The pictures live in the dialog's resource bundle.
static void initRadiusProgressBarResources() { Q_INIT_RESOURCE(net_test_dialog); }

RadiusProgressBar::RadiusProgressBar(QWidget* parent) : QProgressBar(parent) {
    initRadiusProgressBarResources();
    setRange(0, 100);
    setValue(0);
}

int RadiusProgressBar::fillWidth(int trackWidth, int minimum, int maximum, int value) {
    // A zero-width range would divide by zero; no caller means anything by
    // it, so nothing is filled.
    if (maximum <= minimum || trackWidth <= 0) return 0;
    double share = (static_cast<double>(value) - minimum) / (static_cast<double>(maximum) - minimum);
    if (share < 0) share = 0;
    if (share > 1) share = 1;
    return static_cast<int>(trackWidth * share);
}

void RadiusProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect track(0, 0, width(), height() / 2);
    const QRect fill(0, 0, fillWidth(track.width(), minimum(), maximum(), value()), track.height());
    // Loaded on each paint: QPixmap's cache keeps the decoded pictures.
    const QPixmap back(QStringLiteral(":/progress/radius_back.png"));
    const QPixmap front(QStringLiteral(":/progress/radius_front.png"));
    painter.drawPixmap(track, back);
    if (!fill.isEmpty()) painter.drawPixmap(fill, front, fill);
}
