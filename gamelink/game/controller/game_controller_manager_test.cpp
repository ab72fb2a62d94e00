#include "gamelink/game/controller/game_controller_manager_impl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace cg {
namespace client {
namespace device {
namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

// Controllers the test plugs, moves and unplugs. Every read is counted so a
// test can wait for the poll thread to have seen a change.
class FakeControllers : public GameController {
public:
    bool getState(unsigned index, state* out) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (index == 0) ++m_rounds;
        m_readDone.notify_all();
        if (index >= kMaxControllers || !out || !m_present[index]) return false;
        *out = m_states[index];
        return true;
    }
    void setState(unsigned index, const vibration* v) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_motors.push_back(std::to_string(index) + " " + std::to_string(v->leftMotorSpeed) + " " +
                           std::to_string(v->rightMotorSpeed));
        m_readDone.notify_all();
    }
    // Waits until `count` motor settings were applied; returns them.
    std::vector<std::string> waitMotors(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_readDone.wait_for(lock, kDeadline, [&] { return m_motors.size() >= count; });
        return m_motors;
    }

    void plug(unsigned index, state s = state{}) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_present[index] = true;
        m_states[index] = s;
    }
    void set(unsigned index, state s) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states[index] = s;
    }
    void unplug(unsigned index) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_present[index] = false;
    }
    // Waits until two more rounds have begun: the round in progress and one
    // that saw everything changed before the call.
    bool waitRounds() {
        std::unique_lock<std::mutex> lock(m_mutex);
        uint64_t target = m_rounds + 2;
        return m_readDone.wait_for(lock, kDeadline, [&] { return m_rounds >= target; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_readDone;
    bool m_present[kMaxControllers] = {};
    state m_states[kMaxControllers] = {};
    uint64_t m_rounds = 0;
    std::vector<std::string> m_motors;
};

// Records notices as text: "plug 0", "state 0 b=4096 lx=1", "unplug 0".
class Recorder : public GameControllerManagerListener {
public:
    void onGameControllerPlugin(int index) override { add("plug " + std::to_string(index)); }
    void onGameControllerUnplug(int index) override { add("unplug " + std::to_string(index)); }
    void onGameControllerState(int index, const state* s) override {
        add("state " + std::to_string(index) + " b=" + std::to_string(s->buttons) +
            " lx=" + std::to_string(s->thumbLX));
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kDeadline, [&] { return m_events.size() >= count; });
    }

private:
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(e));
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

state pressed(uint16_t buttons, int16_t lx = 0) {
    state s{};
    s.buttons = buttons;
    s.thumbLX = lx;
    return s;
}

class GameControllerManagerTest : public ::testing::Test {
protected:
    GameControllerManagerTest() : manager([this] { return fakeOwned.release(); }) {}
    std::unique_ptr<FakeControllers> fakeOwned = std::make_unique<FakeControllers>();
    FakeControllers* fake = fakeOwned.get();  // owned by the manager once polled
    GameControllerManagerImpl manager;
};

TEST_F(GameControllerManagerTest, AnnouncesPlugEachChangeOnceAndUnplug) {
    Recorder recorder;
    manager.addListener(&recorder);
    manager.addListener(&recorder);    // a second entry would double every notice
    fake->plug(2, pressed(kButtonA));  // present before open
    ASSERT_TRUE(manager.open());
    ASSERT_TRUE(recorder.waitFor(2));
    ASSERT_TRUE(fake->waitRounds());     // an unchanged state brings nothing more
    fake->set(2, pressed(kButtonA, 1));  // one unit on one axis
    ASSERT_TRUE(recorder.waitFor(3));
    fake->unplug(2);
    ASSERT_TRUE(recorder.waitFor(4));
    fake->plug(2);  // all-zero state: a plug and no state notice
    ASSERT_TRUE(recorder.waitFor(5));
    ASSERT_TRUE(fake->waitRounds());
    manager.close();
    const std::vector<std::string> expected = {
        "plug 2", "state 2 b=4096 lx=0", "state 2 b=4096 lx=1", "unplug 2", "plug 2",
    };
    EXPECT_EQ(recorder.events(), expected);
}

// Virtual controllers: where the extra source reports one it wins over the
// device at that index; when it lets go the device shows through again.
TEST_F(GameControllerManagerTest, ExtraSourceWinsItsIndexesAndLetsDevicesShowAgain) {
    FakeControllers extra;
    Recorder recorder;
    manager.addListener(&recorder);
    fake->plug(1, pressed(kButtonB));
    manager.setExtraSource(&extra);
    extra.plug(1, pressed(kButtonA));
    ASSERT_TRUE(manager.open());
    ASSERT_TRUE(recorder.waitFor(2));
    extra.unplug(1);
    // The device's own state at the same index takes over without an unplug.
    ASSERT_TRUE(recorder.waitFor(3));
    manager.setExtraSource(nullptr);
    extra.plug(3, pressed(kButtonX));  // no longer read
    ASSERT_TRUE(fake->waitRounds());
    manager.close();
    const std::vector<std::string> expected = {"plug 1", "state 1 b=4096 lx=0", "state 1 b=8192 lx=0"};
    EXPECT_EQ(recorder.events(), expected);
}

TEST_F(GameControllerManagerTest, AReopenedManagerAnnouncesPresentControllersAgain) {
    Recorder recorder;
    manager.addListener(&recorder);
    fake->plug(0);
    fake->plug(3, pressed(kButtonY));
    ASSERT_TRUE(manager.open());
    ASSERT_TRUE(manager.open());  // a running thread is kept
    ASSERT_TRUE(recorder.waitFor(3));
    manager.close();
    ASSERT_TRUE(manager.open());
    ASSERT_TRUE(recorder.waitFor(6));
    ASSERT_TRUE(fake->waitRounds());
    manager.close();
    const std::vector<std::string> round = {"plug 0", "plug 3", "state 3 b=32768 lx=0"};
    std::vector<std::string> expected = round;
    expected.insert(expected.end(), round.begin(), round.end());
    EXPECT_EQ(recorder.events(), expected);
}

TEST_F(GameControllerManagerTest, ListOperationsIgnoreNullAndUnknownListeners) {
    Recorder kept;
    Recorder removed;
    Recorder unknown;
    manager.addListener(nullptr);
    manager.addListener(&removed);
    manager.addListener(&kept);
    manager.removeListener(&unknown);
    manager.removeListener(nullptr);
    manager.removeListener(&removed);
    fake->plug(1);
    ASSERT_TRUE(manager.open());
    ASSERT_TRUE(kept.waitFor(1));
    manager.clearListeners();
    fake->unplug(1);
    ASSERT_TRUE(fake->waitRounds());
    manager.close();
    EXPECT_EQ(kept.events(), std::vector<std::string>{"plug 1"});
    EXPECT_TRUE(removed.events().empty());
}

// A listener that holds the poll thread inside a notice until released.
class BlockingListener : public GameControllerManagerListener {
public:
    void onGameControllerPlugin(int) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_inside = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
    }
    void onGameControllerUnplug(int) override {}
    void onGameControllerState(int, const state*) override {}
    bool waitInside() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kDeadline, [this] { return m_inside; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_inside = false;
    bool m_released = false;
};

TEST_F(GameControllerManagerTest, CloseDuringANoticeReturnsAfterIt) {
    BlockingListener listener;
    manager.addListener(&listener);
    fake->plug(0);
    ASSERT_TRUE(manager.open());
    ASSERT_TRUE(listener.waitInside());
    std::future<void> closing = std::async(std::launch::async, [this] { manager.close(); });
    listener.release();
    EXPECT_EQ(closing.wait_for(kDeadline), std::future_status::ready);
}

TEST(GameControllerManagerNoSource, OpensAndReportsNothing) {
    GameControllerManagerImpl manager([]() -> GameController* { return nullptr; });
    Recorder recorder;
    manager.addListener(&recorder);
    EXPECT_TRUE(manager.open());
    manager.close();
    EXPECT_TRUE(recorder.events().empty());
}

}  // namespace
}  // namespace device
}  // namespace client
}  // namespace cg

namespace cg {
namespace client {
namespace device {
namespace {

TEST_F(GameControllerManagerTest, VibrationReachesTheSourceOnThePollThread) {
    const vibration strong{65535, 1000};
    const vibration stop{0, 0};
    manager.setVibration(4, &strong);  // ignored
    manager.setVibration(-1, &strong);
    manager.setVibration(0, nullptr);
    manager.setVibration(1, &stop);
    manager.setVibration(1, &strong);  // replaces the one not yet applied
    ASSERT_TRUE(manager.open());
    EXPECT_EQ(fake->waitMotors(1), (std::vector<std::string>{"1 65535 1000"}));
    manager.setVibration(3, &stop);
    EXPECT_EQ(fake->waitMotors(2), (std::vector<std::string>{"1 65535 1000", "3 0 0"}));
    ASSERT_TRUE(fake->waitRounds());
    manager.close();
    EXPECT_EQ(fake->waitMotors(2).size(), 2u);
}

}  // namespace
}  // namespace device
}  // namespace client
}  // namespace cg
