/*
 * Builds the text of a desktop entry from wide-character inputs and hands it to FileReplace in one
 * piece. The inputs pass null and range checks, conversion to UTF-8, a control character check and
 * a folder check before any quoting starts, so a refused call writes nothing. The command line is
 * encoded in two layers: each argument is quoted by itself, then the joined line is escaped as one
 * value.
 */
#include "launcher/common/mv_utils.h"

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/common/file_replace.h"
#include "launcher/common/mv_string_converter.h"

namespace MORVA {
namespace Common {
namespace {

namespace fs = std::filesystem;

constexpr int kOk = 0;
constexpr int kFailed = 1;

// Bytes are compared as unsigned: with a signed char, the bytes of non-ASCII UTF-8 text would be
// negative and count as below 0x20. A newline let through would end the value and start another
// key.
bool hasControl(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// A value of type string: the backslash is the one character the general
// escape rule needs here (control characters are refused before).
std::string escapeValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// One argument of the Exec key. A literal "%" is doubled, as it would start
// a field code; inside the double quotes '"', '`', '$' and '\' take a
// backslash. The value escape (escapeValue) is applied on top by the caller.
std::string quoteArgument(const std::string& argument, bool always) {
    static const std::string kReserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument has to be written as "", or it would vanish from the command line and
    // shift those after it.
    bool quote = always || argument.empty();
    for (char c : argument)
        if (kReserved.find(c) != std::string::npos) quote = true;
    std::string out;
    if (quote) out += '"';
    for (char c : argument) {
        // "%" is not in kReserved, so it does not cause quoting by itself: 50% becomes 50%%
        // without quotes.
        if (c == '%') {
            out += "%%";
            continue;
        }
        // For a$b the "$" causes quoting and the result is "a\$b"; escapeValue later doubles the
        // backslash, so the file holds "a\\$b".
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

// inPiece tells an empty quoted piece from a run of blanks: a "b c" "" gives three pieces, the
// last one empty. Quotes may open in the middle of a piece, and an unclosed one runs to the end of
// the text. A backslash is an ordinary character here.
std::vector<std::string> splitArguments(const std::string& text) {
    std::vector<std::string> pieces;
    std::string current;
    bool inQuotes = false, inPiece = false;
    for (char c : text) {
        if (c == '"') {
            inQuotes = !inQuotes;
            inPiece = true;
        } else if ((c == ' ' || c == '\t') && !inQuotes) {
            if (inPiece) pieces.push_back(current);
            current.clear();
            inPiece = false;
        } else {
            current += c;
            inPiece = true;
        }
    }
    if (inPiece) pieces.push_back(current);
    return pieces;
}

}  // namespace

int MVUtils::CreateMORVAShortCut(std::wstring target, std::wstring linkPath, std::wstring arguments,
                                 std::wstring iconPath) {
    return CreateShortCutEx(target.c_str(), arguments.c_str(), linkPath.c_str(), L"", 0, L"",
                            iconPath.c_str(), 0);
}

int MVUtils::CreateShortCutEx(const wchar_t* target, const wchar_t* arguments, const wchar_t* linkPath,
                              const wchar_t* description, int showCommand, const wchar_t* workingFolder,
                              const wchar_t* iconPath, int iconIndex) {
    // The pointers are tested before the conversions below use them. Only the target and the link
    // path must be non-empty.
    if (!target || !*target || !linkPath || !*linkPath || !arguments || !description || !workingFolder ||
        !iconPath || showCommand < 0 || iconIndex < 0)
        return kFailed;
    const std::string targetText = MVStringConverter::Utf16ToUtf8(target);
    const std::string argumentText = MVStringConverter::Utf16ToUtf8(arguments);
    const std::string descriptionText = MVStringConverter::Utf16ToUtf8(description);
    const std::string folderText = MVStringConverter::Utf16ToUtf8(workingFolder);
    const std::string iconText = MVStringConverter::Utf16ToUtf8(iconPath);
    const fs::path link(MVStringConverter::Utf16ToUtf8(linkPath));
    // The name goes into the entry as a value, so it takes part in the control character check.
    // "/a/Game.desktop" gives "Game".
    const std::string name = link.stem().string();
    for (const std::string* text :
         {&targetText, &argumentText, &descriptionText, &folderText, &iconText, &name})
        if (hasControl(*text)) return kFailed;
    std::error_code ec;
    // A bare file name has no parent path and is checked against the current folder. With ec, a
    // failing status check reads as "no folder" instead of throwing.
    const fs::path folder = link.has_parent_path() ? link.parent_path() : fs::path(".");
    if (name.empty() || !fs::is_directory(folder, ec)) return kFailed;

    std::string exec = quoteArgument(targetText, true);
    for (const std::string& piece : splitArguments(argumentText)) exec += " " + quoteArgument(piece, false);

    std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    entry += "Name=" + escapeValue(name) + "\n";
    if (!descriptionText.empty()) entry += "Comment=" + escapeValue(descriptionText) + "\n";
    entry += "Exec=" + escapeValue(exec) + "\n";
    if (!folderText.empty()) entry += "Path=" + escapeValue(folderText) + "\n";
    if (!iconText.empty()) entry += "Icon=" + escapeValue(iconText) + "\n";
    entry += "Terminal=false\n";
    // Desktops launch only entries their owner may execute.
    int error = 0;
    return FileReplace::replace(link, entry, 0755, fs::path(), error) ? kOk : kFailed;
}

}  // namespace Common
}  // namespace MORVA
