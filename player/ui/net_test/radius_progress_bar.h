#pragma once

// A thin horizontal progress bar drawn with two pictures: the track
// (:/progress/radius_back.png) scaled into the upper half of the widget,
// and the fill (:/progress/radius_front.png) shown at its own pixel size,
// cut to the share of the range that the value has reached. No text, no
// frame. A range of zero width has no share: it draws the track alone.
//
// Minimum, maximum and value are QProgressBar's; every change repaints.
// GUI thread only.

#include <QProgressBar>

class RadiusProgressBar : public QProgressBar {
    Q_OBJECT

public:
    // Range 0 to 100, value 0.
    explicit RadiusProgressBar(QWidget* parent = nullptr);

    // The fill's width in pixels for a bar `trackWidth` wide: the track
    // width times the value's share of the range, truncated; 0 for a range
    // of zero width.
    static int fillWidth(int trackWidth, int minimum, int maximum, int value);

protected:
    void paintEvent(QPaintEvent* event) override;
};
