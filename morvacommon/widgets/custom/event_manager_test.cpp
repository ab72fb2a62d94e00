/*
 * Checks the event registry through its public calls: binding, unbinding and both forms of
 * dispatch. Most rules sit in one table, where a case makes bindings, fires events and compares
 * the recorded calls with an expected list, so order, parameters and missing or extra calls all
 * show. Separate tests cover overload choice, a callback that waits for another thread, four
 * threads working on one event, and the singleton. The tests that build a registry leave out the
 * application bindings, so only their own callbacks answer.
 */
#include "morvacommon/widgets/custom/event_manager.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace cg::ui::custom {
namespace {

// Each callback appends "<key>:<parameter>" so order and parameters show.
struct Recorder {
    // Written without a lock, so a recorder fits only tests that dispatch on one thread.
    std::vector<std::string> calls;
    EventManager::TextCallback text(const std::string& key) {
        // The key is copied because the argument may be a temporary that ends with the bind call;
        // the recorder is held by pointer, so it must stay in place while its callbacks can still
        // run.
        return [this, key](std::string p) { calls.push_back(key + ":" + p); };
    }
    EventManager::BoolCallback flag(const std::string& key) {
        return [this, key](bool v) { calls.push_back(key + ":" + (v ? "true" : "false")); };
    }
};

// One row of the table. Its callbacks may capture the registry and the recorder by reference,
// because both live until the row's dispatches are over.
struct RegistryCase {
    const char* name;
    std::function<void(EventManager&, Recorder&)> setUp;
    // Run after setUp, in order; each {event, text} is a text dispatch unless
    // text is "#true"/"#false", which dispatches the bool form.
    std::vector<std::pair<std::string, std::string>> dispatches;
    std::vector<std::string> expected;
};

TEST(EventManagerTest, RegistryRules) {
    const RegistryCase cases[] = {
        {"bind order decides call order",
         [](EventManager& m, Recorder& r) {
             // Sorted by key, the second binding would come first; a:p before b:p shows that the
             // order of binding decides.
             m.bind("ui_back", "second_bound_first", r.text("a"));
             m.bind("ui_back", "first_bound_second", r.text("b"));
             m.bind("ui_other", "x", r.text("other"));
         },
         {{"ui_back", "p"}},
         {"a:p", "b:p"}},
        {"the same name and key twice keeps the first callback",
         [](EventManager& m, Recorder& r) {
             m.bind("ui_back", "k", r.text("first"));
             // Ignored, neither replacing nor adding: two dispatches give two calls, both from the
             // first callback.
             m.bind("ui_back", "k", r.text("second"));
         },
         {{"ui_back", ""}, {"ui_back", "again"}},
         {"first:", "first:again"}},
        {"same key on another event is another binding",
         [](EventManager& m, Recorder& r) {
             m.bind("ui_back", "k", r.text("back"));
             m.bind("ui_hall", "k", r.text("hall"));
         },
         {{"ui_hall", ""}, {"ui_back", ""}},
         {"hall:", "back:"}},
        {"an empty key: text bind accepted, bool bind refused, unbind refused",
         [](EventManager& m, Recorder& r) {
             m.bind("ui_back", "", r.text("text"));
             m.bind("ui_ignore", "", r.flag("bool"));
             // Refused for its empty key, so the text binding stays and still answers x.
             m.unbind("ui_back", "");
         },
         {{"ui_back", "x"}, {"ui_ignore", "#true"}},
         {"text:x"}},
        {"empty event names and empty callbacks are refused",
         [](EventManager& m, Recorder& r) {
             m.bind("", "k", r.text("noname"));
             // The typed empty objects select the overload; a bare nullptr would fit both forms
             // and not compile.
             m.bind("ui_back", "k", EventManager::TextCallback());
             m.bind("ui_flag", "k", EventManager::BoolCallback());
             m.bind("ui_back", "k2", r.text("ok"));
         },
         {{"", "x"}, {"ui_back", "y"}, {"ui_flag", "#true"}},
         {"ok:y"}},
        {"one unbind removes the pair from both lists",
         [](EventManager& m, Recorder& r) {
             m.bind("ui_ignore", "k", r.text("text"));
             m.bind("ui_ignore", "k", r.flag("bool"));
             // Shares the event but not the key, so it outlives the unbind: the text dispatch
             // finds nothing and #false gives kept:false.
             m.bind("ui_ignore", "other", r.flag("kept"));
             m.unbind("ui_ignore", "k");
         },
         {{"ui_ignore", "t"}, {"ui_ignore", "#false"}},
         {"kept:false"}},
        {"names and keys are case-sensitive",
         [](EventManager& m, Recorder& r) {
             m.bind("ui_back", "k", r.text("lower"));
             m.unbind("ui_back", "K");
         },
         {{"UI_BACK", ""}, {"ui_back", ""}},
         {"lower:"}},
        {"a binding made during the walk is called in the same dispatch, last",
         [](EventManager& m, Recorder& r) {
             m.bind("ui_back", "binder", [&m, &r](std::string p) {
                 r.calls.push_back("binder:" + p);
                 // Appended behind "older" while the walk still stands on the first binding, hence
                 // the order binder, older, late.
                 m.bind("ui_back", "late", r.text("late"));
             });
             m.bind("ui_back", "older", r.text("older"));
         },
         {{"ui_back", "1"}},
         {"binder:1", "older:1", "late:1"}},
        {"a later binding removed during the walk is not called",
         [](EventManager& m, Recorder& r) {
             m.bind("ui_back", "remover", [&m, &r](std::string p) {
                 r.calls.push_back("remover:" + p);
                 // The second dispatch runs this again with the pair already gone, which changes
                 // nothing.
                 m.unbind("ui_back", "victim");
             });
             m.bind("ui_back", "victim", r.text("victim"));
             m.bind("ui_back", "after", r.text("after"));
         },
         {{"ui_back", "1"}, {"ui_back", "2"}},
         {"remover:1", "after:1", "remover:2", "after:2"}},
        {"a callback that unbinds itself: the walk goes on, later dispatches skip it",
         [](EventManager& m, Recorder& r) {
             m.bind("ui_back", "before", r.text("before"));
             m.bind("ui_back", "once", [&m, &r](std::string p) {
                 r.calls.push_back("once:" + p);
                 m.unbind("ui_back", "once");
             });
             m.bind("ui_back", "after", r.text("after"));
         },
         {{"ui_back", "1"}, {"ui_back", "2"}},
         {"before:1", "once:1", "after:1", "before:2", "after:2"}},
        {"unbind then bind again during the walk appends a fresh binding",
         [](EventManager& m, Recorder& r) {
             m.bind("ui_back", "self", [&m, &r](std::string p) {
                 r.calls.push_back("self:" + p);
                 m.unbind("ui_back", "self");
                 // The lambda still uses its captures after unbinding itself, so the registry must
                 // keep the callback alive until it returns. The removed pair must not count as a
                 // duplicate either, or this bind would be ignored and rebound:1 would be missing.
                 m.bind("ui_back", "self", r.text("rebound"));
             });
         },
         {{"ui_back", "1"}, {"ui_back", "2"}},
         {"self:1", "rebound:1", "rebound:2"}},
        {"a callback may dispatch another event from inside the walk",
         [](EventManager& m, Recorder& r) {
             m.bind("app_feedback", "own", [&m, &r](std::string p) {
                 r.calls.push_back("feedback:" + p);
                 // The inner dispatch finishes before the outer walk moves on, so "window" is
                 // recorded between "feedback" and "state".
                 m.dispatch("app_ui_feedback", p);
             });
             m.bind("app_ui_feedback", "own", r.text("window"));
             m.bind("app_feedback", "state", r.text("state"));
         },
         {{"app_feedback", "7-60406-2"}},
         {"feedback:7-60406-2", "window:7-60406-2", "state:7-60406-2"}},
        {"nothing bound, unknown unbind: nothing happens",
         [](EventManager& m, Recorder&) { m.unbind("ui_back", "nobody"); },
         {{"ui_back", ""}, {"ui_flag", "#true"}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each row, so no binding or recorded call carries over to the next.
        EventManager manager(EventManager::AppEvents::kNone);
        Recorder recorder;
        c.setUp(manager, recorder);
        for (const auto& [event, text] : c.dispatches) {
            if (text == "#true" || text == "#false") {
                manager.dispatch(event, text == "#true");
            } else {
                manager.dispatch(event, text);
            }
        }
        EXPECT_EQ(recorder.calls, c.expected);
    }
}

TEST(EventManagerTest, LiteralParameterPicksTheTextForm) {
    EventManager manager(EventManager::AppEvents::kNone);
    Recorder recorder;
    manager.bind("ui_back", "k", recorder.text("text"));
    manager.bind("ui_back", "k", recorder.flag("bool"));
    // A pointer converts to bool by a built-in conversion, which C++ prefers to building a
    // std::string. Without the const char* overload this call would record bool:true instead of an
    // empty text.
    manager.dispatch("ui_back", "");
    manager.dispatch("ui_back", true);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"text:", "bool:true"}));
}

