#pragma once

// The test harness on 127.0.0.1, for tests of the player's test agent. One
// port serves both sides a harness has:
//   - WebSocket: every handshake is accepted and its resource (path and
//     query) recorded; each message from the player is cut into frames,
//     recorded in arrival order, and answered from the script; send() and
//     sendRaw() push frames or raw bytes to every open connection;
//   - HTTP: POST "/upload/log" and "/upload/pic" take a multipart body with
//     the field "file" and record its file name and bytes (200 {"code":0});
//     any other request gets 404.
//
// Threads: the server runs on its own thread; every method may be called
// from any thread. Waits end on the awaited event or on their time limit.

#include "morvacommon/autotest/test_frames.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_harness {

struct Upload {
    std::string path;      // "/upload/log"
    std::string fileName;  // as the form named it
    std::string content;
};

class TestHarness {
public:
    TestHarness();
    ~TestHarness();
    TestHarness(const TestHarness&) = delete;
    TestHarness& operator=(const TestHarness&) = delete;

    // Listens on 127.0.0.1:port (0 = a free port); false on failure.
    bool start(int port = 0);
    void stop();
    int port() const { return m_port; }
    // "ws://127.0.0.1:<port>" + path.
    std::string uri(const std::string& path = "") const;

    // When a frame of type `on` arrives, the frames (type, payload) go back
    // on that connection, in order; a later call for the same type replaces
    // the earlier script.
    void script(uint16_t on, std::vector<cg::client::test::TestFrame> replies);
    // One frame, or any bytes, as one binary message to every open connection.
    void send(uint16_t type, const std::string& payload);
    void sendRaw(const std::string& bytes);
    void closeAll();

    std::vector<std::string> resources();
    std::vector<cg::client::test::TestFrame> received();
    std::vector<uint16_t> receivedTypes();
    std::vector<Upload> uploads();
    int openConnections();

    bool waitForConnection(int timeoutMs);
    bool waitForNoConnection(int timeoutMs);
    // Until a frame of `type` has arrived (counting those before the call).
    bool waitForFrame(uint16_t type, int timeoutMs);
    bool waitForUploads(size_t count, int timeoutMs);

    // The bytes of the first "file" field of a multipart body, with its file
    // name; false when there is none.
    static bool parseMultipartFile(const std::string& contentType, const std::string& body, Upload* out);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
};

}  // namespace test_harness
