#include "player/ui/game/virtualmouse/virtualmouse.h"

#include "gamelink/report/report_log.h"

namespace {

constexpr int64_t kMinSide = 2;

int64_t clampTo(int64_t v, int64_t side) {
    if (v < 0) return 0;
    if (v > side - 1) return side - 1;
    return v;
}

// pos * requested / old, then clamped into the new side. The product is
// taken in 128 bits so a huge requested size cannot overflow, and the clamp
// keeps a zero or negative request from leaving the position outside the
// area.
int64_t rescale(int64_t pos, int64_t requested, int64_t oldSide, int64_t newSide) {
    const __int128 scaled = static_cast<__int128>(pos) * requested / oldSide;
    if (scaled < 0) return 0;
    if (scaled > newSide - 1) return newSide - 1;
    return static_cast<int64_t>(scaled);
}

}  // namespace

VirtualMouse::VirtualMouse(int64_t width, int64_t height) {
    setWidth(width);
    m_height = height < kMinSide ? kMinSide : height;
    m_x = m_width / 2;
    m_y = m_height / 2;
}

VirtualMouse::~VirtualMouse() = default;

void VirtualMouse::setWidth(int64_t w) {
    GAMELINK_LOG(REPORT_LOG_INFO, "VirtualMouse::setWidth", "width %lld", static_cast<long long>(w));
    if (w == m_width) return;
    const int64_t old = m_width;
    m_width = w < kMinSide ? kMinSide : w;
    m_x = rescale(m_x, w, old, m_width);
}

void VirtualMouse::setHeight(int64_t h) {
    if (h == m_height) return;
    const int64_t old = m_height;
    m_height = h < kMinSide ? kMinSide : h;
    m_y = rescale(m_y, h, old, m_height);
}

void VirtualMouse::setX(int64_t v) { m_x = clampTo(v, m_width); }

void VirtualMouse::setY(int64_t v) { m_y = clampTo(v, m_height); }

int64_t VirtualMouse::takeDx() {
    const int64_t d = m_dxAccum;
    m_dxAccum = 0;
    return d;
}

int64_t VirtualMouse::takeDy() {
    const int64_t d = m_dyAccum;
    m_dyAccum = 0;
    return d;
}