// A callback that waits for another thread (as a modal dialog's nested event
// loop waits for its user) must not keep that thread out of the registry.
TEST(EventManagerTest, WaitingCallbackDoesNotBlockOtherThreads) {
    EventManager manager(EventManager::AppEvents::kNone);
    std::promise<void> otherDone;
    std::future<void> done = otherDone.get_future();
    std::vector<std::string> seen;
    std::thread other;
    bool otherFinishedInTime = false;
    manager.bind("app_ui_feedback", "modal", [&](std::string) {
        // Started inside the callback, so the worker's calls all fall while the outer dispatch is
        // in progress.
        other = std::thread([&] {
            manager.bind("ui_flag", "worker", [&](bool v) { seen.push_back(v ? "flag" : "noflag"); });
            manager.bind("ui_late", "worker", [&](std::string p) { seen.push_back("late:" + p); });
            manager.dispatch("ui_late", "x");
            manager.dispatch("ui_flag", true);
            manager.unbind("ui_late", "worker");
            // Set last, so a ready future means that every registry call of the worker has
            // returned.
            otherDone.set_value();
        });
        // The limit turns a blocked registry into a failure instead of a hang: the wait ends, the
        // callback returns and the worker can then finish and be joined.
        otherFinishedInTime = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    });
    manager.dispatch("app_ui_feedback", "code");
    EXPECT_TRUE(otherFinishedInTime);
    // Joined before "seen" is read, since the worker writes it without a lock; not joinable if the
    // callback never ran.
    if (other.joinable()) other.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"late:x", "flag"}));
}

