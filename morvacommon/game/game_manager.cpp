/*
 * Runs one streamed game for the player: it opens a session object from the services, feeds its
 * pictures, sound and notices to the window and the audio outputs, and reopens it when the
 * connection drops. Opening, closing and drawing happen on the main thread; notices come in on
 * session threads and mostly cross over through queued signals. The session pointer is guarded by
 * processLock, and each session has a generation number. A ledger ties every frame record handed
 * out to the generation it came from, so that a record goes back to its own session or is freed
 * once that session is gone. startGame comes first and stopGame takes everything down in a fixed
 * order.
 */
#include "morvacommon/game/game_manager.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gamelink/env/info.h"
#include "gamelink/localconfig/local_config.h"
#include "gamelink/measure/perf_info.h"
#include "gamelink/report/report_log.h"
#include "gamelink/user/user_internal.h"
#include "morvacommon/autotest/test_auto.h"
#include "morvacommon/debug/debug_helper.h"
#include "morvacommon/player_errors.h"
#include "morvacommon/game/game_manager_services.h"
#include "morvacommon/game/game_status_notify.h"
#include "morvacommon/game/game_window_interface.h"
#include "morvacommon/setting/settings.h"
#include "morvacommon/version/version.h"
#include "outside/configvault/storage.h"

using cg::client::error::ErrorHelper;
using cg::client::game::IProcess;
namespace player = cg::client::player;

// A macro rather than a function, so that __func__ names the method that logs.
#define GM_LOG(level, ...) GAMELINK_LOG((level), __func__, __VA_ARGS__)

