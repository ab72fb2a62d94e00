#pragma once

#include <memory>

#include "brisel-sdk/base/brisel_timer.h"
#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/common/data_wrapper.h"
#include "brisel-sdk/common/memory_pool.h"

namespace brisel {

// Results of start and stop: kSdkAlreadyStarted, kSdkNotStarted (brisel_errors.h).

// Starts the transport runtime once per process: the buffer pool (30 spare
// buffers of 1500 bytes), the timer pool (10 spare timers) and the network
// threads. 0, or kSdkAlreadyStarted when it is running. POSIX sockets need no
// library start-up, so there is no other failure.
int initSdk();

// Stops the network threads first (their tasks may still use sockets and
// pools), then drops the pools. 0, or kSdkNotStarted when not running.
// Called from outside the network threads.
int cleanupSdk();

// The process-wide pools while the runtime runs, else null. Sessions keep the
// shared pointer, so a pool outlives cleanupSdk for whoever still holds it.
std::shared_ptr<MemoryPool<DataWrapper>> bufferPool();
std::shared_ptr<MemoryPool<BriselTimer>> timerPool();

}  // namespace brisel
