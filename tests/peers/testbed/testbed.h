#pragma once

// The local testbed as tests and benchmark programs meet it: the fake game
// server behind the fake relay proxy on loopback, and a game protocol
// session opened to it with one fixed identity.
//
// Threads: AuthWatch is called on the protocol's receive thread and waited
// on from any other; the rest is used from the thread that owns the testbed.

#include "gamelink/game/error_helper.h"
#include "gamelink/game/game_protocol.h"
#include "tests/peers/game_server/fake_game_server.h"
#include "tests/peers/relay_proxy/fake_relay_proxy.h"

#include <condition_variable>
#include <mutex>
#include <string>

namespace testbed {

// The identity every testbed session opens with.
constexpr const char* kDeviceId = "dev";
constexpr const char* kUserId = "user";
constexpr const char* kSessionKey = "session-key";
constexpr const char* kProxyIp = "127.0.0.1";
constexpr const char* kCgsIp = "10.0.0.7";
constexpr const char* kOption = "gid=1";
constexpr const char* kGameId = "game";

// Records the game server's answer to the authorisation request.
class AuthWatch : public cg::client::game::GameProtocolDataListener {
public:
    void onOpen(int, int) override {}
    void onRecv(const unsigned char*, int) override {}
    void onDebugRecv(const unsigned char*, int) override {}
    void onClose(int, int) override {}
    void onAuth(int result, int, const std::string&) override;
    // True once the latest answer is 0 (authorised); false after timeoutMs.
    bool waitAuthorised(int timeoutMs);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_result = -100;  // no answer yet
};

// The server and the proxy in front of it. While a testbed lives,
// NETRELAY_ABILITY_PORT points the client's relay probe at its proxy.
class Testbed {
public:
    Testbed() = default;
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;
    ~Testbed();

    // Starts the proxy, relaying to the server; false if it cannot listen.
    bool start();
    // Registers `auth` with the protocol and opens it to the proxy with the
    // testbed identity (another session key where a test asks for one). The
    // protocol must be closed before the testbed goes.
    bool open(cg::client::game::GameProtocol& protocol, cg::client::error::ErrorHelper& error,
              const std::string& sessionKey = kSessionKey);

    game_server::FakeGameServer server;
    relay_proxy::FakeRelayProxy proxy;
    AuthWatch auth;
};

}  // namespace testbed
