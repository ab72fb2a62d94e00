#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "brisel-sdk/common/data_wrapper.h"
#include "brisel-sdk/common/memory_pool.h"
#include "brisel-sdk/connection/connection_callback.h"

namespace bench {

// Counts received bytes and hands each buffer back to the pool at once, as a
// session that consumes its data would. Called on the input/output thread;
// the counters are read from the benchmark's thread.
class CountingCallback : public brisel::IConnectionCallback {
public:
    explicit CountingCallback(std::shared_ptr<brisel::MemoryPool<brisel::DataWrapper>> pool)
        : m_pool(std::move(pool)) {}
    int onRecv(brisel::Connection*, const std::shared_ptr<brisel::DataWrapper>& buffer) override {
        m_received += static_cast<size_t>(buffer->length());
        buffer->setLength(0);
        m_pool->put(buffer);
        return 0;
    }
    void onStateChanged(brisel::Connection*, int state) override { m_state = state; }
    void onError(brisel::Connection*, int code, const std::string&) override { m_error = code; }
    void onReadDone(brisel::Connection*) override {}

    std::atomic<size_t> m_received{0};
    std::atomic<int> m_state{0};
    std::atomic<int> m_error{0};

private:
    std::shared_ptr<brisel::MemoryPool<brisel::DataWrapper>> m_pool;
};

}  // namespace bench
