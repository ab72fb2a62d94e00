/*
 * Answers form-style POST requests on loopback over HTTP or HTTPS and keeps what they carried for
 * tests to examine. The handler splits the body, undoes URL encoding, Base64 and RC4, records the
 * request, waits while replies are held, and then sends the reply set for its command. Handlers
 * and test code share the recorded requests, replies and hold flags under one lock, with one
 * condition variable for both directions of waiting. The destructor lets held handlers go before
 * it stops the server and joins its thread.
 */
#include "tests/peers/crash_server/crash_server.h"

#include "tests/support/httplib_server_start.h"

#include <httplib.h>
#include <unzip.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace crash_server {

const char kDefaultRc4Key[] = "QWPRTZNVBYCLUFGQWPRTZNVBYCLUFGQWPRTZN";

namespace {

// The position of a character is its six-bit value: A is 0, a is 26, 0 is 52 and / is 63.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Keeps order and duplicates and decodes nothing: "a=1&b" gives (a, 1) and (b, empty).
std::vector<std::pair<std::string, std::string>> splitPairs(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    // The <= lets a trailing & produce a last, empty pair; empty text likewise gives one empty
    // pair, not none.
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(start, end - start);
        // Only the first = separates, so Base64 padding stays in the value: "Data=QQ==" gives
        // "QQ==".
        const size_t eq = part.find('=');
        if (eq == std::string::npos)
            pairs.emplace_back(part, "");
        else
            pairs.emplace_back(part.substr(0, eq), part.substr(eq + 1));
        start = end + 1;
    }
    return pairs;
}

}  // namespace

bool Request::has(const std::string& name) const {
    for (const auto& f : fields)
        if (f.first == name) return true;
    return false;
}

// The first of several equal names wins. Use has() to tell an empty value from an absent one.
std::string Request::field(const std::string& name) const {
    for (const auto& f : fields)
        if (f.first == name) return f.second;
    return "";
}

// URL decoding comes first because the +, / and = of Base64 may arrive as %2B, %2F and %3D.
std::string Request::decodedField(const std::string& name) const {
    return base64Decode(urlDecode(field(name)));
}

std::vector<std::string> Request::names() const {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.first);
    return out;
}

