#pragma once

// Per-run data that the player's UI states pass to each other: what the
// launcher handed in, what the network test and the schedule decided, what
// the error page shows, and the way to end the run.
//
// The UI state manager makes exactly one context when it builds the machine
// and hands it to every state; the context outlives the manager (it lives
// to the end of the process). Fields are public, as states assign the
// launch strings directly; nothing is checked here: readers decide what an
// empty field means.
//
// Ending the run: emit toRequestLeave(). The queued connection made by the
// constructor delivers it to onRequestLeave on a later turn of the event
// loop, never inside the code that asked: the machine is stopped (the
// dispatcher's onStop, the current state's Leave, the state deleted) and
// the application's event loop is told to quit. A second request finds no
// state and quits again, which changes nothing.
//
// Threads: the player's main thread only.

#include "platform/handoff/launch_credentials.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

namespace CfVaultState {
class StateMgr;
}
namespace cg::client::config {
class IGameCloudConfig;
}
class NetTestDialog;

class StateContext : public QObject {
    Q_OBJECT

public:
    explicit StateContext(CfVaultState::StateMgr* mgr);
    ~StateContext() override;

    void setGame(const QString& id, const QString& name, int type) {
        gameId = id;
        gameName = name;
        gameType = type;
    }
    // Fills all three; true only when both id and name are set.
    bool getGame(QString& id, QString& name, int& type) const {
        id = gameId;
        name = gameName;
        type = gameType;
        return !gameId.isEmpty() && !gameName.isEmpty();
    }

    void setGameCloudConfig(std::shared_ptr<cg::client::config::IGameCloudConfig> config) {
        gameCloudConfig = std::move(config);
    }
    std::shared_ptr<cg::client::config::IGameCloudConfig> getGameCloudConfig() const {
        return gameCloudConfig;
    }

    void setCommandLine(const QString& text) { commandLine = text; }
    void getCommandLine(QString& text) const { text = commandLine; }

    void setScheduleResult(const QString& instance, const QString& proxy, int port, const QString& cgs,
                           const QString& options, int64_t download, int64_t upload, int64_t latency) {
        instanceId = instance;
        proxyIp = proxy;
        proxyPort = port;
        cgsIp = cgs;
        optionQuery = options;
        netDownload = download;
        netUpload = upload;
        netLatency = latency;
    }
    void getScheduleResult(QString& instance, QString& proxy, int& port, QString& cgs, QString& options,
                           int64_t& download, int64_t& upload, int64_t& latency) const {
        instance = instanceId;
        proxy = proxyIp;
        port = proxyPort;
        cgs = cgsIp;
        options = optionQuery;
        download = netDownload;
        upload = netUpload;
        latency = netLatency;
    }

    void setNetTestDialog(NetTestDialog* dialog) { netTestDialog = dialog; }
    NetTestDialog* getNetTestDialog() const { return netTestDialog; }

    void setErrorPage(const QString& page, const QString& message, const QString& brief) {
        errorPage = page;
        errorMessage = message;
        errorBrief = brief;
    }
    void getErrorPage(QString& page, QString& message, QString& brief) const {
        page = errorPage;
        message = errorMessage;
        brief = errorBrief;
    }

    void setErrorCode(int module, int code, int subCode) {
        errorModule = module;
        errorCode = code;
        errorSubCode = subCode;
    }
    void getErrorCode(int& module, int& code, int& subCode) const {
        module = errorModule;
        code = errorCode;
        subCode = errorSubCode;
    }

    // From the sign-in state on; its session key and token are never logged.
    morva::platform::LaunchCredentials credentials;
    QString gameZone;
    QString mibaoSig;
    QString gameId;
    QString gameName;
    int gameType = 0;
    std::shared_ptr<cg::client::config::IGameCloudConfig> gameCloudConfig;
    QString instanceId;
    QString proxyIp;
    int proxyPort = 0;
    QString cgsIp;
    QString optionQuery;
    int64_t netDownload = 0;
    int64_t netUpload = 0;
    int64_t netLatency = 0;  // ms
    QString commandLine;
    NetTestDialog* netTestDialog = nullptr;  // not owned
    QString errorPage;                       // file name under ui/xml/
    QString errorMessage;
    QString errorBrief;
    int errorModule = 7;
    int errorCode = 0;
    int errorSubCode = 0;
    CfVaultState::StateMgr* stateMgr;  // not owned

signals:
    void toRequestLeave();

protected slots:
    void onRequestLeave();
};
