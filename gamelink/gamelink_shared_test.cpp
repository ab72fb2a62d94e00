// Drives libgamelink.so through its exported names only, as the player and
// the sign-in library do: the library must carry everything behind them.
#include "gamelink/base/time.h"
#include "gamelink/base/uuid.h"
#include "gamelink/base/version.h"
#include "gamelink/cloudconfig/cloud_config.h"
#include "gamelink/env/info.h"
#include "gamelink/game/process.h"
#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/report/events/report.h"
#include "gamelink/report/report_log.h"
#include "gamelink/report/zdreport/zd_report.h"
#include "gamelink/user/user_internal.h"
#include "gamelink/util/byteorder.h"
#include "gamelink/util/md5.h"
#include "gamelink/util/string.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "outside/configvault/storage.h"
#include "outside/statsrelay/statsrelay.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/game_server/fake_game_server.h"
#include "tests/peers/game_server/game_server_frames.h"
#include "tests/peers/http/config_service.h"
#include "tests/peers/relay_proxy/fake_relay_proxy.h"
#include "tests/peers/relay_proxy/fake_stream_proxy.h"
#include "tests/support/log_capture.h"
#include "tests/support/spool_reader.h"

namespace {

TEST(GamelinkShared, FlatInterfaceAndUserStringsWorkThroughTheSharedLibrary) {
    {
        test_support::LogCapture log;
        char out[40];
        EXPECT_EQ(md5_buffer("abc", 3, out, sizeof(out)), 0);
        EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
        EXPECT_EQ(md5_buffer("abc", 3, out, 10), -1);
        EXPECT_EQ(log.lastMessage(), "param is invalid");
    }

    char uuid[33] = {0};
    EXPECT_EQ(uuid_get(uuid), 0);
    EXPECT_EQ(std::strlen(uuid), 32u);

    uint8_t wire[4];
    byteorder_u32_l2n(wire, 0x0a0b0c0d);
    EXPECT_EQ(wire[0], 0x0a);

    time_base_ns_set(1700000000000LL * 1000000);
    EXPECT_GE(time_ms(), 1700000000000LL);
    version_number_set("1.0.0.7");
    EXPECT_STREQ(version_number_get(), "1.0.0.7");

    std::wstring wide = cg::client::util::string_utf8_to_unicode("\xe4\xba\x91");
    EXPECT_EQ(cg::client::util::string_unicode_to_utf8(wide), "\xe4\xba\x91");

    cg::client::user_internal::IUserInternal* user =
        cg::client::user_internal::UserInternalFactory::instance();
    user->setUserInfo("", "open", "user", "key", "token", "", "", "", "", "pay", 2);
    EXPECT_STREQ(user->getMorvaToken(), "token");
    cg::client::user_internal::UserInternalFactory::instance()->reset();
    EXPECT_STREQ(user->getMorvaToken(), "");
}

// The library wires the report modules to the machine facts at load: an
// error report carries the device id of InfoFactory in the reporter's header.
TEST(GamelinkShared, ErrorReportCarriesTheDeviceIdOfTheMachineFacts) {
    const morva::platform::testing::TempTree dir;
    // The fallback device id is kept under the config folder: the test's own.
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir.root().c_str(), 1), 0);
    const std::string settings = dir.path("configvault.ini");
    {
        // Log uploads go to a loopback port nothing listens on.
        std::ofstream out(settings);
        out << "[log]\nupload_url = http://127.0.0.1:1\n";
    }
    ASSERT_TRUE(cg::sys::config::StorageFactory::load(settings.c_str()));
    const std::string spool = dir.path("statsrelay.spool");
    statsrelay::setSpoolPath(spool);

    cg::client::env::IInfo* info = cg::client::env::InfoFactory::instance();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info, cg::client::env::InfoFactory::instance());
    const std::string deviceId = info->getDeviceId();
    ASSERT_EQ(deviceId.size(), 32u);
    EXPECT_NE(cg::client::report::LumetaReport::instance(), nullptr);
    EXPECT_NE(cg::client::report::ZdReport::instance(), nullptr);

    report_error(1, 2, 3, "before init");  // sends nothing
    ASSERT_EQ(report_init("pc"), 0);
    report_error(7, 60601, 0, "after %s", "init");
    report_uninit();
    statsrelay::setSpoolPath("");

    int errors = 0;
    for (const nlohmann::json& line : test_support::readSpool(spool)) {
        ASSERT_FALSE(line.is_discarded());
        if (line["call"] != "CfVaultErrRpt") continue;
        ++errors;
        EXPECT_EQ(line["message"], "after init");
        EXPECT_EQ(line["header"]["device_id"], deviceId);
        EXPECT_EQ(line["header"]["process_id"], info->getProcessId());
    }
    EXPECT_EQ(errors, 1);
}

