// The session interface is exported: a caller built against the published
// table calls through fixed vtable slots, so a function inserted in the
// middle silently redirects every call after it.
#include "gamelink/game/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace cg::client::game {
namespace {

// Itanium C++ ABI: a pointer to a virtual member function holds
// 1 + the slot's byte offset from the vtable's address point.
template <typename Method>
long slotOf(Method method) {
    static_assert(sizeof(Method) == 2 * sizeof(std::uintptr_t), "Itanium member pointer");
    std::uintptr_t words[2];
    std::memcpy(words, &method, sizeof(words));
    if ((words[0] & 1) == 0) return -1;  // not virtual
    return static_cast<long>((words[0] - 1) / sizeof(void*));
}

TEST(ProcessSlots, ExportedInterfaceKeepsThePublishedOrder) {
    // Slots 0 and 1 are the complete and deleting destructors.
    struct Row {
        const char* name;
        long slot;
    };
    const Row rows[] = {
        {"open", slotOf(&IProcess::open)},
        {"close", slotOf(&IProcess::close)},
        {"reconn", slotOf(&IProcess::reconn)},
        {"getState", slotOf(&IProcess::getState)},
        {"sendClose", slotOf(&IProcess::sendClose)},
        {"sendGameControllerPlugin", slotOf(&IProcess::sendGameControllerPlugin)},
        {"sendGameControllerUnplug", slotOf(&IProcess::sendGameControllerUnplug)},
        {"sendGameControllerState", slotOf(&IProcess::sendGameControllerState)},
        {"sendKeyboardKey", slotOf(&IProcess::sendKeyboardKey)},
        {"sendClipboardData", slotOf(&IProcess::sendClipboardData)},
        {"sendMouseKey", slotOf(&IProcess::sendMouseKey)},
        {"sendMouseMove", slotOf(&IProcess::sendMouseMove)},
        {"sendMousePos", slotOf(&IProcess::sendMousePos)},
        {"sendMouseWheel", slotOf(&IProcess::sendMouseWheel)},
        {"sendFocusIn", slotOf(&IProcess::sendFocusIn)},
        {"sendFocusOut", slotOf(&IProcess::sendFocusOut)},
        {"sendImeText", slotOf(&IProcess::sendImeText)},
        {"sendFrameInfo", slotOf(&IProcess::sendFrameInfo)},
        {"sendGodSwitchGameVideo", slotOf(&IProcess::sendGodSwitchGameVideo)},
        {"onFrameRendered", slotOf(&IProcess::onFrameRendered)},
        {"setNetTestResult", slotOf(&IProcess::setNetTestResult)},
        {"setAdaptiveVideo", slotOf(&IProcess::setAdaptiveVideo)},
        {"sendMicrophoneEncodeData", slotOf(&IProcess::sendMicrophoneEncodeData)},
        {"getThreadId", slotOf(&IProcess::getThreadId)},
        {"getPerfData", slotOf(&IProcess::getPerfData)},
        {"getBitrate", slotOf(&IProcess::getBitrate)},
        {"getFps", slotOf(&IProcess::getFps)},
        {"getCpuUsage", slotOf(&IProcess::getCpuUsage)},
        {"getMemoryUsage", slotOf(&IProcess::getMemoryUsage)},
        {"getHandleCount", slotOf(&IProcess::getHandleCount)},
        {"checkAdaptFrameRate", slotOf(&IProcess::checkAdaptFrameRate)},
        // Added after publication: only ever after the published slots.
        {"getDroppedFrameCount", slotOf(&IProcess::getDroppedFrameCount)},
    };
    long expected = 2;
    for (const Row& row : rows) {
        EXPECT_EQ(row.slot, expected) << row.name;
        ++expected;
    }
}

}  // namespace
}  // namespace cg::client::game
