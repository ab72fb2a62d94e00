#pragma once

// The flat JSON bodies of the signed reports and their signature.

#include <string>

namespace cg {
namespace client {
namespace report {

// A JSON object on one line whose members are all strings, written in the
// order they are added: {"name":"value","name":"value"}. Names and values
// are escaped: '"' and '\' get a backslash, control characters their short
// escape or \u00XX; every other byte stays as it is.
class ZdBody {
public:
    void add(const std::string& name, const std::string& value);
    // Appends the members of other (a common part, possibly empty).
    void append(const ZdBody& other);
    bool empty() const { return m_members.empty(); }
    std::string text() const { return "{" + m_members + "}"; }

private:
    std::string m_members;
};

std::string zdJsonEscape(const std::string& text);

// MD5 of tsText ":" signText ":" body as 32 lower-case hex digits; "" when
// the digest cannot be computed.
std::string zdSignature(const std::string& tsText, const std::string& signText, const std::string& body);

// endpoint "?sign=" signature "&ts=" tsText.
std::string zd_report_sign_url(const std::string& endpoint, const std::string& signText,
                               const std::string& tsText, const std::string& body);

}  // namespace report
}  // namespace client
}  // namespace cg
