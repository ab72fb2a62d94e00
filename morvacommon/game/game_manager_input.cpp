// The input side of GameManager: placeholder bodies that send nothing.
#include "morvacommon/game/game_manager.h"

void GameManager::onGameControllerPlugin(int) {}
void GameManager::onGameControllerUnplug(int) {}
void GameManager::onGameControllerState(int, const cg::client::device::state*) {}

void GameManager::SendFocusIn() {}
void GameManager::SendFocusOut() {}
void GameManager::SendKeyboardKey(int, int, int, int) {}
void GameManager::SendClipboardData() {}
void GameManager::SendMouseKey(int, int, int, int, int, int) {}
void GameManager::SendMouseWheel(int, int, int, int, int) {}
void GameManager::SendMouseMove(int, int, int, int, int, int) {}
bool GameManager::SendFrameInfo(frame_info_t* info) { return reportFrame(info); }
void GameManager::sendImeText(const QString&) {}
bool GameManager::sendGodSwitchGameVideo(int, int, int) { return false; }
void GameManager::SetAdaptiveVideo(bool) {}
void GameManager::SendMicrophoneData(const void*, int) {}
void GameManager::NotifyFrameRendered(frame_info_t* info) { returnFrame(info); }
void GameManager::NotifyUserCloseWindow() {}
void GameManager::NotifyUserIdle() {}
void GameManager::NotifyMaintainStatus(MAINTAINSERVICE_GLOBAL_STATUS, int64_t, int64_t,
                                       MAINTAINSERVICE_GAME_STATUS, int64_t, int64_t) {}

void GameManager::onResetWindowLayout() {}
void GameManager::onUnlockCursor() {}
void GameManager::onToggleDebugSend() {}
void GameManager::onMarkFlag() { dumpNextFrame.store(true); }

void GameManager::initGameController() {}
