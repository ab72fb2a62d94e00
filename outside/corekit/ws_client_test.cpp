/*
 * Exercises the client over real loopback connections, against a WebSocket peer or a bare socket
 * that refuses or ignores it. Callbacks arrive on the client's thread, so Recorder stores them
 * under a lock and the tests wait for a given number before they look at entries by index. The
 * fixture makes a new client and peer for each test, which a client that opens only once requires.
 * Both close and release join the client's thread, so no event can arrive after them.
 */
#include "outside/corekit/ws_client.h"

#include "tests/peers/websocket/websocket_peer.h"
#include "tests/support/loopback_ports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kWaitMs = 20000;

// Records every callback; waits on them.
class Recorder : public corekit::WSClientCallback {
public:
    struct Event {
        char kind;  // 'o' open, 'r' received, 'c' close
        int code;
        int subCode;
        std::string data;
    };

    void onOpen(int code, int subCode) override { push({'o', code, subCode, {}}); }
    void onRecv(const uint8_t* data, unsigned length) override {
        push({'r', 0, 0, std::string(reinterpret_cast<const char*>(data), length)});
    }
    void onClose(int code, int subCode) override { push({'c', code, subCode, {}}); }

    // count is the total since the test began, not the number of new events. The predicate is
    // checked before sleeping, so events already recorded count too.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                  [&] { return m_events.size() >= count; });
    }
    // Returns a copy because the client's thread may add to the list while the test reads.
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    void push(Event event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(event));
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

class WsClient : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer.start()); }
    // Runs even when an ASSERT ended the test early, and before the members are destroyed, so the
    // recorder outlives the last callback.
    void TearDown() override { corekit::WSClientFactory::release(client); }

    websocket_peer::WebSocketPeer peer;
    Recorder recorder;
    corekit::WSClient* client = corekit::WSClientFactory::create();
};

TEST_F(WsClient, CarriesEachSendAsOneBinaryMessageInOrderBothWays) {
    ASSERT_EQ(client->open("127.0.0.1", peer.port(), "/view?name=PC1", &recorder), corekit::kWsOk);
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.events()[0].kind, 'o');
    EXPECT_EQ(recorder.events()[0].code, corekit::kWsOk);
    EXPECT_TRUE(client->isOpen());

    // The explicit length 12 (5 + 1 + 6) keeps the zero byte, where a plain C string would end.
    // 70000 bytes exceed 65535, so that message needs the protocol's 64-bit length field.
    const std::vector<std::string> sent = {std::string("basic\0record", 12), "", std::string(70000, 'x'),
                                           "last"};
    for (const std::string& s : sent)
        EXPECT_EQ(client->send(s.data(), static_cast<unsigned>(s.size())), corekit::kWsOk);
    ASSERT_TRUE(peer.waitForMessages(sent.size(), kWaitMs));
    const std::vector<websocket_peer::Message> got = peer.messages();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].payload, sent[i]) << i;
        EXPECT_TRUE(got[i].binary);
        EXPECT_EQ(got[i].resource, "/view?name=PC1");
    }

    peer.sendToAll(std::string("hi\0there", 8));
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_EQ(recorder.events()[1].kind, 'r');
    EXPECT_EQ(recorder.events()[1].data, std::string("hi\0there", 8));

    peer.closeAll();
    ASSERT_TRUE(recorder.waitFor(3));
    EXPECT_EQ(recorder.events()[2].kind, 'c');
    EXPECT_EQ(recorder.events()[2].code, 1000);
    // The client clears its open flag before it calls onClose, so once the event is recorded these
    // checks can't race with it.
    EXPECT_FALSE(client->isOpen());
    EXPECT_EQ(client->send("x", 1), corekit::kWsErrNotOpen);
}

