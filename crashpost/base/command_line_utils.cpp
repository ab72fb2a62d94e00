/*
 * Splits a command line into tokens in one left-to-right pass, and reads unsigned numbers digit by
 * digit with its own overflow checks. The two public functions do not depend on each other. They
 * share a white-space test that also accepts line breaks, while only space and tab separate
 * tokens.
 */
#include "crashpost/base/command_line_utils.h"

namespace crashpost {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void splitCommandLine(const std::string& text, std::vector<std::string>& tokens) {
    const size_t n = text.size();
    size_t start = 0;
    bool quoted = false;
    size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            if (quoted) {
                tokens.push_back(text.substr(start, i - start));
                quoted = false;
                start = ++i;
            } else if (i + 1 < n && text[i + 1] == '"') {
                // In a""b, start moves from 0 to 3, so the "a" is never pushed and only "b" comes
                // out at the end.
                i += 2;
                start = i;
            } else if (i != 0 && text[i - 1] != ' ') {
                ++i;  // an ordinary character of the word
            } else {
                // The pair case was tested first, so the next character is no quote and a closed
                // quoted token is never empty.
                quoted = true;
                start = ++i;
            }
            continue;
        }
        if (!quoted && isBlank(c)) {
            // After leading blanks or a closing quote i still equals start, and no empty token is
            // pushed.
            if (i > start) tokens.push_back(text.substr(start, i - start));
            while (i < n && isBlank(text[i])) ++i;
            start = i;
            continue;
        }
        ++i;
    }
    if (start < n) {
        std::string last = trimmed(text.substr(start));
        if (!last.empty()) tokens.push_back(last);
    }
}

bool parseUnsignedText(const char* text, unsigned& value) {
    value = 0;
    if (text == nullptr || *text == '\0') return false;
    const char* at = text;
    while (isSpace(*at)) ++at;
    if (*at == '+') ++at;
    bool overflow = false;
    if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
        at += 2;
        for (int digit; (digit = hexDigit(*at)) >= 0; ++at) {
            const unsigned before = value;
            value = before * 16u + static_cast<unsigned>(digit);
            // A value above 0x0FFFFFFF has bits in its top digit that the multiplication by 16
            // shifts out.
            if (before > 0x0FFFFFFFu || value < before) overflow = true;
        }
    } else {
        for (; *at >= '0' && *at <= '9'; ++at) {
            const unsigned before = value;
            value = before * 10u + static_cast<unsigned>(*at - '0');
            // The second test catches what the first lets through: 429496729 followed by 6 wraps
            // to 0.
            if (before > 429496729u || value < before) overflow = true;
        }
    }
    while (isSpace(*at)) ++at;
    return !overflow && *at == '\0';
}

}  // namespace crashpost
