#pragma once

// What the tests of the report module and the analytics events share: fixed
// facts, a fake collector on loopback reached through the storage's
// collector settings, and a spool file of the stand-in event reporter, all
// in a folder of the test's own.
//
// The analytics side is closed in TearDown; since closing sends everything
// still queued, a test reads the collector's requests after closing and
// needs no waiting of its own.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/report/services/fake_report_facts.h"
#include "outside/configvault/storage.h"
#include "outside/statsrelay/statsrelay.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/collector/fake_collector.h"

namespace events_test {

constexpr const char* kLaunchEvent = "kzt_applaunched";
constexpr const char* kAppKey = "TESTAPPKEY000001";
const std::string kWrappedKey(172, 'Q');

// The part of a record's parameter text that the analytics module made
// (the collector client puts its own A1..A67 pairs in front).
inline std::string moduleText(const lumeta::EventRecord& record) {
    const size_t at = record.params.find("lumeta_report_version=");
    return at == std::string::npos ? std::string() : record.params.substr(at);
}

// The module's text for the fixture's facts: the fixed pairs with the game
// id, then headers (each "&key=value"), the machine pairs and tail (the
// caller's part, with its "&").
inline std::string expectedText(const std::string& gameId, const std::string& headers,
                                const std::string& tail) {
    return "lumeta_report_version=1&morva_version_number=5.6.7&morva_device_id=dev-1&morva_open_id=open-1"
           "&morva_user_id=user-1&morva_process=proc-1&morva_net_type=3&morva_game_id=" +
           gameId + headers +
           "&A1=user-1&A12=en_US&A14=512&A15=16384&A16=Acme+CPU&A17=3840*2160&A33=wifi&A53=3200&A54=8"
           "&A55=Acme+CPU" +
           tail;
}

class EventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_spool = m_dir.path("statsrelay.spool");
        statsrelay::setSpoolPath(m_spool);
        cg::client::report::setReportFacts(&m_facts);
        lumeta_set_game_id(nullptr);  // the game id outlives openings and closings
        ASSERT_TRUE(m_collector.start());
        useCollectorPort(m_collector.port());
    }

    void TearDown() override {
        cg::client::report::LumetaReport::instance()->uninit();
        m_collector.stop();
        cg::client::report::setReportFacts(nullptr);
        statsrelay::setSpoolPath("");
    }

    // Points the storage's collector settings at port on loopback; read at
    // the next opening of the analytics side.
    void useCollectorPort(int port) {
        const std::string path = m_dir.path("configvault.ini");
        std::ofstream out(path);
        out << "[lumeta]\n"
            << "event_host = 127.0.0.1\n"
            << "strategy_host = 127.0.0.1\n"
            << "port = " << port << "\n"
            << "app_key = " << kAppKey << "\n"
            << "wrapped_package_key = " << kWrappedKey << "\n";
        out.close();
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(path.c_str()));
    }

    // The records the collector received, apart from the launch event.
    std::vector<lumeta::EventRecord> events() {
        std::vector<lumeta::EventRecord> out;
        for (const collector_peer::CollectedRequest& request : m_collector.requests())
            for (const lumeta::EventRecord& record : request.records)
                if (record.eventName != kLaunchEvent) out.push_back(record);
        return out;
    }

    std::vector<std::string> eventNames() {
        std::vector<std::string> names;
        for (const lumeta::EventRecord& record : events()) names.push_back(record.eventName);
        return names;
    }

    morva::platform::testing::TempTree m_dir;
    std::string m_spool;
    cg::client::report::FakeReportFacts m_facts;
    collector_peer::FakeCollector m_collector;
};

}  // namespace events_test
