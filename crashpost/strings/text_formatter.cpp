/*
 * Expands the "$" markup of a text in one pass from left to right. format copies plain characters
 * and at each "$" lets the next character choose the case; broken markup returns what is built so
 * far. Variables come from setVariable, and a later call for a name replaces the earlier text.
 */
#include "crashpost/strings/text_formatter.h"

namespace crashpost {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void CTextFormatter::setVariable(const std::string& name, const char* text) {
    m_variables[name] = text != nullptr ? text : "";
}

std::string CTextFormatter::format(const std::string& text) const {
    std::string out;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        if (text[i] != '$') {
            out += text[i++];
            continue;
        }
        if (i + 1 >= n) return out;
        const char next = text[i + 1];
        if (next == '$') {
            out += '$';
            i += 2;
        } else if (next == '>') {
            i += 2;
        } else if (isLetter(next) || next == '_') {
            size_t end = i + 1;
            while (end < n &&
                   (isLetter(text[end]) || isDigit(text[end]) || text[end] == '.' || text[end] == '_'))
                ++end;
            // "$App-Name$" stops at the "-" and ends the result here.
            if (end >= n || text[end] != '$') return out;
            auto it = m_variables.find(text.substr(i + 1, end - i - 1));
            // The value goes out as it is and is not scanned again, so a "$" in it stays.
            if (it != m_variables.end()) out += it->second;
            i = end + 1;
        } else if (isDigit(next)) {
            size_t end = i + 1;
            while (end < n && isDigit(text[end])) ++end;
            if (end >= n || text[end] != '<') return out;
            i = end + 1;
        } else {
            return out;
        }
    }
    return out;
}

}  // namespace crashpost
