#pragma once

// The per-session debug captures: made at open when "debug:enable" allows
// (default true), bound to the debug manager's hot keys (Ctrl+Shift+Alt+F9
// for the log, environment, frame-info, performance and input captures,
// Ctrl+Shift+Alt+F10 for the audio-video capture; the unsmooth-frame and
// protocol-stream captures run from the start), and removed at close, when
// the manager's dump folder is handed to the uploader whether or not
// captures were made. "debug:auto" (default false) switches the hot-key
// captures on at once.
//
// The header names the captures by their interfaces only, so it can sit
// beside either definition of the frame record.
//
// Threads: init and uninit on the session's thread under its mutex; the
// input hooks and the capture getters on any thread (the manager and the
// captures guard themselves), but never while init or uninit change the
// captures: the session holds its debug gate whole around those two and
// shared around every use.

#include <cstdint>
#include <functional>
#include <string>

struct XINPUT_GAMEPAD;

namespace cg::sys::config {
class IStorage;
}

namespace cg::client::debug {
class IDebugger;
class IDebuggerAV;
class IDebuggerEnv;
class IDebuggerFrameInfo;
class IDebuggerInput;
class IDebuggerLog;
class IDebuggerManager;
class IDebuggerPerf;
class IDebuggerProtoStream;
}  // namespace cg::client::debug

namespace cg::client::game {

// What the environment capture records, and who the upload is for.
// userId is the signed-in user's (recorded); sessionUserId the one the
// session was opened with (the upload's).
struct SessionDebugIdentity {
    std::string version, deviceId, userId, sessionUserId, processId, threadId, gameId, proxyAddress,
        gameServerAddress, option;
    uint32_t proxyPort = 0;
};

class SessionDebuggers {
public:
    // Hands the dump folder over (folder, user id, game id, process id,
    // thread id); false when the upload could not be started.
    using Uploader = std::function<bool(const std::string&, const std::string&, const std::string&,
                                        const std::string&, const std::string&)>;

    // Not owned; the manager is the process-wide one in production.
    SessionDebuggers(cg::sys::config::IStorage* storage, cg::client::debug::IDebuggerManager* manager,
                     Uploader uploader);
    ~SessionDebuggers();
    SessionDebuggers(const SessionDebuggers&) = delete;
    SessionDebuggers& operator=(const SessionDebuggers&) = delete;

    // Makes and binds the captures; false when "debug:enable" is off (the
    // session then registers no performance listener, which also keeps
    // video auto-tuning off).
    bool init(const SessionDebugIdentity& identity);
    // Unbinds and frees the captures, deactivates the manager and uploads
    // its dump folder.
    void uninit();

    cg::client::debug::IDebuggerPerf* perf() const { return m_perf; }
    cg::client::debug::IDebuggerFrameInfo* frameInfo() const { return m_frameInfo; }
    cg::client::debug::IDebuggerFrameInfo* unsmoothFrameInfo() const { return m_unsmooth; }
    cg::client::debug::IDebuggerAV* audioVideo() const { return m_av; }
    cg::client::debug::IDebuggerProtoStream* protoStream() const { return m_protoStream; }
    cg::client::debug::IDebuggerInput* input() const { return m_input; }

    // Input the session has sent: the manager sees keys and controller
    // states (its hot keys), the input capture records everything.
    void onKeyboardKey(int key, int action);
    void onGameControllerState(int index, const XINPUT_GAMEPAD* state);
    void onMouseKey(int button, int action);
    void onMouseMove(int dx, int dy, int x, int y, int width, int height);
    void onMouseWheel(int delta, int x, int y, int width, int height);

private:
    cg::sys::config::IStorage* m_storage;
    cg::client::debug::IDebuggerManager* m_manager;
    Uploader m_uploader;
    SessionDebugIdentity m_identity;

    cg::client::debug::IDebuggerLog* m_log = nullptr;  // process-wide, never freed here
    cg::client::debug::IDebuggerEnv* m_env = nullptr;
    cg::client::debug::IDebuggerFrameInfo* m_frameInfo = nullptr;
    cg::client::debug::IDebuggerPerf* m_perf = nullptr;
    cg::client::debug::IDebuggerInput* m_input = nullptr;
    cg::client::debug::IDebuggerAV* m_av = nullptr;
    cg::client::debug::IDebuggerFrameInfo* m_unsmooth = nullptr;
    cg::client::debug::IDebuggerProtoStream* m_protoStream = nullptr;
};

}  // namespace cg::client::game
