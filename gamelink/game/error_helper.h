#pragma once

// The error record that the session's open and the protocol's open and
// reconnection fill for their caller, and that the player's game state
// shows and reports.

#include "gamelink/base/core_services.h"
#include "gamelink/base/gamelink_errors.h"

#include <cstdio>
#include <string>

namespace cg::client::error {

struct ErrorHelper {
    // The size of the buffer toCodeText writes into, terminator included.
    static constexpr int kCodeTextBytes = 100;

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

    int getModule() const { return module; }
    int getCode() const { return code; }
    int getSubCode() const { return subCode; }
    std::string getMsg() const { return msg; }
    bool isSuccess() const { return code == 0; }

    // Writes "错误码[<module>-<code>-<subCode>]" into buffer, which holds
    // kCodeTextBytes bytes, and returns it; the text is cut there (the
    // longest record, three 11-character numbers, needs 46). Null stays null.
    char* toCodeText(char* buffer) const {
        if (buffer == nullptr) return nullptr;
        std::snprintf(buffer, kCodeTextBytes, "错误码[%d-%d-%d]", module, code, subCode);
        return buffer;
    }

    // One error report with the record's numbers and its message as the text.
    void report() const { base::coreReportError(module, code, subCode, "%s", msg.c_str()); }
};

}  // namespace cg::client::error
