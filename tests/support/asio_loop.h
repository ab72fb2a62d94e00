#pragma once

// Work for an asio loop's thread from any other thread: the acceptor and
// the connections of a websocketpp peer belong to the loop's thread, whose
// handlers read their state unlocked.

#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace test_support {

// Runs work on the loop's thread and waits for it, at most 2 s in case the
// loop has ended (the work then never runs).
inline void runOnLoop(boost::asio::io_service& loop, std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    boost::asio::post(loop, [work = std::move(work), done] {
        work();
        done->set_value();
    });
    done->get_future().wait_for(std::chrono::seconds(2));
}

}  // namespace test_support
