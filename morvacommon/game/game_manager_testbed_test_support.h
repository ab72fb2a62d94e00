#pragma once

// The fixture of a GameManager playing against the local testbed on
// loopback: the fake game server (with its side of the handshake) behind
// the fake relay proxy, the rate control's port, the client's settings
// pointing at them, and the driver's services recording the errors it
// reports. The driver's testbed test and the player's end-to-end test
// derive from it and bring their own window.
//
// Threads: everything here runs on the main thread; the services' error
// list is also filled from the session's threads and locks.

#include "morvacommon/game/game_manager.h"
#include "morvacommon/game/game_manager_services.h"
#include "morvacommon/game/game_manager_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gamelink/game/error_helper.h"
#include "gamelink/user/user_internal.h"
#include "outside/configvault/storage.h"
#include "tests/peers/game_server/fake_game_server.h"
#include "tests/peers/game_server/media_streamer.h"
#include "tests/peers/media/rate_control_sink.h"
#include "tests/peers/relay_proxy/fake_relay_proxy.h"

namespace game_testing {

class TestbedGameFixture : public ::testing::Test {
protected:
    // Starts the rate control's port and the proxy in front of the server,
    // loads the client's settings (with `extraSettings` at their end),
    // points the relay probe at the proxy and puts the services in place.
    // Call from SetUp, before the manager is made.
    void startTestbed(const std::string& extraSettings = "") {
        server.enableHandshake(game_server::HandshakeScript());
        ASSERT_TRUE(rateControlPort.start());
        m_settingsPath = loadTestSettings(server.clientSettings() + "rate_control_port = " +
                                          std::to_string(rateControlPort.port()) + "\n" + extraSettings);
        ASSERT_FALSE(m_settingsPath.empty());
        proxy.backend = server.backend();
        ASSERT_TRUE(proxy.start());
        setenv("NETRELAY_ABILITY_PORT", std::to_string(proxy.port()).c_str(), 1);
        cg::client::user_internal::UserInternalFactory::instance()->setUserInfo("", "openid", "user", "", "",
                                                                                "", "", "", "", "", 0);
        GameManagerServices s;
        s.reportError = [this](int m, int c, int sc, const std::string& msg) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_errors.push_back(std::to_string(m) + "/" + std::to_string(c) + "/" + std::to_string(sc) + " " +
                               msg);
        };
        s.report = [](const std::string&, const std::map<std::string, std::string>&) {};
        s.reportCommon = [](int, int, const std::string&, const std::string&) {};
        s.reportGameInfo = [](const std::string&, const std::string&, int64_t, int64_t, int64_t) {};
        s.reconnectEnabled = [this] { return reconnectEnabled.load(); };
        services = std::make_unique<ScopedGameManagerServices>(s);
    }
    // Stops the stream and the game and drops the manager; call from
    // TearDown before the window the manager drew in goes.
    void stopGame() {
        if (streamer) streamer->stop();
        if (manager) {
            Watchdog watchdog(30000, "stopGame in TearDown");
            manager->stopGame();
        }
        manager.reset();
    }
    // Stops the testbed once the manager and its window are gone.
    void stopTestbed() {
        QCoreApplication::processEvents();
        services.reset();
        proxy.stop();
        server.stop();
        cg::sys::config::StorageFactory::load("/nonexistent/settings.ini");
        if (!m_settingsPath.empty()) std::remove(m_settingsPath.c_str());
    }

    // Starts the game through the proxy at proxyPort with the testbed's
    // identity; the outcome reaches `status`, a refusal `error`.
    bool startGame(int proxyPort) {
        manager->setSessionKey("session-key");
        return manager->startGame("100026", "game", 0, "thread-1", "127.0.0.1", proxyPort, "10.0.0.7",
                                  "gid=42", 1000000, 500000, 20, "", &status, &error);
    }

    // What the driver reported through its services, one "module/code/sub msg" each.
    std::vector<std::string> errorsSeen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }

    game_server::FakeGameServer server;
    relay_proxy::FakeRelayProxy proxy;
    media::RateControlSink rateControlPort;
    std::unique_ptr<game_server::MediaStreamer> streamer;
    std::atomic<bool> reconnectEnabled{false};
    StatusRecorder status;
    cg::client::error::ErrorHelper error;
    std::unique_ptr<ScopedGameManagerServices> services;
    std::unique_ptr<GameManager> manager;

private:
    std::mutex m_mutex;
    std::vector<std::string> m_errors;
    std::string m_settingsPath;
};

}  // namespace game_testing
