#pragma once

// The tool's two command-line helpers: splitting a command line into tokens
// (the restart arguments, the logger's options) and reading an unsigned
// 32-bit number in decimal or, after "0x", hexadecimal.

#include <string>
#include <vector>

namespace crashpost {

// Appends the tokens of `text` to `tokens`. Blanks (space, tab) outside
// double quotes separate tokens; a double quote at the start or after a
// space opens a quoted token that the next double quote closes (a tab
// before it does not count: the quote is then part of the word); two
// double quotes together are dropped with the word gathered before them; a
// quote inside a word is an ordinary character. The last token, also an
// unclosed quoted one, is trimmed of blanks; the others are not. Tokens
// never keep their delimiting quotes. Works on UTF-8 bytes: every
// delimiter is ASCII.
void splitCommandLine(const std::string& text, std::vector<std::string>& tokens);

// True when the whole of `text` (blanks around it allowed, one leading "+")
// is one number that fits in 32 bits; "0x" or "0X" starts hexadecimal
// digits. A text with no digits after the prefix reads as 0 (true); a null
// or empty text is false. `value` holds the number read so far in every
// case, wrapped when it overflowed.
bool parseUnsignedText(const char* text, unsigned& value);

}  // namespace crashpost