// ---- a game session against the loopback testbed ---------------------------------
//
// The session is made by the exported ProcessFactory and runs on the
// services the library wired at load: its lines reach report_log, its
// reports report_error and its transport choice the cloud configuration of
// CloudConfigManager. No test hook of the client core is used.

using cg::client::error::ErrorHelper;
using cg::client::game::IProcess;
using cg::client::game::ProcessFactory;
using game_server::Bytes;

constexpr int kWaitMs = 30000;

// The owner's side: every result notice, in order.
class Owner : public cg::client::game::ProcessCallback {
public:
    struct Result {
        std::string name;
        int module = 0, code = 0, subCode = 0;
        std::string msg;
    };

    bool waitFor(const std::string& name, int timeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return find(name) != nullptr; });
    }
    Result first(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Result* r = find(name);
        return r ? *r : Result();
    }
    int count(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const Result& r : m_results) n += r.name == name ? 1 : 0;
        return n;
    }

    void onProcessState(int) override {}
    void onProcessConnect(int m, int c, int s, const char* msg) override { add("connect", m, c, s, msg); }
    void onProcessDisconnect(int m, int c, int s, const char* msg) override {
        add("disconnect", m, c, s, msg);
    }
    void onProcessRecv(const unsigned char*, unsigned) override {}
    void onProcessAuth(int m, int c, int s, const char* msg) override { add("auth", m, c, s, msg); }
    void onProcessBegin(int m, int c, int s, const char* msg) override { add("begin", m, c, s, msg); }
    void onProcessEnd(int m, int c, int s, const char* msg) override { add("end", m, c, s, msg); }
    void onProcessDocDownload(int, int, int, const char*) override {}
    void onProcessDocUpload(int, int, int, const char*) override {}
    void onProcessAudioStreamIn(int, int, int, int, int, int, int, int) override {}
    void onProcessAudioStreamOut(int) override {}
    void onProcessAudioData(int, int, int, int, int, int, int, int, const void**, int*) override {}
    void onProcessVideoFrame(frame_info_t*, uint8_t**, int*) override {}
    void onProcessCursorVisibility(bool) override {}
    void onProcessCursorPos(float, float) override {}
    void onProcessGameControllerVibration(int, const uint16_t*) override {}
    void onProcessCgsInfo(int, int) override {}
    void onProcessEncrypt(int m, int c, int s, const char* msg) override { add("encrypt", m, c, s, msg); }
    void onProcessHardwareInfo(int, const void*, int) override {}
    void onProcessImeEnableStat(bool) override {}
    void onProcessImeCompositionPos(float, float, float) override {}
    void onProcessVideoLagging() override {}
    void onProcessCursorImageNew(const void*, int) override {}
    void onProcessCursorImageIndex(int) override {}
    void onProcessHiJackUrl(const void*, int) override {}
    void onProcessMicrophoneState(bool) override {}

private:
    const Result* find(const std::string& name) const {
        for (const Result& r : m_results)
            if (r.name == name) return &r;
        return nullptr;
    }
    void add(const char* name, int module, int code, int subCode, const char* msg) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_results.push_back({name, module, code, subCode, msg ? msg : ""});
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Result> m_results;
};

