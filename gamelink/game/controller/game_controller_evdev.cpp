/*
 * Finds gamepads among a folder's event devices, reads them with libevdev and turns their current
 * values into the gamepad record. A call for index 0 first looks for new devices; a call for a
 * slot in use then drains the queued events into libevdev's cached state and maps that state, so
 * the result shows where the controls stand now and not each change. A pad whose read fails gives
 * up its slot, and m_checked keeps known paths from being opened again.
 */
#include "gamelink/game/controller/game_controller_evdev.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace cg {
namespace client {
namespace device {

namespace {

// A control the device lacks reads as 0, so it counts as released or centred.
int valueOf(const libevdev* dev, unsigned type, unsigned code) {
    return libevdev_has_event_code(dev, type, code) ? libevdev_get_event_value(dev, type, code) : 0;
}

// Maps an axis from the device's range onto -32768..32767.
int16_t stickAxis(const libevdev* dev, unsigned code, bool flip) {
    const input_absinfo* info = libevdev_get_abs_info(dev, code);
    if (!info || info->maximum <= info->minimum) return 0;
    // Raw 128 on a 0..255 axis is 128/255; times 65535 that is 32896, less 32768 it is 128.
    // Flipped, the same reading gives -129. Subtracting in double keeps a range that spans most of
    // int from overflowing.
    double unit = (static_cast<double>(libevdev_get_event_value(dev, EV_ABS, code)) - info->minimum) /
                  (static_cast<double>(info->maximum) - info->minimum);  // 0..1
    if (flip) unit = 1.0 - unit;
    double scaled = unit * 65535.0 - 32768.0;
    // Half is added away from zero because the cast truncates; the clamp then brings the ends,
    // 32767.5 and -32768.5, back inside int16_t.
    return static_cast<int16_t>(std::clamp(scaled + (scaled >= 0 ? 0.5 : -0.5), -32768.0, 32767.0));
}

uint8_t triggerAxis(const libevdev* dev, unsigned code, unsigned fallback) {
    if (!libevdev_has_event_code(dev, EV_ABS, code)) code = fallback;
    const input_absinfo* info = libevdev_get_abs_info(dev, code);
    if (!info || info->maximum <= info->minimum) return 0;
    double unit = (static_cast<double>(libevdev_get_event_value(dev, EV_ABS, code)) - info->minimum) /
                  (static_cast<double>(info->maximum) - info->minimum);
    // A reading of 512 on 0..1023 scales to 127.62, and with 0.5 added it truncates to 128.
    return static_cast<uint8_t>(std::clamp(unit * 255.0 + 0.5, 0.0, 255.0));
}

}  // namespace

bool isGamepad(const libevdev* dev) {
    return libevdev_has_event_code(dev, EV_KEY, BTN_GAMEPAD) ||
           libevdev_has_event_code(dev, EV_KEY, BTN_SOUTH);
}

state gamepadStateOf(const libevdev* dev) {
    struct ButtonMap {
        unsigned code;
        uint16_t bit;
    };
    static const ButtonMap kButtons[] = {
        {BTN_SOUTH, kButtonA},
        {BTN_EAST, kButtonB},
        {BTN_WEST, kButtonX},
        {BTN_NORTH, kButtonY},
        {BTN_TL, kButtonLeftShoulder},
        {BTN_TR, kButtonRightShoulder},
        {BTN_SELECT, kButtonBack},
        {BTN_START, kButtonStart},
        {BTN_THUMBL, kButtonLeftThumb},
        {BTN_THUMBR, kButtonRightThumb},
        {BTN_DPAD_UP, kButtonDpadUp},
        {BTN_DPAD_DOWN, kButtonDpadDown},
        {BTN_DPAD_LEFT, kButtonDpadLeft},
        {BTN_DPAD_RIGHT, kButtonDpadRight},
    };
    state s{};
    for (const ButtonMap& b : kButtons)
        if (valueOf(dev, EV_KEY, b.code) != 0) s.buttons |= b.bit;
    // The hat adds to the same bits as the D-pad buttons, so a pad may report either form.
    int hatX = valueOf(dev, EV_ABS, ABS_HAT0X);
    int hatY = valueOf(dev, EV_ABS, ABS_HAT0Y);
    if (hatX < 0) s.buttons |= kButtonDpadLeft;
    if (hatX > 0) s.buttons |= kButtonDpadRight;
    if (hatY < 0) s.buttons |= kButtonDpadUp;
    if (hatY > 0) s.buttons |= kButtonDpadDown;
    s.leftTrigger = triggerAxis(dev, ABS_Z, ABS_BRAKE);
    s.rightTrigger = triggerAxis(dev, ABS_RZ, ABS_GAS);
    s.thumbLX = stickAxis(dev, ABS_X, false);
    s.thumbLY = stickAxis(dev, ABS_Y, true);  // evdev y grows downwards
    s.thumbRX = stickAxis(dev, ABS_RX, false);
    s.thumbRY = stickAxis(dev, ABS_RY, true);
    return s;
}

GameControllerEvdev::GameControllerEvdev(std::string folder) : m_folder(std::move(folder)) {}

GameControllerEvdev::~GameControllerEvdev() {
    for (unsigned i = 0; i < kMaxControllers; ++i) drop(i);
}

void GameControllerEvdev::drop(unsigned index) {
    Pad& pad = m_pads[index];
    if (pad.dev) libevdev_free(pad.dev);
    if (pad.fd >= 0) ::close(pad.fd);
    // Forgetting the path lets scan open the same node again. This must precede the reset, which
    // clears path and sets fd to -1, the mark of a free slot.
    m_checked.erase(pad.path);
    pad = Pad{};
}

// Opens gamepads that appeared since the last scan; remembers the other
// devices so they are opened once.
void GameControllerEvdev::scan() {
    DIR* dir = ::opendir(m_folder.c_str());
    if (!dir) return;
    std::set<std::string> present;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, "event", 5) != 0) continue;
        std::string path = m_folder + "/" + entry->d_name;
        present.insert(path);
        if (m_checked.count(path)) continue;
        auto free = std::find_if(std::begin(m_pads), std::end(m_pads), [](const Pad& p) { return p.fd < 0; });
        if (free == std::end(m_pads)) break;
        // Write access is wanted for rumble, which setState writes to this fd; a pad opened
        // read-only still gives readings. O_NONBLOCK lets the loop in getState end with -EAGAIN
        // instead of waiting for the next event.
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;  // not readable yet (permissions may follow); tried again next scan
        libevdev* dev = nullptr;
        if (libevdev_new_from_fd(fd, &dev) != 0 || !isGamepad(dev)) {
            if (dev) libevdev_free(dev);
            ::close(fd);
            m_checked[path] = true;
            continue;
        }
        free->fd = fd;
        free->dev = dev;
        free->path = path;
        m_checked[path] = false;
    }
    ::closedir(dir);
    // Only rejected paths that have gone are forgotten, so if a keyboard's event7 disappears and a
    // gamepad later takes that name, it is examined afresh. Paths in use stay until drop removes
    // them.
    for (auto it = m_checked.begin(); it != m_checked.end();)
        it = present.count(it->first) || !it->second ? std::next(it) : m_checked.erase(it);
}

