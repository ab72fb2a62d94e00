/*
 * Links the client to a test harness over a WebSocket and lets the harness drive a run. start()
 * reads the task id and connects; received bytes are cut into frames on the client's thread and
 * queued to this object's thread, where handleFrame() turns them into a login, a game start,
 * device changes or input signals. The send methods report progress back through sendData().
 * Frames of the game are compared with a reference picture by matchGraph(), and uploadResultFile()
 * delivers the log and the result picture to the harness's host. A lost or refused link ends the
 * application.
 */
#include "morvacommon/autotest/test_auto.h"

#include "morvacommon/autotest/gamelinktest.pb.h"
#include "morvacommon/autotest/test_event_receiver_window.h"
#include "morvacommon/autotest/test_game_controller.h"
#include "morvacommon/autotest/test_keyboard.h"
#include "morvacommon/autotest/test_mouse.h"

#include "gamelink/base/time.h"
#include "gamelink/env/info.h"
#include "gamelink/report/report_log.h"
#include "morvacommon/setting/settings.h"
#include "outside/configvault/storage.h"
#include "outside/corekit/http.h"
#include "signkit/user.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <unistd.h>

namespace pb = cg::client::test;

namespace {

constexpr const char kSource[] = "morvacommon/autotest/test_auto.cpp";

#define AGENT_LOG(level, function, ...) ::report_log((level), kSource, (function), __LINE__, __VA_ARGS__)

// Both pictures are reduced the same way before they are compared: 8-bit
// grey, then exactly kSide x kSide, aspect ratio ignored, nearest pixel (the
// figures harnesses hold were made that way).
QImage grayScaled(const QImage& image) {
    // The last conversion guarantees one byte per pixel whatever format scaled() returns, because
    // norm() and matchGraph() read the scan lines as bytes. A null image stays null, which
    // matchGraph() checks for.
    return image.convertToFormat(QImage::Format_Grayscale8)
        .scaled(TestAuto::kSide, TestAuto::kSide, Qt::IgnoreAspectRatio, Qt::FastTransformation)
        .convertToFormat(QImage::Format_Grayscale8);
}

// The running sum is a 32-bit integer to which each square is added in
// single precision and truncated back, as the harnesses' reference figures
// were computed. It falls short of the exact sum for bright pictures, so the
// same all-white picture compares at about 1.0000151 rather than 1.
double norm(const QImage& img) {
    int32_t sum = 0;
    for (int y = 0; y < img.height(); ++y) {
        const uchar* row = img.constScanLine(y);
        for (int x = 0; x < img.width(); ++x) {
            const float v = row[x];
            // A float holds whole numbers exactly only up to 16777216. Beyond that small squares
            // are rounded away: 16777216 + 1 stays 16777216. A wider or exact sum would change the
            // similarity figures.
            sum = static_cast<int32_t>(static_cast<float>(sum) + v * v);
        }
    }
    return std::sqrt(static_cast<double>(sum));
}

// Asks Qt when an application object exists, since applicationDirPath() needs one, and otherwise
// follows the link to the running executable. "/usr/bin/app" gives "/usr/bin"; a failed lookup
// gives an empty string.
std::string programFolder() {
    if (QCoreApplication::instance() != nullptr) return QCoreApplication::applicationDirPath().toStdString();
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return std::string();
    // readlink() writes no terminating NUL, so the string is built from the returned length.
    std::string exe(path, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// A name used as one file name under a folder of ours: no separators, no
// parent step, no NUL.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// Encodes all bytes but letters, digits and "-._~", so "a b&c" becomes "a%20b%26c" and a value
// cannot start another query parameter.
std::string percentEncoded(const std::string& value) {
    return QUrl::toPercentEncoding(QString::fromUtf8(value.data(), static_cast<int>(value.size())))
        .toStdString();
}

// The agent whose start() ran last, or null before any start and after that agent is destroyed.
std::atomic<TestAuto*> g_active{nullptr};

cg::client::user::IUser* productAccount() {
    return cg::client::user::UserFactory::instance(cg::client::user::USER_ACCOUNT_TEST);
}

}  // namespace

TestAuto* TestAuto::active() { return g_active.load(); }

// Created on first use and never deleted, so its destructor does not run during static teardown at
// exit. Creating it does not make it the active agent; start() does that.
TestAuto& TestAuto::instance() {
    static TestAuto* agent = new TestAuto;
    return *agent;
}

// Options left empty get their product defaults here, so the rest of the class can rely on them
// being filled in.
TestAuto::TestAuto(Options options) : QObject(nullptr), m_options(std::move(options)) {
    if (!m_options.account) m_options.account = &productAccount;
    if (m_options.programFolder.empty()) m_options.programFolder = programFolder();
    if (m_options.eventWindowTitle.empty()) m_options.eventWindowTitle = TestEventReceiverWindow::kTitle;
    m_eventWindow = new TestEventReceiverWindow(m_options.eventWindowTitle);
    QObject::connect(m_eventWindow, &TestEventReceiverWindow::eventData, this, &TestAuto::handleEventData);
    // toExitApp is also emitted from the client's thread. Going through a signal connection moves
    // onExitApp() to this object's thread in that case.
    QObject::connect(this, &TestAuto::toExitApp, this, &TestAuto::onExitApp);
    AGENT_LOG(REPORT_LOG_TRACE, "TestAuto::TestAuto", "TestAuto created");
}

TestAuto::~TestAuto() {
    // The exchange clears the pointer only if it still names this object, so an agent started
    // later stays active. It needs a local variable because it writes the value it found back into
    // that argument. It comes before stop() so that active() no longer hands out an object being
    // torn down.
    TestAuto* self = this;
    g_active.compare_exchange_strong(self, nullptr);
    stop();
    delete m_eventWindow;
}

bool TestAuto::start(int argc, char** argv) {
    QCommandLineParser parser;
    parser.addOption(QCommandLineOption(QStringLiteral("test_task_id"), QStringLiteral("AutuTest Task id"),
                                        QStringLiteral("test_task_id"), QString()));
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    // parse() returns false on an unknown option instead of ending the process, and the task id
    // then keeps its earlier value. When parsing succeeds without the option, the task id becomes
    // empty.
    if (parser.parse(arguments)) {
        m_taskId = parser.value(QStringLiteral("test_task_id")).toStdString();
    } else {
        AGENT_LOG(REPORT_LOG_WARNING, "TestAuto::start", "TestAuto parse cmd failed: %s",
                  parser.errorText().toUtf8().constData());
    }
    // Both init() calls and the g_active store come before connect(), so they are done before the
    // first input frame can arrive.
    TestKeyboard::instance()->init();
    TestMouse::instance()->init();
    g_active.store(this);
    return connect();
}

// Accepts only the ws scheme, with no user part. A port of ":8123" and a path of "/run" are taken
// as they stand; without them the port is 80 and the path is empty. On a mismatch *out is left
// untouched, and out may be null when only the check is wanted.
bool TestAuto::parseUri(const std::string& uri, Uri* out) {
    static const std::regex pattern(R"((ws)://([^@/:\s]+)(:([0-9]{1,5}))?(/\S*)?)");
    std::smatch match;
    if (!std::regex_match(uri, match, pattern)) return false;
    if (out != nullptr) {
        out->host = match[2].str();
        out->port = match[4].matched ? std::atoi(match[4].str().c_str()) : 80;
        out->path = match[5].matched ? match[5].str() : std::string();
    }
    return true;
}

// Path "/run", name "pc 1" and task "7" give "/run?name=pc%201&task=7".
std::string TestAuto::connectTarget(const std::string& path, const std::string& computerName,
                                    const std::string& taskId) {
    return path + "?name=" + percentEncoded(computerName) + "&task=" + percentEncoded(taskId);
}

// Drops any earlier client first, so it can be called again. True means that open() accepted the
// request; the link counts as ready only once the step queued by onOpen() has run. After a failed
// open() the client stays in m_client until the next stop() releases it.
bool TestAuto::connect() {
    stop();
    m_client = corekit::WSClientFactory::create();
    if (m_client == nullptr) return false;
    // Cleared so that the uri of an earlier connect is not used again when there is no storage;
    // parseUri() refuses the empty string.
    m_uri.clear();
    if (auto* storage = cg::sys::config::StorageFactory::instance()) storage->getString(kUriSetting, &m_uri);
    Uri parts;
    if (!parseUri(m_uri, &parts)) {
        AGENT_LOG(REPORT_LOG_WARNING, "TestAuto::connect", "TestAuto WSClient invalid uri: %s",
                  m_uri.c_str());
        return false;
    }
    m_host = parts.host;
    m_port = parts.port;
    const char* name = cg::client::env::InfoFactory::instance()->getComputerName();
    const std::string target = connectTarget(parts.path, name ? name : "", m_taskId);
    AGENT_LOG(REPORT_LOG_INFO, "TestAuto::connect", "TestAuto::connect %s %s", m_host.c_str(),
              target.c_str());
    // A request line names a path: without one in the uri the query goes
    // to "/".
    const std::string request = parts.path.empty() ? "/" + target : target;
    const int result = m_client->open(m_host.c_str(), m_port, request.c_str(), this);
    if (result != corekit::kWsOk) {
        AGENT_LOG(REPORT_LOG_INFO, "TestAuto::connect", "NetRelay::WSClient::open failed with error %d",
                  result);
        return false;
    }
    return true;
}

// May be called repeatedly: with no client it only clears the ready flag. It must not run on the
// client's own thread, which is why refuseLink() queues it.
void TestAuto::stop() {
    m_linkReady = false;
    if (m_client == nullptr) return;
    // close() returns once no callback runs, so the reader is free again.
    m_client->close();
    corekit::WSClientFactory::release(m_client);
    // The null pointer is what makes sendData() refuse and a still queued onOpen() step give up.
    m_client = nullptr;
}

void TestAuto::onOpen(int code, int subCode) {
    if (code == corekit::kWsOk) {
        // Half a frame left from an earlier link must not be joined to the first bytes of this
        // one.
        m_reader.reset();
        m_refused = false;
        // Announced from the main thread: a sender there that checked the
        // link while this was on its way would otherwise go before the
        // slots of toConnected (ClientStarted must be the first message).
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_client == nullptr) return;  // stopped meanwhile
                m_linkReady = true;
                emit toConnected();
            },
            Qt::QueuedConnection);
        return;
    }
    AGENT_LOG(REPORT_LOG_INFO, "TestAuto::onOpen", "onOpen code %d, sub_code %d", code, subCode);
    emit toExitApp();
}

