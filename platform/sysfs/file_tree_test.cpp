/*
 * Runs FileTree against small sysfs-like trees built in a temporary folder, covering attribute and
 * number reading, the read bound, and links. Each test creates its own tree, and expected paths
 * are relative to that tree's root, so the folder's real location does not matter.
 */
#include "platform/sysfs/file_tree.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_tree.h"

namespace morva::platform {
namespace {

using testing::TempTree;

TEST(FileTree, ReadsAttributesUnderItsRootOnly) {
    TempTree tree;
    tree.write("sys/class/net/eth0/type", "1\n");
    tree.write("sys/class/net/eth0/address", "52:54:00:12:34:56\n");
    tree.write("proc/sys/kernel/hostname", "box\n\n");
    // The extra slash checks that the constructor strips it from the root.
    FileTree files(tree.root() + "/");

    EXPECT_EQ(files.readAttribute("sys/class/net/eth0/address").value(), "52:54:00:12:34:56");
    EXPECT_EQ(files.readAttribute("/sys/class/net/eth0/type").value(), "1");
    // Only one trailing newline is the attribute's end; the rest is content.
    EXPECT_EQ(files.readAttribute("proc/sys/kernel/hostname").value(), "box\n");
    EXPECT_FALSE(files.read("sys/class/net/eth1/type").has_value());
    EXPECT_EQ(files.list("sys/class/net"), std::vector<std::string>{"eth0"});
    EXPECT_TRUE(files.list("sys/class/missing").empty());
}

TEST(FileTree, NumbersAcceptDecimalAndHexAndRefuseText) {
    TempTree tree;
    const struct {
        const char* content;
        std::optional<long long> expected;
    } cases[] = {
        {"1\n", 1},         {"0x8086\n", 0x8086},     {"-3", -3},
        {"", std::nullopt}, {"12ab\n", std::nullopt}, {"up\n", std::nullopt},
    };
    FileTree files(tree.root());
    // One FileTree reads the same file after each rewrite, so a cached value would fail the next
    // case.
    for (const auto& c : cases) {
        tree.write("value", c.content);
        EXPECT_EQ(files.readNumber("value"), c.expected) << '"' << c.content << '"';
    }
}

TEST(FileTree, ReadStopsAtTheGivenBound) {
    TempTree tree;
    tree.write("big", std::string(10000, 'x'));
    FileTree files(tree.root());
    EXPECT_EQ(files.read("big", 100)->size(), 100u);
    // Larger than the 4096-byte read buffer, so the content has to be joined from several reads.
    EXPECT_EQ(files.read("big")->size(), 10000u);
}

TEST(FileTree, LinksResolveInsideTheRoot) {
    TempTree tree;
    tree.mkdir("sys/devices/pci0000:00/0000:00:03.0/net/eth0");
    tree.mkdir("sys/bus/pci");
    tree.link("sys/devices/pci0000:00/0000:00:03.0/subsystem", "../../../bus/pci");
    tree.link("sys/class/net/eth0", "../../devices/pci0000:00/0000:00:03.0/net/eth0");
    // Climbs from eth0 over net and 0000:00:03.0 to pci0000:00, then goes down into 0000:00:03.0
    // again.
    tree.link("sys/devices/pci0000:00/0000:00:03.0/net/eth0/device", "../../../0000:00:03.0");
    FileTree files(tree.root());

    EXPECT_EQ(files.linkName("sys/devices/pci0000:00/0000:00:03.0/subsystem"), "pci");
    // Two links are crossed here, the class entry and then "device"; the temporary folder's own
    // path is cut from the result.
    EXPECT_EQ(files.resolve("sys/class/net/eth0/device"), "/sys/devices/pci0000:00/0000:00:03.0");
    // Links in the middle of the path are followed by the system; only the last one, "subsystem",
    // is read as a link.
    EXPECT_EQ(files.linkName("sys/class/net/eth0/device/subsystem"), "pci");
    // A real folder, not a link, so there is no target to name.
    EXPECT_EQ(files.linkName("sys/bus/pci"), "");
    EXPECT_EQ(files.resolve("sys/class/net/eth9"), "");
}

}  // namespace
}  // namespace morva::platform
