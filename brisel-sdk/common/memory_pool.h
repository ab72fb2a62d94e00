#pragma once

#include "brisel-sdk/common/data_wrapper.h"
#include "brisel-sdk/common/safe_queue.h"

#include <memory>
#include <mutex>
#include <utility>

namespace brisel {

// A pool of spare objects, safe for any number of threads (every operation
// takes the pool mutex). Objects come back as they were put: nothing is reset,
// and a spare DataWrapper keeps whatever capacity it has, so callers check
// capacity() before writing. The pool has no upper bound.
template <typename T>
class MemoryPool {
public:
    MemoryPool() = default;
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;
    virtual ~MemoryPool() { clear(); }

    // A spare object, or a new one made from args when none is left (args
    // size only newly made objects).
    template <typename... Args>
    std::shared_ptr<T> get(Args&&... args) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<T> object = m_spare.pop();
        if (!object) object = std::make_shared<T>(std::forward<Args>(args)...);
        return object;
    }

    void put(std::shared_ptr<T> object) {
        if (!object) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_spare.push(std::move(object));
    }

    // Makes count new objects from args and keeps them as spares.
    template <typename... Args>
    void reserve(int count, const Args&... args) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i = 0; i < count; ++i) m_spare.push(std::make_shared<T>(args...));
    }

    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_spare.clear();
    }

private:
    std::mutex m_mutex;
    SafeQueue<std::shared_ptr<T>> m_spare;
};

class DataWrapperMemoryPool : public MemoryPool<DataWrapper> {};

// The process-wide buffer pool of the error-correction code: made empty on
// first use (under a process-wide recursive lock) and kept until process end.
DataWrapperMemoryPool& getDataWrapperMemoryPool();

}  // namespace brisel
