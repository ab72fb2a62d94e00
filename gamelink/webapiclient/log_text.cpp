#include "gamelink/webapiclient/log_text.h"

#include <algorithm>
#include <cctype>

namespace cg {
namespace client {
namespace webapi {
namespace {

constexpr const char* kMask = "***";

bool isSecretName(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    static const char* const kParts[] = {"key",       "token",  "precode", "access_code",
                                         "signature", "secret", "password"};
    for (const char* part : kParts)
        if (name.find(part) != std::string::npos) return true;
    return false;
}

size_t skipBlanks(const std::string& text, size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
        ++at;
    return at;
}

// End of a quoted string starting at the opening quote: the index after the
// closing quote, or the text's end when it was cut.
size_t endOfString(const std::string& text, size_t quote) {
    for (size_t at = quote + 1; at < text.size(); ++at) {
        if (text[at] == '\\') {
            ++at;
        } else if (text[at] == '"') {
            return at + 1;
        }
    }
    return text.size();
}

// Masks the values of secret members ("name": value, or name=value in a
// query) and copies everything else.
std::string maskSecrets(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t nameStart = 0;  // in out: where a query name would begin
    size_t at = 0;
    while (at < text.size()) {
        char c = text[at];
        if (c == '"') {
            size_t end = endOfString(text, at);
            std::string name = text.substr(at + 1, end > at + 1 ? end - at - 2 : 0);
            out.append(text, at, end - at);
            at = end;
            size_t colon = skipBlanks(text, at);
            if (colon < text.size() && text[colon] == ':' && isSecretName(name)) {
                size_t value = skipBlanks(text, colon + 1);
                out.append(text, at, value - at);
                size_t valueEnd = value;
                if (value < text.size() && text[value] == '"') {
                    valueEnd = endOfString(text, value);
                } else {
                    while (valueEnd < text.size() && text[valueEnd] != ',' && text[valueEnd] != '}' &&
                           text[valueEnd] != ']' && text[valueEnd] != ' ')
                        ++valueEnd;
                }
                out += kMask;
                at = valueEnd;
            }
            nameStart = out.size();
            continue;
        }
        if (c == '=') {
            // name=value of a query: the name runs back to '?', '&', a blank or the start.
            std::string name = out.substr(nameStart);
            out += c;
            ++at;
            if (isSecretName(name)) {
                while (at < text.size() && text[at] != '&' && text[at] != ' ' && text[at] != '"') ++at;
                out += kMask;
            }
            continue;
        }
        out += c;
        ++at;
        if (c == '?' || c == '&' || c == ' ') nameStart = out.size();
    }
    return out;
}

}  // namespace

std::string logText(const std::string& text, size_t maxBytes) {
    // Only a prefix is shown: mask a bounded part of a long text.
    const size_t scanned = std::max<size_t>(maxBytes, 4096);
    std::string masked = maskSecrets(text.substr(0, scanned));
    if (masked.size() <= maxBytes && text.size() <= scanned) return masked;
    size_t cut = std::min(maxBytes, masked.size());
    // Back up over UTF-8 continuation bytes so no character is split.
    while (cut > 0 && cut < masked.size() && (static_cast<unsigned char>(masked[cut]) & 0xC0) == 0x80) --cut;
    return masked.substr(0, cut) + "...(" + std::to_string(text.size()) + " bytes)";
}

}  // namespace webapi
}  // namespace client
}  // namespace cg