// Bindings and dispatches from several threads at once keep the list whole.
TEST(EventManagerTest, ConcurrentBindUnbindDispatch) {
    EventManager manager(EventManager::AppEvents::kNone);
    std::atomic<int> calls{0};
    manager.bind("ui_back", "anchor", [&](std::string) { calls.fetch_add(1); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string key = "k" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                // Another thread's dispatch may call this callback and remove the pair first, so
                // the unbind below may find nothing left.
                manager.bind("ui_back", key,
                             [&manager, key](std::string) { manager.unbind("ui_back", key); });
                manager.dispatch("ui_back", "");
                manager.unbind("ui_back", key);
            }
        });
    }
    for (auto& th : threads) th.join();
    // The anchor is bound before the threads start and is never removed, so each dispatch calls it
    // once: 4 threads times 200 rounds is 800.
    EXPECT_EQ(calls.load(), 800);
    calls = 0;
    // The threads have removed their own keys by now, so a single call shows that just the anchor
    // is left.
    manager.dispatch("ui_back", "");
    EXPECT_EQ(calls.load(), 1);
}

TEST(EventManagerTest, SingletonIsOneObject) {
    EXPECT_EQ(EventManager::instance(), EventManager::instance());
    EXPECT_NE(EventManager::instance(), nullptr);
}

}  // namespace
}  // namespace cg::ui::custom
