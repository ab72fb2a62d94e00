/*
 * Forwards each comparison to std::string equality or to the matching Boost predicate, with the
 * text first and the pattern second. The caseless forms build std::locale() on each call, so a
 * change of the global locale takes effect from the next comparison.
 */
#include "launcher/common/mv_string_comparator.h"

#include <boost/algorithm/string/predicate.hpp>
#include <locale>

namespace MORVA {
namespace Common {
namespace MVStringComparator {

namespace ba = boost::algorithm;

bool Equals(const std::string& text, const std::string& pattern) { return text == pattern; }
bool Equals(const std::wstring& text, const std::wstring& pattern) { return text == pattern; }
bool IEquals(const std::string& text, const std::string& pattern) {
    // Folds and compares one character at a time, so texts of different lengths are never equal.
    return ba::iequals(text, pattern, std::locale());
}
bool IEquals(const std::wstring& text, const std::wstring& pattern) {
    return ba::iequals(text, pattern, std::locale());
}
bool StartsWith(const std::string& text, const std::string& pattern) {
    // A pattern longer than the text gives false; the comparison stops at the end of the shorter
    // one.
    return ba::starts_with(text, pattern);
}
bool IStartsWith(const std::string& text, const std::string& pattern) {
    return ba::istarts_with(text, pattern, std::locale());
}
bool IStartsWith(const std::wstring& text, const std::wstring& pattern) {
    return ba::istarts_with(text, pattern, std::locale());
}
bool EndsWith(const std::string& text, const std::string& pattern) { return ba::ends_with(text, pattern); }
bool IEndsWith(const std::string& text, const std::string& pattern) {
    return ba::iends_with(text, pattern, std::locale());
}
bool IContains(const std::string& text, const std::string& pattern) {
    return ba::icontains(text, pattern, std::locale());
}

}  // namespace MVStringComparator
}  // namespace Common
}  // namespace MORVA
