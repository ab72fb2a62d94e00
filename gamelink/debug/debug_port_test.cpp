// The debug port against a real WebSocket server on loopback and against
// its file sink in a temporary folder.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "gamelink/debug/debug_port.h"
#include "gamelink/debug/debug_port_impl.h"
#include "gamelink/debug/debug_test_support.h"
#include "tests/peers/websocket/websocket_peer.h"

namespace cg::client::debug {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Upper bound for every wait. The waits return as soon as their condition holds, so a large value
// costs time only when a test fails.
constexpr int kWaitMs = 20000;

// Collects the port's notices for the test thread. Socket notices arrive on the client's thread,
// so the counters and the received data share one mutex, and each change wakes the waiters.
class Notices : public DebugPortCallback {
public:
    void onConnected() override { bump(m_connected); }
    void onReceived(const uint8_t* data, unsigned length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied, because the bytes are valid only during the call.
        m_received.emplace_back(reinterpret_cast<const char*>(data), length);
        m_changed.notify_all();
    }
    void onDisconnected() override { bump(m_disconnected); }

    bool waitConnected(int count = 1) { return waitFor(m_connected, count); }
    bool waitDisconnected() { return waitFor(m_disconnected, 1); }
    int connected() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connected;
    }
    bool waitReceived(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                  [&] { return m_received.size() >= count; });
    }
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

private:
    // The counter comes by reference and is touched only once the mutex is held, which lets one
    // helper serve both notices.
    void bump(int& counter) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++counter;
        m_changed.notify_all();
    }
    // Waits for at least count, since the counters run on across restarts: waitConnected(2) means
    // the second start has connected. On a timeout the result is the condition's own value,
    // normally false.
    bool waitFor(int& counter, int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return counter >= count; });
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_connected = 0;
    int m_disconnected = 0;
    std::vector<std::string> m_received;
};

// The records of one sink file: 16-bit big-endian length, then the bytes.
std::vector<std::string> readRecords(const std::string& path, bool* wellFormed) {
    const std::string bytes = testing::readFile(path);
    std::vector<std::string> records;
    size_t at = 0;
    *wellFormed = true;
    while (at < bytes.size()) {
        // A length field cut short marks the file as malformed; the records read so far are still
        // returned.
        if (bytes.size() - at < 2) {
            *wellFormed = false;
            break;
        }
        const size_t length =
            (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
        // The check above guarantees two bytes here, so the unsigned subtraction cannot wrap.
        if (bytes.size() - at - 2 < length) {
            *wellFormed = false;
            break;
        }
        records.push_back(bytes.substr(at + 2, length));
        // Moves past the two length bytes and the payload, so an empty record still advances by 2
        // and the loop ends.
        at += 2 + length;
    }
    return records;
}

// A broken file is reported with its path, but the test goes on and compares whatever records were
// read.
std::vector<std::string> recordsOf(const std::string& path) {
    bool wellFormed = false;
    std::vector<std::string> records = readRecords(path, &wellFormed);
    EXPECT_TRUE(wellFormed) << path;
    return records;
}

// Takes the send method as a member pointer, so one helper serves log, perf and input. The length
// comes from the string, which keeps embedded zero bytes.
void send(void (IDebugPort::*op)(const void*, unsigned), IDebugPort* port, const std::string& record) {
    (port->*op)(record.data(), static_cast<unsigned>(record.size()));
}

// Gives each test its own WebSocket server, notice collector and port made by the factory.
class DebugPortSocket : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.start());
        port->setCallback(&notices);
    }
    void TearDown() override {
        // reset joins the worker and forgets the callback before the port is deleted; notices and
        // peer outlive it, as members go only after TearDown.
        port->reset();
        DebugPortFactory::destroy(port);
    }
    std::string uri(const std::string& path = "") const {
        return "ws://127.0.0.1:" + std::to_string(peer.port()) + path;
    }
    std::vector<std::string> payloads() {
        std::vector<std::string> out;
        for (const auto& m : peer.messages()) out.push_back(m.payload);
        return out;
    }

    websocket_peer::WebSocketPeer peer;
    Notices notices;
    IDebugPort* port = DebugPortFactory::create();
};

