// Drives libNetRelay.so through its exported names only, as the client core
// does: the library must carry everything behind them.
#include "netrelay/net_relay_api.h"
#include "netrelay/proxy_proto_helper.h"

#include "tests/peers/relay_proxy/fake_relay_proxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Gathers what a client receives. onRecv runs on a transport thread while the test waits, so the
// mutex guards the append and the condition variable wakes the waiter. The bytes are copied
// because data is valid only during the call.
class Collector : public NetRelay::NetRelayCallback {
public:
    void onOpen(int, int) override {}
    void onRecv(const unsigned char* data, int length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        bytes.insert(bytes.end(), data, data + length);
        m_cond.notify_all();
    }
    void onDebugRecv(const unsigned char*, int) override {}
    void onClose(int, int) override {}
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tested before sleeping, so bytes that came before the call are not
        // missed; false means 20 s went by without enough of them.
        return m_cond.wait_for(lock, std::chrono::seconds(20), [&] { return bytes.size() >= n; });
    }
    std::vector<unsigned char> bytes;

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

TEST(NetRelayShared, ProbeAndTcpClientWorkThroughTheSharedLibrary) {
    ASSERT_EQ(NetRelay::NetRelayApi::init(), NetRelay::kCGNetSuccess);
    relay_proxy::FakeRelayProxy proxy;
    // 0x0005 is 0x1 plus 0x4: tcp and multi without udp.
    proxy.ability.mask = 0x0005;
    ASSERT_TRUE(proxy.start());
    setenv("NETRELAY_ABILITY_PORT", std::to_string(proxy.port()).c_str(), 1);
    NetRelay::ProxyAbility ability{false, false, false};
    int socketError = 0;
    ASSERT_EQ(NetRelay::NetRelayApi::queryProxyAbility("127.0.0.1", ability, socketError), 0);
    EXPECT_TRUE(ability.tcp);
    EXPECT_FALSE(ability.udp);
    EXPECT_TRUE(ability.multi);

    Collector sink;
    NetRelay::NetRelayClient* client = NetRelay::NetRelayApi::createNetClient(NetRelay::kNetRelayProtoTcp);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->open("127.0.0.1", proxy.port(), &sink), 0);
    unsigned char* req = nullptr;
    unsigned int len = ProxyProtoHelper::getAuthReq(&req, false, false, "10.0.0.1", "t", "a", 3);
    ASSERT_GT(len, 0u);
    ASSERT_EQ(client->send(req, static_cast<int>(len)), 0);
    ProxyProtoHelper::freeCommReq(req);
    const std::string text(5000, 'q');
    ASSERT_EQ(client->send(text.data(), static_cast<int>(text.size())), 0);
    // Eight bytes precede the echoed text, so the wait is for 8 + 5000 = 5008 bytes, and the
    // comparison skips the first eight.
    ASSERT_TRUE(sink.waitFor(8 + text.size()));
    EXPECT_EQ(std::string(sink.bytes.begin() + 8, sink.bytes.end()), text);
    // close returns after onClose has been delivered, so sink can safely go out of scope
    // afterwards.
    client->close();
    NetRelay::NetRelayApi::release(client);
    NetRelay::NetRelayApi::cleanup();
}

}  // namespace
