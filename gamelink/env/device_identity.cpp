/*
 * Turns what the firmware and the first fixed disk say about a machine into one text, hashes texts
 * with MD5, and keeps a random id for machines that say nothing. buildHardwareText joins the
 * results of queryProductUuid and joinHardwareRecord, which gets its fields from
 * collectHardwareRecord. It also sets the flag behind anySourceFound, so it has to run before that
 * flag is asked for. The fallback path needs no DeviceIdentity: it takes a config folder, as
 * userConfigHome finds it, and works on the id file there.
 */
#include "gamelink/env/device_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "gamelink/env/env_services.h"
#include "platform/machine/machine_facts.h"
#include "platform/smbios/smbios_table.h"

namespace cg::client::env {

using morva::platform::SmbiosTable;

DeviceIdentity::DeviceIdentity(morva::platform::FileTree files) : m_files(std::move(files)) {}

std::string DeviceIdentity::queryProductUuid() const {
    const std::string uuid = morva::platform::readDmiId(m_files, "product_uuid").value_or("");
    // An all-F UUID means that none is set. Kept as text, it would make buildHardwareText count a
    // source as found on a machine that has no identity at all.
    if (strcasecmp(uuid.c_str(), "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF") == 0) return {};
    return uuid;
}

// Writes just the fields whose source exists and leaves the others as they came in, so pass a
// fresh record. The disk is read first because a missing SMBIOS table ends the method early.
void DeviceIdentity::collectHardwareRecord(HardwareRecord& r) const {
    const auto disks = morva::platform::readFixedDisks(m_files);
    if (!disks.empty()) {
        r.diskSerial = disks[0].serial;
        r.diskVendor = disks[0].vendor;
        r.diskProduct = disks[0].model;
    }
    const SmbiosTable table = SmbiosTable::load(m_files);
    if (table.empty()) return;
    // The hex values are offsets of bytes that hold a string number, not text. Number 0, or an
    // offset past the end of the structure, gives an empty string.
    if (const auto s = table.find(1)) {
        r.sysManufacturer = SmbiosTable::stringAt(*s, 0x04);
        r.sysProduct = SmbiosTable::stringAt(*s, 0x05);
        r.sysVersion = SmbiosTable::stringAt(*s, 0x06);
        r.sysSerial = SmbiosTable::stringAt(*s, 0x07);
        r.sysSku = SmbiosTable::stringAt(*s, 0x19);
        r.sysFamily = SmbiosTable::stringAt(*s, 0x1A);
    }
    if (const auto b = table.find(2)) {
        r.boardManufacturer = SmbiosTable::stringAt(*b, 0x04);
        r.boardProduct = SmbiosTable::stringAt(*b, 0x05);
        r.boardVersion = SmbiosTable::stringAt(*b, 0x06);
        r.boardSerial = SmbiosTable::stringAt(*b, 0x07);
        r.boardAssetTag = SmbiosTable::stringAt(*b, 0x08);
        r.boardLocation = SmbiosTable::stringAt(*b, 0x0A);
    }
}

std::string DeviceIdentity::joinHardwareRecord() const {
    HardwareRecord r;
    collectHardwareRecord(r);
    std::string out;
    // Order and count are part of the id: moving, adding or dropping a field changes the hash of
    // existing machines. Empty fields still write their ';', so an empty record gives thirteen of
    // them.
    for (const std::string* text : {&r.sysManufacturer, &r.sysProduct, &r.sysSerial, &r.sysSku, &r.sysFamily,
                                    &r.diskVendor, &r.diskProduct, &r.diskSerial, &r.boardManufacturer,
                                    &r.boardProduct, &r.boardSerial, &r.boardAssetTag, &r.boardLocation}) {
        out += *text;
        out += ';';
    }
    return out;
}

const std::string& DeviceIdentity::buildHardwareText() {
    // The built text holds at least its fixed labels, so an empty cache can only mean "not built
    // yet".
    if (!m_cache.empty()) return m_cache;
    const std::string uuid = queryProductUuid();
    const std::string info = joinHardwareRecord();
    // The separators are there even when each field is empty, so the record counts as a source
    // only if it holds some other character.
    m_anySource = !uuid.empty() || info.find_first_not_of(';') != std::string::npos;
    m_cache = "HDUUID:" + uuid + ";" + "HDINFO:" + info + ";";
    return m_cache;
}

// Gives an empty string when the digest fails, for instance where the crypto library refuses MD5.
std::string md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16)
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // High half first, so byte 0x0A becomes "0a" and each byte takes two digits.
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 0x0F];
    }
    return out;
}

std::string userConfigHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty value is passed over and HOME decides.
    if (xdg && *xdg == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.config";
    return {};
}

namespace {

// Upper-case digits are refused too, so a file holding them counts as malformed and gets replaced.
bool isDeviceId(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Every failure comes back as an empty string, which callers treat as "no stored id". A good file
// has 33 bytes; a run of 64 or more digits fills the buffer and fails the length check.
std::string readId(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return {};
    std::string text(buffer, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return isDeviceId(text) ? text : std::string();
}

bool makeFolders(const std::string& path) {
    // Starting at index 1 skips the leading slash. "/a/b" makes "/a" and then, once no slash is
    // left, the whole path.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

}  // namespace

std::string loadOrCreateFallbackDeviceId(const std::string& configHome) {
    const std::string folder = configHome.empty() ? std::string() : configHome + "/Norvane/MORVA";
    const std::string path = folder + "/device_id";
    // Without a config home the path would be "/device_id" in the root folder, so nothing is read
    // there.
    if (!folder.empty()) {
        if (std::string stored = readId(path); !stored.empty()) return stored;
    }
    char made[33] = {};
    // The one case that returns an empty id.
    if (envUuid(made) != 0) return {};
    const std::string id(made, 32);
    if (folder.empty() || !makeFolders(folder)) {
        envLog(kLogError, "cg::client::env::loadOrCreateFallbackDeviceId",
               "no config folder to keep the device id");
        return id;
    }
    // Written whole to a private temp file, then linked into place: link()
    // never replaces, so a racing process's id that got there first wins and
    // a reader never sees a partial file.
    std::string temp = folder + "/.device_id.XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return id;
    const std::string line = id + "\n";
    // Flushed before the link, so that the final name does not point at data that a crash could
    // still lose.
    const bool written =
        ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // EEXIST means that another process stored its id first or that the malformed file is still
    // there; readId tells the two apart.
    if (written && ::link(temp.c_str(), path.c_str()) != 0 && errno == EEXIST) {
        if (std::string stored = readId(path); !stored.empty()) {
            ::unlink(temp.c_str());
            return stored;
        }
        // A malformed file is in the way: ours replaces it.
        if (::rename(temp.c_str(), path.c_str()) == 0) {
            // Another process may have replaced the same malformed file in the meantime, so the
            // answer is what the file holds now.
            const std::string stored = readId(path);
            return stored.empty() ? id : stored;
        }
    }
    ::unlink(temp.c_str());
    return id;
}

}  // namespace cg::client::env
