/*
 * Reads the kernel's list of known wireless networks over nl80211 and turns each into a WlanBss.
 * One generic netlink socket serves the whole read: a first dump collects the station interfaces,
 * then one scan dump per interface appends its networks to a shared vector. Handlers receive their
 * target vector through the untyped argument of the dump. Signal, frequency and status come from
 * netlink attributes, while name, rates and PHY type come from the raw 802.11 elements.
 */
#include "platform/wlan/wlan_scan.h"

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>

#include <algorithm>
#include <cstring>

namespace morva::platform {

namespace {

constexpr uint8_t kIeSsid = 0;
constexpr uint8_t kIeRates = 1;
constexpr uint8_t kIeHtCapabilities = 45;
constexpr uint8_t kIeExtendedRates = 50;
constexpr uint8_t kIeVhtCapabilities = 191;
// Elements with this id carry their real id in the first body byte, which is where the HE value
// below is compared.
constexpr uint8_t kIeExtension = 255;
constexpr uint8_t kIeExtHeCapabilities = 35;

constexpr uint16_t kCapabilityIbss = 0x0002;

// Opens in steps and stops at the first failure, leaving `family` negative, so ok() covers
// allocation, connection and the nl80211 lookup. Check it before any dump.
struct Socket {
    nl_sock* sock = nullptr;
    int family = -1;
    Socket() {
        sock = nl_socket_alloc();
        if (!sock) return;
        if (genl_connect(sock) < 0) return;
        family = genl_ctrl_resolve(sock, "nl80211");
    }
    ~Socket() {
        if (sock) nl_socket_free(sock);
    }
    bool ok() const { return sock && family >= 0; }
};

// Sends one dump request and runs `handler` on every answer.
bool dump(Socket& s, uint8_t command, int ifindex, int (*handler)(nl_msg*, void*), void* arg) {
    nl_msg* msg = nlmsg_alloc();
    if (!msg) return false;
    bool ok = genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, s.family, 0, NLM_F_DUMP, command, 0) != nullptr;
    // An index of 0 leaves the attribute out, so the request covers all interfaces.
    if (ok && ifindex > 0) ok = nla_put_u32(msg, NL80211_ATTR_IFINDEX, static_cast<uint32_t>(ifindex)) == 0;
    // Replaces the handler of the previous dump on this socket, so it must be set before each
    // receive.
    if (ok) ok = nl_socket_modify_cb(s.sock, NL_CB_VALID, NL_CB_CUSTOM, handler, arg) == 0;
    if (ok) ok = nl_send_auto(s.sock, msg) >= 0;
    nlmsg_free(msg);
    if (!ok) return false;
    // Handlers run inside this call, so `arg` need only live until it returns.
    return nl_recvmsgs_default(s.sock) >= 0;
}

// Collects the index of each interface in station mode; other types and incomplete answers are
// passed over.
int onInterface(nl_msg* msg, void* arg) {
    auto* stations = static_cast<std::vector<int>*>(arg);
    nlattr* tb[NL80211_ATTR_MAX + 1];
    auto* header = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
    nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(header, 0), genlmsg_attrlen(header, 0), nullptr);
    if (tb[NL80211_ATTR_IFINDEX] && tb[NL80211_ATTR_IFTYPE] &&
        nla_get_u32(tb[NL80211_ATTR_IFTYPE]) == NL80211_IFTYPE_STATION)
        stations->push_back(static_cast<int>(nla_get_u32(tb[NL80211_ATTR_IFINDEX])));
    return NL_OK;
}

