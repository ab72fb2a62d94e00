/*
 * Tests the adapter reader on stored machines and on small sysfs trees built for one question
 * each, then the address reader on the machine running the tests. The tree tests pass their own
 * address map, often empty, so their results do not depend on the host's network. The last test
 * does use the host's addresses and changes the root alone, to show that IPv6 states come from
 * there.
 */
#include "platform/netif/net_adapters.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "platform/testing/temp_tree.h"

namespace morva::platform {
namespace {

FileTree fixture(const char* machine) {
    return FileTree(std::string(MORVA_MACHINE_FIXTURES) + "/" + machine);
}

// One expected adapter, given by position in the rows below; mac is in the reader's form,
// lower-case digits without separators.
struct Expected {
    const char* name;
    int ifType;
    bool up;
    bool physical;
    const char* mac;
};

// Stays a void function because ASSERT_EQ returns from it on failure. That ends this helper only,
// and the calling test goes on with its next machine.
void expectAdapters(const char* machine, const std::vector<Expected>& expected) {
    const auto adapters = readNetAdapters(fixture(machine), {});
    ASSERT_EQ(adapters.size(), expected.size()) << machine;
    // Compares position by position, so the order by interface index is checked along with the
    // values.
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(std::string(machine) + " " + expected[i].name);
        EXPECT_EQ(adapters[i].name, expected[i].name);
        EXPECT_EQ(adapters[i].ifType, expected[i].ifType);
        EXPECT_EQ(adapters[i].up, expected[i].up);
        EXPECT_EQ(adapters[i].physical, expected[i].physical);
        EXPECT_EQ(adapters[i].mac, expected[i].mac);
    }
}

TEST(NetAdapters, FixtureMachinesInIndexOrder) {
    // "lo" is expected as not up and without a mac: up needs the operstate to be exactly "up", and
    // an address of zeros is turned into empty text.
    expectAdapters("desktop", {{"lo", kIfTypeLoopback, false, false, ""},
                               {"enp2s0", kIfTypeEthernet, true, true, "00d861aabb01"},
                               {"wlp4s0", kIfTypeIeee80211, true, true, "3c6aa7ccdd02"},
                               {"docker0", kIfTypeEthernet, true, false, "02425e000004"}});
    // The wired adapter is down but still physical; the two facts come from separate files.
    expectAdapters("laptop", {{"lo", kIfTypeLoopback, false, false, ""},
                              {"enp0s31f6", kIfTypeEthernet, false, true, "8c8caa000002"},
                              {"wlp0s20f3", kIfTypeIeee80211, true, true, "70cf49000003"}});
    // virtio sits on a PCI function, so the guest's adapter is physical; the
    // bridge, the host-only adapter and the veth are not.
    expectAdapters("vm", {{"lo", kIfTypeLoopback, false, false, ""},
                          {"eth0", kIfTypeEthernet, true, true, "525400123456"},
                          {"docker0", kIfTypeEthernet, true, false, "0242ac110001"},
                          {"vboxnet0", kIfTypeEthernet, true, false, "0a0027000000"},
                          {"veth1a2b3c", kIfTypeEthernet, true, false, "9e3c11223344"}});
}

TEST(NetAdapters, BusOfTheBackingDeviceDecidesPhysical) {
    const struct {
        const char* name;
        const char* bus;
        bool physical;
    } cases[] = {
        {"usb", "usb", true}, {"pci", "pci", true}, {"xen", "xen", false}, {"platform", "platform", false}};
    for (const auto& c : cases) {
        testing::TempTree tree;
        tree.mkdir(std::string("sys/bus/") + c.bus);
        // Three steps up from dev0 lead to sys, so the link names sys/bus/<bus>. The reader uses
        // the last part of the target as the bus name.
        tree.link("sys/devices/ctl/dev0/subsystem", std::string("../../../bus/") + c.bus);
        // Without a type file the interface would be skipped and the list would be empty.
        tree.write("sys/devices/ctl/dev0/net/if0/type", "1\n");
        tree.write("sys/devices/ctl/dev0/net/if0/operstate", "up\n");
        // Leads back to dev0, where the walk for the bus begins. For xen and platform it goes on
        // to ctl, finds no bus link there, and stops at sys/devices with false.
        tree.link("sys/devices/ctl/dev0/net/if0/device", "../../../dev0");
        tree.link("sys/class/net/if0", "../../devices/ctl/dev0/net/if0");
        const auto adapters = readNetAdapters(FileTree(tree.root()), {});
        ASSERT_EQ(adapters.size(), 1u);
        EXPECT_EQ(adapters[0].physical, c.physical) << c.name;
    }
}

TEST(NetAdapters, LinkKinds) {
    const struct {
        // Raw numbers as the kernel writes them to the type file: 1 is Ethernet, 512 PPP, 772
        // loopback and 65534 a link without a hardware header. The value 32 matches no case and
        // takes the default.
        int arphrd;
        const char* extra;
        int ifType;
    } cases[] = {{1, nullptr, kIfTypeEthernet},   {1, "wireless/.keep", kIfTypeIeee80211},
                 {1, "uevent", kIfTypeIeee80211}, {512, nullptr, kIfTypePpp},
                 {772, nullptr, kIfTypeLoopback}, {65534, nullptr, kIfTypeTunnel},
                 {32, nullptr, kIfTypeOther}};
    for (const auto& c : cases) {
        testing::TempTree tree;
        tree.write("sys/class/net/x/type", std::to_string(c.arphrd) + "\n");
        // The same text serves both rows: for "wireless/.keep" it is enough that the directory now
        // exists, while for "uevent" the content is what marks the interface as wireless.
        if (c.extra) tree.write(std::string("sys/class/net/x/") + c.extra, "DEVTYPE=wlan\n");
        const auto adapters = readNetAdapters(FileTree(tree.root()), {});
        ASSERT_EQ(adapters.size(), 1u);
        EXPECT_EQ(adapters[0].ifType, c.ifType) << c.arphrd << " " << (c.extra ? c.extra : "");
    }
}

TEST(NetAdapters, GivenAddressesGoToTheirInterface) {
    NetAddressMap addresses;
    // The map is keyed by interface name. In index order the desktop's wlp4s0 is entry 2, and
    // enp2s0 at entry 1 must stay without addresses.
    addresses["wlp4s0"] = {{AF_INET, "192.168.1.20", true}};
    const auto adapters = readNetAdapters(fixture("desktop"), addresses);
    ASSERT_EQ(adapters.size(), 4u);
    EXPECT_TRUE(adapters[1].addresses.empty());
    ASSERT_EQ(adapters[2].addresses.size(), 1u);
    EXPECT_EQ(adapters[2].addresses[0].text, "192.168.1.20");
}

// On this machine: every address getifaddrs lists is there, and IPv6 states
// follow if_inet6 (a tentative address is not preferred).
TEST(NetAdapters, SystemAddressesTakeIpv6StatesFromTheGivenRoot) {
    const NetAddressMap real = readSystemAddresses(FileTree("/"));
    ASSERT_TRUE(real.count("lo")) << "loopback has addresses on every machine";
    bool loopbackV4 = false;
    // Looks through the whole list, since loopback may carry further addresses in any order.
    for (const auto& a : real.at("lo")) loopbackV4 |= a.family == AF_INET && a.text == "127.0.0.1";
    EXPECT_TRUE(loopbackV4);

    testing::TempTree tree;
    // The fields are address, index, prefix, scope, flags and name. Flags 40 mark ::1 as
    // tentative, which the live system would not normally report for loopback.
    tree.write("proc/net/if_inet6", "00000000000000000000000000000001 01 80 10 40       lo\n");
    const NetAddressMap marked = readSystemAddresses(FileTree(tree.root()));
    // On a host without IPv6 there is no ::1 and that check is simply not reached. The conditional
    // yields a temporary vector, which the range-for keeps alive for the whole loop.
    for (const auto& a : marked.count("lo") ? marked.at("lo") : std::vector<NetAddress>{}) {
        if (a.family == AF_INET6 && a.text == "::1") {
            EXPECT_FALSE(a.preferred);
        }
        // IPv4 addresses are not looked up in if_inet6, so they keep the default, preferred.
        if (a.family == AF_INET) {
            EXPECT_TRUE(a.preferred);
        }
    }
}

}  // namespace
}  // namespace morva::platform
