#pragma once

// The game area of the game window. It holds the current YUV renderer and
// the reset record the renderer was made for, and keeps the in-game frame
// (a separate top-level window) exactly over itself.
//
// When hardware decoding presents into this widget's native window directly,
// no renderer exists (record.on == 0).
//
// Threads: main thread only, except currentRecord. The game window copies
// pictures into the renderer on the main thread; a decode thread only reads
// the record (currentRecord) to decide on a reset, which it then waits for.
//
// framePainted follows every paint of the current renderer (its
// frameSwapped), whichever renderer that is.

#include "player/ui/game/render/gl_render.h"

#include <QMutex>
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
    // Main thread.
    const ResetRecord& record() const { return m_record; }
    // A copy of the record, any thread.
    ResetRecord currentRecord() const;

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
    // Main thread, from inside the paint: the current renderer painted a
    // frame and its buffers were swapped.
    void framePainted();

public slots:
    // Moves the in-game frame to this widget's origin on the screen.
    void onAdjustCustomWnd();

protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void dropRender();

    GLRender* m_render = nullptr;  // child of this widget
    mutable QMutex m_recordMutex;  // guards m_record's writes and its reads off the main thread
    ResetRecord m_record;
    QWidget* m_customWindow = nullptr;
};
