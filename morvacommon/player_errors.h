#pragma once

// The player's error codes: the values the program and its session driver
// (GameManager) put into the (module, code, subCode, message) records they
// show and report. Each value is written once, here; the modules and the
// client core's values in the same modules are in
// gamelink/base/gamelink_errors.h, which this table continues (module 7's
// values of the session itself are there; a value used with another meaning
// here gets a name of its own below).

#include "gamelink/base/gamelink_errors.h"

namespace cg::client::player {

// ---- module 1 (kModuleApplication) ------------------------------------------------
constexpr int kAppGameWindowInitFailed = 3;  // startGame: hotkeys, the window or its render target
constexpr int kAppCrashed = 9999;            // the crash hook, reported outside a signal handler
// The environment check reports the client core's kAppDwmQueryFailed (103).
// A start-up reply (client address, region) without a usable "code" (sub-code 0).
constexpr int kAppReplyUnusable = 400;
// Login: the service status could not be read (sub-code: the web error).
constexpr int kAppLoginStatusFailed = 206;

// ---- module 3 (kModuleEnvironment): the network-test state -------------------------
constexpr int kNetTestNoRegion = 20104;          // no candidate region (list empty, fixed zone unlisted)
constexpr int kNetTestCannotStart = 20105;       // no test object, or no candidate could start its test
constexpr int kNetTestLatencyFailed = 20106;     // a latency test without one completed connect
constexpr int kNetTestNoMeasuredRegion = 20107;  // the bandwidth chain found no region with a latency

// ---- module 2: the start-up web requests (the client address, the region check) -----
constexpr int kModuleNetwork = 2;
constexpr int kNetNoNetwork = 201;      // no network at start-up (sub-code 0)
constexpr int kNetRequestFailed = 203;  // the request failed (sub-code: the web error)

// ---- module 6: the launch hand-off, sign-in and schedule steps --------------------
constexpr int kModuleLaunch = 6;
// The hand-off at login.
constexpr int kLaunchBadCommandLine = 50209;  // sub-code 2: "id", "name" or "sd" missing
constexpr int kLaunchHandOffRefused = 50603;  // sub-code 1: no context; 0: no block, key or token
constexpr int kLaunchMissingArgumentSubCode = 2;
constexpr int kLaunchNoContextSubCode = 1;
// The schedule client (morvacommon/schedule). Sub-codes as noted.
constexpr int kScheduleRequestFailed = 50801;    // transport error code; 0: refused before sending
constexpr int kScheduleBadAnswer = 50803;        // 0: not a JSON object, or a proxy without a valid port
constexpr int kScheduleAnswerMalformed = 50804;  // 0: no code or message, or a code that is no integer
constexpr int kScheduleRefused = 50805;          // the service's code: not 0, or no allocate_result
constexpr int kScheduleQueueExitFailed = 50811;  // transport error code
constexpr int kInstanceIdRequestFailed = 50812;  // transport error code
constexpr int kInstanceIdAnswerBad = 50813;      // 0: unusable answer; else the service's code

// ---- module 7 (kModuleGame): the session driver -------------------------------------
constexpr int kGameManagerCreateFailed = 60001;  // the game's start: no session driver
constexpr int kGameProcessCreateFailed = 60002;  // startGame or a reconnection: no session object
constexpr int kGameAudioPlayerMemory = 60402;    // an audio stream's player could not be made
constexpr int kGameCgsCriticalExit = 60406;      // the game server's critical process exited
constexpr int kGameUserClosedWindow = 60407;     // the user closed the game window
constexpr int kGameUserIdle = 60408;             // the user did nothing for too long
// 60410 is the client core's video decoder open failure; here the audio
// player's (sub-code: stream id).
constexpr int kGameAudioPlayerOpenFailed = game::kProcessVideoDecoderOpen;

}  // namespace cg::client::player
