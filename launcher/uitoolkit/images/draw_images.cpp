// Draws the toolkit's pictures into a folder at build time, so the tree
// keeps only this program and no binary images. Usage: draw_images <out dir>
// for the toolkit's pictures, draw_images --program-icon <out dir> for the
// launcher program's own icon (MORVA.ico).
// Every picture is made of shapes and gradients (no text: the build machine
// needs no fonts); names, sizes and sprite layouts are the ones the templates
// and the launcher's windows refer to.

#include <cstdio>
#include <cstring>
#include <functional>

#include <QBuffer>
#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtEndian>

namespace {

// Output folder, set by main before anything is drawn; save and saveIcon build their paths from
// it.
QString g_out;
// Turns false at the first failed write and is never set back. Drawing continues with the
// remaining pictures, and main reports the failure through its exit code.
bool g_ok = true;

// The fill is required: a QImage made from a size and format starts with undefined pixels, which
// would show wherever nothing is painted.
QImage blank(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

void save(const QImage& image, const QString& name, const char* format = "PNG", int quality = -1) {
    const QString path = g_out + "/" + name;
    // `name` may hold a subfolder, as the edition pictures do, so the folder is made from the full
    // path and not just from g_out.
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.save(path, format, quality)) {
        std::fprintf(stderr, "draw_images: cannot write %s\n", qPrintable(path));
        g_ok = false;
    }
}

// The brand mark: a rounded square with a stylised "M" of two peaks.
void drawMark(QPainter& p, const QRectF& r, const QColor& from, const QColor& to) {
    // All measures are fractions of `r`, so the mark scales to any box. The painter's pen and
    // brush are left changed on return; callers that draw more must set their own.
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, from);
    g.setColorAt(1, to);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    const qreal radius = r.width() * 0.22;
    p.drawRoundedRect(r, radius, radius);
    QPainterPath m;
    const qreal x = r.x(), y = r.y(), w = r.width(), h = r.height();
    m.moveTo(x + w * 0.18, y + h * 0.78);
    m.lineTo(x + w * 0.18, y + h * 0.24);
    m.lineTo(x + w * 0.50, y + h * 0.56);
    m.lineTo(x + w * 0.82, y + h * 0.24);
    m.lineTo(x + w * 0.82, y + h * 0.78);
    // The floor of 1.5 keeps the stroke visible in small boxes. At icon size 16 the box is 14 wide
    // and the stroke 1.54, just above it.
    QPen pen(QColor(255, 255, 255, 235), qMax<qreal>(1.5, w * 0.11), Qt::SolidLine, Qt::RoundCap,
             Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(m);
}

QImage markImage(int size) {
    QImage image = blank(size, size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // A margin of one sixteenth on each side: 1 pixel at size 16, 16 pixels at size 256.
    const qreal inset = size / 16.0;
    drawMark(p, QRectF(inset, inset, size - 2 * inset, size - 2 * inset), QColor("#2f7cf6"),
             QColor("#19c6d1"));
    return image;
}

// An .ico of several sizes, each entry a 32-bit DIB with its AND mask, the
// form every ICO reader takes (Qt's included).
void saveIcon(const QString& name, const QList<int>& sizes) {
    // The directory goes into `header` and the images into `bodies`, because every directory entry
    // precedes the first image in the file yet needs that image's length and offset.
    QByteArray header, bodies;
    // Both helpers write the low byte first whatever the build machine's byte order, as the ICO
    // format demands.
    auto put16 = [](QByteArray& a, quint16 v) { a.append(char(v & 0xff)).append(char(v >> 8)); };
    auto put32 = [](QByteArray& a, quint32 v) {
        for (int i = 0; i < 4; ++i) a.append(char((v >> (8 * i)) & 0xff));
    };
    // Reserved word, type 1 for an icon, then the number of images.
    put16(header, 0);
    put16(header, 1);
    put16(header, quint16(sizes.size()));
    // Image data starts after the 6-byte header and one 16-byte entry per size; four sizes give 6
    // + 64 = 70.
    quint32 offset = 6 + 16 * quint32(sizes.size());
    for (int size : sizes) {
        // Icon pixels carry straight alpha, so the premultiplied drawing is converted first;
        // otherwise its half-transparent edges would come out too dark. The scan lines can then be
        // read as QRgb.
        const QImage image = markImage(size).convertToFormat(QImage::Format_ARGB32);
        QByteArray dib;
        // The 40-byte bitmap header: its own size, width, height, one plane, 32 bits per pixel,
        // then no compression and the remaining fields at zero.
        put32(dib, 40);
        put32(dib, quint32(size));
        put32(dib, quint32(size * 2));  // colour rows and mask rows
        put16(dib, 1);
        put16(dib, 32);
        put32(dib, 0);
        put32(dib, 0);
        put32(dib, 0);
        put32(dib, 0);
        put32(dib, 0);
        put32(dib, 0);
        // A DIB with positive height stores its bottom row first; the mask below follows the same
        // order.
        for (int y = size - 1; y >= 0; --y) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < size; ++x) put32(dib, line[x]);  // BGRA in memory
        }
        // Mask rows hold one bit per pixel, padded to 4 bytes: size 16 takes 4 bytes a row, size
        // 48 takes 8.
        const int maskStride = ((size + 31) / 32) * 4;
        for (int y = size - 1; y >= 0; --y) {
            QByteArray row(maskStride, 0);
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            // A set bit marks a fully transparent pixel, with the leftmost pixel in the highest
            // bit. Pixel 10 sets 0x20 in byte 1.
            for (int x = 0; x < size; ++x)
                if (qAlpha(line[x]) == 0) row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
            dib.append(row);
        }
        // Width and height have one byte each, so 256 does not fit and is written as 0, which the
        // format reads as 256.
        header.append(char(size >= 256 ? 0 : size)).append(char(size >= 256 ? 0 : size));
        header.append(char(0)).append(char(0));
        put16(header, 1);
        put16(header, 32);
        put32(header, quint32(dib.size()));
        put32(header, offset);
        // The next image follows directly. Size 16 takes 40 + 1024 + 64 = 1128 bytes, so with four
        // sizes the second image starts at 1198.
        offset += quint32(dib.size());
        bodies.append(dib);
    }
    QFile f(g_out + "/" + name);
    // Comparing the count written also catches a short write. No folder is created here, so g_out
    // must already exist.
    if (!f.open(QIODevice::WriteOnly) || f.write(header + bodies) != header.size() + bodies.size()) {
        std::fprintf(stderr, "draw_images: cannot write %s\n", qPrintable(f.fileName()));
        g_ok = false;
    }
}