namespace {

using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;
using AudioLock = corekit::CCGCritSecLock<corekit::CCGAutoCriticalSection>;

// Compared with reconnectCount before each new attempt, so counts 0, 1 and 2 allow one. A
// successful connection sets the count back to 0.
constexpr int kReconnectLimit = 3;

// A null message becomes an empty string, so notices can pass their msg on unchecked.
ErrorHelper record(int module, int code, int subCode, const char* msg) {
    ErrorHelper e;
    e.module = module;
    e.code = code;
    e.subCode = subCode;
    e.msg = msg ? msg : "";
    return e;
}

// Session texts may be null, and building a std::string from null is undefined, so they pass
// through here before being stored or logged.
std::string text(const char* msg) { return msg ? msg : ""; }

// "3-5,9" of {5, 3, 4, 9}: the indices sorted, runs joined.
std::string indexRanges(std::vector<int64_t> indices) {
    std::sort(indices.begin(), indices.end());
    // A duplicate would end a run early, since the loop below looks for a step of exactly 1.
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    std::string out;
    // For the sorted 3, 4, 5, 9: j moves from 3 to 5 and gives "3-5", then i jumps past the run to
    // 9, which stands alone and gives ",9". An empty list gives an empty text.
    for (size_t i = 0; i < indices.size();) {
        size_t j = i;
        while (j + 1 < indices.size() && indices[j + 1] == indices[j] + 1) ++j;
        if (!out.empty()) out += ',';
        out += std::to_string(indices[i]);
        if (j > i) out += '-' + std::to_string(indices[j]);
        i = j + 1;
    }
    return out;
}

// Frame records are calloc'd by the session (they cross the library
// boundary as plain C structs); a record no live session can take back is
// freed here the same way.
void freeFrameRecord(frame_info_t* info) { std::free(info); }

// Writes all of data, stopping early when a write returns 0.
void writeAll(FILE* file, const uint8_t* data, size_t length) {
    while (length > 0) {
        // With an element size of 1 the return value is a byte count, so a short write can go on
        // from where it stopped.
        const size_t n = std::fwrite(data, 1, length, file);
        if (n == 0) return;
        data += n;
        length -= n;
    }
}

// An address the desktop may open: absolute http or https with a host.
bool isWebAddress(const QString& address) {
    // StrictMode makes malformed text invalid instead of letting QUrl repair it, so what is
    // checked is the text as received.
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

}  // namespace

// The pacer works on renderQueue and calls back into onRenderVideoFrame for each record. That
// callback's result tells it whether to wait for a paint before the next picture.
GameManager::GameManager(IGameWindowInterface* window)
    : gameWindow(window),
      renderPacer(renderQueue, [this](frame_info_t* info, const RenderQueue::Picture* picture) {
          return onRenderVideoFrame(info, picture);
      }) {
    renderPacer.setWindow(window);
    // Queued connections copy their arguments by registered type. Without the registration under
    // this full name, the string-based connection below could not deliver the status.
    qRegisterMetaType<ErrorHelper>("cg::client::error::ErrorHelper");
    qRegisterMetaType<frame_info_t*>("frame_info_t*");
    connect(this, SIGNAL(toNotifyGameStatusOnMainThread(int, cg::client::error::ErrorHelper)), this,
            SLOT(onNotifyGameStatusOnMainThread(int, cg::client::error::ErrorHelper)), Qt::QueuedConnection);
    // These signals are raised on session threads, and the queued connection moves the work to the
    // main thread. Even when raised on the main thread, the slot runs only after the current call
    // has returned to the event loop.
    connect(this, &GameManager::toReconnect, this, &GameManager::onReconnect, Qt::QueuedConnection);
    connect(this, &GameManager::toBeginGame, this, &GameManager::onBeginGame, Qt::QueuedConnection);
    connect(this, &GameManager::toEndGame, this, &GameManager::onEndGame, Qt::QueuedConnection);
    connect(this, &GameManager::toRenderVideoFrames, this, &GameManager::onRenderVideoFrames,
            Qt::QueuedConnection);
    connect(this, &GameManager::toChangeCursor, this, &GameManager::onChangeCursor, Qt::QueuedConnection);
    DebugHelper* debug = DebugHelper::instance();
    connect(debug, &DebugHelper::toDebugPortConnected, this, &GameManager::onDebugPortConnected,
            Qt::QueuedConnection);
    // The bytes are valid only during the emission: the slot reads nothing.
    connect(debug, &DebugHelper::toDebugRecived, this, &GameManager::onDebugReceived, Qt::QueuedConnection);
    connect(debug, &DebugHelper::toDebugPortDisconnected, this, &GameManager::onDebugPortDisconnected,
            Qt::QueuedConnection);
}

// Closes no session; that is the work of stopGame, which comes before. What is done here repeats
// harmlessly after a stopGame, because each step finds its list empty or its pointer null.
GameManager::~GameManager() {
    // Signals are cut first, so no slot runs on an object that is being taken apart.
    disconnect(this, nullptr, this, nullptr);
    disconnect(DebugHelper::instance(), nullptr, this, nullptr);
    // Workers are joined before the remaining players are closed and without holding audioLock,
    // which the workers need in order to finish.
    joinAudioClosers();
    closeAudioPlayers();
    if (infoTimer) {
        infoTimer->stop();
        delete infoTimer;
        infoTimer = nullptr;
    }
    // Records still in the ledger have no session left to take them, so they are freed directly.
    freeOutstandingFrames();
}

bool GameManager::startGame(QString gameId_, QString gameName_, int windowParam_, QString threadId_,
                            QString proxyIp_, int proxyPort_, QString cgsIp_, QString optionQuery_,
                            int64_t netDownload_, int64_t netUpload_, int64_t netLatency_,
                            QString commandLine_, IGameStatusNotify* statusNotify_, ErrorHelper* error) {
    GAMELINK_DCHECK_RUN_ON(mainThread);
    // The arguments are kept in fields because a reconnection opens a new session from the same
    // values, long after this call has returned.
    gameId = gameId_;
    gameName = gameName_;
    windowParam = windowParam_;
    threadId = threadId_;
    proxyIp = proxyIp_;
    proxyPort = proxyPort_;
    cgsIp = cgsIp_;
    optionQuery = optionQuery_;
    netDownload = netDownload_;
    netUpload = netUpload_;
    netLatency = netLatency_;
    commandLine = commandLine_.toUtf8().toStdString();
    statusNotify = statusNotify_;

    int codec = 0;
    width = height = fps = rateMode = crf = bitrate = 0;
    Settings::instance()->getVideoConfig(&codec, &width, &height, &fps, &rateMode, &crf, &bitrate);
    // The game's own settings override the general ones, but a resolution counts only when both
    // sides are set: 1920x0 leaves the general width and height. The frame rate is overridden on
    // its own when it is not 0.
    if (auto manager = cg::client::config::LocalConfigManager::getInstance()) {
        if (auto local = manager->getGameLocalConfig(gameId.toUtf8().constData())) {
            const cg::client::config::Resolution preferred = local->getPreferredResolution();
            if (preferred.width != 0 && preferred.height != 0) {
                width = static_cast<int>(preferred.width);
                height = static_cast<int>(preferred.height);
            }
            if (const uint32_t rate = local->getPreferredFrameRate()) fps = static_cast<int>(rate);
        }
    }

    if (!initGameWindow()) {
        GM_LOG(REPORT_LOG_ERROR, "init game window failed");
        // The caller may pass no error record, so each use checks for null.
        if (error)
            *error = record(cg::client::kModuleApplication, player::kAppGameWindowInitFailed, 0,
                            "init game window failed");
        reportTestBegin(false, "init game window failed");
        return false;
    }
    // On failure the shortcuts and the window set up above are undone here. The session object may
    // still be held, and a later closeProcess takes care of it.
    if (!openGameProcess(error, false)) {
        GM_LOG(REPORT_LOG_ERROR, "open game process failed");
        reportTestBegin(false, error ? error->msg : std::string("open game process failed"));
        shortcuts.clear();
        if (gameWindow) {
            gameWindow->disconnectResetRender();
            gameWindow->uninit();
        }
        // The pacer must let go of the window before the pointer is dropped. From here on the
        // driver has no window, so another startGame would stop in initGameWindow.
        renderPacer.setWindow(nullptr);
        gameWindow = nullptr;
        return false;
    }
    initGameController();
    connectTestDevices();
    return true;
}

// Sets up shortcuts, window and render target in that order, and undoes the finished steps when a
// later one fails, so a false result leaves neither shortcuts nor an initialised window behind.
bool GameManager::initGameWindow() {
    if (!gameWindow) return false;
    bool ok = false;
    // An id that is not a decimal number registers the shortcuts under 0 instead of failing.
    int id = gameId.toInt(&ok, 10);
    if (!ok) id = 0;
    if (!shortcuts.init(id, this)) {
        GM_LOG(REPORT_LOG_ERROR, "shortcut manager init failed");
        return false;
    }
    std::string fullScreenText, unlockCursorText;
    // The texts are handed over before the window's init, which may already show them.
    shortcuts.getShortcutTexts(fullScreenText, unlockCursorText);
    gameWindow->setShortcutTexts(fullScreenText, unlockCursorText);
    if (!gameWindow->init(this, gameId, gameName, windowParam)) {
        GM_LOG(REPORT_LOG_ERROR, "create game failed");
        shortcuts.clear();
        return false;
    }
    gameWindow->prepareRender(width, height, fps);
    // The session gets this number as its render target in openGameProcess, so 0, meaning no
    // native window, counts as a failure.
    renderWindowId = static_cast<int>(gameWindow->renderWinId());
    if (renderWindowId == 0) {
        GM_LOG(REPORT_LOG_ERROR, "get render target failed");
        gameWindow->uninit();
        shortcuts.clear();
        return false;
    }
    return true;
}

bool GameManager::openGameProcess(ErrorHelper* error, bool reconnect) {
    GAMELINK_DCHECK_RUN_ON(mainThread);
    // A session still held (a failed opening) is closed outside the
    // exclusive hold: its threads may call back while it closes.
    if (process) closeProcess();
    // Held exclusively until open returns. Notices and frames that need the shared lock wait until
    // the session is either fully open or has failed.
    WriteLock lock(processLock);
    const GameManagerServices& services = gameManagerServices();
    // The factory may be absent or may return null; both are reported as the same creation
    // failure.
    IProcess* made = services.createProcess ? services.createProcess() : nullptr;
    if (made == nullptr) {
        if (error)
            *error = record(cg::client::kModuleGame, player::kGameProcessCreateFailed, 0,
                            "create game process failed.");
        if (services.reportError)
            services.reportError(cg::client::kModuleGame, player::kGameProcessCreateFailed, 0,
                                 "create game process failed.");
        return false;
    }
    process = made;
    // Numbers start above 0 and are not reused, so 0 can mean "no session", and a record of an old
    // session cannot be taken for one of the new session.
    processGeneration = ++lastGeneration;
    // A reconnection continues from the figures closeProcess read out of the old session. A fresh
    // start passes -1 and no records instead.
    if (reconnect) {
        // Where the new session's stream goes on: a reader of the log can
        // tell the records lost in flight with the old connection (at or
        // before this frame) from frames nobody recorded (after it).
        GM_LOG(REPORT_LOG_INFO, "[gameruning]video goes on after frame %lld, %d records unsent",
               static_cast<long long>(lastVideoFrameIndex), static_cast<int>(unsentVideoFrames.size()));
        process->continueVideoAfter(lastVideoFrameIndex, unsentVideoFrames.data(),
                                    static_cast<int>(unsentVideoFrames.size()));
        // Those the server never got were lost with the old connection; a
        // reader of the log tells them from records the player never sent.
        if (!inFlightVideoFrames.empty())
            GM_LOG(REPORT_LOG_INFO,
                   "[gameruning]records of frames %s went out less than %lld ms before the "
                   "connection closed",
                   indexRanges(inFlightVideoFrames).c_str(),
                   static_cast<long long>(cg::client::game::IProcess::kInFlightWindowMs));
    } else
        process->continueVideoAfter(-1, nullptr, 0);
    initGameController();

    std::string deviceId, userId;
    uint32_t centerFrequency = 0;
    // Device, user and storage services may each be missing; the values then stay empty or 0 and
    // the opening goes on.
    if (auto* info = cg::client::env::InfoFactory::instance()) {
        deviceId = text(info->getDeviceId());
        centerFrequency = static_cast<uint32_t>(info->currentConnectedWifiCenterFrequency());
    }
    if (auto* user = cg::client::user_internal::UserInternalFactory::instance()) {
        userId = text(user->getUserId());
    }
    process->setNetTestResult(netDownload, netUpload, netLatency);

    int videoCodec = 0;
    if (auto* storage = cg::sys::config::StorageFactory::instance())
        storage->getInt("game:video_codec", &videoCodec);
    // A stored negative codec counts as 0, the same as no stored value.
    if (videoCodec < 0) videoCodec = 0;

    const QByteArray gameIdText = gameId.toUtf8();
    GM_LOG(REPORT_LOG_INFO,
           "[gameruning]InitParameter. gameid=%s, width=%d, height=%d,fps=%d,net_download=%" PRId64
           ", net_uplaod=%" PRId64 ", net_latency=%" PRId64,
           gameIdText.constData(), width, height, fps, netDownload, netUpload, netLatency);

    // The two fields are appended to the caller's query text: "a=1" on a reconnection without a
    // known frequency becomes "a=1&Reconnect=1&CenterFrequency=0".
    const std::string option = optionQuery.toUtf8().toStdString() + "&Reconnect=" + (reconnect ? "1" : "0") +
                               "&CenterFrequency=" + std::to_string(centerFrequency);
    // One parameter carries either figure: crf in rate mode 3, bitrate in the others.
    const int rateParam = rateMode == 3 ? crf : bitrate;
    // Named variables keep the UTF-8 bytes alive for the whole open call, which gets only raw
    // pointers to them.
    const QByteArray thread = threadId.toUtf8(), proxy = proxyIp.toUtf8(), cgs = cgsIp.toUtf8();
    // Gives open a place to write its error when the caller passed none.
    ErrorHelper local;
    ErrorHelper* out = error ? error : &local;
    if (!process->open(deviceId.c_str(), userId.c_str(), sessionKey.c_str(), thread.constData(),
                       proxy.constData(), proxyPort, cgs.constData(), option.c_str(), gameIdText.constData(),
                       1, 2, 44100, 128000, videoCodec, width, height, fps, rateMode, rateParam,
                       renderWindowId, this, commandLine.c_str(), out)) {
        // The session object stays in process after a failed open. closeProcess disposes of it,
        // either at the next openGameProcess or in stopGame.
        GM_LOG(REPORT_LOG_ERROR, "[gameruning]create game failed");
        return false;
    }
    return true;
}

// Takes the session out of use first, then drains what still refers to it, closes it, and destroys
// it last. In between, closingProcess lets frame records find their way back. Does nothing when no
// session is set.
void GameManager::closeProcess() {
    GAMELINK_DCHECK_RUN_ON(mainThread);
    IProcess* old = nullptr;
    {
        // Both changes are made under one exclusive hold. Later frames see no current session and
        // are dropped, while sessionOf still finds the old one by its generation.
        WriteLock lock(processLock);
        old = process;
        closingProcess = process;
        closingGeneration = processGeneration;
        process = nullptr;
        processGeneration = 0;
    }
    if (old == nullptr) return;
    // A decode thread may be inside a window call that waits on this thread
    // (a renderer reset through a blocking queued signal). Closing joins the
    // decode threads, so their window calls are served here first; new ones
    // are not made now that no session is set.
    {
        std::unique_lock<std::mutex> lock(windowCallsLock);
        // The lock is released while events are served, because the thread that made the window
        // call needs it in finishWindowCall to lower the count.
        while (windowCallsInFlight > 0) {
            lock.unlock();
            // Delivers only calls posted to the window, which is enough to release a blocked
            // decode thread without running other events in the middle of a close.
            if (gameWindow) QCoreApplication::sendPostedEvents(gameWindow, QEvent::MetaCall);
            lock.lock();
            // The wait is short because a decode thread may post its blocking call after the last
            // round; each pass serves what has arrived since.
            windowCallsDone.wait_for(lock, std::chrono::milliseconds(5),
                                     [&] { return windowCallsInFlight == 0; });
        }
    }
    // What still waits for a render call is never shown: each record
    // reaches the session as dropped before the session closes.
    for (frame_info_t* info : renderQueue.takeAll()) {
        uint64_t generation = 0;
        // A record no longer in the ledger has already been settled elsewhere, so it is left
        // alone.
        if (takeFromLedger(info, generation)) closeDropped(info, generation);
    }
    old->sendClose();
    old->close();
    // These figures are read after close, when they no longer change, and before the object is
    // destroyed. openGameProcess hands them to the next session.
    lastVideoFrameIndex = old->getLastVideoFrameIndex();
    // The list is first sized to the maximum, so the session can write into it, then cut to the
    // count returned. With 3 records it shrinks to 3; a negative result becomes 0.
    unsentVideoFrames.resize(cg::client::game::IProcess::kMaxUnsentVideoFrames);
    unsentVideoFrames.resize(static_cast<size_t>(
        std::max(0, old->getUnsentVideoFrameIndices(unsentVideoFrames.data(),
                                                    static_cast<int>(unsentVideoFrames.size())))));
    inFlightVideoFrames.resize(cg::client::game::IProcess::kMaxInFlightVideoFrames);
    inFlightVideoFrames.resize(static_cast<size_t>(
        std::max(0, old->getInFlightVideoFrameIndices(inFlightVideoFrames.data(),
                                                      static_cast<int>(inFlightVideoFrames.size())))));
    {
        // The exclusive lock waits for threads still using the pointer they got from sessionOf
        // under the shared lock. After this no lookup finds the old session, so it can be
        // destroyed.
        WriteLock lock(processLock);
        closingProcess = nullptr;
        closingGeneration = 0;
    }
    const GameManagerServices& services = gameManagerServices();
    if (services.destroyProcess) services.destroyProcess(old);
}

// The order matters: the session closes while the window still exists, because its decode threads
// may be inside a window call, and audio goes after the session, which can ask for more closing
// workers until it is closed. Each step checks its own state, so a second call finds nothing to
// do.
void GameManager::stopGame() {
    GAMELINK_DCHECK_RUN_ON(mainThread);
    const GameManagerServices& services = gameManagerServices();
    // 1. The debug channel.
    if (services.debugConnected && services.debugConnected() && services.debugStopSend)
        services.debugStopSend();
    // 2. Controllers.
    if (controllerManager) {
        // close comes before the listener is removed, so this object is still registered while the
        // manager shuts down.
        controllerManager->close();
        controllerManager->removeListener(this);
        controllerManager = nullptr;
    }
    // Cleared before the session closes, so a vibration notice that arrives later loads null and
    // returns.
    xinputSetState.store(nullptr);
    xinputModule = nullptr;
    // 3. The session; a pending renderer reset is served before it closes.
    closeProcess();
    // 4. Hotkeys.
    shortcuts.clear();
    // 5. The window.
    if (gameWindow) {
        gameWindow->disconnectResetRender();
        gameWindow->uninit();
        // As in startGame, the pacer loses its window before the pointer is cleared. Slots still
        // queued after this see a null window and return.
        renderPacer.setWindow(nullptr);
        gameWindow = nullptr;
    }
    // 6. Audio: closes the session asked for first, then every player.
    joinAudioClosers();
    // Runs after the join, so no worker is left that could look up a player at the same time.
    closeAudioPlayers();
    // 7. The figures refresh.
    if (infoTimer) {
        // The timer belongs to this driver and has no parent, so it is deleted here and the
        // pointer cleared; a later first frame would make a new one.
        disconnect(infoTimer, &QTimer::timeout, this, &GameManager::onRefreshInfo);
        infoTimer->stop();
        delete infoTimer;
        infoTimer = nullptr;
    }
    // 8.
    statusNotify = nullptr;
}

bool GameManager::showGameWindow() {
    if (!gameWindow) return false;
    gameWindow->show();
    // Closing the window must not delete it, since the driver keeps using the pointer until
    // stopGame.
    gameWindow->setAttribute(Qt::WA_DeleteOnClose, false);
    SendClipboardData();
    return true;
}

void GameManager::notifyConnectState(int state) {
    if (gameWindow) gameWindow->notifyConnectState(static_cast<uint32_t>(state));
}

void GameManager::setInfoPeriod(int periodMs) {
    GAMELINK_DCHECK_RUN_ON(mainThread);
    // Zero or a negative period means 1000 ms. A running timer takes the new period at once;
    // otherwise onHandleFirstFrame uses it when it makes the timer.
    infoPeriodMs = periodMs > 0 ? periodMs : 1000;
    if (infoTimer) infoTimer->setInterval(infoPeriodMs);
}

// The caller holds processLock or runs on the main thread, the one thread that changes these two
// fields.
uint64_t GameManager::currentGeneration() const { return process ? processGeneration : 0; }

// Can be called from any thread, since the connection is queued. Statuses and end requests from
// one thread arrive in the order they were raised.
void GameManager::postStatus(int id, const ErrorHelper& error) {
    emit toNotifyGameStatusOnMainThread(id, error);
}

// ---- session notices (session threads) ---------------------------------------

void GameManager::onProcessState(int state) {
    GM_LOG(REPORT_LOG_INFO, "[gameruning]game state %d, can reconnect:%d", state,
           canReconnect.load() ? 1 : 0);
    // Until this state is seen, a lost connection ends the game instead of being reopened.
    if (state == cg::client::game::kProcessStateEncryptSettled) canReconnect.store(true);
}

// A failure here leads to another attempt only when one is already under way (count above 0); a
// first connection that fails ends the game. After a drop the count is 1, the next two failures
// raise it to 2 and 3, and a failure at 3 gives up.
void GameManager::onProcessConnect(int module, int code, int subCode, const char* msg) {
    const GameManagerServices& services = gameManagerServices();
    if (code == 0) {
        GM_LOG(REPORT_LOG_INFO,
               "[gameruning]conn ok, reconnect count:%d, module : %d, code : %d, sub_code : %d, msg : %s",
               reconnectCount, module, code, subCode, text(msg).c_str());
        // Forgets the earlier trouble, so the next drop starts with the full number of attempts
        // and its own first error.
        reconnectCount = 0;
        firstDisconnectError = DisconnectError();
        return;
    }
    GM_LOG(REPORT_LOG_ERROR,
           "[gameruning]conn fail, module : %d, code : %d, sub_code : %d, msg : %s, current state can "
           "reconnect:%d",
           module, code, subCode, text(msg).c_str(), canReconnect.load() ? 1 : 0);
    const bool enabled = services.reconnectEnabled && services.reconnectEnabled();
    if (enabled && reconnectCount > 0 && canReconnect.load()) {
        if (reconnectCount < kReconnectLimit) {
            GM_LOG(REPORT_LOG_INFO, "conn fail, to reconnect");
            ++reconnectCount;
            emit toReconnect();
            return;
        }
        GM_LOG(REPORT_LOG_INFO, "reconnect for %d times, no need to reconnect anymore", reconnectCount);
        // Reports the error that began the series of attempts, not the one from the last attempt.
        if (services.reportError)
            services.reportError(firstDisconnectError.module, firstDisconnectError.code,
                                 firstDisconnectError.subCode, firstDisconnectError.msg);
    }
    postStatus(kGameStatusConnectFailed, record(module, code, subCode, msg));
    emit toEndGame(QString::fromUtf8(text(msg).c_str()));
}

void GameManager::onProcessDisconnect(int module, int code, int subCode, const char* msg) {
    const GameManagerServices& services = gameManagerServices();
    GM_LOG(REPORT_LOG_INFO, "[gameruning]conn close, module %d, code : %d, sub_code : %d, msg : %s", module,
           code, subCode, text(msg).c_str());
    // Only the first drop of a series is kept; failures during reconnection must not hide its
    // cause.
    if (reconnectCount == 0 && (code != 0 || subCode != 0)) {
        firstDisconnectError.module = module;
        firstDisconnectError.code = code;
        firstDisconnectError.subCode = subCode;
        firstDisconnectError.msg = text(msg);
    }
    // A subcode of 0 is not reopened, even when the code is not 0; such a close goes on to the
    // reports and the end below.
    if (services.reconnectEnabled && services.reconnectEnabled() && subCode != 0) {
        GM_LOG(REPORT_LOG_INFO, "will try reconnnect, current state can reconnect:%d",
               canReconnect.load() ? 1 : 0);
        // Counts the attempt before asking for it, because onProcessConnect takes a count above 0
        // as the sign of a reconnection.
        if (reconnectCount < kReconnectLimit && canReconnect.load()) {
            ++reconnectCount;
            emit toReconnect();
            return;
        }
        GM_LOG(REPORT_LOG_INFO, "reconnect for %d times, no need to reconnect anymore", reconnectCount);
    }
    if ((firstDisconnectError.code != 0 || firstDisconnectError.subCode != 0) && services.reportError)
        services.reportError(firstDisconnectError.module, firstDisconnectError.code,
                             firstDisconnectError.subCode, firstDisconnectError.msg);
    // Play time and settings are reported only when the game really ends, not for a drop that is
    // being reopened.
    reportGameOut(subCode);
    reportVideoConfig();
    postStatus(kGameStatusDisconnected, record(module, code, subCode, msg));
    emit toEndGame(QString::fromUtf8(text(msg).c_str()));
}

void GameManager::reportGameOut(int subCode) {
    // The start time is set by the authentication notice. Without one there was no play time to
    // report.
    if (gameBeginTime <= 0) return;
    const GameManagerServices& services = gameManagerServices();
    // Each end is cut to whole seconds before the subtraction, so 10999 ms to 12000 ms counts as
    // 12 - 10 = 2 seconds.
    const int64_t begin = gameBeginTime / 1000;
    const int64_t end = (services.nowMs ? services.nowMs() : 0) / 1000;
    const int64_t total = end - begin;
    const std::string id = gameId.toUtf8().toStdString();
    if (services.report)
        services.report("EVENT_GAME_OUT", {{"game_id", id},
                                           {"result_code", std::to_string(subCode)},
                                           {"game_time", std::to_string(total)}});
    if (services.reportGameInfo)
        services.reportGameInfo(id, threadId.toUtf8().toStdString(), begin, end, total);
}

void GameManager::reportVideoConfig() {
    auto manager = cg::client::config::LocalConfigManager::getInstance();
    auto local = manager ? manager->getGameLocalConfig(gameId.toUtf8().constData()) : nullptr;
    if (!local) {
        GM_LOG(REPORT_LOG_ERROR, "failed to get the game config");
        return;
    }
    // Two yes-or-no settings in one number: the ones digit is adaptive video and the tens digit a
    // window mode above 0, so both together give 11.
    const int code = (local->getAdaptiveVideo() ? 1 : 0) + (local->getWindowMode() > 0 ? 10 : 0);
    const cg::client::config::Resolution preferred = local->getPreferredResolution();
    const std::string resolution = std::to_string(preferred.width) + "x" + std::to_string(preferred.height);
    const GameManagerServices& services = gameManagerServices();
    if (services.reportCommon)
        services.reportCommon(24000, code, resolution, std::to_string(local->getPreferredFrameRate()));
}

void GameManager::onProcessRecv(const unsigned char*, unsigned) {}

void GameManager::onProcessAuth(int module, int code, int subCode, const char* msg) {
    const GameManagerServices& services = gameManagerServices();
    // Taken before the result is looked at, so a failed authentication also has a start time and
    // is reported with its code.
    gameBeginTime = services.nowMs ? services.nowMs() : 0;
    const std::string id = gameId.toUtf8().toStdString();
    if (services.reportCommon) services.reportCommon(23000, code, id, std::to_string(gameBeginTime));
    if (services.report)
        services.report("EVENT_GAME_IN", {{"game_id", id}, {"begin_time", std::to_string(gameBeginTime)}});
    if (code == 0) {
        GM_LOG(REPORT_LOG_INFO, "[gameruning]conn ok, module %d, code : %d, sub_code : %d, msg : %s", module,
               code, subCode, text(msg).c_str());
        return;
    }
    // This subcode returns before the failure status and the end request, so the driver does
    // nothing more for it here.
    if (subCode == 49) return;
    GM_LOG(REPORT_LOG_ERROR, "[gameruning]conn fail, module %d, code : %d, sub_code : %d, msg : %s", module,
           code, subCode, text(msg).c_str());
    postStatus(kGameStatusAuthFailed, record(module, code, subCode, msg));
    emit toEndGame(QString::fromUtf8(text(msg).c_str()));
}

void GameManager::onProcessBegin(int module, int code, int subCode, const char* msg) {
    GM_LOG(REPORT_LOG_INFO, "[gameruning]process begin, module : %d, code : %d, sub_code : %d, msg : %s",
           module, code, subCode, text(msg).c_str());
    if (code != 0) {
        // The text is copied because the lambda runs later on the main thread, when the session's
        // buffer may be gone.
        const std::string error = text(msg);
        QMetaObject::invokeMethod(
            this, [this, error] { reportTestBegin(false, error); }, Qt::QueuedConnection);
        postStatus(kGameStatusBeginFailed, record(module, code, subCode, msg));
        emit toEndGame(QString::fromUtf8(text(msg).c_str()));
        return;
    }
    // reportTestBegin must run on the main thread, so the call is queued with this object as its
    // receiver.
    QMetaObject::invokeMethod(
        this, [this] { reportTestBegin(true, std::string()); }, Qt::QueuedConnection);
    // The shared hold keeps the session in place until the controllers have been announced.
    ReadLock lock(processLock);
    if (!process) return;
    emit toBeginGame();
    // Controllers plugged in before the game began are announced now, one call for each occupied
    // slot of 0 to 3.
    for (int i = 0; i < 4; ++i)
        if (controllerPlugged[i].load()) process->sendGameControllerPlugin(i);
}

void GameManager::onProcessEnd(int module, int code, int subCode, const char* msg) {
    GM_LOG(REPORT_LOG_INFO, "[gameruning]process end, module : %d, code : %d, sub_code : %d, msg : %s",
           module, code, subCode, text(msg).c_str());
    // A normal end, with code 0, posts no status and only asks for the end on the main thread.
    if (code != 0) postStatus(kGameStatusEndWithError, record(module, code, subCode, msg));
    emit toEndGame(QString());
}

void GameManager::onProcessDocDownload(int module, int code, int subCode, const char* msg) {
    GM_LOG(REPORT_LOG_INFO, "[gameruning]doc download, module : %d, code : %d, sub_code : %d, msg : %s",
           module, code, subCode, text(msg).c_str());
}

void GameManager::onProcessDocUpload(int module, int code, int subCode, const char* msg) {
    GM_LOG(REPORT_LOG_INFO, "[gameruning]doc upload, module : %d, code : %d, sub_code : %d, msg : %s", module,
           code, subCode, text(msg).c_str());
    // The status is posted for success and failure alike, with the code telling them apart, and
    // the game ends in both cases.
    postStatus(kGameStatusDocUploaded, record(module, code, subCode, msg));
    emit toEndGame(QString());
}

void GameManager::onProcessEncrypt(int module, int code, int subCode, const char* msg) {
    if (code == 0) {
        GM_LOG(REPORT_LOG_INFO, "[gameruning]process encypt, success.");
        return;
    }
    postStatus(kGameStatusEncryptFailed, record(module, code, subCode, msg));
    emit toEndGame(QString::fromUtf8(text(msg).c_str()));
}

void GameManager::onProcessCgsInfo(int mainCode, int subCode) {
    // Only this pair of codes is passed on, and as a status alone: no end is requested here.
    if (mainCode == 2 && subCode == 1)
        postStatus(kGameStatusCgsCriticalExit, record(cg::client::kModuleGame, player::kGameCgsCriticalExit,
                                                      0, "cgs critical process exit."));
}

// ---- audio -------------------------------------------------------------------

void GameManager::onProcessAudioStreamIn(int streamId, int, int, int channels, int, int, int sampleRate,
                                         int) {
    const auto& create = gameManagerServices().createAudioOutput;
    if (!create) {
        GM_LOG(REPORT_LOG_INFO, "no audio output, stream %d not played", streamId);
        return;
    }
    // Held from creation to insertion, so sound data for this stream cannot look for a player that
    // is half set up.
    AudioLock lock(audioLock);
    std::unique_ptr<IGameAudioOutput> player = create();
    if (!player) {
        GM_LOG(REPORT_LOG_FATAL, "create audio player failed, no enough memory");
        if (const auto& report = gameManagerServices().reportError)
            report(cg::client::kModuleGame, player::kGameAudioPlayerMemory, 0,
                   "create audio player failed, no enough memory");
        return;
    }
    // On failure the new player is destroyed on return, and a player already running under this id
    // stays as it was.
    if (!player->open(IGameAudioOutput::kFormatPcm16, channels, channels == 2 ? 3 : 4, sampleRate)) {
        GM_LOG(REPORT_LOG_ERROR, "open audio player failed");
        if (const auto& report = gameManagerServices().reportError)
            report(cg::client::kModuleGame, player::kGameAudioPlayerOpenFailed, streamId,
                   "open audio player failed");
        return;
    }
    // An id announced again replaces its player; the old one is closed before it is destroyed.
    auto& slot = audioPlayers[streamId];
    if (slot) slot->close();
    slot = std::move(player);
}

void GameManager::onProcessAudioStreamOut(int streamId) {
    // Closing waits for the player's output thread, so it runs on a worker
    // of its own; stopGame and the destructor join every worker.
    std::lock_guard<std::mutex> lock(audioClosersLock);
    audioClosers.emplace_back([this, streamId] {
        AudioLock audio(audioLock);
        // There may be no player, for example when opening failed or the stream was already
        // closed; the worker then ends at once.
        auto it = audioPlayers.find(streamId);
        if (it == audioPlayers.end()) return;
        std::unique_ptr<IGameAudioOutput> player = std::move(it->second);
        audioPlayers.erase(it);
        player->close();
    });
}

void GameManager::onProcessAudioData(int streamId, int, int, int, int, int, int, int, const void** data,
                                     int* length) {
    if (data == nullptr || length == nullptr) return;
    AudioLock lock(audioLock);
    auto it = audioPlayers.find(streamId);
    // Sound for an unknown stream is dropped without a message.
    if (it != audioPlayers.end()) it->second->write(data, length);
}

void GameManager::joinAudioClosers() {
    std::vector<std::thread> workers;
    {
        // The list is swapped out, so its lock is not held while waiting and a notice can still
        // add a worker without blocking on the join.
        std::lock_guard<std::mutex> lock(audioClosersLock);
        workers.swap(audioClosers);
    }
    for (auto& w : workers)
        if (w.joinable()) w.join();
}

void GameManager::closeAudioPlayers() {
    AudioLock lock(audioLock);
    for (auto& entry : audioPlayers) entry.second->close();
    audioPlayers.clear();
}

// ---- video -------------------------------------------------------------------

IProcess* GameManager::sessionOf(uint64_t generation) const {
    // The caller must hold processLock for as long as it uses the result. A generation matches the
    // current session or the one being closed; any other, and 0, gives null, which tells the
    // caller to free the record itself.
    if (generation == 0) return nullptr;
    if (process && processGeneration == generation) return process;
    if (closingProcess && closingGeneration == generation) return closingProcess;
    return nullptr;
}

// Whoever removes the entry has the duty to return or free the record. Since only one caller can
// remove it, a record cannot be settled twice.
bool GameManager::takeFromLedger(frame_info_t* info, uint64_t& generation) {
    std::lock_guard<std::mutex> lock(framesLock);
    auto it = framesOut.find(info);
    if (it == framesOut.end()) return false;
    generation = it->second;
    framesOut.erase(it);
    return true;
}

// Settles a record that will not be shown. The caller has already taken it out of the ledger or
// never entered it there.
void GameManager::closeDropped(frame_info_t* info, uint64_t generation) {
    ReadLock lock(processLock);
    IProcess* session = sessionOf(generation);
    if (session == nullptr) {
        lock.unlock();
        freeFrameRecord(info);
        return;
    }
    // The flag keeps a record from being reported twice. A loss reason that is already set is
    // kept; otherwise it becomes 5 for a minimised window and 1 for the rest.
    if (!(info->flags & kFrameFlagReported)) {
        info->flags |= kFrameFlagReported;
        info->pts0 = gameManagerServices().nowMs ? gameManagerServices().nowMs() : 0;
        // A minimised window paints nothing, so the pictures it is handed
        // while minimised are not shown whether they wait or not.
        if (info->loss == 0) info->loss = gameWindow && gameWindow->isMinimized() ? 5 : 1;
        session->sendFrameInfo(info);
    }
    // This gives the record back to the session, so info must not be used afterwards.
    session->onFrameRendered(info);
}

void GameManager::finishWindowCall() {
    {
        // closeProcess waits for this count to reach 0. Each increment in onProcessVideoFrame
        // needs exactly one call of this method, on early returns too.
        std::lock_guard<std::mutex> calls(windowCallsLock);
        --windowCallsInFlight;
    }
    windowCallsDone.notify_all();
}

// Takes a record from a decode thread and sees that it is settled. A frame with a picture is
// queued for the main thread; one without is reported here and then queued alone; one that arrives
// while no session is current goes straight back as dropped.
void GameManager::onProcessVideoFrame(frame_info_t* info, uint8_t** planes, int* strides) {
    if (info == nullptr) return;
    const bool hasData = planes != nullptr && planes[0] != nullptr;
    uint64_t generation = 0;
    uint64_t closing = 0;
    {
        // The generation is read and the call counted under the same shared hold. closeProcess
        // clears the pointer exclusively, so either it sees this call in the count, or this call
        // sees no session.
        ReadLock lock(processLock);
        generation = gameWindow ? currentGeneration() : 0;
        if (generation != 0) {
            std::lock_guard<std::mutex> calls(windowCallsLock);
            ++windowCallsInFlight;
        } else if (closingProcess) {
            closing = closingGeneration;
        }
    }
    if (generation == 0) {
        // The session is closing (its pointer is cleared first): nobody
        // would present this frame, and its record goes back to the session
        // as dropped while the session can still take it.
        closeDropped(info, closing);
        return;
    }
    {
        // Entered before the record reaches the queue, because the main thread may draw or return
        // it at once and looks it up here.
        std::lock_guard<std::mutex> lock(framesLock);
        framesOut[info] = generation;
    }
    // The dump is taken while the planes are still the decoder's current
    // picture, before the record goes on to the window.
    if (hasData && strides != nullptr && dumpNextFrame.load()) {
        if (FILE* file = std::fopen("frame.yuv", "wb")) {
            // A negative height counts as 0, so the multiplication cannot turn into a huge size.
            const size_t h = info->height > 0 ? static_cast<size_t>(info->height) : 0;
            // The second and third planes have half as many rows as the first. With height 1080
            // and strides 1920, 960 and 960, the sizes are 2073600, 518400 and 518400 bytes.
            if (strides[0] > 0) writeAll(file, planes[0], h * static_cast<size_t>(strides[0]));
            if (planes[1] && strides[1] > 0)
                writeAll(file, planes[1], h * static_cast<size_t>(strides[1]) / 2);
            if (planes[2] && strides[2] > 0)
                writeAll(file, planes[2], h * static_cast<size_t>(strides[2]) / 2);
            std::fclose(file);
        }
        // Cleared even when the file could not be opened, so one request makes one attempt.
        dumpNextFrame.store(false);
    }
    // A picture is copied into the render queue and reaches the window on
    // the main thread; the hardware path's frame resets the renderer here.
    const bool picture = hasData && info->loss == 0;
    // Uses gameWindow without a lock: the call is counted, and stopGame drops the window only
    // after closeProcess has seen the count reach 0.
    if (info->loss == 0 && !hasData) gameWindow->processVideoFrameWithNoData(info);
    if (!hasData) {
        // The window draws nothing for it: the driver reports its timing.
        ReadLock lock(processLock);
        // Looks up by generation rather than using the current pointer, so a session that began to
        // close in the meantime still gets its own record.
        IProcess* session = sessionOf(generation);
        if (session == nullptr) {
            lock.unlock();
            uint64_t ignored = 0;
            // Frees the record only if it was still in the ledger; otherwise another path has
            // already settled it.
            if (takeFromLedger(info, ignored)) freeFrameRecord(info);
            finishWindowCall();
            return;
        }
        // Marked before it is sent, so closeDropped does not report it again if the record is
        // dropped from the queue later.
        info->flags |= kFrameFlagReported;
        info->pts0 = gameManagerServices().nowMs ? gameManagerServices().nowMs() : 0;
        if (gameWindow->isMinimized()) info->loss = 5;  // minimised
        session->sendFrameInfo(info);
    }
    // Queued inside the window call's span, so that a closing session finds
    // it waiting and takes it back.
    const RenderQueue::Pushed pushed =
        picture ? renderQueue.pushPicture(info, planes, strides, info->width, info->height)
                : renderQueue.push(info);
    // Records the queue gave up to make room. Each goes back under its own generation, which need
    // not be the one of this frame.
    for (frame_info_t* dropped : pushed.dropped) {
        uint64_t of = 0;
        if (takeFromLedger(dropped, of)) closeDropped(dropped, of);
    }
    finishWindowCall();
    // Only a push that asks for it wakes the main thread. The record may already have been drawn
    // and returned by now, so info is not touched here.
    if (pushed.post) emit toRenderVideoFrames();
}

// Called when the window is done with a record. It goes to the session that made it while that
// session is open or closing, and is freed otherwise.
void GameManager::returnFrame(frame_info_t* info) {
    if (info == nullptr) return;
    uint64_t generation = 0;
    if (!takeFromLedger(info, generation)) {
        // Not a record this driver handed out (or one returned twice):
        // freeing it could free it twice.
        GM_LOG(REPORT_LOG_ERROR, "unknown frame record returned");
        return;
    }
    {
        ReadLock lock(processLock);
        if (IProcess* session = sessionOf(generation)) {
            session->onFrameRendered(info);
            return;
        }
    }
    freeFrameRecord(info);
}

// Sends the timing but leaves the ledger entry, because the record is still out and returnFrame
// has to find it later. False means the record is unknown, its session is gone, or the session
// refused it.
bool GameManager::reportFrame(frame_info_t* info) {
    if (info == nullptr) return false;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(framesLock);
        auto it = framesOut.find(info);
        if (it == framesOut.end()) return false;
        generation = it->second;
    }
    ReadLock lock(processLock);
    IProcess* session = sessionOf(generation);
    return session != nullptr && session->sendFrameInfo(info);
}