// Any close ends the application, a normal one with code 0 as well; the code only decides whether
// a line is logged.
void TestAuto::onClose(int code, int subCode) {
    if (code != 0)
        AGENT_LOG(REPORT_LOG_INFO, "TestAuto::onClose", "onClose code %d, sub_code %d", code, subCode);
    emit toExitApp();
}

// Runs on the client's thread. The flag takes effect at once, so bytes that arrive before the
// queued stop() has run are dropped by onRecv().
void TestAuto::refuseLink(const char* why) {
    m_refused = true;
    AGENT_LOG(REPORT_LOG_WARNING, "TestAuto::onRecv", "%s: closing the test link", why);
    // The client cannot be closed from its own thread.
    QMetaObject::invokeMethod(
        this, [this] { stop(); }, Qt::QueuedConnection);
    // onExitApp() is queued behind the stop() above, so the link is closed before the application
    // is told to quit.
    emit toExitApp();
}

// The data may hold part of a frame or several frames; m_reader keeps an unfinished one until the
// next call. Each whole frame is counted and then queued, in order of arrival, to this object's
// thread.
void TestAuto::onRecv(const uint8_t* data, unsigned length) {
    if (data == nullptr || length < 1 || m_refused) return;
    std::vector<pb::TestFrame> frames;
    // Whole frames before a refused header are handled like any others.
    const bool tooLarge = m_reader.append(data, length, frames) == pb::TestFrameReader::Result::kTooLarge;
    for (pb::TestFrame& frame : frames) {
        // Taken now because the payload is moved into the queued call further down.
        const size_t bytes = frame.payload.size();
        // Only this thread raises the two counters and the queued calls only lower them. A value
        // that is out of date by the time it is compared can therefore be too high but not too
        // low, and the limits hold without a lock.
        if (m_queuedFrames.load() >= kMaxQueuedFrames || m_queuedBytes.load() + bytes > kMaxQueuedBytes) {
            // The frame at hand and the rest of this batch are dropped; frames queued earlier are
            // still handled.
            refuseLink("the main thread is behind the harness");
            return;
        }
        // Counted before queuing, otherwise the queued call could subtract first and take the
        // counters below zero.
        m_queuedFrames.fetch_add(1);
        m_queuedBytes.fetch_add(bytes);
        QMetaObject::invokeMethod(
            this,
            [this, type = frame.type, payload = std::move(frame.payload)] {
                m_queuedFrames.fetch_sub(1);
                m_queuedBytes.fetch_sub(payload.size());
                handleFrame(type, payload);
            },
            Qt::QueuedConnection);
    }
    if (tooLarge) {
        AGENT_LOG(REPORT_LOG_WARNING, "TestAuto::onRecv", "test frame of %u bytes is over the limit of %u",
                  m_reader.refusedLength(), pb::kMaxTestFramePayloadBytes);
        refuseLink("frame too large");
    }
}

