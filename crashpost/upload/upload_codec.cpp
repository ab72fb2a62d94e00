/*
 * Packs values for upload and reads the server's reply. Packing applies RC4, then Base64, then URL
 * escaping, and DecryptPayload undoes these in reverse order. ParseCmd3Reply splits the body into
 * two named parts, decrypts one of them and splits the result again with the same parser. The
 * decoders skip or copy input they cannot read instead of failing, so it is left to the parsing
 * steps to reject a damaged reply.
 */
#include "crashpost/upload/upload_codec.h"

#include "crashpost/base/text_encoding.h"
#include "crashpost/base/text_utf.h"
#include "crashpost/base/tool_logger.h"

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace crashpost {

const char kDefaultUploadRc4Key[] = "QWPRTZNVBYCLUFGQWPRTZNVBYCLUFGQWPRTZN";

namespace {

constexpr char kTag[] = "crashpost";

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    // A plus sign that was turned into a space on the way still counts as 62.
    if (c == '+' || c == ' ') return 62;
    if (c == '/') return 63;
    return -1;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string Rc4(const std::string& bytes, const std::string& key) {
    // An empty key leaves the bytes as they are, and the modulo below needs a length above zero.
    if (key.empty()) return bytes;
    uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + static_cast<uint8_t>(key[static_cast<size_t>(i) % key.size()])) & 0xFF;
        std::swap(s[i], s[j]);
    }
    std::string out(bytes.size(), '\0');
    // Every call starts the key stream anew, so applying the function twice with the same key
    // gives the input back.
    int i = 0, j = 0;
    for (size_t n = 0; n < bytes.size(); ++n) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        out[n] = static_cast<char>(static_cast<uint8_t>(bytes[n]) ^ s[(s[i] + s[j]) & 0xFF]);
    }
    return out;
}

std::string Base64Decode(const std::string& text) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=' || c == '\0') break;
        const int v = base64Value(c);
        if (v < 0) continue;
        // Older bits may shift out at the top, because only the lowest `bits` of them are still
        // needed. "QUI=" gives 18 bits: "A", "B" and two left over, which are dropped.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::string UrlDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape that is cut off or not hexadecimal is copied as it stands: "%41" gives "A",
        // while "%4" at the end stays "%4". A plus sign is not turned into a space.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi << 4 | lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string EncryptPayload(const std::string& text, const std::string& key) {
    return EncodeValue(Rc4(text, key));
}

std::string DecryptPayload(const std::string& encoded, const std::string& key) {
    return Rc4(Base64Decode(UrlDecode(encoded)), key);
}

std::string EncodeValue(const std::string& bytes) {
    // Base64 text can hold "+", "/" and "=", which have meanings of their own in a form body, so
    // escaping comes second.
    return urlEncode(base64Encode(bytes.data(), bytes.size()));
}

std::string CutUtf8(const std::string& text, size_t maxBytes) {
    const size_t valid = validUtf8Prefix(text.data(), text.size());
    size_t end = std::min(valid, maxBytes);
    // Step back to the start of a character.
    while (end > 0 && end < valid && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Values go in unescaped, so one that may hold "&" has to pass through EncodeValue first.
std::string FieldText(const UploadFields& fields) {
    std::string out;
    for (const auto& field : fields) {
        if (!out.empty()) out += '&';
        out += field.first;
        out += '=';
        out += field.second;
    }
    return out;
}

std::string FieldSizes(const UploadFields& fields) {
    std::string out;
    for (const auto& field : fields) {
        if (!out.empty()) out += ' ';
        out += field.first + "(" + std::to_string(field.second.size()) + ")";
    }
    return out;
}

bool ParseKeyValueA(const std::string& text, const char* name1, const char* name2, std::string& value1,
                    std::string& value2) {
    // The added "&" closes the last part too, so the find below always succeeds.
    const std::string all = text + "&";
    size_t start = 0;
    int parts = 0;
    bool ok = false;
    while (start < all.size()) {
        const size_t amp = all.find('&', start);
        const std::string part = all.substr(start, amp - start);
        start = amp + 1;
        // An empty third part counts as well, so a text with two good parts and a trailing "&"
        // fails.
        if (parts == 2) {
            ok = false;  // a third part
            break;
        }
        const size_t eq = part.find('=');
        if (eq == std::string::npos) break;
        const std::string name = part.substr(0, eq);
        if (strcasecmp(name.c_str(), name1) == 0) {
            // Only the first "=" splits, so Base64 padding stays in the value. Values may already
            // be filled in when the call returns false.
            value1 = part.substr(eq + 1);
        } else if (strcasecmp(name.c_str(), name2) == 0) {
            value2 = part.substr(eq + 1);
        } else {
            break;
        }
        ++parts;
        ok = parts == 2;
    }
    if (!ok) Log(kTag, "ParseKeyValueA failed: %zu bytes.", text.size());
    return ok;
}

Cmd3Reply ParseCmd3Reply(const std::string& body, const std::string& key) {
    Cmd3Reply reply;
    std::string keyText, data;
    if (!ParseKeyValueA(body, "key", "data", keyText, data)) {
        Log(kTag, "解析CMD3 ACK的key&data失败");
        return reply;
    }
    const long keyNumber = atol(keyText.c_str());
    if (keyNumber != 1) {
        Log(kTag, "未知的CMD3 ACK key (%lu)", static_cast<unsigned long>(keyNumber));
        return reply;
    }
    const std::string text = DecryptPayload(data, key);
    if (text.empty()) {
        Log(kTag, "解密服务器数据失败");
        return reply;
    }
    Log(kTag, "decrypted text: %zu bytes", text.size());
    std::string nRet, config;
    // Text decrypted with the wrong key normally fails here. Config must be present, though its
    // value is not kept.
    if (!ParseKeyValueA(text, "nRet", "Config", nRet, config)) {
        Log(kTag, "解析nRet&config失败");
        return reply;
    }
    // Set only after every step has passed; each earlier return leaves the reply in its default
    // state.
    reply.readable = true;
    reply.nRet = atoi(nRet.c_str());
    return reply;
}

}  // namespace crashpost