void GameManager::freeOutstandingFrames() {
    renderQueue.takeAll();  // every one of them is in the ledger too
    std::unordered_map<frame_info_t*, uint64_t> left;
    {
        std::lock_guard<std::mutex> lock(framesLock);
        // The entries are moved out under the lock and freed after it, so the lock is held only
        // briefly.
        left.swap(framesOut);
    }
    for (auto& entry : left) freeFrameRecord(entry.first);
}

void GameManager::onRenderVideoFrames() { renderPacer.run(); }

// Draws one record on the main thread. True tells the pacer to wait for the paint before the next
// picture; false lets it go on.
bool GameManager::onRenderVideoFrame(frame_info_t* info, const RenderQueue::Picture* picture) {
    if (info == nullptr) return false;
    bool current = false;
    {
        std::lock_guard<std::mutex> lock(framesLock);
        auto it = framesOut.find(info);
        if (it == framesOut.end()) return false;  // freed already (driver destroyed or stopped)
        // process is read without processLock because it changes only on this thread.
        current = gameWindow && process && it->second == processGeneration;
        if (!current) framesOut.erase(it);
    }
    if (!current) {
        // A record of a session that was closed since it was queued (its
        // close takes back what waits, so this is a record no session can
        // take any more).
        freeFrameRecord(info);
        return false;
    }
    // On the main thread the window resets its renderer at once when the
    // picture's size changed, then copies the picture in.
    if (picture != nullptr) {
        // The window call takes non-const pointer arrays, so it gets local copies and cannot alter
        // the queue's own entries.
        uint8_t* planes[3] = {picture->planes[0], picture->planes[1], picture->planes[2]};
        int strides[4] = {picture->strides[0], picture->strides[1], picture->strides[2], picture->strides[3]};
        gameWindow->processVideoFrameWithData(info, planes, strides);
    }
    // True for the first frame after a start and again after a reconnection, because the
    // reconnecting status clears the flag.
    if (!firstFrameShown.load()) {
        GM_LOG(REPORT_LOG_INFO, "[gamerunning] firsts frame in.");
        firstFrameShown.store(true);
        onHandleFirstFrame();
        if (TestAuto* agent = TestAuto::active()) {
            // The game window compares frames from here on.
            agent->setGameId(gameId.toStdString(), gameName.toStdString());
            agent->loadMatchingGraph();
            agent->sendGameShowed();
        }
        postStatus(kGameStatusFirstFrame, ErrorHelper());
    }
    // The window holds the record from here on; its ledger entry stays until returnFrame takes it
    // out.
    gameWindow->renderFrame(info);
    // A minimised window paints nothing: the next picture goes on at once
    // (reported minimised by the window) instead of waiting for a paint.
    return picture != nullptr && !gameWindow->isMinimized();
}

