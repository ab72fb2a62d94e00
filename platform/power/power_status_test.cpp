/*
 * Checks readPowerStatus against recorded machine trees and against small trees written for one
 * rule each. Both tests walk a table of expected line and battery codes, and name the failing row
 * in the message.
 */
#include "platform/power/power_status.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_tree.h"

namespace morva::platform {
namespace {

TEST(PowerStatus, MachineFixtures) {
    const struct {
        const char* machine;
        int acLine;
        int battery;
    } cases[] = {
        {"desktop", 1, 0},  // only a mouse's battery
        {"laptop", 0, 1},   // on battery
        {"vm", 1, 0},       // no supplies at all
    };
    for (const auto& c : cases) {
        // The fixture folder stands in for the file system root, so the reader's relative path
        // resolves inside it.
        const auto status = readPowerStatus(FileTree(std::string(MORVA_MACHINE_FIXTURES) + "/" + c.machine));
        // Ends the test on an empty result, before the lines below dereference it.
        ASSERT_TRUE(status.has_value()) << c.machine;
        EXPECT_EQ(status->acLine, c.acLine) << c.machine;
        EXPECT_EQ(status->battery, c.battery) << c.machine;
    }
}

TEST(PowerStatus, LineStateFromMainsElseFromTheBattery) {
    const struct {
        const char* name;
        // Paths are relative to the power supply folder, values are without their newline.
        std::vector<std::pair<std::string, std::string>> files;
        int acLine;
        int battery;
    } cases[] = {
        {"mains on line, charging",
         {{"AC/type", "Mains"}, {"AC/online", "1"}, {"BAT0/type", "Battery"}, {"BAT0/status", "Charging"}},
         1,
         1},
        {"second mains on line",
         {{"AC0/type", "Mains"}, {"AC0/online", "0"}, {"AC1/type", "Mains"}, {"AC1/online", "1"}},
         1,
         0},
        {"battery full, no mains", {{"BAT1/type", "Battery"}, {"BAT1/status", "Full"}}, 1, 1},
        {"battery discharging, no mains", {{"BAT1/type", "Battery"}, {"BAT1/status", "Discharging"}}, 0, 1},
        {"battery status unknown", {{"BAT1/type", "Battery"}, {"BAT1/status", "Unknown"}}, 2, 1},
        {"battery slot empty", {{"BAT0/type", "Battery"}, {"BAT0/present", "0"}}, 1, 0},
        {"UPS and USB supplies only", {{"ucsi-source-psy-USBC000:001/type", "USB"}}, 1, 0},
    };
    for (const auto& c : cases) {
        testing::TempTree tree;
        // Made even before any file is written, since the reader gives nullopt without this
        // folder. The newline added to each value below must not reach the comparisons: "Mains"
        // has to match exactly.
        tree.mkdir("sys/class/power_supply");
        for (const auto& [name, value] : c.files) tree.write("sys/class/power_supply/" + name, value + "\n");
        const auto status = readPowerStatus(FileTree(tree.root()));
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_EQ(status->acLine, c.acLine) << c.name;
        EXPECT_EQ(status->battery, c.battery) << c.name;
    }
    testing::TempTree none;
    EXPECT_FALSE(readPowerStatus(FileTree(none.root())).has_value());
}

}  // namespace
}  // namespace morva::platform
