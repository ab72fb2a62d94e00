#pragma once

// The keyed form of a schedule answer that GameScheduleHelper::parseScheduleResult
// fills: one text per key; a key the map lacks reads as "".

#include <map>
#include <string>

// Keys of ScheduleResult. The values are fixed: callers keep results by
// number.
enum ScheduleResultKey : int {
    ZONE = 0,                 // the zone the server was allocated in
    PROXY_IP = 1,             // relay proxy address
    PROXY_PORT = 2,           // relay proxy port, decimal 1..65535
    CGS_IP = 3,               // game server address
    CPUS = 4,                 // value of the "cpu" resource
    GPUS = 5,                 // value of the "gpu" resource
    QUEUE_TOKEN = 6,          // token of the queue place ("" for an allocation)
    QUEUE_INDEX = 7,          // queue position, decimal ("0": not queued)
    PROXY_VERSION = 8,        // relay proxy version
    CGS_VERSION = 9,          // game server version
    GPU_DRIVER_VERSION = 10,  // display adapter driver version of the server
    RES_TOKEN = 11,           // resource token handed on to the game session
};

constexpr int kScheduleResultKeyCount = 12;

using ScheduleResult = std::map<int, std::string>;