// The early records are queued in the reverse of the expected order, so the result shows that the
// queues, not the calls, decide which kind goes first.
TEST_F(DebugPortSocket, SendsTheBasicRecordFirstThenEachRecordAsItsOwnMessageInOrder) {
    port->setBasic("basic", 5);
    send(&IDebugPort::sendInput, port, "input-early");
    send(&IDebugPort::sendPerf, port, "perf-early");
    // The explicit length 9 counts the zero byte, 3 + 1 + 5, and checks that a record is not
    // treated as a C string.
    send(&IDebugPort::sendLog, port, std::string("log\0early", 9));
    port->startSend(uri("/view?name=PC1").c_str());
    ASSERT_TRUE(notices.waitConnected());
    // Waiting for the first four matters: log records queued before the worker's first round would
    // go out ahead of the early perf and input records.
    ASSERT_TRUE(peer.waitForMessages(4, kWaitMs));
    for (int i = 0; i < 50; ++i) send(&IDebugPort::sendLog, port, "log-" + std::to_string(i));
    // The four early messages and the 50 log records make 54.
    ASSERT_TRUE(peer.waitForMessages(54, kWaitMs));

    const std::vector<std::string> got = payloads();
    ASSERT_EQ(got.size(), 54u);
    // Queued before the start: log, then perf, then input.
    EXPECT_EQ(got[0], "basic");
    EXPECT_EQ(got[1], std::string("log\0early", 9));
    EXPECT_EQ(got[2], "perf-early");
    EXPECT_EQ(got[3], "input-early");
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[4 + i], "log-" + std::to_string(i));
    for (const auto& m : peer.messages()) {
        EXPECT_TRUE(m.binary);
        EXPECT_EQ(m.resource, "/view?name=PC1");
    }

    peer.sendToAll("from viewer");
    ASSERT_TRUE(notices.waitReceived(1));
    EXPECT_EQ(notices.received()[0], "from viewer");

    // Records queued just before stopSend still go out.
    send(&IDebugPort::sendPerf, port, "perf-at-stop");
    // stopSend joins the worker after its last round, so this record has been handed to the client
    // before the connection is closed.
    port->stopSend();
    ASSERT_TRUE(peer.waitForMessages(55, kWaitMs));
    EXPECT_EQ(payloads().back(), "perf-at-stop");
    EXPECT_TRUE(peer.waitForNoConnection(kWaitMs));
}

TEST_F(DebugPortSocket, SetBasicDuringARunWaitsForTheNextStartAndEmptiesPerfAndInput) {
    port->setBasic("basic-1", 7);
    port->startSend(uri("/").c_str());
    ASSERT_TRUE(notices.waitConnected());
    ASSERT_TRUE(peer.waitForMessages(1, kWaitMs));
    port->stopSend();

    send(&IDebugPort::sendPerf, port, "perf-dropped");
    send(&IDebugPort::sendInput, port, "input-dropped");
    send(&IDebugPort::sendLog, port, "log-kept");
    // Empties the perf and input queues but not the log queue, so the second start has just
    // "basic-2" and "log-kept" to send.
    port->setBasic("basic-2", 7);
    port->startSend(uri("/").c_str());
    // Notices counts over the whole test, so the second connection is count 2.
    ASSERT_TRUE(notices.waitConnected(2));
    ASSERT_TRUE(peer.waitForMessages(3, kWaitMs));
    port->stopSend();
    EXPECT_EQ(payloads(), (std::vector<std::string>{"basic-1", "basic-2", "log-kept"}));
}

