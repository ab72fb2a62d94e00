#pragma once

// The ZK platform as the stand-in ZKOpenSDK.so meets it (wire form in
// outside/zkopensdk/platform_link.h), on a loopback HTTP server (127.0.0.1,
// a free port). exportAddress() puts its address into the environment
// setting the SDK reads, ZKOPENSDK_PLATFORM_URL.
//
// By default it answers as the platform does:
//   - Initialize, Uninitialize and every request: hr 0;
//   - GenerateSerialNumber: "result" = serialNumber();
//   - LoginByQRCode: notification 2 with the address of the QR picture,
//     which GET /qrcode.png serves (setQrPicture);
//   - GetUserInfo: notification 11 with "body" = the user-info body
//     (setUserInfoBody);
//   - Logout: notification 100 with ResultCode 0.
// The scan states, lists and results of a sign-in are what a test sends
// with notify(): any values, any types, missing ones too.
//
// script() changes the next answers to an operation, one per call, in
// order: another hr, other notifications in place of the default ones, or
// a stall (the call is held unanswered until release() or stop()).
// stallEvents() holds the SDK's next poll for notifications the same way.
//
// Threads: the server answers on its own threads; every method may be
// called from any thread.

#include "tests/peers/http/http_peer.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zk_platform {

// Values of a notification's or request's data object, on the wire.
inline nlohmann::json num(int64_t value) { return {{"i", value}}; }
inline nlohmann::json text(const std::string& value) { return {{"s", value}}; }
nlohmann::json bytes(const std::string& value);
// An array of data objects; an entry may be null.
nlohmann::json list(const std::vector<nlohmann::json>& entries);

struct Note {
    long type = 0;
    nlohmann::json data;  // an object of name -> value, or null for a null data object
};

struct CallScript {
    uint32_t hr = 0;
    bool stall = false;
    // With replaceNotes the call queues these notifications instead of the
    // default ones (none when empty).
    bool replaceNotes = false;
    std::vector<Note> notes;
};

// A request as the SDK sent it: operation and values, name -> int or text.
struct Call {
    std::string operation;
    nlohmann::json values;
    std::string textValue(const std::string& name) const;
    int64_t intValue(const std::string& name, int64_t missing = -1) const;
};

class FakeZkPlatform {
public:
    FakeZkPlatform();
    ~FakeZkPlatform();
    FakeZkPlatform(const FakeZkPlatform&) = delete;
    FakeZkPlatform& operator=(const FakeZkPlatform&) = delete;

    bool start();
    // Releases stalls and held polls, then stops the server; safe twice.
    void stop();
    std::string baseUrl() const { return m_http.baseUrl(); }
    // setenv(ZKOPENSDK_PLATFORM_URL, baseUrl()).
    void exportAddress() const;

    // Queues a notification for the SDK; returns its sequence number.
    int64_t notify(long type, nlohmann::json data);
    // Waits until the SDK has handed notification `seq` to its sinks and
    // come back for more; false after limitMs.
    bool waitDelivered(int64_t seq, int limitMs = 30000);

    void script(const std::string& operation, CallScript script);
    void stallEvents();
    // Waits until a poll is being held by stallEvents; false after limitMs.
    bool waitForStalledPoll(int limitMs = 30000);
    void release();

    void setSerialNumber(const std::string& serial);
    std::string serialNumber();
    void setQrPicture(const std::string& bytes);
    std::string qrPictureUrl() const { return baseUrl() + "/qrcode.png"; }
    size_t qrPictureDownloads();
    void setUserInfoBody(const std::string& body);

    std::vector<Call> calls();
    std::vector<Call> calls(const std::string& operation);
    bool waitForCalls(size_t count, const std::string& operation, int limitMs = 30000);

private:
    http_peer::Reply onCall(const std::string& operation, const http_peer::Request& request);
    http_peer::Reply onEvents(const http_peer::Request& request);
    void holdUntilRelease(std::unique_lock<std::mutex>& lock);
    int64_t queueLocked(long type, nlohmann::json data);

    http_peer::HttpPeer m_http;

    std::mutex m_lock;  // guards everything below
    std::condition_variable m_changed;
    bool m_stopping = false;
    uint64_t m_releases = 0;
    int64_t m_nextSeq = 1;
    int64_t m_polledPast = 0;  // the highest "after" a poll asked with
    int m_heldPolls = 0;       // polls still to hold (stallEvents)
    int m_holdingPolls = 0;    // polls held right now
    std::deque<std::pair<int64_t, Note>> m_events;
    std::map<std::string, std::list<CallScript>> m_scripts;
    std::vector<Call> m_calls;
    std::string m_serial = "SN+7f/3a=";
    std::string m_picture = std::string("\x89PNG\r\n\x1a\n-fake-qr", 17);
    std::string m_userInfoBody =
        R"({"ret":0,"msg":"ok","gender":"f","figureurl_zk_1":"https://img.zk.example/h/1.png","nickname":"Mira"})";
};

}  // namespace zk_platform
