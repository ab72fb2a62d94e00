/*
 * Derives a number below 2^28 from facts of the machine: one network adapter's address, the first
 * disk's model and the processor's brand text. Interfaces with an IPv4 address are read from sysfs
 * into records, filtered by the words in their descriptions and cut down to one, whose address is
 * joined to the other texts, hashed with MD5 and folded. Folder entries are sorted and ties go to
 * the first record, so the result does not hang on listing order. A change to the word lists, the
 * order of the texts or the fold can give a machine a different number.
 */
#include "crashpost/upload/machine_id.h"

#include "crashpost/base/tool_logger.h"

#include <cpuid.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace crashpost {
namespace {

constexpr char kTag[] = "crashpost";

// Changes ASCII letters only, so the bytes above 0x7F in wired's word list still match and the
// locale has no say.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A file that cannot be opened gives an empty string, which callers treat as a missing fact. The
// cut comes before the trailing white space is removed.
std::string firstLine(const std::string& path, size_t limit = 256) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    if (line.size() > limit) line.resize(limit);
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.' && names.size() < 4096) names.push_back(e->d_name);
        closedir(dir);
    }
    // readdir promises no order, while ReadDiskModel takes the first usable name and ChooseAdapter
    // keeps the first of equal addresses.
    std::sort(names.begin(), names.end());
    return names;
}

bool dropped(const MacAdapterRecord& r) {
    const std::string d = lower(r.description);
    if (d.find("vmware") != std::string::npos || d.find("ppp/slip") != std::string::npos ||
        d.find("loopback") != std::string::npos)
        return true;
    // The address bytes are compared as text: 44 45 53 54 at the start spells "DEST".
    const char* a = reinterpret_cast<const char*>(r.address);
    if (memcmp(a, "DEST", 4) == 0 || memcmp(a, "\0SE", 3) == 0) return true;
    static const uint8_t kZero[8] = {};
    if (memcmp(r.address, kZero, 8) == 0) return true;
    // Built with an explicit length, so a zero byte inside the address does not end the search
    // early.
    return std::string(a, 8).find("RAS") != std::string::npos;
}

bool wired(const MacAdapterRecord& r) {
    static const char* const kWords[] = {
        "usb",  "wifi",  "wi-fi", "wireless", "\xCE\xDE\xCF\xDF", "bluetooth", "\xC0\xB6\xD1\xC0",
        "cdma", "ev-do", " 3g ",  "gmcc"};
    // One word anywhere in the description is enough to rule a record out. " 3g " needs a space on
    // both sides, so it does not match at either end of the text.
    const std::string d = lower(r.description);
    for (const char* w : kWords)
        if (d.find(w) != std::string::npos) return false;
    return true;
}

}  // namespace

void FilterAdapters(std::vector<MacAdapterRecord>& records) {
    if (records.size() < 2) return;
    std::vector<MacAdapterRecord> kept;
    for (const auto& r : records)
        if (!dropped(r)) kept.push_back(r);
    if (!kept.empty()) records = kept;
}

void ChooseAdapter(std::vector<MacAdapterRecord>& records) {
    if (records.size() < 2) return;
    std::vector<const MacAdapterRecord*> candidates;
    for (const auto& r : records)
        if (wired(r)) candidates.push_back(&r);
    if (candidates.empty())
        for (const auto& r : records) candidates.push_back(&r);
    const MacAdapterRecord* best = candidates[0];
    for (const MacAdapterRecord* c : candidates)
        if (memcmp(c->address, best->address, 8) < 0) best = c;
    // Copied first, because best points into the vector that assign overwrites.
    const MacAdapterRecord chosen = *best;
    records.assign(1, chosen);
}

std::vector<MacAdapterRecord> ReadAdapters(const std::string& sysRoot,
                                           const std::vector<std::string>* ipv4Names) {
    std::vector<MacAdapterRecord> records;
    const std::string base = sysRoot + "/sys/class/net/";
    for (const std::string& name : entriesOf(base)) {
        if (ipv4Names != nullptr && std::find(ipv4Names->begin(), ipv4Names->end(), name) == ipv4Names->end())
            continue;
        const std::string folder = base + name + "/";
        MacAdapterRecord r;
        r.name = name;
        r.type = static_cast<uint32_t>(atoi(firstLine(folder + "type").c_str()));
        // All six bytes must parse, otherwise the address stays zero and dropped rejects the
        // record. The last two of the eight address bytes are not written here and stay zero.
        unsigned bytes[6] = {};
        if (sscanf(firstLine(folder + "address").c_str(), "%x:%x:%x:%x:%x:%x", &bytes[0], &bytes[1],
                   &bytes[2], &bytes[3], &bytes[4], &bytes[5]) == 6)
            for (int i = 0; i < 6; ++i) r.address[i] = static_cast<uint8_t>(bytes[i]);
        char driver[PATH_MAX];
        const ssize_t n = readlink((folder + "device/driver").c_str(), driver, sizeof(driver) - 1);
        std::string words = n > 0 ? std::string(driver, static_cast<size_t>(n)) : std::string();
        // Keeps the base name of the link's target: "../../bus/pci/drivers/e1000e" gives "e1000e".
        // Without a slash, npos + 1 wraps to 0 and the whole text stays.
        words = words.substr(words.rfind('/') + 1);
        struct stat info;
        if (stat((folder + "wireless").c_str(), &info) == 0 ||
            stat((folder + "phy80211").c_str(), &info) == 0)
            words += " wireless";
        if (lstat((folder + "device").c_str(), &info) != 0) words += " virtual";
        // Turns the numeric interface type into the words that dropped searches for.
        if (r.type == 772) words += " loopback";
        if (r.type == 512) words += " ppp/slip";
        r.description = words.substr(0, 131);
        records.push_back(r);
    }
    return records;
}