void GameManager::reportTestBegin(bool success, const std::string& error) {
    GAMELINK_DCHECK_RUN_ON(mainThread);
    TestAuto* agent = TestAuto::active();
    // Without an active test agent there is nobody to tell, and the call does nothing.
    if (agent == nullptr) return;
    const std::string proxy = proxyIp.toStdString() + ":" + std::to_string(proxyPort);
    // The resource text stays empty: the option text carries the session's
    // resource token, and the harness link is not authenticated.
    agent->sendGameBegined(success, gameId.toStdString(), gameName.toStdString(), cgsIp.toStdString(), proxy,
                           std::string(), error);
}

void GameManager::onHandleFirstFrame() {
    // This method runs again after a reconnection; the timer is then kept as it is, while the
    // debug record below is sent anew.
    if (!infoTimer) {
        infoTimer = new QTimer();
        infoTimer->setInterval(infoPeriodMs);
        connect(infoTimer, &QTimer::timeout, this, &GameManager::onRefreshInfo, Qt::DirectConnection);
        infoTimer->start();
    }
    const GameManagerServices& services = gameManagerServices();
    if (!(services.debugEnabled && services.debugEnabled())) return;
    if (services.debugSendEnv) {
        // Fields whose source is missing stay at their defaults, so the record is sent even when
        // incomplete.
        GameDebugEnvRecord env;
        if (Version* version = readVersionXml()) env.version = version->getVersionNumber().toStdString();
        if (auto* info = cg::client::env::InfoFactory::instance()) {
            env.devId = text(info->getDeviceId());
            env.processId = text(info->getProcessId());
        }
        std::string openId;
        Settings::instance()->getStringValue("zkauth", "openid", openId);
        env.openId = QString::fromStdString(openId).toUpper().toStdString();
        if (auto* user = cg::client::user_internal::UserInternalFactory::instance())
            env.userId = text(user->getUserId());
        env.gameId = gameId.toStdString();
        env.proxyIp = proxyIp.toStdString();
        env.proxyPort = proxyPort;
        env.cgsIp = cgsIp.toStdString();
        env.option = optionQuery.toStdString();
        services.debugSendEnv(env);
    }
    if (services.debugAuto && services.debugAuto() && services.debugStartSend) {
        // The shared hold keeps the session alive while its thread id text is copied.
        ReadLock lock(processLock);
        if (process) services.debugStartSend(text(process->getThreadId()));
    }
}