struct ProcessDeleter {
    void operator()(IProcess* p) const { ProcessFactory::destroy(p); }
};
using ProcessPtr = std::unique_ptr<IProcess, ProcessDeleter>;

// The game server's end of the game: exit reason 2 (a normal end), the game
// running.
Bytes exitMessage() {
    Bytes body(8, 0);
    game_server::putU32(body, 0, 2);
    body[4] = 1;
    return game_server::bodyFrame(3, 8, body);
}

class GamelinkSession : public ::testing::Test {
protected:
    void SetUp() override {
        server.enableHandshake();
        const std::string settings = m_dir.path("configvault.ini");
        {
            std::ofstream out(settings);
            out << server.clientSettings() << http_peer::ConfigService::instance().settingsText()
                << "[log]\nupload_url = http://127.0.0.1:1\n";
        }
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(settings.c_str()));
        proxy.backend = server.backend();
        ASSERT_TRUE(proxy.start());
        setenv("NETRELAY_ABILITY_PORT", std::to_string(proxy.port()).c_str(), 1);
    }
    void TearDown() override {
        session.reset();
        proxy.stop();
        server.stop();
        if (stream) stream->stop();
        cg::sys::config::StorageFactory::load("/nonexistent/settings.ini");
    }

    // The global cloud configuration the service hands out from now on,
    // pulled at once.
    bool publishGlobalConfig(const std::string& document) {
        http_peer::ConfigService::instance().publish("game-config-global", document);
        return cg::client::config::CloudConfigManager::getInstance()->pullGlobalGameCloudConfig();
    }
    // The stream proxy in front of the same game server; the relay proxy
    // then only answers the ability probe, offering TCP and multi-channel.
    bool useStreamProxy() {
        stream = std::make_unique<relay_proxy::FakeStreamProxy>();
        server.attach(*stream);
        proxy.ability.mask = 0x5;
        return stream->start();
    }

    bool open(const char* sessionKey = "session-key") {
        session.reset(ProcessFactory::create());
        if (!session) return false;
        const int port = stream ? stream->port() : proxy.port();
        return session->open("device", "user", sessionKey, "thread-1", "127.0.0.1", port, "10.0.0.7",
                             "gid=42", "game", 1, 2, 48000, 128000, 1, 1280, 720, 60, 1, 0, 0, &owner,
                             nullptr, &error);
    }
    // Opens and waits until the game runs.
    void openAndBegin() {
        ASSERT_TRUE(open()) << error.msg;
        ASSERT_TRUE(owner.waitFor("begin"));
        EXPECT_EQ(owner.first("begin").code, 0);
    }

    game_server::FakeGameServer server;
    relay_proxy::FakeRelayProxy proxy;
    std::unique_ptr<relay_proxy::FakeStreamProxy> stream;
    Owner owner;  // outlives the session, which calls it until closed
    ProcessPtr session;
    ErrorHelper error;

private:
    morva::platform::testing::TempTree m_dir;
};

TEST_F(GamelinkSession, SessionLinesReachTheReportLogAndTheServersEndIsANormalDisconnect) {
    test_support::LogCapture log;
    openAndBegin();
    EXPECT_EQ(log.countExactly("cg::client::game::ProcessImpl::onOpen", "connect ok"), 1u);

    server.send(exitMessage());
    server.closeConnection();
    ASSERT_TRUE(owner.waitFor("disconnect"));
    const Owner::Result end = owner.first("end");
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.subCode, 2);
    const Owner::Result disconnect = owner.first("disconnect");
    EXPECT_EQ(disconnect.module, 7);
    EXPECT_EQ(disconnect.code, 0);
    EXPECT_EQ(disconnect.subCode, 0);
    EXPECT_EQ(disconnect.msg, "");
    EXPECT_EQ(log.countExactly("cg::client::game::ProcessImpl::onClose", "disconnect ok"), 1u);
    session->close();
    EXPECT_EQ(owner.count("disconnect"), 1);
}

