/*
 * Runs the client against a collector on the loopback address and checks that the launch event
 * goes out during the first init, and not again on a repeated init or after a stop and restart.
 * Settings, client fields and the print sink are set first, because that init already sends with
 * them. Printed lines are gathered in a global list under a mutex and searched afterwards.
 */
#include "outside/lumeta/lumeta_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "tests/peers/collector/fake_collector.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

void captureLine(int, const char* text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.emplace_back(text);
}

// The launch event is sent once per process: this test owns its process.
TEST(LumetaLaunchTest, LaunchEventGoesOncePerProcess) {
    collector_peer::FakeCollector collector;
    collector.answer.result = 0;
    ASSERT_TRUE(collector.start());
    LumetaSettings settings;
    settings.eventHost = "127.0.0.1";
    settings.strategyHost = "127.0.0.1";
    settings.port = std::to_string(collector.port());
    lumeta_configure(settings);
    LumetaClientFields fields;
    // The space comes back as "+" in the expected parameters: "u 1" is sent as A1=u+1.
    fields.userId = "u 1";
    fields.deviceId = "d1";
    fields.manufacturer = "Acme";
    fields.model = "M2";
    fields.version = "1.2.3";
    fields.productWord = "morva";
    lumeta_set_client_fields(fields);
    lumeta_set_print_sink(&captureLine);
    lumeta_set_print_enabled(true);
    lumeta_set_print_level(6);

    ASSERT_TRUE(lumeta_is_stopped());
    lumeta_init("stable");  // sends the launch event before it returns
    auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].records.size(), 1u);
    EXPECT_EQ(requests[0].records[0].eventName, "kzt_applaunched");
    EXPECT_EQ(requests[0].records[0].params, "A1=u+1&A3=d1&A9=Acme&A10=M2&A23=stable&A67=morva");
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_NE(std::find(g_lines.begin(), g_lines.end(),
                            "[lumeta]kzt_applaunched event report success! CMD:2 result:0"),
                  g_lines.end());
    }

    lumeta_init("stable");  // running: nothing is sent
    lumeta_stop();
    lumeta_init("stable");  // started again: still no second launch event
    EXPECT_FALSE(lumeta_is_stopped());
    lumeta_stop();
    EXPECT_TRUE(collector.waitIdle(30000));
    // Counted after waitIdle, so that a connection opened late by the second or third init is not
    // missed.
    EXPECT_EQ(collector.connectionCount(), 1);
    lumeta_set_print_sink(nullptr);
}

}  // namespace