std::string ReadDiskModel(const std::string& sysRoot) {
    for (const std::string& disk : entriesOf(sysRoot + "/sys/block")) {
        if (disk.compare(0, 4, "loop") == 0 || disk.compare(0, 3, "ram") == 0 ||
            disk.compare(0, 2, "zr") == 0 || disk.compare(0, 2, "dm") == 0 || disk.compare(0, 2, "md") == 0)
            continue;
        // The first name that is not skipped decides, even when its model is empty; later disks
        // are not tried. With loop0, nvme0n1 and sda, only nvme0n1 is read.
        const std::string model = firstLine(sysRoot + "/sys/block/" + disk + "/device/model", 1024);
        return !model.empty() && isalnum(static_cast<unsigned char>(model[0])) ? model : std::string();
    }
    return "";
}

std::string CpuBrandString() {
    // Three leaves of 16 bytes fill 48, and the 49th byte stays zero to end the string.
    char brand[49] = {};
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
        unsigned regs[4] = {};
        if (!__get_cpuid(0x80000002 + leaf, &regs[0], &regs[1], &regs[2], &regs[3])) return "";
        memcpy(brand + leaf * 16, regs, 16);
    }
    return brand;
}

std::string MacText(const MacAdapterRecord& record) {
    // Sixteen digits and a terminator. Each snprintf also writes a terminator, which the next pair
    // overwrites.
    char text[17];
    for (int i = 0; i < 8; ++i) snprintf(text + i * 2, 3, "%02X", record.address[i]);
    return text;
}

uint32_t MachineIdOf(const std::string& disk, const std::string& cpu, const std::string& macText,
                     std::string* digestText) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Joined without separators, and a missing fact simply adds nothing, so the order here is part
    // of the identifier.
    const std::string all = disk + cpu + macText;
    EVP_Digest(all.data(), all.size(), digest, &length, EVP_md5(), nullptr);
    uint32_t h = 0;
    for (unsigned i = 0; i < 16; ++i) {
        h = h * 16 + digest[i];
        // Clears the top four bits and folds them into bits 4 to 7, which keeps h below 2^28. For
        // h = 0x1234567 and the byte 0x89, the sum is 0x123456F9 and the result 0x023456E9.
        if (h > 0x0FFFFFFF) h ^= (h >> 28) * 0x10000010;
    }
    if (digestText != nullptr) {
        digestText->clear();
        char hex[3];
        for (unsigned i = 0; i < 16; ++i) {
            snprintf(hex, sizeof(hex), "%02X", digest[i]);
            *digestText += hex;
        }
    }
    return h;
}

uint32_t GenerateMachineId() {
    std::vector<std::string> ipv4;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next)
            if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET && a->ifa_name != nullptr)
                ipv4.push_back(a->ifa_name);
        freeifaddrs(list);
    }
    // When getifaddrs fails the list is empty but not null, so no adapter is read and the MAC text
    // is empty.
    std::vector<MacAdapterRecord> adapters = ReadAdapters("", &ipv4);
    // Must run before ChooseAdapter: a loopback record has no word that rules it out as wired, and
    // its all-zero address would win as the smallest.
    FilterAdapters(adapters);
    ChooseAdapter(adapters);
    const std::string mac = adapters.empty() ? std::string() : MacText(adapters[0]);
    const std::string description = adapters.empty() ? std::string() : adapters[0].description;
    const std::string disk = ReadDiskModel("");
    const std::string cpu = CpuBrandString();
    std::string digest;
    const uint32_t mid = MachineIdOf(disk, cpu, mac, &digest);
    Log(kTag,
        "CMIDGenerator::Generate\r\nMAC: %s (%s)\r\nHarddiskID: %s\r\nCPUTrademark: %s\r\n\r\nGUID: "
        "%s\r\nMID: %u",
        mac.c_str(), description.c_str(), disk.c_str(), cpu.c_str(), digest.c_str(), mid);
    return mid;
}

}  // namespace crashpost
