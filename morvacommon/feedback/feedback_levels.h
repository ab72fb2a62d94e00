#pragma once

// The feedback service's levels reply, read as the feedback window needs it:
//
//     {"code": 0 | "0", "data": [{"levelId": "...", "levelName": "...",
//                                 "tips": "..."}, ...]}
//
// Members of other kinds, and other members, are never trusted: a bad reply
// or element is logged and left out. Threads: any thread.

#include <jansson.h>

#include <string>

namespace feedback {

struct FeedbackLevel {
    std::string levelId;
    std::string levelName;
    std::string tips;
};

// True when the reply parses, its "code" is the integer 0 or the string "0"
// and it has a "data" array. levelsText becomes that array's compact text
// whenever the reply has one, whatever "code" says. Logged as
// `function` on failure.
bool readLevelsReply(const std::string& reply, std::string& levelsText, const char* function);

// One element of the array; false (logged as `function`) unless the three
// members are strings.
bool readLevel(json_t* element, FeedbackLevel& level, const char* function);

}  // namespace feedback
