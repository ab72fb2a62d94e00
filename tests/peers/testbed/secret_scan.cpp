/*
 * Expands each secret into the byte strings it could appear as, then searches a folder tree for
 * them. findSecrets builds the forms once, walks the folders from an explicit stack instead of
 * recursing, and hands each regular file to scanFile, which searches a sliding window of its
 * bytes. The length of the longest form links the two: it decides how much of one block is carried
 * into the next.
 */
#include "tests/peers/testbed/secret_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

namespace testbed {

namespace {

constexpr size_t kBlockBytes = 1 << 20;

std::string base64(const std::string& bytes, const char* alphabet) {
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts, a byte from 0x80 up would be sign-extended where char is signed and
        // would overwrite its neighbours' bits.
        const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (i < bytes.size()) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
        // One leftover byte gives 2 characters and two give 3. No '=' is added, as inside a longer
        // text other characters would follow.
        const size_t chars = bytes.size() - i + 1;
        for (size_t c = 0; c < chars; ++c) out += alphabet[(v >> (18 - 6 * c)) & 63];
    }
    return out;
}

// The Base64 characters that depend on the secret's bytes alone when it
// starts `shift` bytes into a longer text.
std::string base64Inside(const std::string& secret, int shift, const char* alphabet) {
    const std::string encoded = base64(std::string(static_cast<size_t>(shift), '\0') + secret, alphabet);
    // A character holds 6 bits, so the start is rounded up past those shared with the leading
    // bytes, and the end is rounded down before one shared with what follows. For 3 bytes at shift
    // 1, first is 13 / 6 = 2 and end is 32 / 6 = 5, which keeps characters 2 to 4.
    const size_t first = (8 * shift + 5) / 6;
    const size_t end = 8 * (shift + secret.size()) / 6;
    // A one-byte secret at shift 1 has first and end both 2: no character depends on it alone.
    return end > first ? encoded.substr(first, end - first) : std::string();
}

std::string hex(const std::string& bytes, const char* digits) {
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string urlEncoded(const std::string& bytes, bool everyByte) {
    std::string out;
    for (unsigned char c : bytes) {
        const bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved && !everyByte) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += "0123456789ABCDEF"[c >> 4];
            out += "0123456789ABCDEF"[c & 15];
        }
    }
    return out;
}

// Widens each byte to 16 bits with a zero byte, which is UTF-16 for ASCII text: "ab" becomes 61 00
// 62 00 in little-endian order.
std::string utf16(const std::string& bytes, bool bigEndian) {
    std::string out;
    for (char c : bytes) {
        if (bigEndian) out += '\0';
        out += c;
        if (!bigEndian) out += '\0';
    }
    return out;
}

// Reads the regular file `path` block by block and notes every form found.
bool scanFile(const std::string& path, const std::vector<std::vector<SecretForm>>& forms, size_t longest,
              std::set<std::pair<size_t, std::string>>& found, int& error) {
    // The entry may have been replaced since the caller checked its type: O_NOFOLLOW refuses a
    // link put in its place, and O_NONBLOCK keeps the open of a pipe without a writer from
    // hanging.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    // Holds the tail of the earlier blocks plus the current one. With a longest form of 96 bytes,
    // 95 are carried over, enough for a match that lacks only its last byte.
    std::string window;
    std::string block(kBlockBytes, '\0');
    bool ok = true;
    while (true) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before close, which may change errno.
            error = errno;
            ok = false;
            break;
        }
        if (n == 0) break;
        window.append(block.data(), static_cast<size_t>(n));
        for (size_t s = 0; s < forms.size(); ++s)
            for (const SecretForm& form : forms[s])
                if (window.find(form.bytes) != std::string::npos) found.insert({s, form.name});
        // What may start a match across the next block's edge.
        if (window.size() >= longest) window.erase(0, window.size() - (longest - 1));
    }
    ::close(fd);
    return ok;
}

}  // namespace

std::vector<SecretForm> secretForms(const std::string& secret) {
    static const char* const kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static const char* const kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::vector<SecretForm> forms;
    // Keeps the first name given to a byte string, so "abc", which URL encoding leaves unchanged,
    // is listed only as "plain".
    auto add = [&](const char* name, std::string bytes) {
        if (bytes.empty()) return;
        for (const SecretForm& f : forms)
            if (f.bytes == bytes) return;
        forms.push_back({name, std::move(bytes)});
    };
    if (secret.empty()) return forms;
    add("plain", secret);
    for (int shift = 0; shift < 3; ++shift) {
        add("base64", base64Inside(secret, shift, kStandard));
        add("base64", base64Inside(secret, shift, kUrlSafe));
    }
    add("hex", hex(secret, "0123456789abcdef"));
    add("hex", hex(secret, "0123456789ABCDEF"));
    add("URL-encoded", urlEncoded(secret, false));
    add("URL-encoded", urlEncoded(secret, true));
    add("UTF-16", utf16(secret, false));
    add("UTF-16", utf16(secret, true));
    return forms;
}

SecretScanResult findSecrets(const std::string& folder, const std::vector<std::string>& secrets) {
    namespace fs = std::filesystem;
    std::vector<std::vector<SecretForm>> forms;
    // Starts at 1 so that longest - 1 in scanFile cannot wrap below zero when there are no forms.
    size_t longest = 1;
    for (const std::string& secret : secrets) {
        // An empty secret still takes a place here, with no forms, so that positions match the
        // indexes reported in the findings.
        forms.push_back(secretForms(secret));
        for (const SecretForm& f : forms.back()) longest = std::max(longest, f.bytes.size());
    }
    SecretScanResult result;
    std::vector<std::string>& unread = result.unread;
    // Folders still to read, relative to `folder`; links to folders are not
    // followed.
    std::vector<fs::path> folders{fs::path()};
    while (!folders.empty()) {
        // A copy, because pop_back destroys the element.
        const fs::path relativeFolder = folders.back();
        folders.pop_back();
        std::error_code error;
        fs::directory_iterator it(fs::path(folder) / relativeFolder, error);
        if (error) {
            // One that went away under the walk is no failure.
            if (error != std::errc::no_such_file_or_directory)
                unread.push_back((fs::path(folder) / relativeFolder).string() + ": " + error.message());
            continue;
        }
        for (const fs::directory_iterator end; it != end; it.increment(error)) {
            if (error) break;
            std::error_code statError;
            // Reports a link as a link, not as its target, so the walk cannot loop through a link
            // to a parent folder.
            const fs::file_status status = it->symlink_status(statError);
            const fs::path relative = relativeFolder / it->path().filename();
            if (statError) continue;
            if (fs::is_directory(status)) {
                folders.push_back(relative);
                continue;
            }
            if (!fs::is_regular_file(status)) continue;
            // Names repeat among the forms, so the set turns hits on several Base64 alignments of
            // one secret into one finding.
            std::set<std::pair<size_t, std::string>> found;
            int readError = 0;
            if (!scanFile(it->path().string(), forms, longest, found, readError)) {
                if (readError != ENOENT)
                    unread.push_back(relative.string() + ": " + std::strerror(readError));
                continue;
            }
            ++result.filesRead;
            for (const auto& [secret, form] : found)
                result.findings.push_back({relative.string(), secret, form});
        }
        if (error && error != std::errc::no_such_file_or_directory)
            unread.push_back((fs::path(folder) / relativeFolder).string() + ": " + error.message());
    }
    return result;
}

}  // namespace testbed