// One counter serves the parse failures of all message kinds, so a harness that keeps sending
// unreadable messages cannot flood the log. Unknown types have a counter of their own in
// handleFrame().
void TestAuto::logParseFailed(const char* handler) {
    if (m_parseFailLogged >= kMaxRepeatLogs) return;
    ++m_parseFailLogged;
    AGENT_LOG(REPORT_LOG_INFO, handler, "parse proto buf failed");
}

// Runs on this object's thread through the call queued by onRecv(), so the handlers may use
// members and emit signals without locking against each other.
void TestAuto::handleFrame(uint16_t type, const std::string& payload) {
    switch (type) {
        case pb::MT_LOGIN_PARAMS:
            parseLoginParams(payload);
            return;
        case pb::MT_GAME_BEGIN:
            parseGameBegin(payload);
            return;
        case pb::MT_GAME_END:
            emit toExitApp();
            return;
        case pb::MT_DEVICE_PLUGIN:
            parseDevicePlugin(payload);
            return;
        case pb::MT_DEVICE_UNPLUG:
            parseDeviceUnplug(payload);
            return;
        case pb::MT_INPUT_STRING:
            parseInputString(payload);
            return;
        case pb::MT_INPUT_GAMECONTROLLER:
            parseInputGameController(payload);
            return;
        case pb::MT_INPUT_KEYBOARD:
            parseInputKeyboard(payload);
            return;
        case pb::MT_INPUT_MOUSEKEY:
            parseInputMouseKey(payload);
            return;
        case pb::MT_INPUT_MOUSEPOS:
            parseInputMousePos(payload);
            return;
        case pb::MT_INPUT_MOUSEMOVE:
            parseInputMouseMove(payload);
            return;
        case pb::MT_INPUT_MOUSEWHEEL:
            parseInputMouseWheel(payload);
            return;
        default:
            if (m_unknownLogged < kMaxRepeatLogs) {
                ++m_unknownLogged;
                // The type is printed as a signed 16-bit number: 65535 shows as -1.
                AGENT_LOG(REPORT_LOG_WARNING, "TestAuto::handleFrame",
                          "unknown test protocol message type %d",
                          static_cast<int>(static_cast<int16_t>(type)));
            }
            return;
    }
}