// A dark tiled background: a vertical gradient with a faint diagonal weave.
void drawBackground(const QString& name, int w, int h, const QColor& top, const QColor& bottom,
                    const char* format) {
    // No alpha channel is needed, and no clearing either, because the gradient fill covers every
    // pixel.
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.fillRect(image.rect(), g);
    p.setPen(QPen(QColor(255, 255, 255, 7), 1));
    // Starting at -h makes the diagonals cover the lower left too: the first one ends at (0, h).
    for (int d = -h; d < w; d += 24) p.drawLine(d, 0, d + h, h);
    p.setPen(QPen(QColor(0, 0, 0, 18), 1));
    // The opposite slant has to run on to w + h, or the lower right would stay without lines.
    for (int d = 0; d < w + h; d += 24) p.drawLine(d, 0, d - h, h);
    p.end();
    save(image, name, format, 88);
}

// A soft shadow whose outer 9 pixels fade out and whose middle is clear.
void drawShadow(const QString& name, int w, int h, int depth) {
    QImage image = blank(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Distance to the nearest image edge, 0 for the outermost pixels. In a corner the
            // nearer of the two sides decides.
            const int inside = qMin(qMin(x, w - 1 - x), qMin(y, h - 1 - y));
            if (inside >= depth) continue;
            // Distance from the inner edge, 0 at the content, 1 at the outside.
            const double t = double(depth - inside) / depth;
            // Squaring makes the fade soft towards the outside. For depth 9 the alpha is 55 beside
            // the content (inside 8), 13 at inside 4 and 0 at the rim.
            const int alpha = int(70 * (1 - t) * (1 - t));
            image.setPixel(x, y, qPremultiply(qRgba(0, 0, 0, alpha)));
        }
    }
    save(image, name);
}

// A vertical sprite of square glyph cells, one per state.
void drawSprite(const QString& name, int cell, const QList<QColor>& backgrounds,
                const std::function<void(QPainter&, const QRectF&, int)>& glyph) {
    // The number of backgrounds sets the number of cells; state i occupies the rows from i * cell
    // on.
    QImage image = blank(cell, cell * backgrounds.size());
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < backgrounds.size(); ++i) {
        const QRectF r(0, i * cell, cell, cell);
        p.setPen(Qt::NoPen);
        p.setBrush(backgrounds[i]);
        p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 3, 3);
        // The glyph is handed the whole cell and its index. The pen is off and the brush still
        // holds the background at this point, so it must set what it uses.
        glyph(p, r, i);
    }
    p.end();
    save(image, name);
}

// The stroke grows with the cell: about 1.7 pixels for 20 and 2 for 24.
QPen glyphPen(int cell, bool disabled) {
    return QPen(disabled ? QColor(255, 255, 255, 70) : QColor(235, 235, 235), cell / 12.0, Qt::SolidLine,
                Qt::RoundCap);
}

