#pragma once

// Draws the software decoder's pictures: three 8-bit planes (Y full size,
// U and V half width and half height) go into three luminance textures and
// a fragment shader turns them into RGB on a quad that fills the widget.
//
// Life: made by the render widget's owner on the main thread for one frame
// size and stride set; replaced (deleted and made again) when they change.
//
// Threads: setFrame runs where the game window is handed the picture (the
// main thread, where the session driver presents; a decode thread may call
// it too); switchPlanes and the paint run on the main thread. All three
// take mutex() (the paint for its texture upload, not for the draw), so a
// paint never sees a half-copied picture.
//
// Textures are filtered linearly, at the picture's own size as scaled.

#include <QMutex>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>

#include <cstdint>
#include <vector>

class QGLShaderProgram;

class GLRender : public QOpenGLWidget, protected QOpenGLFunctions {
    Q_OBJECT

public:
    // width and height in pixels; stride: the decoder's four plane strides
    // (the caller's reset record, not read here); vsync: 1 when the stream
    // runs at 60 fps or less (kept in the reset record; the swap interval is
    // 0 either way, so presenting never waits for the display's refresh).
    GLRender(int width = 1280, int height = 720, const int* stride = nullptr, int vsync = 0,
             QWidget* parent = nullptr);
    ~GLRender() override;

    // Copies one decoded picture into the plane buffer: planes Y, U, V
    // (any fourth is ignored) with their strides in bytes. A row copy is made
    // only for a plane whose stride differs from its width. False, and
    // nothing copied, when a plane is null or the buffer cannot be had; the
    // previous picture then stays.
    bool setFrame(uint8_t* const* planes, const int* strides);

    // Marks the buffered picture as new, points the textures' sources at it
    // and schedules a repaint. Main thread.
    void switchPlanes();

    // Main thread: builds the shader program and the textures now, where
    // a paint would build them before drawing its first picture, so that
    // the first picture does not wait for them. False when the widget has
    // no OpenGL context yet (it was never shown in a shown window); the
    // first paint with a picture builds them then.
    bool prepare();

    // Guards the plane buffer, the plane descriptors and the dirty flag.
    QMutex& mutex() { return m_mutex; }

    // True once a paint built the shader program.
    bool hasProgram() const { return m_program != nullptr; }

    int frameWidth() const { return m_width; }
    int frameHeight() const { return m_height; }

    // What one texture gets (fields in the order of the upload call).
    struct Plane {
        const uint8_t* data = nullptr;  // null until the first switchPlanes
        int rowLength = 0;
        int internalFormat = 0;
        int format = 0;
        int type = 0;
        int level = 1;
        int textureWidth = 0;
        int textureHeight = 0;
        int uploadWidth = 0;
        int uploadHeight = 0;
    };

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;

private:
    void initializeShader();
    void initializeTextures();

    QMutex m_mutex;
    bool m_needsInit = true;
    bool m_planesDirty = true;
    bool m_linked = false;
    int m_width;
    int m_height;
    // One allocation for all three planes: Y at 0, U after it, V after U.
    uint8_t* m_planeBuffer = nullptr;
    uint8_t* m_planeY = nullptr;
    uint8_t* m_planeU = nullptr;
    uint8_t* m_planeV = nullptr;
    std::vector<Plane> m_planes;
    unsigned m_textures[3] = {0, 0, 0};
    int m_uniformLocation[3] = {-1, -1, -1};
    QGLShaderProgram* m_program = nullptr;  // child of this widget
};
