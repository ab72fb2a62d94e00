#pragma once

#include "gamelink/game/controller/game_controller_manager.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cg {
namespace client {
namespace device {

class GameControllerManagerImpl : public IGameControllerManager {
public:
    // The source is made by the first poll thread and kept for the life of
    // the manager (opening the devices belongs to the poll thread).
    using SourceMaker = std::function<GameController*()>;
    static constexpr int kPollIntervalMs = 33;

    explicit GameControllerManagerImpl(SourceMaker makeSource);
    // Empties the list and joins a running poll thread.
    ~GameControllerManagerImpl() override;

    bool open() override;
    void close() override;
    void reserved(int, int) override {}
    void addListener(GameControllerManagerListener* listener) override;
    void removeListener(GameControllerManagerListener* listener) override;
    void clearListeners() override;
    void setVibration(int index, const vibration* v) override;
    void setExtraSource(GameController* source) override;

private:
    void pollLoop();

    SourceMaker m_makeSource;
    GameController* m_source = nullptr;  // owned; poll thread only
    std::mutex m_mutex;                  // guards the fields below; held across every notice
    bool m_stop = false;
    std::condition_variable m_wake;  // ends the pause between rounds when m_stop is set
    std::thread m_thread;
    std::vector<GameControllerManagerListener*> m_listeners;  // not owned
    GameController* m_extra = nullptr;                        // not owned
    // Motor settings waiting for the poll thread, per index.
    bool m_vibrationPending[kMaxControllers] = {};
    vibration m_vibration[kMaxControllers] = {};
};

}  // namespace device
}  // namespace client
}  // namespace cg
