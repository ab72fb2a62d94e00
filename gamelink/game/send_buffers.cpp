/*
 * Makes and frees a session's send buffers. Creation fills only the empty slots, so a call after a
 * failure resumes where the last one stopped, and a call with all four present allocates nothing.
 * An atomic flag tells other threads whether the set is complete.
 */
#include "gamelink/game/send_buffers.h"

#include "gamelink/gamebase/frame_writer.h"
#include "gamelink/gamebase/game_services.h"

#include <new>

namespace cg::client::game {

namespace {

constexpr const char* kFunction = "cg::client::game::ProcessImpl::createProtocolCache";

// A buffer with the frame start written, or null.
std::unique_ptr<uint8_t[]> allocate(bool frameStart) {
    // The nothrow form gives null on failure, which the caller turns into a logged false. The
    // bytes are not zeroed.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[SendBuffers::kBufferBytes]);
    if (buffer && frameStart) writeFrameStart(buffer.get());
    return buffer;
}

}  // namespace

bool SendBuffers::createProtocolCache() {
    if (!m_scratch && !(m_scratch = allocate(false))) {
        gameLog(kLogWarning, kFunction, "no enough memory");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_aMutex);
        if (!m_a && !(m_a = allocate(true))) {
            gameLog(kLogWarning, kFunction, "no enough memory");
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_microphoneMutex);
        if (!m_microphone && !(m_microphone = allocate(true))) {
            gameLog(kLogWarning, kFunction, "no enough memory，_audio_send_cache is null");
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_controllerMutex);
        if (!m_controller && !(m_controller = allocate(true))) {
            gameLog(kLogWarning, kFunction, "no enough memory");
            return false;
        }
    }
    // Set last, so a partly made set never reads as existing.
    m_exist.store(true);
    return true;
}

void SendBuffers::release() {
    // Cleared before the first buffer goes. An earlier true from exist() keeps nothing alive: a
    // sender must test the pointer under that buffer's mutex.
    m_exist.store(false);
    {
        std::lock_guard<std::mutex> lock(m_controllerMutex);
        m_controller.reset();
    }
    {
        std::lock_guard<std::mutex> lock(m_microphoneMutex);
        m_microphone.reset();
    }
    {
        std::lock_guard<std::mutex> lock(m_aMutex);
        m_a.reset();
    }
    m_scratch.reset();
}

}  // namespace cg::client::game
