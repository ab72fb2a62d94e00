#pragma once

// Desktop shortcuts, written as desktop entry files (".desktop").
//
// A shortcut starts `target` with `arguments`: the arguments text is split
// at blanks outside double quotes (the quotes themselves are dropped), and
// every piece is written to the Exec key quoted as the desktop entry rules
// say, so blanks, quotes, "$", "%" and backslashes in the target or the
// arguments reach the program unchanged. The file is named by `linkPath` as
// given (callers name it "<name>.desktop"), its Name is the file's name
// without the extension, and an existing file there is replaced. The file is
// written to a temporary name beside it and renamed into place, so a reader
// never sees half a shortcut.
//
// Threads: any; no state.

#include <string>

#include "launcher/common/mvcommon_export.h"

namespace MORVA {
namespace Common {

class MVCOMMON_API MVUtils {
public:
    MVUtils() = delete;

    // 0 when the shortcut was written; 1 when the target or the link path is
    // empty, a text holds a control character (a desktop entry value is one
    // line), the folder of the link path does not exist or the file cannot
    // be written. With an empty icon path the entry names no icon and the
    // desktop shows its default for programs.
    static int CreateMORVAShortCut(std::wstring target, std::wstring linkPath, std::wstring arguments,
                                   std::wstring iconPath);

private:
    // The general form: `description` becomes the Comment, `workingFolder`
    // the Path, each only when not empty. `showCommand` and `iconIndex` have
    // no desktop entry equivalent; they are only checked (not negative).
    static int CreateShortCutEx(const wchar_t* target, const wchar_t* arguments, const wchar_t* linkPath,
                                const wchar_t* description, int showCommand, const wchar_t* workingFolder,
                                const wchar_t* iconPath, int iconIndex);
};

}  // namespace Common
}  // namespace MORVA