TEST_F(WsClient, EmptyPathAsksForTheRoot) {
    ASSERT_EQ(client->open("localhost", peer.port(), "", &recorder), corekit::kWsOk);
    ASSERT_TRUE(peer.waitForAccepted(1, kWaitMs));
    EXPECT_EQ(peer.resources().at(0), "/");
}

TEST_F(WsClient, RefusesBadArgumentsWithoutCallingBack) {
    // A row's host may be null but its path may not: the failure message streams path as it is.
    // Ports 0 and 65536 are the nearest values outside the accepted range.
    struct Case {
        const char* host;
        int port;
        const char* path;
        bool withCallback;
    } cases[] = {
        {nullptr, 80, "", true},         {"", 80, "", true},
        {"127.0.0.1", 0, "", true},      {"127.0.0.1", -1, "", true},
        {"127.0.0.1", 65536, "", true},  {"127.0.0.1", 80, "view", true},
        {"127.0.0.1", 80, "/a b", true}, {"a/b", 80, "", true},
        {"127.0.0.1", 80, "", false},
    };
    for (const Case& c : cases) {
        corekit::WSClient* other = corekit::WSClientFactory::create();
        EXPECT_EQ(other->open(c.host, c.port, c.path, c.withCallback ? &recorder : nullptr),
                  corekit::kWsErrBadArgument)
            << (c.host ? c.host : "null") << ":" << c.port << " " << c.path;
        corekit::WSClientFactory::release(other);
    }
    // A refused open starts no thread, so no callback can arrive after this check.
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(WsClient, OpensOnceOnly) {
    ASSERT_EQ(client->open("127.0.0.1", peer.port(), "/", &recorder), corekit::kWsOk);
    // Refused whether or not the first attempt has finished, since the client marks itself opened
    // before it connects.
    EXPECT_EQ(client->open("127.0.0.1", peer.port(), "/", &recorder), corekit::kWsErrAlreadyOpened);
    ASSERT_TRUE(peer.waitForAccepted(1, kWaitMs));
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(peer.accepted(), 1);
}

TEST_F(WsClient, RefusedConnectReportsAnErrorOnOpen) {
    test_support::LoopbackSocket notListening;  // bound, never listening: connect is refused
    ASSERT_TRUE(notListening.bound());
    ASSERT_EQ(client->open("127.0.0.1", notListening.port(), "/", &recorder), corekit::kWsOk);
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.events()[0].kind, 'o');
    EXPECT_EQ(recorder.events()[0].code, corekit::kWsErrConnect);
    EXPECT_NE(recorder.events()[0].subCode, 0);
    EXPECT_FALSE(client->isOpen());
    EXPECT_EQ(client->send("x", 1), corekit::kWsErrNotOpen);
}

TEST_F(WsClient, CloseEndsTheConnectionWithoutACallback) {
    ASSERT_EQ(client->open("127.0.0.1", peer.port(), "/", &recorder), corekit::kWsOk);
    ASSERT_TRUE(recorder.waitFor(1));
    client->close();
    EXPECT_EQ(client->send("x", 1), corekit::kWsErrNotOpen);
    EXPECT_TRUE(peer.waitForNoConnection(kWaitMs));
    client->close();  // a second close does nothing
    // One event is the earlier onOpen; the close the test asked for adds none.
    EXPECT_EQ(recorder.events().size(), 1u);
}

TEST_F(WsClient, CloseWhileConnectingReturnsAndCallsNothing) {
    // A listener that never accepts: the TCP connect completes in the
    // backlog but the handshake never gets an answer.
    test_support::LoopbackSocket silent;
    ASSERT_TRUE(silent.bound());
    ASSERT_EQ(::listen(silent.fd(), 1), 0);
    ASSERT_EQ(client->open("127.0.0.1", silent.port(), "/", &recorder), corekit::kWsOk);
    // The connection isn't open yet, so close stops the loop at once instead of waiting for a
    // close handshake, and its closing flag silences any event still delivered.
    client->close();
    EXPECT_TRUE(recorder.events().empty());
}

}  // namespace