TEST_F(DebugPortSocket, AfterThePeerClosesNothingIsSentAndRecordsWaitForTheNextStart) {
    port->startSend(uri("/").c_str());
    ASSERT_TRUE(notices.waitConnected());
    // The port may hear of its connection before the peer's open handler
    // has run; a close before that would close nothing.
    ASSERT_TRUE(peer.waitForAccepted(1, kWaitMs));
    peer.closeAll();
    ASSERT_TRUE(notices.waitDisconnected());
    // Queued after the disconnect notice, when m_peerClosed is already set, so the worker leaves
    // both records in their queues.
    send(&IDebugPort::sendLog, port, "while-closed-1");
    send(&IDebugPort::sendInput, port, "while-closed-2");

    port->startSend(uri("/").c_str());  // still sending: refused, nothing changes
    EXPECT_EQ(peer.accepted(), 1);
    // Even the worker's last round skips the queues after a close, so the peer has still received
    // nothing.
    port->stopSend();
    EXPECT_TRUE(peer.messages().empty());

    port->startSend(uri("/").c_str());
    ASSERT_TRUE(notices.waitConnected(2));
    // No basic record was set, so the two waiting records are all that the new connection carries,
    // log before input.
    ASSERT_TRUE(peer.waitForMessages(2, kWaitMs));
    EXPECT_EQ(payloads(), (std::vector<std::string>{"while-closed-1", "while-closed-2"}));
}

TEST_F(DebugPortSocket, ASecondOpenNoticeNeverStartsASecondWorker) {
    // Uses the class itself rather than the factory, because onOpen is not part of IDebugPort.
    DebugPortImpl impl;
    impl.setCallback(&notices);
    LogCapture log;
    impl.startSend(uri("/").c_str());
    ASSERT_TRUE(notices.waitConnected());
    // The first notice cleared m_acceptOpen, so this one returns before it creates a thread or
    // calls onConnected; the count stays at 1.
    impl.onOpen(0, 0);  // as a client reporting its open twice would
    EXPECT_EQ(notices.connected(), 1);
    impl.sendLog("one", 3);
    ASSERT_TRUE(peer.waitForMessages(1, kWaitMs));
    impl.stopSend();
    EXPECT_EQ(log.count("sendThread started"), 1u);
    EXPECT_EQ(log.count("sendThread stopped"), 1u);
    EXPECT_EQ(payloads(), (std::vector<std::string>{"one"}));
}

TEST_F(DebugPortSocket, AfterResetNoticesReachNoCallback) {
    port->reset();
    port->startSend(uri("/").c_str());
    ASSERT_TRUE(peer.waitForAccepted(1, kWaitMs));
    port->sendLog("x", 1);
    ASSERT_TRUE(peer.waitForMessages(1, kWaitMs));  // so the open notice has run
    port->stopSend();
    EXPECT_EQ(notices.connected(), 0);
}

TEST_F(DebugPortSocket, AFailedOpenIsLoggedAndTheAttemptStaysUntilStopSend) {
    LogCapture log;
    const int freePort = peer.port();
    // With the server stopped, nothing listens on its former port and the connection attempt
    // fails.
    peer.stop();
    const std::string target = "ws://127.0.0.1:" + std::to_string(freePort) + "/";
    port->startSend(target.c_str());
    // Wait for the warning of the failed open.
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        // rfind with position 0 tests for a prefix, which leaves the sub code open.
        for (const auto& line : log.take())
            seen = seen || line.text.rfind("DebugPort::onOpen code -3, sub_code ", 0) == 0;
        if (!seen) std::this_thread::yield();
    }
    EXPECT_TRUE(seen);
    // The client of the failed attempt is still held, so this start is refused until stopSend
    // releases it.
    port->startSend(target.c_str());
    EXPECT_EQ(log.count("DebugPort WSClient already inited"), 1u);
    port->stopSend();
    EXPECT_EQ(notices.connected(), 0);
}

