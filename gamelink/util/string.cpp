/*
 * Converts between wide text and UTF-8 by calling corekit with the UTF-8 code page. Running out of
 * memory is logged and turned into an empty result, which a caller can't tell from the conversion
 * of an empty text.
 */
#include "gamelink/util/string.h"

#include "gamelink/report/report_log.h"
#include "outside/corekit/string_convert.h"

#include <new>

namespace cg {
namespace client {
namespace util {

namespace {

const char kSource[] = "cg/client/util/string";
constexpr unsigned int kUtf8CodePage = 65001;

}  // namespace

std::string string_unicode_to_utf8(const std::wstring& text) {
    try {
        // Only std::bad_alloc is caught below; another exception type would reach the caller.
        return corekit::UnicodeToANSI(text, kUtf8CodePage);
    } catch (const std::bad_alloc&) {
        report_log(REPORT_LOG_ERROR, kSource, "cg::client::util::string_unicode_to_utf8", __LINE__,
                   "no enough memory");
        return std::string();
    }
}

std::wstring string_utf8_to_unicode(const std::string& text) {
    try {
        return corekit::ANSIToUnicode(text, kUtf8CodePage);
    } catch (const std::bad_alloc&) {
        report_log(REPORT_LOG_ERROR, kSource, "cg::client::util::string_utf8_to_unicode", __LINE__,
                   "no enough memory");
        return std::wstring();
    }
}

}  // namespace util
}  // namespace client
}  // namespace cg