// An unreadable message, an empty code or a refused login each end the application, unlike the
// input handlers, which log and carry on.
void TestAuto::parseLoginParams(const std::string& payload) {
    pb::LoginParams message;
    if (!message.ParseFromString(payload)) {
        logParseFailed("TestAuto::parseLoginParams");
        emit toExitApp();
        return;
    }
    m_loginCode = message.code();
    if (m_loginCode.empty()) {
        AGENT_LOG(REPORT_LOG_INFO, "TestAuto::parseLoginParams", "test get empty user id and session key");
        emit toExitApp();
        return;
    }
    cg::client::user::IUser* account = m_options.account ? m_options.account() : nullptr;
    if (account == nullptr || !account->login(m_loginCode.c_str())) {
        AGENT_LOG(REPORT_LOG_INFO, "TestAuto::parseLoginParams", "test auth login failed");
        emit toExitApp();
    }
}

// Replaces a command that consists of exactly one <NAME> with that environment variable. With GAME
// set to "run 5", "<GAME>" becomes "run 5", while "<GAME> x" is returned unchanged. An unset
// variable leaves the placeholder in place. The value is not expanded again.
QString TestAuto::expandCommand(const QString& cmd) {
    // \z matches only at the very end, whereas $ would also accept a trailing line break.
    static const QRegularExpression placeholder(QStringLiteral("\\A<([a-zA-Z_\\d]+)>\\z"));
    const QRegularExpressionMatch match = placeholder.match(cmd);
    if (!match.hasMatch()) return cmd;
    const QString name = match.captured(1);
    const QByteArray key = name.toUtf8();
    const char* value = std::getenv(key.constData());
    if (value == nullptr) {
        AGENT_LOG(REPORT_LOG_WARNING, "TestAuto::parseGameBegin",
                  "TestAuto::parseGameBegin key %s not in environ", key.constData());
        return cmd;
    }
    QString expanded = cmd;
    expanded.replace(QLatin1Char('<') + name + QLatin1Char('>'), QString::fromLocal8Bit(value));
    return expanded;
}