// Normal, hover, pressed, disabled.
const QList<QColor> kFourStates = {QColor(0, 0, 0, 0), QColor(255, 255, 255, 40), QColor(255, 255, 255, 20),
                                   QColor(0, 0, 0, 0)};
// Checked normal, checked hover, checked pressed, normal, hover, pressed.
const QList<QColor> kSixStates = {QColor(0, 0, 0, 0), QColor(255, 255, 255, 40), QColor(255, 255, 255, 20),
                                  QColor(0, 0, 0, 0), QColor(255, 255, 255, 40), QColor(255, 255, 255, 20)};

void drawSystemButtons(const QString& suffix, int cell) {
    // The margin leaves the middle 40 percent for the glyph; in a 20-pixel cell it spans 6 to 14.
    const qreal m = cell * 0.3;
    // Only the "Normal" set has a lower-case ending: btn_Normalmin.png, but btn_SlimMin.png. The
    // close and max sprites follow the same rule.
    drawSprite("btn_" + suffix + (suffix == "Normal" ? "min" : "Min") + ".png", cell, kFourStates,
               [&](QPainter& p, const QRectF& r, int state) {
                   // Index 3 is the disabled slot of kFourStates.
                   p.setPen(glyphPen(cell, state == 3));
                   p.drawLine(QPointF(r.left() + m, r.center().y()), QPointF(r.right() - m, r.center().y()));
               });
    drawSprite("btn_" + suffix + (suffix == "Normal" ? "close" : "Close") + ".png", cell, kFourStates,
               [&](QPainter& p, const QRectF& r, int state) {
                   p.setPen(glyphPen(cell, state == 3));
                   const QRectF g = r.adjusted(m, m, -m, -m);
                   p.drawLine(g.topLeft(), g.bottomRight());
                   p.drawLine(g.topRight(), g.bottomLeft());
               });
    drawSprite("btn_" + suffix + (suffix == "Normal" ? "max" : "Max") + ".png", cell, kSixStates,
               [&](QPainter& p, const QRectF& r, int state) {
                   // kSixStates has no disabled slot, so the pen is always the bright one.
                   p.setPen(glyphPen(cell, false));
                   p.setBrush(Qt::NoBrush);
                   const QRectF g = r.adjusted(m, m, -m, -m);
                   if (state < 3) {  // checked: the restore glyph, two frames
                       // The front frame sits lower left and the back one is shifted by a quarter
                       // of the glyph. Only the visible part of the back frame is drawn: for cell
                       // 20 it runs (8,8), (8,6), (14,6), (14,12), (12,12), with both ends on the
                       // front frame's outline.
                       const qreal s = g.width() * 0.25;
                       p.drawRect(g.adjusted(0, s, -s, 0));
                       p.drawPolyline(
                           QPolygonF({g.topLeft() + QPointF(s, s), g.topLeft() + QPointF(s, 0), g.topRight(),
                                      g.bottomRight() - QPointF(0, s), g.bottomRight() - QPointF(s, s)}));
                   } else {
                       p.drawRect(g);
                   }
               });
}

// A rounded button face of the given colour, lighter when hovered and darker
// when pressed.
void drawFace(const QString& name, int w, int h, const QColor& base) {
    QImage image = blank(w, h);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, base.lighter(115));
    g.setColorAt(1, base.darker(110));
    p.setPen(QPen(base.darker(130), 2));
    p.setBrush(g);
    // The 2-pixel outline is centred on this rectangle, so the inset of 1 keeps it wholly inside
    // the image.
    p.drawRoundedRect(QRectF(1, 1, w - 2, h - 2), h * 0.18, h * 0.18);
    p.end();
    save(image, name);
}

// `prefix` may begin with a folder. Hover and pressed change the base colour before drawFace
// derives its gradient and outline from it, so all three shift together.
void drawFaces(const QString& prefix, const QColor& base, int w, int h) {
    drawFace(prefix + "normal.png", w, h, base);
    drawFace(prefix + "hover.png", w, h, base.lighter(120));
    drawFace(prefix + "pressed.png", w, h, base.darker(125));
}

void drawCheck(const QString& name, bool selected) {
    QImage image = blank(16, 16);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(selected ? QColor("#19c6d1") : QColor(255, 255, 255, 150), 1));
    p.setBrush(selected ? QColor("#19c6d1") : QColor(0, 0, 0, 0));
    // The half-pixel offset centres the 1-pixel outline on whole pixels, which keeps the straight
    // sides sharp under antialiasing.
    p.drawRoundedRect(QRectF(1.5, 1.5, 13, 13), 2, 2);
    if (selected) {
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(4.5, 8), QPointF(7, 10.5), QPointF(11.5, 5.5)}));
    }
    p.end();
    save(image, name);
}

