/*
 * Tests the registry of network threads from outside: posting by id, launching, stopping and
 * asking which thread is running. The registry is process-wide, so each test launches what it
 * needs and the fixture stops it again. Results come back from the network threads through
 * promises and atomics. Weak pointers and token counts show that refused or dropped tasks are
 * destroyed, not merely left unrun.
 */
#include "brisel-sdk/base/net_thread.h"

#include "brisel-sdk/base/message_loop/message_loop.h"
#include "brisel-sdk/base/message_loop/message_pump_libevent.h"
#include "brisel-sdk/base/message_loop/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brisel {
namespace {

class NetThreadTest : public ::testing::Test {
protected:
    // Also runs after a failed ASSERT has ended a test early, so launched threads do not carry
    // over into the next test.
    void TearDown() override { NetThread::StopAll(); }
};

// Runs `f` on thread `id` and waits for its result.
template <typename F>
auto runOn(NetThread::ID id, F f) -> decltype(f()) {
    // Needs a running thread other than the caller's, because get() blocks until the task has set
    // the result. That wait also keeps f and result alive while the task uses them by reference.
    std::promise<decltype(f())> result;
    EXPECT_TRUE(NetThread::PostTask(id, [&] { result.set_value(f()); }));
    return result.get_future().get();
}

TEST_F(NetThreadTest, PostsFailWithoutARunningThread) {
    // The ids 0 to 3 are valid but have empty slots before a launch; -1, 4 (equal to ID_COUNT) and
    // 1000 are out of range. Both groups must be refused in the same way.
    const NetThread::ID ids[] = {-1, NetThread::UI, NetThread::IO, NetThread::CALLBACK, NetThread::LOGIC,
                                 4,  1000};
    auto probe = std::make_shared<int>(0);
    std::weak_ptr<int> watch = probe;
    for (NetThread::ID id : ids) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(NetThread::PostTask(id, [probe] {}));
        EXPECT_FALSE(NetThread::PostDelayedTask(
            id, [probe] {}, 1000));
        EXPECT_FALSE(NetThread::PostNonNestableTask(id, [probe] {}));
        EXPECT_FALSE(NetThread::PostNonNestableDelayedTask(
            id, [probe] {}, 1000));
        EXPECT_FALSE(NetThread::PostTaskWithNesting(
            id, [probe] {}, 0, true));
    }
    // The cast picks the overload that takes a thread instead of an id.
    EXPECT_FALSE(NetThread::PostTask(static_cast<Lite::Thread*>(nullptr), [probe] {}));
    // Gives up the test's own reference, so watch can expire only if none of the refused closures
    // is still held somewhere.
    probe.reset();
    EXPECT_TRUE(watch.expired());  // refused tasks are destroyed

    NetThread::StopAll();  // without LaunchAll: nothing happens
    NetThread::LaunchAll();
    // UI has a valid id and a name, yet LaunchAll leaves its slot empty.
    EXPECT_FALSE(NetThread::PostTask(NetThread::UI, [] {}));
    EXPECT_FALSE(NetThread::PostTask(NetThread::ID_COUNT, [] {}));
}

TEST_F(NetThreadTest, LaunchAllStartsTheThreeNamedThreadsOnce) {
    NetThread::LaunchAll();
    struct Case {
        NetThread::ID id;
        const char* systemName;
        bool libevent;
    };
    // The system name of the callback thread is cut to 15 characters. Only IO is expected to have
    // a libevent pump.
    const Case cases[] = {
        {NetThread::IO, "morva.net.io", true},
        {NetThread::CALLBACK, "morva.net.callb", false},
        {NetThread::LOGIC, "morva.net.logic", false},
    };
    std::vector<std::thread::id> first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.systemName);
        const std::string name = runOn(c.id, [] {
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof(buf));
            return std::string(buf);
        });
        EXPECT_EQ(name, c.systemName);
        EXPECT_EQ(runOn(c.id, [] { return Lite::MessageLoop::current()->libeventPump() != nullptr; }),
                  c.libevent);
        // Remembered so that the threads can be compared again after the second LaunchAll.
        first.push_back(runOn(c.id, [] { return std::this_thread::get_id(); }));
    }
    EXPECT_NE(first[0], first[1]);
    EXPECT_NE(first[1], first[2]);

    NetThread::LaunchAll();  // second call: same threads
    // Equal ids show that the first threads are still the ones in the slots.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(runOn(cases[i].id, [] { return std::this_thread::get_id(); }), first[i]);
    }
}

