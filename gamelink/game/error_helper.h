#pragma once

// The error record that the session's open and the protocol's open and
// reconnection fill for their caller.

#include "gamelink/base/gamelink_errors.h"

#include <string>

namespace cg::client::error {

struct ErrorHelper {
    int module = kModuleGame;
    int code = 0;
    int subCode = 0;
    std::string msg = "no error";

    // Every error of the session is one of the game module.
    void set(int errorCode, int errorSubCode, std::string message) {
        module = kModuleGame;
        code = errorCode;
        subCode = errorSubCode;
        msg = std::move(message);
    }
};

}  // namespace cg::client::error
