#include "brisel-sdk/common/memory_pool.h"

namespace brisel {

DataWrapperMemoryPool& getDataWrapperMemoryPool() {
    static std::recursive_mutex creationLock;
    static DataWrapperMemoryPool* pool = nullptr;
    std::lock_guard<std::recursive_mutex> lock(creationLock);
    // Never freed: buffers may still be returned by threads that outlive
    // static destruction.
    if (pool == nullptr) pool = new DataWrapperMemoryPool;
    return *pool;
}

}  // namespace brisel