TEST_F(NetThreadTest, AfterStopAllPostsFailAndPendingDelayedTasksNeverRun) {
    NetThread::LaunchAll();
    std::atomic<int> ran{0};
    auto probe = std::make_shared<int>(0);
    std::weak_ptr<int> watch = probe;
    for (NetThread::ID id : {NetThread::IO, NetThread::CALLBACK, NetThread::LOGIC}) {
        // A delayed task would add 1 and an immediate one adds 100, so the total tells them apart:
        // three immediate tasks give 300, and one delayed task running by mistake would give 301.
        ASSERT_TRUE(NetThread::PostDelayedTask(
            id, [probe, &ran] { ++ran; }, 3600LL * 1000 * 1000));
        ASSERT_TRUE(NetThread::PostTask(id, [&ran] { ran += 100; }));
    }
    // From here on only the delayed closures own the probe, so it lives exactly as long as the
    // last of them.
    probe.reset();
    NetThread::StopAll();
    EXPECT_EQ(ran.load(), 300);    // immediate tasks ran, delayed ones did not
    EXPECT_TRUE(watch.expired());  // and were destroyed
    for (NetThread::ID id : {NetThread::IO, NetThread::CALLBACK, NetThread::LOGIC}) {
        EXPECT_FALSE(NetThread::PostTask(id, [&ran] { ++ran; }));
        // A delay of 0 takes the delayed entry point but is due at once, so the refusal does not
        // depend on the delay.
        EXPECT_FALSE(NetThread::PostDelayedTask(
            id, [&ran] { ++ran; }, 0));
    }

    // Launching again gives fresh threads.
    NetThread::LaunchAll();
    EXPECT_TRUE(runOn(NetThread::IO, [] { return true; }));
}

// Posts from several threads, network threads included, race with StopAll and
// LaunchAll. Every post either runs or is destroyed; none touches a freed
// thread or loop (checked by the sanitizers) and none deadlocks.
TEST_F(NetThreadTest, PostingWhileStoppingIsSafe) {
    struct Counters {
        // accepted counts successful posts and ran counts executed tasks; made and destroyed count
        // the tokens that the tasks carry. They are atomic because posters and network threads
        // update them together.
        std::atomic<int> accepted{0}, ran{0}, made{0}, destroyed{0};
    } counters;
    // Each task owns one token through a shared pointer, so copying the closure does not change
    // the counts, and the token dies with the last copy.
    struct Token {
        Counters* c;
        explicit Token(Counters* counters) : c(counters) { ++c->made; }
        ~Token() { ++c->destroyed; }
    };

    std::atomic<bool> stop{false};
    auto post = [&](NetThread::ID id, int64_t delay) {
        auto token = std::make_shared<Token>(&counters);
        // Captured by value as a pointer, because the task can run after this lambda has returned;
        // the counters themselves outlive the network threads.
        Counters* c = &counters;
        // Relays a second post from the network thread, as sessions do.
        const bool ok = NetThread::PostDelayedTask(
            id,
            [token, c, id] {
                ++c->ran;
                auto inner = std::make_shared<Token>(c);
                // IO relays to CALLBACK and the other two relay to IO, so the second post always
                // crosses threads. It may hit a thread that is being stopped, in which case the
                // refused closure destroys its token.
                if (NetThread::PostTask(id == NetThread::IO ? NetThread::CALLBACK : NetThread::IO,
                                        [inner, c] { ++c->ran; })) {
                    ++c->accepted;
                }
            },
            delay);
        if (ok) ++counters.accepted;
    };
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p) {
        posters.emplace_back([&, p] {
            int i = 0;
            while (!stop.load()) {
                // The ids cycle through 1, 2 and 3 with a different start per poster: i = 0 and p
                // = 2 gives 3, LOGIC. Every fifth post is delayed by 2000 us, less than the 3 ms
                // sleep of a round, so delayed tasks can either come due or be dropped by the
                // stop.
                post(static_cast<NetThread::ID>(1 + (i + p) % 3), (i % 5 == 0) ? 2000 : 0);
                ++i;
            }
        });
    }
    // Each round opens a short window in which posts succeed, so the posters keep crossing both
    // the launch and the stop.
    for (int round = 0; round < 20; ++round) {
        NetThread::LaunchAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        NetThread::StopAll();
    }
    stop = true;
    // The posters must end before the counters are compared and before the locals they use by
    // reference go away.
    for (auto& t : posters) t.join();
    NetThread::StopAll();

    EXPECT_GT(counters.accepted.load(), 0);
    // Accepted tasks may be dropped undue, so ran can be smaller. The comparison holds only now
    // that all threads are done: accepted is raised after the post returns and can briefly lag
    // behind ran.
    EXPECT_LE(counters.ran.load(), counters.accepted.load());
    EXPECT_EQ(counters.made.load(), counters.destroyed.load());  // nothing kept alive by a dead loop
}

