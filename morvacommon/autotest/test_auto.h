#pragma once

// The player's test agent: a test harness drives the player over one
// WebSocket ("test:uri", scheme ws only) with the frames of test_frames.h
// carrying cg.client.test messages (proto/gamelinktest.proto).
//
// The agent signs the test account in with the harness's one-time code,
// takes a game's parameters into the player's settings and asks the flow to
// start it (toRequestStartGame), quits on request (toExitApp), hands injected
// input to the virtual devices, compares game frames with the game's
// reference picture for the game window, and uploads the player's log and a
// result picture to the harness's HTTP side (same host and port,
// "/upload/log" and "/upload/pic").
//
// The link is not authenticated (a harness may run on another machine), so
// what it sends is handled as untrusted: a frame announcing more than
// kMaxTestFramePayloadBytes ends the link and the run, the query values are
// percent-encoded, and the login code is never logged.
//
// Threads: start, connect, stop, the senders, loadMatchingGraph, matchGraph,
// uploadResultFile, the accessors and the slots run on the main thread, where
// the agent lives. onOpen, onRecv and onClose run on the WebSocket client's
// thread: onRecv only cuts the stream into frames there and queues each to
// the main thread, where every handler runs; so the settings, the run values,
// the login code and the virtual devices are only written on the main thread.
// Queued frames are bounded (kMaxQueuedFrames, kMaxQueuedBytes): a harness
// that outruns a stalled main thread ends the run instead of growing the queue.

#include "morvacommon/autotest/test_frames.h"
#include "outside/corekit/ws_client.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <string>

namespace cg::client::user {
class IUser;
}
class TestEventReceiverWindow;

class TestAuto : public QObject, public corekit::WSClientCallback {
    Q_OBJECT

public:
    // Where the agent finds what it uses outside itself; empty members take
    // the product's: the sign-in library's test account, the folder of the
    // running program and the event window's title.
    struct Options {
        std::function<cg::client::user::IUser*()> account;
        std::string programFolder;
        std::string eventWindowTitle;
    };

    // The process-wide agent, made on the first call (main thread only; it
    // needs the QApplication for its event window) and never destroyed.
    static TestAuto& instance();

    // The agent start() ran on, while it lives; null in a run without a
    // harness. Readable on any thread (the pointer only: the agent's
    // operations keep their threads, so others post to it).
    static TestAuto* active();

    explicit TestAuto(Options options = Options());
    ~TestAuto() override;
    TestAuto(const TestAuto&) = delete;
    TestAuto& operator=(const TestAuto&) = delete;

    // Reads the option "test_task_id" (a command line with any other option
    // fails to parse and keeps the task id), readies the virtual keyboard and
    // mouse, and connects.
    bool start(int argc, char** argv);
    // Opens the link to "test:uri"; false when no client can be made, the
    // uri is not "ws://host[:port][/path]" or the open call fails. The
    // outcome arrives later: toConnected, or toExitApp.
    bool connect();
    // Closes and releases the client; the senders then return false.
    void stop();
    // True once toConnected has been emitted for the link that is open now
    // (main thread): what is sent on that signal (ClientStarted) has gone
    // out first.
    bool linkReady() const { return m_linkReady; }

    // Each builds, frames and sends one message; false without a link or
    // when the send fails.
    bool sendClientStarted();
    bool sendClientExited();
    bool sendLoginGetParams();
    // Also keeps the device id, user id and process id.
    bool sendLoginResultParams(bool success, const std::string& deviceId, const std::string& userId,
                               const std::string& session, const std::string& processId,
                               const std::string& error);
    bool sendGameGetParams();
    bool sendGameBegined(bool success, const std::string& gameId, const std::string& name,
                         const std::string& cgs, const std::string& proxy, const std::string& resources,
                         const std::string& error);
    bool sendGameEnded(int frames, bool match);
    bool sendGameShowed();

    // Uploads the current log file as "<process id>.log", then, when that
    // worked and a result path is set, "<result path>/<task id>.gif" as
    // "<process id>.gif". True only when both went up.
    bool uploadResultFile();

    // Loads "<program folder>/matching_graph/<game id>.png" as the reference
    // picture; false (the previous one stays) without a game id, for a game
    // id that names no plain file there, or when the picture does not load.
    bool loadMatchingGraph();
    // The same from a picture in memory; false for a null picture.
    bool loadMatchingGraph(const QImage& reference);
    // Similarity of `frame` to the reference (see the definition), 0 without
    // a reference.
    double matchGraph(const QImage& frame) const;

    // Frame comparisons the game window makes; 0 (the default) for none.
    int duration() const { return m_duration; }
    // Similarity from which a frame matches; 0.99 by default.
    double threshold() const { return m_threshold; }
    // A duration above 0 is kept, a threshold in (0, 1] is kept; other
    // values leave the stored ones unchanged.
    void setRunValues(int duration, double threshold);