void TestAuto::parseGameBegin(const std::string& payload) {
    pb::GameBegin message;
    if (!message.ParseFromString(payload)) {
        logParseFailed("TestAuto::parseGameBegin");
        return;
    }
    // Settings and run values are stored before toRequestStartGame goes out, so a slot that starts
    // the game finds the new ones. An unreadable message has returned above and changes nothing.
    Settings::instance()->setAutoTestParams(
        QString::fromStdString(message.region()), QString::fromStdString(message.cgs()),
        QString::fromStdString(message.proxy()), QString::fromStdString(message.gpu()), message.fps());
    setRunValues(message.duration(), message.threshold());
    const QString command = expandCommand(QString::fromStdString(message.cmd()));
    AGENT_LOG(REPORT_LOG_INFO, "TestAuto::parseGameBegin",
              "test begin game with %s, %s, %s, %s, %d, %s, %d, %lf", message.region().c_str(),
              message.cgs().c_str(), message.proxy().c_str(), message.gpu().c_str(), message.fps(),
              command.toUtf8().constData(), message.duration(), message.threshold());
    // The id travels only in the signal; m_gameId is set separately through setGameId().
    emit toRequestStartGame(QString::fromStdString(message.id()), command);
}

void TestAuto::setRunValues(int duration, double threshold) {
    if (duration > 0) m_duration = duration;
    if (threshold > 0 && threshold <= 1) m_threshold = threshold;
}

void TestAuto::parseDevicePlugin(const std::string& payload) {
    pb::DevicePlugin message;
    if (!message.ParseFromString(payload)) return logParseFailed("TestAuto::parseDevicePlugin");
    TestGameController::instance()->plug(static_cast<unsigned>(message.index()));
}

void TestAuto::parseDeviceUnplug(const std::string& payload) {
    pb::DeviceUnplug message;
    if (!message.ParseFromString(payload)) return logParseFailed("TestAuto::parseDeviceUnplug");
    TestGameController::instance()->unplug(static_cast<unsigned>(message.index()));
}

void TestAuto::parseInputString(const std::string& payload) {
    pb::InputString message;
    if (!message.ParseFromString(payload)) logParseFailed("TestAuto::parseInputString");
}

