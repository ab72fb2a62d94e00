#pragma once

// The game's pointer while the game window holds the cursor: the size of the
// game area, a position inside it, the raw motion gathered since the last
// send, and whether the game wants its cursor shown.
//
// Invariants: width and height are never below 2; after any setter x lies
// in [0, width - 1] and y in [0, height - 1].
//
// Threads: none of its own; the game window uses it on its main thread.

#include <cstdint>

class VirtualMouse {
public:
    // Sizes in pixels; x and y start at the centre.
    VirtualMouse(int64_t width = 1280, int64_t height = 720);
    virtual ~VirtualMouse();

    // A new size rescales the position to it (x * w / old width); sizes
    // below 2 are stored as 2.
    void setWidth(int64_t w);
    void setHeight(int64_t h);
    // Clamped to the area.
    void setX(int64_t v);
    void setY(int64_t v);

    int64_t x() const { return m_x; }
    int64_t y() const { return m_y; }
    int64_t width() const { return m_width; }
    int64_t height() const { return m_height; }

    bool cursorVisible() const { return m_cursorVisible; }
    void setCursorVisible(bool visible) { m_cursorVisible = visible; }

    // Raw motion in device units, added until taken.
    void addDx(int64_t d) { m_dxAccum += d; }
    void addDy(int64_t d) { m_dyAccum += d; }
    // The motion gathered since the last take; the accumulator restarts at 0.
    int64_t takeDx();
    int64_t takeDy();

private:
    bool m_cursorVisible = true;
    int64_t m_width = 1280;
    int64_t m_height = 720;
    int64_t m_x = 0;
    int64_t m_y = 0;
    int64_t m_dxAccum = 0;
    int64_t m_dyAccum = 0;
};