int onBss(nl_msg* msg, void* arg) {
    auto* out = static_cast<std::vector<WlanBss>*>(arg);
    nlattr* tb[NL80211_ATTR_MAX + 1];
    auto* header = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
    nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(header, 0), genlmsg_attrlen(header, 0), nullptr);
    // Attributes absent from the message are null after parsing. Skipping drops this entry only;
    // the dump goes on.
    if (!tb[NL80211_ATTR_BSS]) return NL_SKIP;
    nlattr* bss[NL80211_BSS_MAX + 1];
    if (nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], nullptr) != 0) return NL_SKIP;
    // The length check protects the six-byte copy below.
    if (!bss[NL80211_BSS_BSSID] || nla_len(bss[NL80211_BSS_BSSID]) < 6) return NL_SKIP;

    WlanBss entry;
    std::memcpy(entry.bssid, nla_data(bss[NL80211_BSS_BSSID]), 6);
    // The attribute is in MHz and the offset in kHz: 2412 becomes 2412000. This must be set before
    // the elements are parsed, because the PHY choice reads the band from it.
    if (bss[NL80211_BSS_FREQUENCY])
        entry.centerFrequencyKhz = nla_get_u32(bss[NL80211_BSS_FREQUENCY]) * 1000u;
    if (bss[NL80211_BSS_FREQUENCY_OFFSET])
        entry.centerFrequencyKhz += nla_get_u32(bss[NL80211_BSS_FREQUENCY_OFFSET]);
    if (bss[NL80211_BSS_CAPABILITY]) entry.capability = nla_get_u16(bss[NL80211_BSS_CAPABILITY]);
    entry.bssType = (entry.capability & kCapabilityIbss) ? kBssTypeIndependent : kBssTypeInfrastructure;
    if (bss[NL80211_BSS_SIGNAL_MBM]) {
        // The value is signed hundredths of a dBm carried in an unsigned attribute, hence the cast
        // before dividing: -6550 gives -65, which is a quality of 70.
        entry.rssiDbm = static_cast<int32_t>(nla_get_u32(bss[NL80211_BSS_SIGNAL_MBM])) / 100;
        entry.linkQuality = linkQualityFromDbm(entry.rssiDbm);
    }
    if (bss[NL80211_BSS_STATUS]) {
        const uint32_t status = nla_get_u32(bss[NL80211_BSS_STATUS]);
        entry.associated =
            status == NL80211_BSS_STATUS_ASSOCIATED || status == NL80211_BSS_STATUS_IBSS_JOINED;
    }
    // The beacon's elements are used only when the general set is absent.
    nlattr* ies = bss[NL80211_BSS_INFORMATION_ELEMENTS] ? bss[NL80211_BSS_INFORMATION_ELEMENTS]
                                                        : bss[NL80211_BSS_BEACON_IES];
    if (ies)
        parseInformationElements(static_cast<const uint8_t*>(nla_data(ies)),
                                 static_cast<size_t>(nla_len(ies)), &entry);
    out->push_back(std::move(entry));
    return NL_OK;
}

}  // namespace

// Linear between -100 dBm (0) and -50 dBm (100), and clamped outside that range.
int linkQualityFromDbm(int dbm) { return std::clamp(2 * (dbm + 100), 0, 100); }

// Walks id, length, body records; a three-byte body moves `pos` from 0 to 5. `pos` never passes
// `size`, so the unsigned subtraction cannot wrap. Results are added to `bss`, whose frequency
// must already be set.
void parseInformationElements(const uint8_t* data, size_t size, WlanBss* bss) {
    bool ht = false, vht = false, he = false, ofdmRate = false;
    size_t pos = 0;
    while (data && size - pos >= 2) {
        const uint8_t id = data[pos];
        const size_t length = data[pos + 1];
        // A record that claims more than is left ends the walk; what was read before it is kept.
        if (length > size - pos - 2) break;
        const uint8_t* body = data + pos + 2;
        switch (id) {
            case kIeSsid:
                // An SSID has at most 32 bytes, so a longer one is ignored. It is copied by length
                // because it may contain zero bytes.
                if (length <= 32) bss->ssid.assign(reinterpret_cast<const char*>(body), length);
                break;
            case kIeRates:
            case kIeExtendedRates:
                for (size_t i = 0; i < length; ++i) {
                    bss->rates.push_back(body[i]);
                    // Rates count in 500 kbit/s steps and the top bit only marks a basic rate:
                    // 0x96 masks to 22, exactly 11 Mbit/s, and does not count, while 0x24 is 36,
                    // or 18 Mbit/s, and does. The stored byte keeps the mark.
                    if ((body[i] & 0x7F) > 22) ofdmRate = true;  // above 11 Mbit/s
                }
                break;
            case kIeHtCapabilities:
                ht = true;
                break;
            case kIeVhtCapabilities:
                vht = true;
                break;
            case kIeExtension:
                if (length >= 1 && body[0] == kIeExtHeCapabilities) he = true;
                break;
            default:
                break;
        }
        pos += 2 + length;
    }
    // An unknown frequency of 0 is not taken as 2.4 GHz, so without HT, VHT or HE it ends up as
    // OFDM.
    const bool band24 = bss->centerFrequencyKhz > 0 && bss->centerFrequencyKhz < 3000000;
    // Newest first, because a newer network also announces the older capabilities.
    if (he) {
        bss->phyType = kPhyTypeHe;
    } else if (vht) {
        bss->phyType = kPhyTypeVht;
    } else if (ht) {
        bss->phyType = kPhyTypeHt;
    } else if (!band24) {
        bss->phyType = kPhyTypeOfdm;
    } else {
        bss->phyType = ofdmRate ? kPhyTypeErp : kPhyTypeHrDsss;
    }
}

// No value means the socket or the interface list failed; an empty vector means no station
// interface or no known network. It reads results the kernel already holds and starts no scan.
std::optional<std::vector<WlanBss>> readWlanScan() {
    Socket socket;
    if (!socket.ok()) return std::nullopt;
    std::vector<int> stations;
    if (!dump(socket, NL80211_CMD_GET_INTERFACE, 0, onInterface, &stations)) return std::nullopt;
    std::vector<WlanBss> all;
    // A failed dump does not discard the other interfaces' networks. One seen by two interfaces is
    // listed twice.
    for (int ifindex : stations) dump(socket, NL80211_CMD_GET_SCAN, ifindex, onBss, &all);
    return all;
}

}  // namespace morva::platform
