/*
 * Runs a poll thread that turns controller reads into plug, state and unplug notices. Each round
 * first passes queued motor settings to the device source, then reads every index, compares the
 * result with what this thread last reported and notifies the listeners of the difference. Callers
 * hand over listeners, motor settings and the stop flag through fields guarded by m_mutex;
 * setVibration and close also wake the loop from its pause. The loop drops that mutex around
 * device calls, so these fields can change in the middle of a round.
 */
#include "gamelink/game/controller/game_controller_manager_impl.h"

#include "gamelink/game/controller/game_controller_evdev.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

namespace cg {
namespace client {
namespace device {

GameControllerManagerImpl::GameControllerManagerImpl(SourceMaker makeSource)
    : m_makeSource(std::move(makeSource)) {}

GameControllerManagerImpl::~GameControllerManagerImpl() {
    // Emptied first, so rounds that still run until close() returns have no listener left to call.
    clearListeners();
    close();
    // Deleted only after the join in close(), because the poll thread uses the source without the
    // lock.
    delete m_source;
}

bool GameControllerManagerImpl::open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread.joinable()) {
        m_stop = false;
        m_thread = std::thread([this] { pollLoop(); });
    }
    return true;
}

void GameControllerManagerImpl::close() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        // The move leaves m_thread empty: a second close() has nothing to join, and a later open()
        // launches a new thread.
        thread = std::move(m_thread);
    }
    m_wake.notify_all();
    // Joined without the lock: the poll thread may be waiting for it to notify.
    if (thread.joinable()) thread.join();
}

void GameControllerManagerImpl::addListener(GameControllerManagerListener* listener) {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
        m_listeners.push_back(listener);
}

void GameControllerManagerImpl::removeListener(GameControllerManagerListener* listener) {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (it != m_listeners.end()) m_listeners.erase(it);
}

void GameControllerManagerImpl::clearListeners() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listeners.clear();
}

void GameControllerManagerImpl::setVibration(int index, const vibration* v) {
    if (index < 0 || index >= static_cast<int>(kMaxControllers) || !v) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stored even when no poll thread runs; the setting then waits for the next open().
        m_vibration[index] = *v;
        m_vibrationPending[index] = true;
    }
    m_wake.notify_all();
}

void GameControllerManagerImpl::setExtraSource(GameController* source) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_extra = source;
}

void GameControllerManagerImpl::pollLoop() {
    // Kept across close() and open(). If the maker returned null, the next poll thread asks it
    // again.
    if (!m_source && m_makeSource) m_source = m_makeSource();
    bool connected[kMaxControllers] = {};
    state last[kMaxControllers] = {};
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        // Motor settings first, applied without the lock like the reads.
        for (unsigned index = 0; index < kMaxControllers; ++index) {
            if (!m_vibrationPending[index]) continue;
            const vibration v = m_vibration[index];
            // Cleared before the lock is dropped, so a setting that arrives during setState marks
            // the index again and is applied in the next round instead of being lost.
            m_vibrationPending[index] = false;
            lock.unlock();
            if (m_source) m_source->setState(index, &v);
            lock.lock();
        }
        for (unsigned index = 0; index < kMaxControllers; ++index) {
            // The source is read without the lock, so list operations and
            // close never wait for a device read.
            // The extra source is read under the lock, so setExtraSource
            // never races a read of the source it replaces; it answers from
            // memory.
            state now{};
            // An index reported here is not read from the device. When the extra source lets go
            // and the device answers, `read` stays true, so listeners get at most a state notice
            // and no unplug.
            bool read = m_extra && m_extra->getState(index, &now);
            if (!read) {
                lock.unlock();
                read = m_source && m_source->getState(index, &now);
                lock.lock();
            }
            const int i = static_cast<int>(index);
            if (read) {
                if (!connected[index]) {
                    for (GameControllerManagerListener* l : m_listeners) l->onGameControllerPlugin(i);
                    connected[index] = true;
                }
                if (std::memcmp(&now, &last[index], sizeof(state)) != 0) {
                    for (GameControllerManagerListener* l : m_listeners) l->onGameControllerState(i, &now);
                    last[index] = now;
                }
            } else if (connected[index]) {
                for (GameControllerManagerListener* l : m_listeners) l->onGameControllerUnplug(i);
                // Back to zeros, so a controller that returns with the same buttons still held is
                // reported again instead of matching its old state.
                last[index] = state{};
                connected[index] = false;
            }
        }
        // The pause follows the round, so a cycle lasts 33 ms plus the round itself. The predicate
        // is also tested before sleeping: a motor setting queued while the lock was dropped starts
        // the next round at once.
        m_wake.wait_for(lock, std::chrono::milliseconds(kPollIntervalMs), [this] {
            if (m_stop) return true;
            for (bool pending : m_vibrationPending)
                if (pending) return true;
            return false;
        });
    }
}

IGameControllerManager* GameControllerManagerFactory::instance() {
    static GameControllerManagerImpl manager([] { return new GameControllerEvdev(); });
    return &manager;
}

}  // namespace device
}  // namespace client
}  // namespace cg