    void setGameId(const std::string& gameId, const std::string& gameName);
    void setResultFilePath(const std::string& path);
    void setGameReport(const std::string& proxy, const std::string& resources, const std::string& error);
    std::string deviceId() const { return m_deviceId; }
    std::string userId() const { return m_userId; }
    std::string processId() const { return m_processId; }
    std::string gameId() const { return m_gameId; }
    std::string gameName() const { return m_gameName; }
    std::string gameCgs() const { return m_gameCgs; }
    std::string gameProxy() const { return m_gameProxy; }
    std::string gameResources() const { return m_gameResources; }
    std::string taskId() const { return m_taskId; }
    // The port the uri gave (80 without one) and its host, after connect.
    std::string host() const { return m_host; }
    int port() const { return m_port; }

    // "ws://host[:port][/path]" split; false when the whole text does not
    // have that form (another scheme, user information, white space).
    struct Uri {
        std::string host;
        int port = 80;
        std::string path;
    };
    static bool parseUri(const std::string& uri, Uri* out);
    // path + "?name=" + computer name + "&task=" + task id, the two values
    // percent-encoded. Without a path the request goes to "/" + this.
    static std::string connectTarget(const std::string& path, const std::string& computerName,
                                     const std::string& taskId);
    // A command that is one "<NAME>" placeholder becomes the value of that
    // environment variable; anything else, or an unset name, is kept.
    static QString expandCommand(const QString& cmd);

    // Handles one frame as the main thread does with each received one.
    void handleFrame(uint16_t type, const std::string& payload);

    static constexpr size_t kMaxQueuedFrames = 4096;
    static constexpr size_t kMaxQueuedBytes = 32u * 1024 * 1024;
    static constexpr const char* kUriSetting = "test:uri";
    static constexpr const char* kTaskIdOption = "test_task_id";

signals:
    void toRequestStartGame(QString id, QString cmd);
    void toExitApp();
    // The link is open; emitted on the main thread, so its slots run in
    // the order they were connected.
    void toConnected();

public slots:
    void handleEventData(QString id);
    void onExitApp();

private:
    // corekit::WSClientCallback, on the client's thread.
    void onOpen(int code, int subCode) override;
    void onRecv(const uint8_t* data, unsigned length) override;
    void onClose(int code, int subCode) override;

    bool sendData(uint16_t type, const std::string& payload);
    // Ends the link and the run after the peer broke the protocol
    // (callback thread: the client is released on the main thread).
    void refuseLink(const char* why);

    void parseLoginParams(const std::string& payload);
    void parseGameBegin(const std::string& payload);
    void parseDevicePlugin(const std::string& payload);
    void parseDeviceUnplug(const std::string& payload);
    void parseInputString(const std::string& payload);
    void parseInputGameController(const std::string& payload);
    void parseInputKeyboard(const std::string& payload);
    void parseInputMouseKey(const std::string& payload);
    void parseInputMousePos(const std::string& payload);
    void parseInputMouseMove(const std::string& payload);
    void parseInputMouseWheel(const std::string& payload);
    // "parse proto buf failed", the first few times only.
    void logParseFailed(const char* handler);

    Options m_options;
    TestEventReceiverWindow* m_eventWindow = nullptr;  // owned
    std::string m_taskId;
    std::string m_loginCode;  // never logged
    std::string m_deviceId;
    std::string m_userId;
    std::string m_processId;
    std::string m_gameId;
    std::string m_gameName;
    std::string m_gameCgs;
    std::string m_gameProxy;
    std::string m_gameResources;
    std::string m_gameError;
    std::string m_resultPath;
    QImage m_reference;      // as loaded
    QImage m_referenceGray;  // kSide x kSide Grayscale8, null until loaded
    int m_duration = 0;
    double m_threshold = 0.99;
    corekit::WSClient* m_client = nullptr;  // owned; main thread
    bool m_linkReady = false;               // main thread
    std::string m_uri;
    std::string m_host;
    int m_port = 80;

    // The client's thread only.
    cg::client::test::TestFrameReader m_reader;
    bool m_refused = false;
    // Frames queued to the main thread and not yet handled.
    std::atomic<size_t> m_queuedFrames{0};
    std::atomic<size_t> m_queuedBytes{0};
    // Log lines a peer can repeat, main thread.
    int m_unknownLogged = 0;
    int m_parseFailLogged = 0;

public:
    static constexpr int kSide = 128;         // pixels of the compared pictures
    static constexpr int kMaxRepeatLogs = 8;  // of one repeatable log line
};