// Which URIs start an attempt. An accepted ws URI is seen by the peer (or,
// for port 80, by the failed-open warning); a refused one logs its reason.
TEST(DebugPortUri, AcceptsOrRefusesAsListed) {
    websocket_peer::WebSocketPeer peer;
    ASSERT_TRUE(peer.start());
    const std::string p = std::to_string(peer.port());
    const std::string kInvalid = "DebugPort WSClient invalid uri: ";
    struct Case {
        std::string uri;
        std::string refusal;   // the log line, "" when accepted
        std::string resource;  // what the peer sees when accepted
    } cases[] = {
        {"ws://127.0.0.1:" + p, "", "/"},
        {"ws://127.0.0.1:" + p + "/view?name=PC1", "", "/view?name=PC1"},
        {"ws://localhost:" + p + "/a/b", "", "/a/b"},
        {"ws://127.0.0.1:" + p + "?name=PC1", kInvalid + "ws://127.0.0.1:" + p + "?name=PC1", ""},
        {"wss://127.0.0.1:" + p + "/x", kInvalid + "wss://127.0.0.1:" + p + "/x", ""},
        {"x ws://127.0.0.1:" + p + "/", kInvalid + "x ws://127.0.0.1:" + p + "/", ""},
        {"ws://user@127.0.0.1:" + p + "/", kInvalid + "ws://user@127.0.0.1:" + p + "/", ""},
        {"ws://127.0.0.1:123456/x", kInvalid + "ws://127.0.0.1:123456/x", ""},
        {"ws://127.0.0.1:99999/x", "DebugPort WSClient invalid port: ws://127.0.0.1:99999/x", ""},
        {"ws://127.0.0.1:0/x", "DebugPort WSClient invalid port: ws://127.0.0.1:0/x", ""},
        {"ws://127.0.0.1:65536", "DebugPort WSClient invalid port: ws://127.0.0.1:65536", ""},
        {"file://..", kInvalid + "file://..", ""},
        {"file://a/../../b", kInvalid + "file://a/../../b", ""},
        {"file://a/..", kInvalid + "file://a/..", ""},
        {"file://a\\..\\b", kInvalid + "file://a\\..\\b", ""},
        {"file:///etc", kInvalid + "file:///etc", ""},
        {"", kInvalid, ""},
    };
    int accepted = 0;
    for (const Case& c : cases) {
        LogCapture log;
        IDebugPort* port = DebugPortFactory::create();
        port->startSend(c.uri.c_str());
        if (c.refusal.empty()) {
            // One peer serves all cases and its count keeps growing, so the expected total rises
            // with each accepted URI.
            ++accepted;
            EXPECT_TRUE(peer.waitForAccepted(accepted, kWaitMs)) << c.uri;
            // Keeps back() from being called on an empty list, or from naming another case's
            // request, when the wait above has failed.
            if (peer.resources().size() == static_cast<size_t>(accepted)) {
                EXPECT_EQ(peer.resources().back(), c.resource) << c.uri;
            }
        } else {
            EXPECT_EQ(log.count(c.refusal), 1u) << c.uri;
        }
        port->stopSend();
        DebugPortFactory::destroy(port);
    }
    // A null URI is refused as an empty one.
    LogCapture log;
    IDebugPort* port = DebugPortFactory::create();
    // Null is turned into an empty string, so the logged line ends right after the prefix.
    port->startSend(nullptr);
    EXPECT_EQ(log.count(kInvalid), 1u);
    DebugPortFactory::destroy(port);
}

TEST(DebugPortUri, AHostAloneOpensPort80) {
    // Nothing of ours listens on 127.0.0.1:80; whether the connect is
    // refused or answered, the attempt itself shows the URI was taken.
    LogCapture log;
    IDebugPort* port = DebugPortFactory::create();
    port->startSend("ws://127.0.0.1");
    EXPECT_EQ(log.count("DebugPort WSClient invalid uri: ws://127.0.0.1"), 0u);
    port->startSend("ws://127.0.0.1");
    EXPECT_EQ(log.count("DebugPort WSClient already inited"), 1u);
    port->stopSend();
    DebugPortFactory::destroy(port);
}