void TestAuto::parseInputGameController(const std::string& payload) {
    pb::InputGameController message;
    if (!message.ParseFromString(payload)) return logParseFailed("TestAuto::parseInputGameController");
    const pb::GameController& gc = message.gc();
    // The low bits of each value, as the gamepad record holds them.
    TestGameController::State state{};
    state.buttons = static_cast<uint16_t>(gc.buttons());
    // Only the low 8 bits survive: 300 becomes 44.
    state.leftTrigger = static_cast<uint8_t>(gc.lt());
    state.rightTrigger = static_cast<uint8_t>(gc.rt());
    // The low 16 bits are read again as a signed number: 65535 becomes -1 and 32768 becomes
    // -32768.
    state.thumbLX = static_cast<int16_t>(static_cast<uint16_t>(gc.lx()));
    state.thumbLY = static_cast<int16_t>(static_cast<uint16_t>(gc.ly()));
    state.thumbRX = static_cast<int16_t>(static_cast<uint16_t>(gc.rx()));
    state.thumbRY = static_cast<int16_t>(static_cast<uint16_t>(gc.ry()));
    TestGameController::instance()->setState(static_cast<unsigned>(message.index()), &state);
}

// Nothing is typed here: the handler emits the keyboard object's own signal, and what is connected
// to it does the work. The mouse handlers below follow the same pattern.
void TestAuto::parseInputKeyboard(const std::string& payload) {
    pb::InputKeyboard message;
    if (!message.ParseFromString(payload)) return logParseFailed("TestAuto::parseInputKeyboard");
    emit TestKeyboard::instance()->toKey(message.key(), message.pressed());
}

void TestAuto::parseInputMouseKey(const std::string& payload) {
    pb::InputMouseKey message;
    if (!message.ParseFromString(payload)) return logParseFailed("TestAuto::parseInputMouseKey");
    emit TestMouse::instance()->toKey(message.key(), message.pressed());
}

void TestAuto::parseInputMousePos(const std::string& payload) {
    pb::InputMousePos message;
    if (!message.ParseFromString(payload)) return logParseFailed("TestAuto::parseInputMousePos");
    emit TestMouse::instance()->toPos(message.x(), message.y());
}

void TestAuto::parseInputMouseMove(const std::string& payload) {
    pb::InputMouseMove message;
    if (!message.ParseFromString(payload)) return logParseFailed("TestAuto::parseInputMouseMove");
    emit TestMouse::instance()->toMove(message.x(), message.y());
}

void TestAuto::parseInputMouseWheel(const std::string& payload) {
    pb::InputMouseWheel message;
    if (!message.ParseFromString(payload)) return logParseFailed("TestAuto::parseInputMouseWheel");
    emit TestMouse::instance()->toWheel(message.z());
}

// Wraps the payload in a test frame and hands it to the client. False without a log line means
// there is no client, before connect() or after stop(). The ready flag is not checked here, so
// keeping to the order of messages is up to the caller.
bool TestAuto::sendData(uint16_t type, const std::string& payload) {
    if (m_client == nullptr) return false;
    const std::string frame = cg::client::test::buildTestFrame(type, payload);
    const int result = m_client->send(frame.data(), static_cast<unsigned>(frame.size()));
    if (result != corekit::kWsOk) {
        AGENT_LOG(REPORT_LOG_INFO, "TestAuto::sendData", "websocket send failed with %d", result);
        return false;
    }
    return true;
}

bool TestAuto::sendClientStarted() {
    return sendData(pb::MT_CLIENT_STARTED, pb::ClientStarted().SerializeAsString());
}

bool TestAuto::sendClientExited() {
    return sendData(pb::MT_CLIENT_EXITED, pb::ClientExited().SerializeAsString());
}

bool TestAuto::sendLoginGetParams() {
    pb::LoginGetParams message;
    message.set_reserved(0);
    return sendData(pb::MT_LOGIN_GET_PARAMS, message.SerializeAsString());
}

