#include "signkit/opensdk/callback_window.h"

#include "signkit/opensdk/user_impl_zk_opensdk.h"

#include <atomic>
#include <system_error>

namespace cg::client::user {

namespace {

std::atomic<CallbackWindow::WindowMaker> g_windowMaker{nullptr};

}  // namespace

CallbackWindow::~CallbackWindow() { stop(); }

void CallbackWindow::setWindowMakerForTesting(WindowMaker maker) { g_windowMaker = maker; }

bool CallbackWindow::launch() {
    if (HasMessageWindow()) return false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_start = Start::kWaiting;
    }
    bool started = false;
    try {
        started = CreateMessageWindow() && PostWindowMessage(kReadyMessage, 0, 0);
    } catch (const std::system_error&) {
        started = false;  // no thread could be made
    }
    bool ready = false;
    if (started) {
        // The ready message is the first in the queue, so the thread answers
        // it (ready or failed) before it runs anything else.
        std::unique_lock<std::mutex> lock(m_lock);
        m_readyChanged.wait(lock, [this] { return m_start != Start::kWaiting; });
        ready = m_start == Start::kReady;
    }
    if (!ready) {
        DestroyMessageWindow();
        std::lock_guard<std::mutex> lock(m_lock);
        m_start = Start::kIdle;
    }
    return ready;
}

bool CallbackWindow::stop() {
    MORVA_DCHECK_NOT_ON(m_windowThread);
    DestroyMessageWindow();
    // The ended thread's id may come back for another thread.
    m_windowThread.detach();
    std::lock_guard<std::mutex> lock(m_lock);
    m_start = Start::kIdle;
    m_handler = nullptr;
    return true;
}

void CallbackWindow::setHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_handler = handler;
}

bool CallbackWindow::post(unsigned int message, uintptr_t wParam, intptr_t lParam) {
    return PostWindowMessage(message, wParam, lParam);
}

long CallbackWindow::OnWindowMessage(unsigned int message, uintptr_t wParam, intptr_t lParam) {
    Handler handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (message == kReadyMessage && m_start == Start::kWaiting) {
            // The first message of a launch: every later one runs here too.
            m_windowThread.detach();
            static_cast<void>(m_windowThread.runsOnBoundThread());
            const WindowMaker maker = g_windowMaker.load();
            m_start = (maker == nullptr || maker()) ? Start::kReady : Start::kFailed;
            m_readyChanged.notify_all();
            return 0;
        }
        if (m_start != Start::kReady) return 0;
        handler = m_handler;
    }
    if (handler == nullptr || m_owner == nullptr) return 0;
    return (m_owner->*handler)(message, wParam, lParam);
}

}  // namespace cg::client::user
