/*
 * Creates a session's debug captures, binds them to the manager's hot keys, passes input on to
 * them and takes them down again. init reads the switches from storage, activates the manager and
 * fills the capture pointers; the input hooks use whichever pointers are set. uninit reverses this
 * and ends with the upload, using the identity that init stored.
 */
#include "gamelink/measure/session_debuggers.h"

#include "gamelink/debug/debugger_av.h"
#include "gamelink/debug/debugger_env.h"
#include "gamelink/debug/debugger_frame_info.h"
#include "gamelink/debug/debugger_input.h"
#include "gamelink/debug/debugger_log.h"
#include "gamelink/debug/debugger_manager.h"
#include "gamelink/debug/debugger_perf.h"
#include "gamelink/debug/debugger_proto_stream.h"
#include "gamelink/report/report_log.h"
#include "outside/configvault/debug_enable.h"
#include "outside/configvault/storage.h"

namespace cg::client::game {

namespace debug = cg::client::debug;

namespace {

// Ctrl, Shift, Alt and F9 or F10 (virtual-key codes).
const int32_t kCapturesKeys[4] = {0x11, 0x10, 0x12, 0x78};
const int32_t kAudioVideoKeys[4] = {0x11, 0x10, 0x12, 0x79};
// The single code 0, which no key has: bound and enabled at once, never toggled.
const int32_t kAlwaysOn[1] = {0};
// What the environment record gets in the session key's place.
constexpr const char* kNoSession = "-";

// Takes the address of the member so that it can be cleared, which makes the getters return null
// and keeps the destructor from running uninit again. Unbinding comes before release, so the
// manager is not left with a pointer to a freed capture.
template <typename T, typename Release>
void removeCapture(debug::IDebuggerManager* manager, T** capture, Release release) {
    if (manager) manager->unbind(*capture);
    if (*capture) {
        (*capture)->disable();
        release(*capture);
    }
    *capture = nullptr;
}

}  // namespace

// Storage is read only in init, but the manager and the uploader are used until uninit, which the
// destructor may run; both must still be usable then.
SessionDebuggers::SessionDebuggers(cg::sys::config::IStorage* storage, debug::IDebuggerManager* manager,
                                   Uploader uploader)
    : m_storage(storage), m_manager(manager), m_uploader(std::move(uploader)) {}

// When no capture is held, because init made none or uninit has already run, the destructor
// neither deactivates the manager nor uploads.
SessionDebuggers::~SessionDebuggers() {
    // A session destroyed without its close still unbinds what it made.
    if (m_env || m_frameInfo || m_perf || m_input || m_av || m_unsmooth || m_protoStream || m_log) uninit();
}

bool SessionDebuggers::init(const SessionDebugIdentity& identity) {
    // Stored before the early return, because uninit uploads under this identity even when init
    // returned false.
    m_identity = identity;
    const bool enable = cg::sys::config::debugEnabled(m_storage);
    bool autoOn = false;
    if (m_storage) m_storage->getBool("debug:auto", &autoOn);
    // A null manager gives the same false as the switch: without it nothing could be bound.
    if (!enable || !m_manager) return false;
    m_manager->activate();

    // Each capture is made only if its pointer is still null, so a second init without uninit
    // keeps the existing ones and fills the gaps.
    if (!m_log) {
        m_log = debug::DebuggerLogFactory::instance();
        if (m_log)
            m_manager->bind(m_log, kCapturesKeys, 4, autoOn);
        else
            GAMELINK_LOG(REPORT_LOG_ERROR, "ProcessImpl::initDebuggers", "get debugger log failed");
    }
    // The assignment inside the condition ties binding and writeEnv to a newly made capture; the
    // environment is not written again for an existing one.
    if (!m_env && (m_env = debug::DebuggerEnvFactory::create())) {
        m_manager->bind(m_env, kCapturesKeys, 4, autoOn);
        // The capture refuses an empty session text but never stores it;
        // the session key itself stays out of the debug files.
        m_env->writeEnv(identity.version.c_str(), identity.deviceId.c_str(), identity.userId.c_str(),
                        kNoSession, identity.processId.c_str(), identity.threadId.c_str(),
                        identity.gameId.c_str(), identity.proxyAddress.c_str(), identity.proxyPort,
                        identity.gameServerAddress.c_str(), identity.option.c_str());
    }
    if (!m_frameInfo) {
        m_frameInfo = debug::DebuggerFrameInfoFactory::create();
        if (m_frameInfo)
            m_manager->bind(m_frameInfo, kCapturesKeys, 4, autoOn);
        else
            GAMELINK_LOG(REPORT_LOG_ERROR, "ProcessImpl::initDebuggers", "create debugger frame info failed");
    }
    if (!m_perf && (m_perf = debug::DebuggerPerfFactory::create()))
        m_manager->bind(m_perf, kCapturesKeys, 4, autoOn);
    if (!m_input) {
        m_input = debug::DebuggerInputFactory::create();
        if (m_input)
            m_manager->bind(m_input, kCapturesKeys, 4, autoOn);
        else
            GAMELINK_LOG(REPORT_LOG_ERROR, "ProcessImpl::initDebuggers", "create debugger input failed");
    }
    // Bound with false rather than autoOn: "debug:auto" leaves this capture off until its own hot
    // key is pressed.
    if (!m_av && (m_av = debug::DebuggerAVFactory::create()))
        m_manager->bind(m_av, kAudioVideoKeys, 4, false);
    if (!m_unsmooth) {
        // A second frame-info capture with its own file name, separate from m_frameInfo and freed
        // by the same factory.
        m_unsmooth = debug::DebuggerFrameInfoFactory::createWithFileName("unsmooth_frame_info.morvadmp");
        if (m_unsmooth)
            m_manager->bind(m_unsmooth, kAlwaysOn, 1, true);
        else
            GAMELINK_LOG(REPORT_LOG_ERROR, "ProcessImpl::initDebuggers",
                         "create debugger unsmooth frame info failed");
    }
    if (!m_protoStream && (m_protoStream = debug::DebuggerProtoStreamFactory::create()))
        m_manager->bind(m_protoStream, kAlwaysOn, 1, true);
    // True means the captures were allowed, not that each was made: one whose creation failed
    // stays null, so users of the getters must check.
    return true;
}

void SessionDebuggers::uninit() {
    // Copied before deactivate, after which the manager no longer gives this folder. A null folder
    // becomes empty text, since a std::string must not be built from null.
    const std::string dumpDir = m_manager && m_manager->getDumpDir() ? m_manager->getDumpDir() : "";
    removeCapture(m_manager, &m_protoStream, debug::DebuggerProtoStreamFactory::release);
    removeCapture(m_manager, &m_unsmooth, debug::DebuggerFrameInfoFactory::release);
    removeCapture(m_manager, &m_input, debug::DebuggerInputFactory::release);
    removeCapture(m_manager, &m_perf, debug::DebuggerPerfFactory::release);
    removeCapture(m_manager, &m_av, debug::DebuggerAVFactory::release);
    removeCapture(m_manager, &m_frameInfo, debug::DebuggerFrameInfoFactory::release);
    removeCapture(m_manager, &m_env, debug::DebuggerEnvFactory::release);
    if (m_manager) m_manager->unbind(m_log);  // shared: unbound, never freed
    m_log = nullptr;
    if (m_manager) m_manager->deactivate();
    // Runs after the captures are released, and also when there were none. The upload goes under
    // sessionUserId, not the recorded userId; a failure is logged and not retried.
    if (m_uploader && !m_uploader(dumpDir, m_identity.sessionUserId, m_identity.gameId, m_identity.processId,
                                  m_identity.threadId))
        GAMELINK_LOG(REPORT_LOG_ERROR, "ProcessImpl::uninitDebuggers", "upload debug files in %s failed",
                     dumpDir.c_str());
}

// The manager gets the key whether or not there is an input capture, so hot keys do not depend on
// m_input.
void SessionDebuggers::onKeyboardKey(int key, int action) {
    if (m_manager) m_manager->onKeyState(key, action);
    if (m_input) m_input->writeKeyboard(key, action);
}

// The manager is given the state without the controller's index; only the input capture records
// which controller it was.
void SessionDebuggers::onGameControllerState(int index, const XINPUT_GAMEPAD* state) {
    if (m_manager) m_manager->onGameControllerState(state);
    if (m_input) m_input->writeGCState(index, state);
}

void SessionDebuggers::onMouseKey(int button, int action) {
    if (m_input) m_input->writeMouseKey(button, action);
}

void SessionDebuggers::onMouseMove(int dx, int dy, int x, int y, int width, int height) {
    if (m_input) m_input->writeMouseMove(dx, dy, x, y, width, height);
}

void SessionDebuggers::onMouseWheel(int delta, int x, int y, int width, int height) {
    if (m_input) m_input->writeMouseWheel(delta, x, y, width, height);
}

}  // namespace cg::client::game
