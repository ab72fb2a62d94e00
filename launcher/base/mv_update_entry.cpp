/*
 * Turns the cloud configuration's update entry into an MVUpdateEntry and supplies the version and
 * address rules used with it. ReadUpdateEntry is the strict reader for a fresh answer,
 * ReadStoredUpdateEntry the lenient one for remembered data; both take strings through
 * stringMember and the digest through channelDigest. IsOlderVersion compares the numbers
 * readVersion extracts. No state is kept between calls.
 */
#include "launcher/base/mv_update_entry.h"

#include <climits>

#include "launcher/common/mv_logger.h"

namespace MORVA {
namespace Base {
namespace {

// Reads up to four integers the way the service's version texts are
// written; stops at the first part that is not a number (it and the rest
// stay 0). Values beyond the range of int are clamped.
void readVersion(const std::string& text, long long (&parts)[4]) {
    // The parts are cleared first so that an early return leaves the unread ones at 0: "1.2.x.4"
    // gives 1, 2, 0, 0.
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        parts[i] = 0;
    }
    for (int i = 0; i < 4; ++i) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n')) ++pos;
        bool negative = false;
        // A sign counts only at the start of a part. In "1-2" the "-" is consumed as the separator
        // and the second part is 2, while "1.-2" gives -2.
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
        const size_t digitsAt = pos;
        long long value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + (text[pos] - '0');
            // Holding the value at INT_MAX + 1 keeps long digit runs from overflowing long long,
            // and the extra one lets a negative part still reach INT_MIN.
            if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;
            ++pos;
        }
        if (pos == digitsAt) return;
        parts[i] = negative ? -value : value;
        if (parts[i] > INT_MAX) parts[i] = INT_MAX;
        if (parts[i] < INT_MIN) parts[i] = INT_MIN;
        if (pos >= text.size()) return;
        ++pos;  // the separator, whatever it is
    }
}

// The pointer refers into the object and is valid only while that member exists unchanged; null
// covers both a missing member and one of another type.
const std::string* stringMember(const Common::MVVariant& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

std::string channelDigest(const Common::MVVariant& entry, const std::string& channelId) {
    auto hash = entry.find("hashcode");
    if (hash == entry.end() || !hash->is_object()) return std::string();
    auto digest = hash->find(channelId);
    if (digest == hash->end() || !digest->is_string()) return std::string();
    return digest->get<std::string>();
}

}  // namespace

std::string UpdateInfoKey(int build) { return "windows-update-info-" + std::to_string(build); }

bool ReadUpdateEntry(const Common::MVVariant& entry, const std::string& channelId, MVUpdateEntry& out) {
    if (!entry.is_object()) return false;
    const std::string* url = stringMember(entry, "downloadurl");
    const std::string* latest = stringMember(entry, "latestversion");
    auto force = entry.find("forceupdate");
    // The required fields are checked before the first write, so a rejected entry leaves `out`
    // untouched.
    if (url == nullptr || latest == nullptr || force == entry.end() || !force->is_boolean()) return false;
    out.downloadUrl = *url;
    out.latestVersion = *latest;
    out.forceUpdate = force->get<bool>();
    out.md5 = channelDigest(entry, channelId);
    const std::string* notes = stringMember(entry, "whatsnew");
    // Assigned even without notes, so that a reused `out` does not keep the text of an earlier
    // entry.
    out.whatsNew = notes != nullptr ? *notes : std::string();
    return true;
}

void ReadStoredUpdateEntry(const Common::MVVariant& entry, const std::string& channelId, MVUpdateEntry& out) {
    if (!entry.is_object()) return;
    if (const std::string* url = stringMember(entry, "downloadurl")) out.downloadUrl = *url;
    if (const std::string* latest = stringMember(entry, "latestversion")) out.latestVersion = *latest;
    if (const std::string* notes = stringMember(entry, "whatsnew")) out.whatsNew = *notes;
    const std::string digest = channelDigest(entry, channelId);
    // An empty digest means none was found, and the value already in `out` stays.
    if (!digest.empty()) out.md5 = digest;
}

bool IsOlderVersion(const std::string& a, const std::string& b) {
    long long pa[4];
    long long pb[4];
    readVersion(a, pa);
    readVersion(b, pb);
    for (int i = 0; i < 4; ++i) {
        if (pa[i] != pb[i]) return pa[i] < pb[i];
    }
    return false;
}

void ProcessDownloadURL(std::string& url, const std::string& channelId) {
    if (channelId.empty() || channelId == "0") return;
    const size_t exe = url.find(".exe");
    const size_t folder = url.find("installer/");
    if (exe == std::string::npos || folder == std::string::npos || folder > exe) {
        // The rule replaces the later marker first; a folder marker after the
        // file name would be shifted by that replacement.
        Common::MVLogger(Common::MVLogLevel::Error).Stream()
            << "url replace error :" << url << " " << channelId;
        return;
    }
    // Changing the end first keeps `folder` valid. For channel "7", "h/installer/x.exe" becomes
    // "h/installer/x-7.exe" and then "h/installer/7/x-7.exe". A second pass would insert the
    // channel again, so an address must go through once.
    url.replace(exe, 4, "-" + channelId + ".exe");
    url.replace(folder, 10, "installer/" + channelId + "/");
}

}  // namespace Base
}  // namespace MORVA