std::string urlDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A % without two hex digits after it is copied as it stands. A + is not turned into a
        // space, which would damage Base64 text.
        if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string urlEncode(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        // The characters of Base64 that have a meaning in a form, + and =, are not in this set and
        // get escaped, so an encoded value cannot break up the pairs around it.
        if (isalnum(c) || std::string("-_.!~*'()").find(static_cast<char>(c)) != std::string::npos) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string base64Decode(const std::string& text) {
    std::string out;
    unsigned value = 0;
    int bits = -8;
    for (char c : text) {
        const char* at = strchr(kB64, c);
        // strchr also finds the terminator of the alphabet, so a zero byte needs its own test.
        // Characters outside the alphabet, such as line breaks, are skipped.
        if (c == '\0' || at == nullptr) {
            if (c == '=') break;
            continue;
        }
        value = ((value << 6) + static_cast<unsigned>(at - kB64)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

std::string base64Encode(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Three bytes form one 24-bit group, with missing bytes as zero. A lone 'A' is 0x410000,
        // whose upper two sextets are both 16, giving "QQ==".
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kB64[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kB64[v & 63] : '=';
    }
    return out;
}

// Encrypts and decrypts alike, as the keystream is only XORed in. The state is rebuilt on each
// call, so every message starts at the beginning of the keystream. The key must not be empty,
// because its index is taken modulo its size.
std::string rc4(const std::string& bytes, const std::string& key) {
    unsigned char s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
    unsigned j = 0;
    for (int i = 0; i < 256; ++i) {
        j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) % 256;
        std::swap(s[i], s[j]);
    }
    std::string out = bytes;
    unsigned a = 0, b = 0;
    for (char& c : out) {
        a = (a + 1) % 256;
        b = (b + s[a]) % 256;
        std::swap(s[a], s[b]);
        c = static_cast<char>(c ^ s[(s[a] + s[b]) % 256]);
    }
    return out;
}

std::map<std::string, std::string> zipEntries(const std::string& archive) {
    std::map<std::string, std::string> entries;
    // minizip's unzOpen takes a path, so the archive goes through a temporary file, which is
    // removed again below.
    char path[] = "/tmp/crash_server_zip_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return entries;
    const bool written = write(fd, archive.data(), archive.size()) == static_cast<ssize_t>(archive.size());
    close(fd);
    unzFile zip = written ? unzOpen(path) : nullptr;
    if (zip != nullptr) {
        for (int more = unzGoToFirstFile(zip); more == UNZ_OK; more = unzGoToNextFile(zip)) {
            char name[512];
            unz_file_info info;
            if (unzGetCurrentFileInfo(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK)
                break;
            if (unzOpenCurrentFile(zip) != UNZ_OK) break;
            std::string content(info.uncompressed_size, '\0');
            const int got = content.empty()
                                ? 0
                                : unzReadCurrentFile(zip, &content[0], static_cast<unsigned>(content.size()));
            // minizip reports a CRC mismatch on closing, and only after the entry was read to its
            // end, so this follows the full read.
            const bool crcOk = unzCloseCurrentFile(zip) == UNZ_OK;
            if (got != static_cast<int>(content.size()) || !crcOk) {
                // One damaged entry discards those already read, so a partly good archive is not
                // mistaken for a complete one.
                entries.clear();
                break;
            }
            entries[name] = content;
        }
        unzClose(zip);
    }
    unlink(path);
    return entries;
}

// An empty identity converts to false, which selects the plain HTTP server below.
CrashServer::CrashServer(std::string rc4Key) : CrashServer(test_support::TlsIdentity(), std::move(rc4Key)) {}

CrashServer::CrashServer(const test_support::TlsIdentity& tls, std::string rc4Key)
    : m_key(std::move(rc4Key)),
      m_tls(static_cast<bool>(tls)),
      m_server(tls ? new httplib::SSLServer(tls.certificate.get(), tls.key.get()) : new httplib::Server) {
    m_server->Post(".*", [this](const httplib::Request& in, httplib::Response& out) {
        Request request;
        request.path = in.path;
        request.rawBody = in.body;
        const auto outer = splitPairs(in.body);
        // The body must be exactly these two pairs in this order. Anything else is still recorded,
        // with decoded false and no fields, and its command is then the empty string.
        if (outer.size() == 2 && outer[0].first == "Key" && outer[1].first == "Data") {
            request.decoded = true;
            request.key = outer[0].second;
            const std::string text = rc4(base64Decode(urlDecode(outer[1].second)), m_key);
            request.fields = splitPairs(text);
        }
        const std::string cmd = request.field("Cmd");
        std::unique_lock<std::mutex> lock(m_lock);
        // Recorded before the wait, so a test can see a request whose reply is being held.
        m_requests.push_back(request);
        m_changed.notify_all();
        // The wait gives up the lock, so other requests and the test's calls carry on meanwhile.
        // Either kind of hold is enough to keep the reply back, and m_ending overrides both.
        m_changed.wait(lock,
                       [this, &cmd] { return (!m_hold && m_heldCommands.count(cmd) == 0) || m_ending; });
        // Looked up after the wait, so a reply set while the request was held is the one sent.
        auto reply = m_replies.find(cmd);
        if (reply != m_replies.end()) {
            out.status = reply->second.first;
            out.set_content(reply->second.second, "text/plain");
        } else {
            out.status = 200;
        }
    });
    if (!m_server->is_valid()) return;  // port() stays 0
    m_port = m_server->bind_to_any_port("127.0.0.1");
    test_support::startHttplibServer(*m_server, m_thread, std::chrono::seconds(30), &m_connections);
}

CrashServer::~CrashServer() {
    // Called outside the block below because it takes the same non-recursive lock itself.
    releaseHeld();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Unlike the hold flags this is never reset, so a request that arrives during shutdown
        // does not wait either. A handler left waiting would keep the join below from returning.
        m_ending = true;
        m_changed.notify_all();
    }
    m_server->stop();
    if (m_thread.joinable()) m_thread.join();
}

std::string CrashServer::url(const std::string& path) const {
    return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port) + path;
}

void CrashServer::setReply(const std::string& cmd, int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_replies[cmd] = {status, body};
}

// Applies RC4, Base64 and URL encoding, the reverse of what the handler undoes in a request, with
// the same server key.
std::string CrashServer::cmd3Reply(const std::string& text, int key, bool dataFirst) const {
    const std::string keyPair = "key=" + std::to_string(key);
    const std::string dataPair = "data=" + urlEncode(base64Encode(rc4(text, m_key)));
    return dataFirst ? dataPair + "&" + keyPair : keyPair + "&" + dataPair;
}

void CrashServer::holdReplies(bool hold) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_hold = hold;
    m_changed.notify_all();
}

// Independent of holdReplies: ending the general hold leaves the commands named here held, and
// releaseHeld() clears both.
void CrashServer::holdRepliesTo(const std::string& cmd, bool hold) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (hold)
        m_heldCommands.insert(cmd);
    else
        m_heldCommands.erase(cmd);
    m_changed.notify_all();
}

void CrashServer::releaseHeld() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_hold = false;
    m_heldCommands.clear();
    m_changed.notify_all();
}

// Returns a copy, so the caller can go through it while more requests arrive.
std::vector<Request> CrashServer::requests() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
}

bool CrashServer::waitForRequests(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_requests.size() >= count; });
}

std::vector<Request> CrashServer::requestsOf(const std::string& cmd) const {
    std::vector<Request> out;
    // Works on the copy from requests(), which takes the lock itself; holding m_lock around this
    // loop would deadlock.
    for (const Request& r : requests())
        if (r.field("Cmd") == cmd) out.push_back(r);
    return out;
}

}  // namespace crash_server
