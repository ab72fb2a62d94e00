#include "gamelink/env/deferred_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace cg::client::env {
namespace {

using namespace std::chrono_literals;

// A bound on waits that must end by themselves, generous for a loaded
// machine; a wait that reaches it is a hang.
constexpr auto kHang = 20s;

// A probe that answers `text` once released. It says when it started, and
// when its thread has let go of it (its answer then stored or dropped).
struct HeldProbe {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> start;
    std::future<void> started = start.get_future();
    std::promise<void> finish;
    std::future<void> finished = finish.get_future();

    DeferredText::Probe probe(std::string text) {
        auto done = std::make_shared<std::promise<void>>(std::move(finish));
        std::shared_ptr<int> guard(new int(0), [done](int* p) {
            delete p;
            done->set_value();
        });
        return [released = released, started = std::make_shared<std::promise<void>>(std::move(start)), text,
                guard] {
            started->set_value();
            released.wait();
            return text;
        };
    }
};

TEST(DeferredText, EveryReaderGetsTheAnswer) {
    HeldProbe held;
    DeferredText text(held.probe("OpenGL 4.5"), 60000);
    ASSERT_EQ(held.started.wait_for(kHang), std::future_status::ready);
    std::promise<std::pair<std::string, bool>> settled;
    text.whenSettled([&](const std::string& t, bool answered) { settled.set_value({t, answered}); });
    std::vector<std::future<std::string>> readers;
    for (int i = 0; i < 4; ++i) readers.push_back(std::async(std::launch::async, [&] { return text.get(); }));
    held.release.set_value();

    for (auto& reader : readers) {
        ASSERT_EQ(reader.wait_for(kHang), std::future_status::ready);
        EXPECT_EQ(reader.get(), "OpenGL 4.5");
    }
    auto outcome = settled.get_future();
    ASSERT_EQ(outcome.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(outcome.get(), std::make_pair(std::string("OpenGL 4.5"), true));
    EXPECT_TRUE(text.answered());
    EXPECT_EQ(&text.get(), &text.get());
}

// A probe that never returns: neither the maker, nor a reader, nor the
// callback, nor the destructor waits past the budget; a late answer is
// dropped, so readers before and after it agree.
TEST(DeferredText, HungProbeSettlesOnEmptyAtItsBudget) {
    HeldProbe held;
    std::promise<std::pair<std::string, bool>> settled;
    auto outcome = settled.get_future();
    std::string before, after;
    auto run = std::async(std::launch::async, [&] {
        DeferredText text(held.probe("OpenGL 4.5"), 50);
        text.whenSettled([&](const std::string& t, bool answered) { settled.set_value({t, answered}); });
        before = text.get();
        held.started.wait();
        held.release.set_value();
        held.finished.wait();
        after = text.get();
        EXPECT_FALSE(text.answered());
    });
    ASSERT_EQ(run.wait_for(kHang), std::future_status::ready) << "a wait on the hung probe did not end";
    EXPECT_EQ(before, "");
    EXPECT_EQ(after, "");
    ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), std::make_pair(std::string(), false));
}

TEST(DeferredText, ReaderWithoutCallbackAndNoProbe) {
    DeferredText none(nullptr, 60000);
    EXPECT_EQ(none.get(), "");
    EXPECT_TRUE(none.answered());  // an empty probe answers "" at once

    DeferredText throwing([]() -> std::string { throw std::runtime_error("driver"); }, 60000);
    EXPECT_EQ(throwing.get(), "");
}

}  // namespace
}  // namespace cg::client::env