bool TestAuto::sendLoginResultParams(bool success, const std::string& deviceId, const std::string& userId,
                                     const std::string& session, const std::string& processId,
                                     const std::string& error) {
    // The ids are kept whether or not the login succeeded or the send works, since
    // uploadResultFile() later names the uploaded files after m_processId. Session and error are
    // only passed on.
    m_deviceId = deviceId;
    m_userId = userId;
    m_processId = processId;
    pb::LoginResultParams message;
    message.set_success(success);
    message.set_deviceid(deviceId);
    message.set_userid(userId);
    message.set_session(session);
    message.set_process(processId);
    message.set_error(error);
    return sendData(pb::MT_LOGIN_RESULT_PARAMS, message.SerializeAsString());
}

bool TestAuto::sendGameGetParams() {
    pb::GameGetParams message;
    // The task id is the one from the command line unless handleEventData() has replaced it since.
    message.set_id(m_taskId);
    return sendData(pb::MT_GAME_GET_PARAMS, message.SerializeAsString());
}

bool TestAuto::sendGameBegined(bool success, const std::string& gameId, const std::string& name,
                               const std::string& cgs, const std::string& proxy, const std::string& resources,
                               const std::string& error) {
    pb::GameBegined message;
    message.set_success(success);
    message.set_id(gameId);
    message.set_name(name);
    message.set_cgs(cgs);
    message.set_proxy(proxy);
    // The setter's spelling follows the field name in the generated message class, so it cannot be
    // changed here alone.
    message.set_resoruces(resources);
    message.set_error(error);
    return sendData(pb::MT_GAME_BEGINED, message.SerializeAsString());
}

bool TestAuto::sendGameEnded(int frames, bool match) {
    pb::GameEnded message;
    message.set_timestamp(time_ms());
    message.set_frames(frames);
    message.set_match(match);
    return sendData(pb::MT_GAME_ENDED, message.SerializeAsString());
}

bool TestAuto::sendGameShowed() {
    pb::GameShowed message;
    message.set_timestamp(time_ms());
    return sendData(pb::MT_GAME_SHOWED, message.SerializeAsString());
}

// Posts to the host and port of the last uri that connect() accepted, over plain HTTP. True means
// that both the log and the picture were sent.
bool TestAuto::uploadResultFile() {
    const std::string base = "http://" + m_host + ":" + std::to_string(m_port);
    const std::string logAddress = base + "/upload/log";
    const char* logPath = report_file_path_name();
    char* reply = nullptr;
    int replyLength = 0;
    // The log goes first, before anything about the picture is checked, so a run without a result
    // folder still delivers its log.
    const bool logSent = corekit::CGHttpUploadFile(logAddress.c_str(), logPath ? logPath : "",
                                                   (m_processId + ".log").c_str(), &reply, replyLength);
    corekit::CGHttpFree(reply);
    if (m_resultPath.empty()) {
        AGENT_LOG(REPORT_LOG_WARNING, "TestAuto::uploadResultFile",
                  "ResultFilePath is empty, uploadResultFile won't work");
        return false;
    }
    if (!logSent) return false;
    // The task id may come from any process of the user: it names a file in
    // the result folder, never a path elsewhere.
    if (!isPlainFileName(m_taskId)) {
        AGENT_LOG(REPORT_LOG_WARNING, "TestAuto::uploadResultFile", "task id is not a plain file name");
        return false;
    }
    // The local file is named after the task, the uploaded one after the process: with folder
    // "/tmp/out", task "7" and process "31", "/tmp/out/7.gif" is sent as "31.gif".
    const std::string picture = m_resultPath + "/" + m_taskId + ".gif";
    const std::string picAddress = base + "/upload/pic";
    const bool picSent = corekit::CGHttpUploadFile(picAddress.c_str(), picture.c_str(),
                                                   (m_processId + ".gif").c_str(), &reply, replyLength);
    corekit::CGHttpFree(reply);
    return picSent;
}