void GameManager::onRefreshInfo() {
    if (gameWindow) {
        int bitRate = 0, frameRate = 0;
        _perf_info_t perf;
        // Zeroed first, so the window shows zeros instead of stray values when no session is set,
        // for instance during a reconnection.
        std::memset(&perf, 0, sizeof perf);
        {
            ReadLock lock(processLock);
            if (process) bitRate = process->getBitrate();
        }
        {
            ReadLock lock(processLock);
            if (process) frameRate = process->getFps();
        }
        {
            ReadLock lock(processLock);
            if (process) process->getPerfData(&perf);
        }
        gameWindow->updateStats(perf, frameRate, static_cast<float>(bitRate));
    }
    const GameManagerServices& services = gameManagerServices();
    if (!(services.debugEnabled && services.debugEnabled()) || !services.debugSendPerf) return;
    // One hold covers the whole debug record, so all its figures come from the same session.
    // Without a session nothing is sent.
    ReadLock lock(processLock);
    if (!process) return;
    _perf_info_t perf;
    std::memset(&perf, 0, sizeof perf);
    process->getPerfData(&perf);
    GameDebugPerfRecord out;
    // The position in this list is the index in the sent record, so the order is part of the
    // format the receiver reads.
    const int64_t periods[8] = {perf.pts_ets,  perf.ets_dts,   perf.dts_sts,   perf.rtt,
                                perf.rts_rts0, perf.rts0_dts0, perf.dts0_dts1, perf.dts1_pts0};
    for (int i = 0; i < 8; ++i) out.period[i] = periods[i];
    out.fps = process->getFps();
    // Mbit/s rounded to one decimal, then its integer part.
    out.bitrate = static_cast<int>(std::llround(process->getBitrate() * 10.0 / 1000 / 1000) / 10);
    out.cpu = process->getCpuUsage();
    out.ram = process->getMemoryUsage();
    out.handle = process->getHandleCount();
    services.debugSendPerf(out);
}

