#pragma once

// The four 1 MiB buffers the session's senders build their frames in, made
// at open and freed at close. A, microphone and controller start with the
// frame's magic and version, their message area at offset 16; the scratch
// buffer takes the encrypted copy of a frame.
//
// Threads: create and release run under the session mutex. Each of A,
// microphone and controller has its own mutex: a sender fills and sends its
// buffer under it, and release frees each buffer under it, so release waits
// for a sender still using one. The scratch buffer is used under the
// session's crypto lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace cg::client::game {

class SendBuffers {
public:
    static constexpr size_t kBufferBytes = 1024 * 1024;

    // Allocates the buffers still missing, in the order scratch, A,
    // microphone, controller; false (logged) at the first that fails, the
    // ones made so far kept until release.
    bool createProtocolCache();
    // Frees them (the microphone buffer under its mutex).
    void release();
    // True while all four exist (any thread).
    bool exist() const { return m_exist.load(); }

    uint8_t* scratch() const { return m_scratch.get(); }
    uint8_t* bufferA() const { return m_a.get(); }
    uint8_t* microphone() const { return m_microphone.get(); }
    uint8_t* controller() const { return m_controller.get(); }
    std::mutex& microphoneMutex() { return m_microphoneMutex; }
    std::mutex& bufferAMutex() { return m_aMutex; }
    std::mutex& controllerMutex() { return m_controllerMutex; }

private:
    std::unique_ptr<uint8_t[]> m_scratch;
    std::unique_ptr<uint8_t[]> m_a;           // guarded by m_aMutex
    std::unique_ptr<uint8_t[]> m_microphone;  // guarded by m_microphoneMutex
    std::unique_ptr<uint8_t[]> m_controller;  // guarded by m_controllerMutex
    std::mutex m_aMutex;
    std::mutex m_microphoneMutex;
    std::mutex m_controllerMutex;
    std::atomic<bool> m_exist{false};
};

}  // namespace cg::client::game
