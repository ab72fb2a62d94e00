/*
 * Writes flat JSON objects as text and computes the signed url for them. ZdBody keeps its members
 * without the outer braces, so two bodies can be joined with a comma, and text() adds the braces.
 * The signature covers the exact bytes of the body, so a body has to be complete before it is
 * signed.
 */
#include "gamelink/report/zdreport/zd_report_body.h"

#include <openssl/evp.h>

#include <cstdio>

namespace cg {
namespace client {
namespace report {

std::string zdJsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Plain char may be signed. As unsigned, a UTF-8 byte such as 0xC3 is 195, not a negative
        // number below 0x20, and is copied unchanged.
        const unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof(escaped), "\\u%04x", byte);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

void ZdBody::add(const std::string& name, const std::string& value) {
    if (!m_members.empty()) m_members += ',';
    m_members += '"';
    m_members += zdJsonEscape(name);
    m_members += "\":\"";
    m_members += zdJsonEscape(value);
    m_members += '"';
}

void ZdBody::append(const ZdBody& other) {
    // Without this return an empty other would leave a trailing comma.
    if (other.m_members.empty()) return;
    if (!m_members.empty()) m_members += ',';
    m_members += other.m_members;
}

std::string zdSignature(const std::string& tsText, const std::string& signText, const std::string& body) {
    const std::string text = tsText + ":" + signText + ":" + body;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1 || size != 16)
        return std::string();
    // Two digits for each of 16 bytes plus the terminator make 33; each pair overwrites the
    // terminator of the one before.
    char hex[33] = {0};
    for (unsigned int i = 0; i < size; ++i)
        std::snprintf(hex + 2 * i, sizeof(hex) - 2 * i, "%02x", digest[i]);
    return hex;
}

std::string zd_report_sign_url(const std::string& endpoint, const std::string& signText,
                               const std::string& tsText, const std::string& body) {
    return endpoint + "?sign=" + zdSignature(tsText, signText, body) + "&ts=" + tsText;
}

}  // namespace report
}  // namespace client
}  // namespace cg