// ---- main-thread slots -------------------------------------------------------

void GameManager::onNotifyGameStatusOnMainThread(int notify_id, ErrorHelper error_helper) {
    // The listener is null after stopGame, so a status still queued then reaches nobody.
    if (statusNotify) statusNotify->GameStatusCallbackOnMainThread(notify_id, error_helper);
    if (notify_id == kGameStatusReconnecting) {
        GM_LOG(REPORT_LOG_INFO, "reconnecting reset first frame flag");
        firstFrameShown.store(false);
    }
}

void GameManager::onReconnect() {
    // A reconnection queued before stopGame finds nothing to reopen.
    if (!gameWindow) return;
    // The old session is closed first, because the new one is opened with the last frame index and
    // unsent records read during that close.
    closeProcess();
    GM_LOG(REPORT_LOG_INFO, "will show reconnecting");
    // Posted before the reopening, so it is queued ahead of whatever statuses the new session
    // raises. It carries the error of the first drop.
    postStatus(kGameStatusReconnecting, record(7, firstDisconnectError.code, firstDisconnectError.subCode,
                                               firstDisconnectError.msg.c_str()));
    ErrorHelper error;
    if (openGameProcess(&error, true)) {
        GM_LOG(REPORT_LOG_INFO, "reconnecting ...");
        return;
    }
    GM_LOG(REPORT_LOG_ERROR, "reconnect failed");
    // The UI waits on "reconnecting" until a status follows: the failed
    // reopening ends the game as a failed connect.
    postStatus(kGameStatusConnectFailed, error);
}