void drawRadio(const QString& name, const QColor& ring, bool selected) {
    QImage image = blank(16, 16);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ring, 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    if (selected) {
        p.setPen(Qt::NoPen);
        // The dot takes the ring's colour and shares its centre, (8, 8).
        p.setBrush(ring);
        p.drawEllipse(QRectF(4.5, 4.5, 7, 7));
    }
    p.end();
    save(image, name);
}

void drawLogo(const QString& name, int w, int h) {
    QImage image = blank(w, h);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The mark is a square as wide as the shorter side. At 74 x 100 it is 74 wide and leaves 26
    // rows for the bar below; at 32 x 32 nothing is left and the bar is skipped.
    const int side = qMin(w, h);
    drawMark(p, QRectF((w - side) / 2.0, 0, side, side), QColor("#2f7cf6"), QColor("#19c6d1"));
    if (h > side) {  // a word bar under the mark stands for the name
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(235, 235, 235));
        p.drawRoundedRect(QRectF(w * 0.15, side + (h - side) * 0.35, w * 0.7, (h - side) * 0.3), 3, 3);
    }
    p.end();
    save(image, name);
}

// The about window's background at twice its 426 x 314 size, with a tint
// per edition.
void drawAbout(const QString& folder, const QColor& tint) {
    QImage image(852, 628, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, image.height());
    g.setColorAt(0, tint.darker(260));
    g.setColorAt(1, QColor("#101114"));
    p.fillRect(image.rect(), g);
    // Centred across the 852-pixel width and 20 pixels below the mark's centre at (426, 160). It
    // fades to full transparency, so the gradient beneath shows through.
    QRadialGradient glow(QPointF(426, 180), 360);
    glow.setColorAt(0, QColor(tint.red(), tint.green(), tint.blue(), 90));
    glow.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(image.rect(), glow);
    drawMark(p, QRectF(366, 100, 120, 120), tint, tint.lighter(150));
    p.end();
    // `folder` is either empty or ends in a slash, since it is simply put before the name. Qt
    // treats the @2x suffix as a picture for double pixel density.
    save(image, folder + "about_bg@2x.png");
}

}  // namespace

int main(int argc, char** argv) {
    // Needed before any picture is saved, because Qt locates plugin image formats such as JPEG
    // through the application object.
    QCoreApplication app(argc, argv);
    const bool programIcon = argc == 3 && std::strcmp(argv[1], "--program-icon") == 0;
    if (argc != 2 && !programIcon) {
        std::fprintf(stderr, "usage: draw_images [--program-icon] <out dir>\n");
        // Exit code 2 means wrong usage, 1 that at least one picture could not be written, 0
        // success.
        return 2;
    }
    // The folder is the last argument in both forms of the command.
    g_out = QString::fromLocal8Bit(argv[argc - 1]);
    QDir().mkpath(g_out);
    if (programIcon) {
        // The sizes the desktop picks from: taskbars, title bars, menus, docks.
        saveIcon("MORVA.ico", {16, 20, 24, 32, 40, 48, 64, 128, 256});
        return g_ok ? 0 : 1;
    }

    saveIcon("icon.ico", {16, 32, 48, 256});
    drawBackground("default_bg.jpg", 987, 1000, QColor("#24262b"), QColor("#141518"), "JPG");
    // Depth 9 leaves a clear middle of 40 x 22 pixels. It equals kShadowDepth in hit_test.cpp,
    // which finds the content's edge from the same distance, so the two must change together.
    drawShadow("shadow_common.png", 58, 40, 9);
    drawSystemButtons("Normal", 20);
    drawSystemButtons("Slim", 24);
    drawFaces("btn_blue_", QColor("#2f7cf6"), 160, 60);
    drawFaces("btn_gray_", QColor("#55585f"), 160, 60);
    drawCheck("checkbox_normal.png", false);
    drawCheck("checkbox_selected.png", true);
    drawRadio("radio_btn_normal.png", QColor(255, 255, 255, 150), false);
    drawRadio("radio_btn_hover.png", QColor("#19c6d1"), false);
    drawRadio("radio_btn_selected.png", QColor("#19c6d1"), true);
    drawLogo("logo_big.png", 74, 100);
    drawLogo("morva_logo_small.png", 32, 32);
    drawAbout("", QColor("#2f7cf6"));
    // The first value is the edition's subfolder and the second its tint. File names are the same
    // in each folder, so a new edition needs only a new row here.
    const QList<QPair<QString, QColor>> editions = {
        {"gvhold", QColor("#e0a526")}, {"tessa", QColor("#c2410c")}, {"tessa2", QColor("#7c3aed")}};
    for (const auto& e : editions) {
        drawAbout(e.first + "/", e.second);
        drawFaces(e.first + "/btn_update_", e.second, 191, 32);
    }
    return g_ok ? 0 : 1;
}