TEST_F(GamelinkSession, AServerResetMidGameIsADisconnectError) {
    openAndBegin();
    server.resetConnection();
    ASSERT_TRUE(owner.waitFor("disconnect"));
    const Owner::Result disconnect = owner.first("disconnect");
    EXPECT_EQ(disconnect.code, 60504);
    EXPECT_NE(disconnect.subCode, 0) << "the socket error";
    EXPECT_EQ(disconnect.msg.rfind("disconnect error, ", 0), 0u) << disconnect.msg;
}

// report_error sends only while reporting is open; the refusal then reaches
// the event reporter's spool.
TEST_F(GamelinkSession, ARefusedAuthorisationReachesReportError) {
    proxy.auth.kind = relay_proxy::AuthAnswer::Kind::kRefuse;
    proxy.auth.result = 403;
    const morva::platform::testing::TempTree spoolDir;
    const std::string spool = spoolDir.path("refusal.spool");
    statsrelay::setSpoolPath(spool);
    ASSERT_EQ(report_init("pc"), 0);
    ASSERT_TRUE(open()) << error.msg;
    ASSERT_TRUE(owner.waitFor("auth"));
    const Owner::Result auth = owner.first("auth");
    EXPECT_EQ(auth.code, 60204);
    session->close();
    report_uninit();
    statsrelay::setSpoolPath("");

    int refusals = 0;
    for (const nlohmann::json& line : test_support::readSpool(spool)) {
        if (line.is_discarded() || line["call"] != "CfVaultErrRpt") continue;
        if (line["message"].get<std::string>().rfind("auth error, 403-", 0) == 0) ++refusals;
    }
    EXPECT_EQ(refusals, 1);
}

// A cloud configuration that asks for the multi-channel stream protocol:
// the session runs a stream session, which opens its BSX channel beside
// its TCP master; the session then ends as a test says, and its
// disconnect notice is returned. Each road on a server and proxy of its own.
class GamelinkStreamSession : public GamelinkSession {
protected:
    Owner::Result runAndEnd(bool reset) {
        EXPECT_TRUE(useStreamProxy());
        EXPECT_TRUE(publishGlobalConfig(R"({"multi_enable_rate":1,"mctp_tcp_enable_rate":0})"));
        openAndBegin();
        EXPECT_TRUE(relay_proxy::FakeStreamProxy::waitFor(
            [&] {
                for (const auto& channel : stream->channels())
                    if (!channel.tcp && channel.authorised && !channel.closed) return true;
                return false;
            },
            kWaitMs))
            << "a BSX channel beside the TCP master";
        int master = 0;
        for (const auto& channel : stream->channels())
            if (channel.tcp && !channel.closed && master == 0) master = channel.id;
        EXPECT_NE(master, 0);
        if (reset) {
            stream->dropChannel(master);
        } else {
            server.send(exitMessage());
            EXPECT_TRUE(owner.waitFor("end"));
            EXPECT_TRUE(stream->finishChannel(master));
        }
        EXPECT_TRUE(owner.waitFor("disconnect"));
        session->close();
        EXPECT_EQ(owner.count("disconnect"), 1);
        return owner.first("disconnect");
    }
};

TEST_F(GamelinkStreamSession, TheServersEndIsANormalDisconnect) {
    const Owner::Result disconnect = runAndEnd(false);
    EXPECT_EQ(disconnect.module, 7);
    EXPECT_EQ(disconnect.code, 0);
    EXPECT_EQ(disconnect.subCode, 0);
    EXPECT_EQ(disconnect.msg, "");
}

// The multi client reports every end as (0, the session's code), so the
// session's notice carries the reset in its sub-code alone: the road its
// driver reconnects on.
TEST_F(GamelinkStreamSession, AResetOfTheMasterChannelEndsWithTheResetsSubCode) {
    const Owner::Result disconnect = runAndEnd(true);
    EXPECT_EQ(disconnect.module, 7);
    EXPECT_EQ(disconnect.code, 0);
    EXPECT_EQ(disconnect.subCode, -12005) << "the connection reset";
}

}  // namespace