class DebugPortFile : public ::testing::Test {
protected:
    void SetUp() override { port.setCallback(&notices); }
    void TearDown() override { port.reset(); }
    // Mirrors how the port joins its root and the target of the URI.
    std::string folder(const std::string& target) const { return root.path() + "/" + target + "/"; }

    // Declared before port, whose initializer reads root.path(); members are destroyed in reverse,
    // so the folder also outlasts the port.
    TempDir root;
    Notices notices;
    DebugPortImpl port{root.path() + "/"};
};

TEST_F(DebugPortFile, WritesTheFourFilesWithTheirRecordsAndTruncatesOnRestart) {
    port.setBasic("basic", 5);
    port.sendLog("log-1", 5);
    port.sendPerf("perf-1", 6);
    // An empty record is valid: it takes up two zero length bytes and reads back as "".
    port.sendInput("", 0);
    port.startSend("file://debug/1234/PC1");
    EXPECT_EQ(notices.connected(), 1);  // on this thread, before startSend returns
    // 300 bytes do not fit in one length byte, so both halves of the field are exercised.
    port.sendLog(std::string(300, 'L').data(), 300);
    port.sendInput("input-1", 7);
    port.stopSend();

    const std::string dir = folder("debug/1234/PC1");
    EXPECT_EQ(recordsOf(dir + "basic.dat"), (std::vector<std::string>{"basic"}));
    EXPECT_EQ(recordsOf(dir + "log.dat"), (std::vector<std::string>{"log-1", std::string(300, 'L')}));
    EXPECT_EQ(recordsOf(dir + "perf.dat"), (std::vector<std::string>{"perf-1"}));
    EXPECT_EQ(recordsOf(dir + "input.dat"), (std::vector<std::string>{"", "input-1"}));
    // The length is big-endian: 300 = 0x01 0x2c.
    EXPECT_EQ(testing::readFile(dir + "log.dat").substr(7, 2), std::string("\x01\x2c", 2));

    // An empty basic record is not written at all, so basic.dat ends up with no bytes rather than
    // with a zero length.
    port.setBasic("", 0);
    port.sendLog("log-2", 5);
    port.startSend("file://debug/1234/PC1");
    port.stopSend();
    EXPECT_EQ(testing::readFile(dir + "basic.dat"), "");
    EXPECT_EQ(recordsOf(dir + "log.dat"), (std::vector<std::string>{"log-2"}));
    EXPECT_EQ(testing::readFile(dir + "input.dat"), "");
}

TEST_F(DebugPortFile, RefusesASecondStartWhileWriting) {
    LogCapture log;
    port.startSend("file://a");
    port.startSend("file://b");
    // The running check comes before the URI is parsed, so a ws target is refused with the same
    // line as a file target, hence the count of 2.
    port.startSend("ws://127.0.0.1:1/");
    EXPECT_EQ(log.count("DebugPort WSClient already sending"), 2u);
    port.stopSend();
    // The refused start returned before it created any folder.
    EXPECT_FALSE(testing::exists(folder("b")));
    port.stopSend();  // idle: nothing beyond the trace line
}