TEST_F(NetThreadTest, CreatedThreadsArePostableOnceStarted) {
    NetThread::LaunchAll();
    // The registry keeps ownership, so the test must not delete the thread.
    Lite::Thread* extra = NetThread::CreateNamed("morva.extra");
    ASSERT_NE(extra, nullptr);
    // The thread object exists but has no loop before Start, so the post is refused.
    EXPECT_FALSE(NetThread::PostTask(extra, [] {}));
    ASSERT_TRUE(extra->Start(0));
    std::promise<void> ran;
    ASSERT_TRUE(NetThread::PostTask(extra, [&ran] { ran.set_value(); }));
    ran.get_future().get();
    // Slots exist only for 0 to 3; for any other id no thread is made.
    EXPECT_EQ(NetThread::Create("bad", 7), nullptr);
    // StopAll stops and destroys the extra thread too (leaks would show under ASan).
}

TEST_F(NetThreadTest, EachNetworkThreadRunsOnlyItsOwnId) {
    const NetThread::ID probed[] = {-1, NetThread::UI, NetThread::IO, NetThread::CALLBACK, NetThread::LOGIC,
                                    4};
    // Answers for whichever thread calls it, so the same lambda serves the test thread, the
    // network threads and the impostor.
    auto answers = [&probed] {
        std::vector<bool> yes;
        for (NetThread::ID id : probed) yes.push_back(NetThread::RunsOnCurrentThread(id));
        return yes;
    };
    const std::vector<bool> none(std::size(probed), false);
    EXPECT_EQ(answers(), none);  // before launch

    NetThread::LaunchAll();
    EXPECT_EQ(answers(), none);  // the test's own thread
    for (NetThread::ID id : {NetThread::IO, NetThread::CALLBACK, NetThread::LOGIC}) {
        std::vector<bool> expected(std::size(probed), false);
        // The list starts at -1, which shifts each id by one place: IO, id 1, sits at index 2.
        expected[static_cast<size_t>(id) + 1] = true;  // probed[i] == i - 1
        EXPECT_EQ(runOn(id, answers), expected) << NetThread::name(id);
    }
    // A thread that is not in the registry is none of them, even when it
    // carries a network thread's name.
    Lite::Thread impostor(NetThread::name(NetThread::IO));
    // The lookup compares Thread objects and not names, so sharing the name of IO must not make
    // this thread count as IO.
    ASSERT_TRUE(impostor.Start(0));
    std::promise<std::vector<bool>> fromImpostor;
    ASSERT_TRUE(impostor.PostTask([&] { fromImpostor.set_value(answers()); }));
    EXPECT_EQ(fromImpostor.get_future().get(), none);
    // Stopped by hand because StopAll knows only the threads in the registry.
    impostor.Stop();

    NetThread::StopAll();
    EXPECT_EQ(answers(), none);
}

TEST_F(NetThreadTest, ThreadBeingStoppedStillCountsWhileItDrains) {
    NetThread::LaunchAll();
    std::promise<bool> drained;
    // Runs once StopAll has emptied the slot (posts fail from then on) and
    // waits on its join.
    ASSERT_TRUE(NetThread::PostTask(NetThread::IO, [&drained] {
        // Bounds the wait: if posts kept succeeding, this task would never return and StopAll
        // would hang in its join.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // While this task occupies the loop, the thread cannot end, so the first refused post
        // comes from the emptied slot. The empty tasks accepted until then just queue up behind
        // this one.
        while (NetThread::PostTask(NetThread::IO, [] {}) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        // The slot is already empty here, so a true answer has to come from the separate owner
        // entry, which is cleared only after the join.
        drained.set_value(NetThread::RunsOnCurrentThread(NetThread::IO));
    }));
    std::future<bool> seen = drained.get_future();
    // Joins the IO thread, so the promise has been set by the time this returns and get() does not
    // wait.
    NetThread::StopAll();
    EXPECT_TRUE(seen.get());
    EXPECT_FALSE(NetThread::RunsOnCurrentThread(NetThread::IO));
}

}  // namespace
}  // namespace brisel
