#pragma once

// The signed-in user's credentials for one run of the player, as one value:
// read once from the launch hand-off at sign-in (with this machine's device
// id) and passed down from there (state context, network test, schedule
// requests, game session) rather than kept in a process-wide store.
//
// The session key and the launch token are secrets: never logged, and
// handed only to the requests that sign with them.
//
// Threads: a plain value; each thread works on its own copy.

#include <string>

namespace morva::platform {

struct LaunchCredentials {
    std::string sessionKey;  // never logged
    std::string morvaToken;  // the launch token; never logged
    std::string userId;
    std::string payChannel;
    std::string deviceId;  // this machine's, as the client core reports it
};

}  // namespace morva::platform
