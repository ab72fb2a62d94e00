#include "morvacommon/game/game_manager.h"

#include <QTimer>

#include "morvacommon/game/game_status_notify.h"
#include "morvacommon/game/game_window_interface.h"
#include "player/ui/game/audio/game_audio_player.h"

using cg::client::error::ErrorHelper;

GameManager::GameManager(IGameWindowInterface* window) : gameWindow(window) {}
GameManager::~GameManager() = default;

bool GameManager::startGame(QString, QString, int, QString, QString, int, QString, QString, int64_t, int64_t,
                            int64_t, QString, IGameStatusNotify*, ErrorHelper* error) {
    if (error) error->set(60002, 0, "create game process failed.");
    return false;
}
void GameManager::stopGame() {}
bool GameManager::showGameWindow() { return false; }
void GameManager::notifyConnectState(int) {}
void GameManager::setInfoPeriod(int periodMs) { infoPeriodMs = periodMs; }

void GameManager::onProcessState(int) {}
void GameManager::onProcessConnect(int, int, int, const char*) {}
void GameManager::onProcessDisconnect(int, int, int, const char*) {}
void GameManager::onProcessRecv(const unsigned char*, unsigned) {}
void GameManager::onProcessAuth(int, int, int, const char*) {}
void GameManager::onProcessBegin(int, int, int, const char*) {}
void GameManager::onProcessEnd(int, int, int, const char*) {}
void GameManager::onProcessDocDownload(int, int, int, const char*) {}
void GameManager::onProcessDocUpload(int, int, int, const char*) {}
void GameManager::onProcessAudioStreamIn(int, int, int, int, int, int, int, int) {}
void GameManager::onProcessAudioStreamOut(int) {}
void GameManager::onProcessAudioData(int, int, int, int, int, int, int, int, const void**, int*) {}
void GameManager::onProcessVideoFrame(frame_info_t*, uint8_t**, int*) {}
void GameManager::onProcessCursorVisibility(bool) {}
void GameManager::onProcessCursorPos(float, float) {}
void GameManager::onProcessGameControllerVibration(int, const uint16_t*) {}
void GameManager::onProcessCgsInfo(int, int) {}
void GameManager::onProcessEncrypt(int, int, int, const char*) {}
void GameManager::onProcessHardwareInfo(int, const void*, int) {}
void GameManager::onProcessImeEnableStat(bool) {}
void GameManager::onProcessImeCompositionPos(float, float, float) {}
void GameManager::onProcessVideoLagging() {}
void GameManager::onProcessCursorImageNew(const void*, int) {}
void GameManager::onProcessCursorImageIndex(int) {}
void GameManager::onProcessHiJackUrl(const void*, int) {}
void GameManager::onProcessMicrophoneState(bool) {}

void GameManager::returnFrame(frame_info_t*) {}
bool GameManager::reportFrame(frame_info_t*) { return false; }

void GameManager::onNotifyGameStatusOnMainThread(int, ErrorHelper) {}
void GameManager::onReconnect() {}
void GameManager::onBeginGame() {}
void GameManager::onEndGame(QString) {}
void GameManager::onRenderVideoFrame(frame_info_t*) {}
void GameManager::onChangeCursor(bool) {}
void GameManager::onHandleFirstFrame() {}
void GameManager::onRefreshInfo() {}
void GameManager::onDebugPortConnected() {}
void GameManager::onDebugReceived(const uint8_t*, int) {}
void GameManager::onDebugPortDisconnected() {}

bool GameManager::initGameWindow() { return false; }
bool GameManager::openGameProcess(ErrorHelper*, bool) { return false; }
void GameManager::closeProcess() {}
void GameManager::postStatus(int, const ErrorHelper&) {}
void GameManager::reportGameOut(int) {}
void GameManager::reportVideoConfig() {}
void GameManager::closeAudioPlayers() {}
void GameManager::freeOutstandingFrames() {}
uint64_t GameManager::currentGeneration() const { return 0; }
