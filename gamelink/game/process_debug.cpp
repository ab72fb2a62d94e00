// The session's debug captures and video auto-tuning: what open and close
// set up and remove, and the slots that feed them (received video, sent
// input, performance records, decoder format changes, the server's tuning
// reply).

#include "gamelink/base/version.h"
#include "gamelink/debug/debugger_av.h"
#include "gamelink/debug/debugger_file_uploader.h"
#include "gamelink/debug/debugger_manager.h"
#include "gamelink/env/info.h"
#include "gamelink/gamebase/frame_format.h"
#include "gamelink/gamebase/frame_info.h"
#include "gamelink/gamebase/game_services.h"
#include "gamelink/game/process_impl.h"
#include "gamelink/localconfig/local_config.h"
#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/user/user_internal.h"
#include "outside/configvault/storage.h"

#include <cstring>

namespace cg::client::game {

namespace {

constexpr const char* kH265 = "cg::client::game::ProcessImpl::IsSupportH265";

// The low word comes first: words 1 and 2 give 0x200000001. Each half is widened to 64 bits before
// the shift, because shifting a 32-bit value by 32 is undefined.
int64_t readI64(const uint8_t* p) {
    return static_cast<int64_t>(static_cast<uint64_t>(frame::readU32(p)) |
                                (static_cast<uint64_t>(frame::readU32(p + 4)) << 32));
}

// The identity fields filled through this are built from C strings, and constructing a std::string
// from a null pointer is undefined, so null becomes the empty text.
const char* orEmpty(const char* text) { return text ? text : ""; }

}  // namespace

// Passing null defers the choice: the upload callback then takes the process-wide uploader at the
// moment of the upload.
ProcessImpl::ProcessImpl() : ProcessImpl(nullptr) {}

// The uploader is kept as a bare pointer and first used when a dump folder is handed over, so it
// has to outlive the last upload of this session.
ProcessImpl::ProcessImpl(cg::client::debug::IDebuggerFileUploader* uploader)
    : m_uploader(uploader),
      m_debuggers(
          cg::sys::config::StorageFactory::instance(), cg::client::debug::DebuggerManagerFactory::instance(),
          [this](const std::string& dir, const std::string& user, const std::string& game,
                 const std::string& process, const std::string& thread) {
              // The process-wide uploader is built only when a session first closes.
              auto* to = m_uploader ? m_uploader : cg::client::debug::DebuggerFileUploaderFactory::instance();
              // These pointers belong to the callback's string arguments; an uploader that works
              // on after returning must copy the texts first.
              return to->upload(dir.c_str(), user.c_str(), game.c_str(), process.c_str(), thread.c_str());
          }) {}

// ---- recommended settings and auto-tuning ---------------------------------------

void ProcessImpl::initRecommendedVideoSetting() {
    // The game id must be set before this runs, as it selects the local settings. The hooks
    // capture a bare this, so none of them may be called once the session object is gone, even if
    // someone still holds the tuning.
    VideoAutoTuningHooks hooks;
    if (auto manager = cg::client::config::LocalConfigManager::getInstance())
        hooks.localConfig = manager->getGameLocalConfig(m_gameId.c_str());
    // The request is a control frame like any other: it takes the kind's
    // encryption on the way out.
    hooks.send = [this](const uint8_t* f, uint32_t length) { return send(frame::kClientControl, f, length); };
    hooks.hardwareInfo = [this](int kind, const void* data, int length) {
        if (m_callback) m_callback->onProcessHardwareInfo(kind, data, length);
    };
    hooks.report = cg::client::report::LumetaReport::instance();
    hooks.h265Probe = [] { return gameH265Supported(); };
    auto tuning = std::make_shared<VideoAutoTuning>(std::move(hooks));
    tuning->initRecommendedVideoSetting();
    // Published only after its own set-up has run, and atomically, so the slots on other threads
    // find either the previous pointer or a tuning object that is ready to use.
    std::atomic_store(&m_tuning, std::move(tuning));
}

// Decides the H.265 bit that capabilityExchange offers to the server. Without decoder support the
// answer is no, whatever is recommended. With support it is yes, unless a recommendation is
// present and names another codec; no tuning object or no recommendation counts as no objection.
bool ProcessImpl::isSupportH265() {
    const bool supported = gameH265Supported();
    gameLog(kLogInfo, kH265, "h265 support:%d", supported ? 1 : 0);
    if (!supported) return false;
    // A game whose recommendation names H.264 stays on it: H.265 was too
    // slow to decode here before.
    const auto tuning = std::atomic_load(&m_tuning);
    if (!tuning) return true;
    // Copied once, so that the presence flag and the codec tested below come from the same answer.
    const VideoAutoTuning::Recommendation r = tuning->recommendation();
    return !r.present || r.codec == kProcessCodecH265;
}

void ProcessImpl::setAdaptiveVideo(bool adaptive) {
    // Stored first and unconditionally, so the choice is remembered even when there is no tuning
    // object to tell.
    m_adaptive.store(adaptive);
    if (auto tuning = std::atomic_load(&m_tuning)) tuning->setAdaptiveVideo(adaptive);
}

// The size stored here is also what begin reads for its message, so a 320 x 192 picture makes the
// session's own size 320 x 192.
void ProcessImpl::onVideoFormatChanged(int codec, int width, int height) {
    if (auto tuning = std::atomic_load(&m_tuning)) tuning->onFormatChange(codec, width, height);
    m_width.store(width);
    m_height.store(height);
}

void ProcessImpl::onPerfData(const _perf_info_t* record, int bitrate, int fps, int cpu, int memoryMiB,
                             int handles) {
    // The local shared pointer keeps the tuning alive for the length of the call, even if another
    // one is published meanwhile.
    if (auto tuning = std::atomic_load(&m_tuning))
        tuning->onPerfData(record, bitrate, fps, cpu, memoryMiB, handles);
}

// ---- debug captures ------------------------------------------------------------

void ProcessImpl::initDebuggers() {
    // The identity is a snapshot: version, device and signed-in user are read now, and a later
    // change does not reach the captures through it.
    SessionDebugIdentity id;
    id.version = orEmpty(version_name_get());
    if (auto* machine = cg::client::env::InfoFactory::instance()) {
        id.deviceId = orEmpty(machine->getDeviceId());
        id.processId = orEmpty(machine->getProcessId());
    }
    if (auto* user = cg::client::user_internal::UserInternal::instance())
        id.userId = orEmpty(user->getUserId());
    id.sessionUserId = m_userId;
    id.threadId = m_threadId;
    id.gameId = m_gameId;
    id.proxyAddress = m_proxyAddress;
    id.proxyPort = static_cast<uint32_t>(m_proxyPort);
    id.gameServerAddress = m_gameServerAddress;
    id.option = m_option;

    bool on = false;
    {
        // Exclusive, so no input or video slot can look into the captures while they are being set
        // up.
        std::unique_lock<std::shared_mutex> gate(m_debugGate);
        on = m_debuggers.init(id);
    }
    // Set even when init reports that capturing is off, so that uninitDebuggers still runs its
    // full path and the set-up is undone in both cases.
    m_debugOpened = true;
    if (!on) return;  // no performance listener: the auto-tuning stays off too
    // Handed over before the listener is registered, so the first performance record already finds
    // its capture.
    if (auto tuning = std::atomic_load(&m_tuning)) tuning->setPerfDebugger(m_debuggers.perf());
    // Keeps a repeated init from registering the session twice.
    if (!m_perfListening) {
        PerfDataProvider::instance()->addPerfDataListener(this);
        m_perfListening = true;
    }
}

// Undoes initDebuggers in reverse: stop the records, take the capture away from the tuning, then
// free it. A second call, or one without an init, does nothing.
void ProcessImpl::uninitDebuggers() {
    if (!m_debugOpened) return;
    m_debugOpened = false;
    // Returns once a running onPerfData has finished: the performance
    // capture is unreachable from the provider before it is freed.
    if (m_perfListening) {
        PerfDataProvider::instance()->removePerfDataListener(this);
        m_perfListening = false;
    }
    // The tuning object outlives the captures and would otherwise keep a pointer to a freed one.
    if (auto tuning = std::atomic_load(&m_tuning)) tuning->setPerfDebugger(nullptr);
    // Waits for the slots that still hold the gate shared, and keeps new ones out until the
    // captures are gone.
    std::unique_lock<std::shared_mutex> gate(m_debugGate);
    m_debuggers.uninit();
}

void ProcessImpl::debugKeyboardKey(int key, int action) {
    // Shared, so input and video slots on different threads do not wait for each other here; only
    // init and uninit exclude them. The captures must therefore cope with concurrent calls.
    std::shared_lock<std::shared_mutex> gate(m_debugGate);
    m_debuggers.onKeyboardKey(key, action);
}

void ProcessImpl::debugGameControllerState(int index, const XINPUT_GAMEPAD* state) {
    std::shared_lock<std::shared_mutex> gate(m_debugGate);
    m_debuggers.onGameControllerState(index, state);
}

void ProcessImpl::debugMouseKey(int button, int action) {
    std::shared_lock<std::shared_mutex> gate(m_debugGate);
    m_debuggers.onMouseKey(button, action);
}

void ProcessImpl::debugMouseMove(int dx, int dy, int x, int y, int width, int height) {
    std::shared_lock<std::shared_mutex> gate(m_debugGate);
    m_debuggers.onMouseMove(dx, dy, x, y, width, height);
}

void ProcessImpl::debugMouseWheel(int delta, int x, int y, int width, int height) {
    std::shared_lock<std::shared_mutex> gate(m_debugGate);
    m_debuggers.onMouseWheel(delta, x, y, width, height);
}

// The reader has checked the header's version and that its data length is
// what follows the 192 header bytes.
void ProcessImpl::onVideo(const uint8_t* payload, int64_t receiveTimeMs) {
    if (payload == nullptr) return;
    std::shared_lock<std::shared_mutex> gate(m_debugGate);
    cg::client::debug::IDebuggerAV* av = m_debuggers.audioVideo();
    // Checked before any parsing, so a session without this capture pays only for the gate and the
    // test. The gate stays held until writeVideo returns, which keeps av valid throughout.
    if (av == nullptr || !av->isEnabled()) return;
    const uint32_t length = frame::readU32(payload + frame::kVideoOffsetDataLength);
    frame_info_t r;
    // Fields of the record that are not filled in below go out as zero.
    std::memset(&r, 0, sizeof r);
    r.id = 0;
    r.codec = payload[3] == 3 ? 2 : 1;
    r.width = frame::readU16(payload + 40);
    r.height = frame::readU16(payload + 42);
    // Rate, launch mode and launch parameter are taken from the session, not from the frame's
    // header.
    r.fps = m_fps.load();
    r.rc = m_launchMode;
    r.param = m_launchParam;
    r.index = static_cast<int64_t>(frame::readU32(payload + 4));
    r.len = static_cast<int32_t>(length);
    r.loss = 0;
    r.slice = payload[44] == 1 ? 1 : 3;
    // Offset 52 is not a multiple of 8, so the value is put together by readI64 rather than read
    // through a cast pointer.
    r.pts_abs = readI64(payload + 52);
    r.pts = readI64(payload + 8);
    r.ets = readI64(payload + 16);
    r.dts = readI64(payload + 24);
    r.sts = readI64(payload + 32);
    r.rts = receiveTimeMs;
    // Read at the hand-over to the capture, whereas rts is the time the caller noted on receipt.
    r.rts0 = gameTimeMs();
    av->writeVideo(&r, payload + frame::kVideoHeaderLength, static_cast<int32_t>(length));
}

}  // namespace cg::client::game
