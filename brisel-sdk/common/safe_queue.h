#pragma once

#include "netrelay/safe_queue.h"

namespace brisel {

// The transport's name for the one queue design (same type, same slots).
template <typename T>
using SafeQueue = SQueue::SafeQueue<T>;

}  // namespace brisel