TEST_F(DebugPortFile, EachQueueKeepsItsNewestRecordsAndTooLongRecordsAreDropped) {
    // Packs the index into its raw bytes, so each record is distinct and four bytes long.
    auto number = [](int i) { return std::string(reinterpret_cast<const char*>(&i), sizeof i); };
    // The <= queues the numbers 0 to 20000, one more than the limit, so only record 0 is pushed
    // out.
    for (int i = 0; i <= static_cast<int>(kDebugPortQueueLimit); ++i) {
        const std::string r = number(i);
        port.sendInput(r.data(), 4);
        port.sendLog(r.data(), 4);
    }
    // 70000 is above the 65535 that the length field can hold. The short record queued next shows
    // that the drop does not disturb what follows.
    const std::string tooLong(70000, 'x');
    port.sendPerf(tooLong.data(), static_cast<unsigned>(tooLong.size()));
    port.sendPerf("after", 5);
    port.startSend("file://bounded");
    // Called straight after the start: the worker's last round still has to write everything that
    // was queued.
    port.stopSend();

    for (const char* name : {"input.dat", "log.dat"}) {
        const std::vector<std::string> records = recordsOf(folder("bounded") + name);
        ASSERT_EQ(records.size(), kDebugPortQueueLimit) << name;
        EXPECT_EQ(records.front(), number(1)) << name;  // the oldest one went
        EXPECT_EQ(records.back(), number(static_cast<int>(kDebugPortQueueLimit))) << name;
    }
    EXPECT_EQ(recordsOf(folder("bounded") + "perf.dat"), (std::vector<std::string>{"after"}));
}

TEST_F(DebugPortFile, ProducersDoNotWaitWhileTheWriterIsBlocked) {
    // log.dat is a pipe that nobody drains: the writer blocks in its write
    // once the pipe is full, and producers must still get through.
    const std::string dir = folder("blocked");
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "log.dat").c_str(), 0600), 0);
    // Opened before the port opens its end: O_NONBLOCK lets this open succeed without a writer,
    // and with a reader present the port's own open for writing does not block.
    const int reader = open((dir + "log.dat").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int pipeSize = fcntl(reader, F_GETPIPE_SZ);
    const std::string record(1000, 'p');
    // Each record takes 1000 + 2 bytes in the pipe. Queuing twice the capacity makes sure the
    // writer gets stuck: for a pipe of 65536 bytes that is 131 records.
    for (int sent = 0; sent < 2 * pipeSize; sent += 1002) port.sendLog(record.data(), 1000);
    port.startSend("file://blocked");

    int queued = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (queued < pipeSize && std::chrono::steady_clock::now() < deadline) {
        // FIONREAD reports the bytes waiting in the pipe without reading them, so the writer stays
        // blocked.
        ioctl(reader, FIONREAD, &queued);
        std::this_thread::yield();
    }
    ASSERT_GE(queued, pipeSize - 1002) << "the writer never filled the pipe";

    // Runs on another thread, so a producer that did block would show up as a timeout instead of
    // hanging the test here. Its 1000 records per queue stay well below the limit.
    auto producer = std::async(std::launch::async, [this] {
        for (int i = 0; i < 1000; ++i) {
            port.sendLog("l", 1);
            port.sendPerf("p", 1);
            port.sendInput("i", 1);
        }
    });
    const bool done = producer.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
    // Drain the pipe so the writer can finish either way.
    auto drain = std::async(std::launch::async, [reader] {
        // Clears O_NONBLOCK, so read waits for more data and returns 0 only when the port has
        // closed its end.
        fcntl(reader, F_SETFL, 0);
        char buffer[65536];
        while (read(reader, buffer, sizeof buffer) > 0) {
        }
    });
    EXPECT_TRUE(done) << "a producer waited for the blocked writer";
    producer.wait();
    // Must come before drain.wait(): stopSend closes log.dat, and that is what ends the drain
    // loop.
    port.stopSend();
    drain.wait();
    close(reader);
    // The perf records queued while the writer was stuck were all written once the pipe was
    // drained.
    EXPECT_EQ(recordsOf(dir + "perf.dat").size(), 1000u);
}

TEST(DebugPortLifetime, DestroyingASendingPortStopsItFirst) {
    TempDir root;
    IDebugPort* port = new DebugPortImpl(root.path() + "/");
    port->sendLog("x", 1);
    port->startSend("file://live");
    DebugPortFactory::destroy(port);  // no stopSend: the worker must not outlive the port
    // Reading the record back shows that the destructor let the last round finish and closed the
    // files.
    EXPECT_EQ(recordsOf(root / "live/log.dat"), (std::vector<std::string>{"x"}));
}

}  // namespace
}  // namespace cg::client::debug