void GameManager::onBeginGame() {
    if (gameWindow) gameWindow->inputBegin();
}

void GameManager::onEndGame(QString) {
    // An end request still queued after stopGame finds no window and is ignored. Several notices
    // can ask for the end of one game, so this may also run more than once.
    if (!gameWindow) return;
    gameWindow->changeCursorVisibility(true);
    gameWindow->inputEnd();
    GM_LOG(REPORT_LOG_INFO, "send close to game process");
    // Only asks the session to close. The object stays set until stopGame or a reconnection calls
    // closeProcess.
    ReadLock lock(processLock);
    if (!process) return;
    GM_LOG(REPORT_LOG_INFO, "send close begin");
    process->sendClose();
    GM_LOG(REPORT_LOG_INFO, "send close end");
}

void GameManager::onChangeCursor(bool visible) {
    if (gameWindow) gameWindow->changeCursorVisibility(visible);
}

void GameManager::onDebugPortConnected() {
    if (!gameWindow) return;
    const auto& uri = gameManagerServices().debugUri;
    // Without a debug address function the brackets in the tip stay empty.
    gameWindow->setTipText(QString("%1[%2]")
                               .arg(QString::fromUtf8("已连接调试服务"))
                               .arg(QString::fromStdString(uri ? uri() : std::string())));
}

