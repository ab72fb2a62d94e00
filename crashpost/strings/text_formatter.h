#pragma once

// Fills "$Name$" placeholders of the tool's texts. In a text: "$$" is one
// "$"; "$" and a letter or "_" start a name of letters, digits, "." and "_"
// that a "$" ends, replaced by its variable (nothing when unset; names are
// case-sensitive); "$<digits><" opens and "$>" closes a numbered section,
// whose markup goes and whose text stays. Anything else after a "$", or a
// name that the text ends inside, ends the result there.

#include <map>
#include <string>

namespace crashpost {

class CTextFormatter {
public:
    // A null text counts as empty.
    void setVariable(const std::string& name, const char* text);
    std::string format(const std::string& text) const;

private:
    std::map<std::string, std::string> m_variables;
};

}  // namespace crashpost