// Needs setGameId() first. On any failure the reference loaded earlier stays in use, because the
// members are assigned only after the picture has loaded.
bool TestAuto::loadMatchingGraph() {
    if (m_gameId.empty()) {
        AGENT_LOG(REPORT_LOG_ERROR, "TestAuto::loadMatchingGraph",
                  "call loadMatchingGraph when gameid is empty");
        return false;
    }
    // The game id comes from the harness: one file name in the folder.
    if (!isPlainFileName(m_gameId)) {
        AGENT_LOG(REPORT_LOG_ERROR, "TestAuto::loadMatchingGraph", "game id is not a plain file name");
        return false;
    }
    const QString folder =
        QString::fromStdString(m_options.programFolder) + QStringLiteral("/matching_graph");
    if (!QFileInfo(folder).isDir()) return false;
    const QString path =
        folder + QLatin1Char('/') + QString::fromStdString(m_gameId) + QStringLiteral(".png");
    QImage picture;
    if (!picture.load(path)) return false;
    m_reference = picture;
    // The grey copy is made once here, so matchGraph() has to reduce only the new frame. Both
    // members must change together.
    m_referenceGray = grayScaled(picture);
    AGENT_LOG(REPORT_LOG_INFO, "TestAuto::loadMatchingGraph", "loadMatchingGraph success: %s",
              path.toUtf8().constData());
    return true;
}

bool TestAuto::loadMatchingGraph(const QImage& reference) {
    if (reference.isNull()) return false;
    m_reference = reference;
    m_referenceGray = grayScaled(reference);
    return true;
}

// Decisions compare the similarity with a threshold of at most 1, so a
// figure a little above 1 (the single-precision norm, see norm()) counts as
// the match it is and never turns one into a miss.
double TestAuto::matchGraph(const QImage& frame) const {
    // Without a reference the answer is 0, which reads as no match rather than as an error.
    if (m_referenceGray.isNull()) {
        AGENT_LOG(REPORT_LOG_WARNING, "TestAuto::matchGraph",
                  "matchGraph failed when matching_graph_gray_scaled is null");
        return 0;
    }
    const auto begin = std::chrono::steady_clock::now();
    const QImage b = grayScaled(frame);
    AGENT_LOG(REPORT_LOG_INFO, "TestAuto::matchGraph", "matchGraph left: %p right %p",
              static_cast<const void*>(m_referenceGray.constBits()), static_cast<const void*>(b.constBits()));
    double similarity = 0;
    if (!b.isNull()) {
        // The similarity is the cosine between the two pictures taken as long vectors: the dot
        // product divided by both norms. An even change of brightness hardly matters, as uniform
        // greys of 100 and 200 compare at about 1.
        double dot = 0;
        for (int y = 0; y < kSide; ++y) {
            const uchar* ra = m_referenceGray.constScanLine(y);
            const uchar* rb = b.constScanLine(y);
            // A product of two greys is at most 65025 and exact in a float, and the double total
            // stays exact too. Only norm() loses precision.
            for (int x = 0; x < kSide; ++x) dot += static_cast<float>(ra[x]) * static_cast<float>(rb[x]);
        }
        const double norms = norm(m_referenceGray) * norm(b);
        // An all-black picture has norm 0 and would divide by zero, so it scores 0, even against
        // another black one.
        similarity = norms == 0 ? 0 : dot / norms;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    AGENT_LOG(REPORT_LOG_INFO, "TestAuto::matchGraph", "matchGraph time_cost: %lf similarity %.5lf", ms,
              similarity);
    return similarity;
}

// The id chooses the reference file that loadMatchingGraph() looks for, so it has to be set before
// that call.
void TestAuto::setGameId(const std::string& gameId, const std::string& gameName) {
    m_gameId = gameId;
    m_gameName = gameName;
}

// The path is a folder: uploadResultFile() appends the task id and ".gif" to it.
void TestAuto::setResultFilePath(const std::string& path) { m_resultPath = path; }

void TestAuto::setGameReport(const std::string& proxy, const std::string& resources,
                             const std::string& error) {
    m_gameProxy = proxy;
    m_gameResources = resources;
    m_gameError = error;
}

// Reached through the event window's signal. The new id replaces the one from the command line and
// is used by later requests and by the picture upload.
void TestAuto::handleEventData(QString id) { m_taskId = id.toUtf8().toStdString(); }

// Asks the event loop to end; the code after exec() still runs.
void TestAuto::onExitApp() { QCoreApplication::quit(); }
