#pragma once

// The game area of the game window. It holds the current YUV renderer and
// the reset record the renderer was made for, and keeps the in-game frame
// (a separate top-level window) exactly over itself.
//
// When hardware decoding presents into this widget's native window directly,
// no renderer exists (record.on == 0).
//
// Threads: main thread only. The decode thread reaches the renderer through
// GLRender::setFrame while the game window holds the record stable (a
// reset blocks the decode thread until replaceRender has returned).

#include "player/ui/game/render/gl_render.h"

#include <QWidget>

class RenderWidget : public QWidget {
    Q_OBJECT

public:
    // What the current renderer was made for.
    struct ResetRecord {
        int on = 0;     // 1 while a GLRender is wanted
        int vsync = 0;  // 1 when the stream's frame rate is 60 or less
        int width = 0;  // frame size in pixels
        int height = 0;
        int stride[4] = {0, 0, 0, 0};  // the decoder's plane strides (Y, U, V, fourth)
    };

    explicit RenderWidget(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~RenderWidget() override;

    GLRender* render() const { return m_render; }
    const ResetRecord& record() const { return m_record; }

    // Makes the renderer match the record: nothing when all eight values are
    // those of the current record; else closes and deletes the current
    // renderer, keeps the new record and, when on != 0, makes a renderer for
    // it, at (0, 0), of this widget's size, shown. True when the renderer was
    // replaced.
    bool replaceRender(int on, int vsync, int width, int height, const int stride[4]);

    // The in-game frame to keep over this widget (not owned); null for none.
    void setCustomWindow(QWidget* customWindow);
    QWidget* customWindow() const { return m_customWindow; }

signals:
    void toAdjustCustomWnd();

public slots:
    // Moves the in-game frame to this widget's origin on the screen.
    void onAdjustCustomWnd();

protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void dropRender();

    GLRender* m_render = nullptr;  // child of this widget
    ResetRecord m_record;
    QWidget* m_customWindow = nullptr;
};
