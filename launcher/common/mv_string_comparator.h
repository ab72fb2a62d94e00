#pragma once

// Comparisons of narrow and wide texts. The "I" forms ignore case by
// upper-casing both sides with the character facet of the global locale (the
// classic "C" locale unless the program changed it), so by default only the
// ASCII letters fold; bytes of UTF-8 sequences never do. An empty pattern
// starts, ends and is contained in every text.
//
// Threads: any; no state.

#include <string>

#include "launcher/common/mvcommon_export.h"

namespace MORVA {
namespace Common {
namespace MVStringComparator {

MVCOMMON_API bool Equals(const std::string& text, const std::string& pattern);
MVCOMMON_API bool Equals(const std::wstring& text, const std::wstring& pattern);
MVCOMMON_API bool IEquals(const std::string& text, const std::string& pattern);
MVCOMMON_API bool IEquals(const std::wstring& text, const std::wstring& pattern);
MVCOMMON_API bool StartsWith(const std::string& text, const std::string& pattern);
MVCOMMON_API bool IStartsWith(const std::string& text, const std::string& pattern);
MVCOMMON_API bool IStartsWith(const std::wstring& text, const std::wstring& pattern);
MVCOMMON_API bool EndsWith(const std::string& text, const std::string& pattern);
MVCOMMON_API bool IEndsWith(const std::string& text, const std::string& pattern);
MVCOMMON_API bool IContains(const std::string& text, const std::string& pattern);

}  // namespace MVStringComparator
}  // namespace Common
}  // namespace MORVA
