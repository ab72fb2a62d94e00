/*
 * Paints the icons with QPainter at the size asked for. Shapes are given as fractions of that
 * size, so one drawing serves a 16 pixel window icon as well as a large one. The drawing functions
 * start from the same transparent pixmap and return it painted. Nothing is cached, so a caller
 * that needs an icon often should keep it.
 */
#include "crashpost/ui/ui_images.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace crashpost::ui {
namespace {

// A new QPixmap holds undefined pixels, so without the fill stray colours could show around the
// shapes.
QPixmap blank(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// A red disc with a white exclamation mark.
QPixmap alertDisc(int size) {
    QPixmap pixmap = blank(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xD9, 0x3A, 0x2F));
    p.drawEllipse(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(s * 0.44, s * 0.2, s * 0.12, s * 0.4), s * 0.05, s * 0.05);
    p.drawEllipse(QRectF(s * 0.43, s * 0.67, s * 0.14, s * 0.14));
    return pixmap;
}

}  // namespace

QIcon windowIcon() {
    QIcon icon;
    // Several sizes go into one icon so that Qt can pick a close one instead of scaling a single
    // drawing.
    for (int size : {16, 32, 48}) icon.addPixmap(alertDisc(size));
    return icon;
}

QPixmap reportIcon(int size) { return alertDisc(size); }

QPixmap waitIcon(int size) {
    // A sheet of paper with lines being written.
    QPixmap pixmap = blank(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QPainterPath sheet;
    sheet.moveTo(s * 0.2, s * 0.08);
    sheet.lineTo(s * 0.62, s * 0.08);
    sheet.lineTo(s * 0.8, s * 0.26);
    sheet.lineTo(s * 0.8, s * 0.92);
    sheet.lineTo(s * 0.2, s * 0.92);
    sheet.closeSubpath();
    p.setPen(QPen(QColor(0x8A, 0x96, 0xA3), s / 32));
    p.setBrush(QColor(0xFA, 0xFB, 0xFC));
    p.drawPath(sheet);
    p.setPen(QPen(QColor(0x2F, 0xB4, 0xE3), s / 20, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 5; ++i) {
        // At size 100 the lines lie at y 36, 47, 58, 69 and 80, above the sheet's bottom at 92;
        // the last one is shorter.
        const qreal y = s * (0.36 + 0.11 * i);
        p.drawLine(QPointF(s * 0.3, y), QPointF(s * (i == 4 ? 0.5 : 0.7), y));
    }
    return pixmap;
}

QPixmap detailsArrow(bool open, int size) {
    QPixmap pixmap = blank(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(47, 180, 227));
    const qreal s = size;
    QPolygonF arrow;
    if (open)
        arrow << QPointF(0, s * 0.2) << QPointF(s, s * 0.2) << QPointF(s / 2, s * 0.85);
    else
        arrow << QPointF(s * 0.2, 0) << QPointF(s * 0.85, s / 2) << QPointF(s * 0.2, s);
    p.drawPolygon(arrow);
    return pixmap;
}

}  // namespace crashpost::ui