void GameManager::onDebugReceived(const uint8_t*, int) {}

void GameManager::onDebugPortDisconnected() {
    if (gameWindow) gameWindow->setTipText(QString::fromUtf8("调试服务已断开"));
}

// ---- notices handed to the window ------------------------------------------

void GameManager::onProcessCursorVisibility(bool visible) {
    GM_LOG(REPORT_LOG_INFO, "[gameruning]onProcessCursorVisibility visible=%d", visible ? 1 : 0);
    // Goes through the queued signal, so the window changes its cursor on the main thread.
    emit toChangeCursor(visible);
}

void GameManager::onProcessCursorPos(float x, float y) {
    if (gameWindow) gameWindow->changeCursorPos(x, y);
}

void GameManager::onProcessGameControllerVibration(int index, const uint16_t* motorSpeeds) {
    // Loaded once into a local, so the pointer that was checked is the one that is called even if
    // stopGame clears the field in between. The index must be 0 to 3, and motorSpeeds must hold
    // two values.
    const XInputSetStateFn setState = xinputSetState.load();
    if (setState == nullptr || index < 0 || index > 3 || motorSpeeds == nullptr) return;
    XINPUT_VIBRATION vibration{motorSpeeds[0], motorSpeeds[1]};
    setState(static_cast<uint32_t>(index), &vibration);
}

void GameManager::onProcessHardwareInfo(int kind, const void* data, int length) {
    if (data == nullptr) return;
    // A number is accepted only at exactly 4 bytes, and memcpy reads it whatever the alignment of
    // data. Other kinds and lengths are ignored without a message.
    if (kind == 0 && length == 4) {
        int32_t value = 0;
        std::memcpy(&value, data, sizeof value);
        Settings::instance()->setEnvCheckValue("hevc_fps", value);
    } else if ((kind == 1 || kind == 2) && length >= 1) {
        // The text ends at its first NUL or at the length, whichever comes first.
        const char* bytes = static_cast<const char*>(data);
        const std::string value(bytes, strnlen(bytes, static_cast<size_t>(length)));
        Settings::instance()->setEnvCheckString(kind == 1 ? "gpu_hardware" : "cpu_hardware", value);
    }
}

void GameManager::onProcessImeEnableStat(bool enabled) {
    GM_LOG(REPORT_LOG_INFO, "IME state: %d", enabled ? 1 : 0);
    if (!gameWindow) {
        GM_LOG(REPORT_LOG_WARNING, "Invalid game window interface");
        return;
    }
    gameWindow->changeImeInputState(enabled);
}

void GameManager::onProcessImeCompositionPos(float x, float y, float height) {
    GM_LOG(REPORT_LOG_INFO, "IME composition pos: %f, %f, %f", x, y, height);
    if (!gameWindow) {
        GM_LOG(REPORT_LOG_WARNING, "Invalid game window interface");
        return;
    }
    gameWindow->updateImeInputPos(x, y, height);
}

void GameManager::onProcessVideoLagging() {
    if (gameWindow) gameWindow->notifyVideoLagging();
}

void GameManager::onProcessCursorImageNew(const void* data, int length) {
    if (gameWindow) gameWindow->setCursorImageNew(data, length);
}

void GameManager::onProcessCursorImageIndex(int index) {
    // The cast turns a negative index into a large one, so -1 reaches the window as 4294967295.
    if (gameWindow) gameWindow->setCursorImageIndex(static_cast<uint32_t>(index));
}

void GameManager::onProcessHiJackUrl(const void* data, int length) {
    // The data starts with a 4-byte length, followed by that many bytes of UTF-8 text; anything
    // shorter than the length field is dropped.
    if (!gameWindow || data == nullptr || length < 4) return;
    uint32_t size = 0;
    std::memcpy(&size, data, sizeof size);
    // The 4 is subtracted from the length, which is known to be at least 4, rather than added to
    // size, where 4294967295 + 4 would wrap to 3 and pass. With 20 bytes received, size may be at
    // most 16.
    if (size > static_cast<uint32_t>(length) - 4) return;
    const QString url = QString::fromUtf8(static_cast<const char*>(data) + 4, static_cast<int>(size));
    // Only web addresses reach the desktop's opener: a file path, a custom
    // scheme or a relative text from the server is dropped.
    if (!isWebAddress(url)) {
        GM_LOG(REPORT_LOG_WARNING, "refused an address that is not http or https");
        return;
    }
    gameWindow->setHiJackUrl(url);
}

void GameManager::onProcessMicrophoneState(bool on) {
    if (gameWindow) gameWindow->setMicrophoneEnabled(on);
}