bool GameControllerEvdev::getState(unsigned index, state* out) {
    if (index >= kMaxControllers || !out) return false;
    if (index == 0) scan();  // once per round of the four indices
    Pad& pad = m_pads[index];
    if (!pad.dev) return false;
    input_event ev;
    int rc;
    unsigned flag = LIBEVDEV_READ_FLAG_NORMAL;
    // A press and its release that both arrived since the last call cancel out here and are not
    // seen by the caller.
    while ((rc = libevdev_next_event(pad.dev, flag, &ev)) >= 0 || rc == -EINTR) {
        // After a dropped-events notice, read the sync stream until the
        // device state is whole again.
        flag = rc == LIBEVDEV_READ_STATUS_SYNC ? LIBEVDEV_READ_FLAG_SYNC : LIBEVDEV_READ_FLAG_NORMAL;
    }
    if (rc != -EAGAIN) {
        drop(index);  // -ENODEV: the device went away
        return false;
    }
    *out = gamepadStateOf(pad.dev);
    return true;
}

void GameControllerEvdev::setState(unsigned index, const vibration* v) {
    if (index >= kMaxControllers || !v) return;
    Pad& pad = m_pads[index];
    if (!pad.dev || !libevdev_has_event_code(pad.dev, EV_FF, FF_RUMBLE)) return;
    ff_effect effect{};
    effect.type = FF_RUMBLE;
    // An id of -1 makes the kernel create an effect and write its id back. Keeping that id makes
    // later calls change the same effect instead of using up another of the device's effect slots.
    effect.id = static_cast<int16_t>(pad.effect);
    effect.u.rumble.strong_magnitude = v->leftMotorSpeed;
    effect.u.rumble.weak_magnitude = v->rightMotorSpeed;
    effect.replay.length = 0xFFFF;  // ms; played until the next setting
    if (::ioctl(pad.fd, EVIOCSFF, &effect) < 0) return;
    pad.effect = effect.id;
    input_event play{};
    play.type = EV_FF;
    play.code = static_cast<uint16_t>(pad.effect);
    play.value = 1;
    (void)::write(pad.fd, &play, sizeof(play));
}

}  // namespace device
}  // namespace client
}  // namespace cg
