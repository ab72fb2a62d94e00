/*
 * Holds one game's settings as a JSON document in memory and writes the whole document out on
 * every change. Setters pass through setValue(), which fills a slot() and calls storeConfigData();
 * getters look with find() and, apart from getShowGameTips(), store their fallback when the value
 * is missing or of the wrong type. The constructor opens and loads the file and resets some values
 * unless the stored version matches. Without an open file the settings still work in memory, but
 * each store returns false. The mutex is recursive because locked methods call one another.
 */
#include "gamelink/localconfig/game_local_config_impl.h"

#include "gamelink/report/report_log.h"
#include "outside/corekit/path_helper.h"
#include "outside/corekit/string_convert.h"

#include <cerrno>
#include <cmath>
#include <exception>

// Joins adjacent string literals, so name must itself be a literal.
#define LOCAL_FUNCTION(name) "cg::client::config::GameLocalConfigImpl::" name

namespace cg {
namespace client {
namespace config {
namespace {

using utility::conversions::to_string_t;

// These are keys in the stored file: renaming one makes the values already saved under it
// unreachable.
constexpr const char* kVideo = "VideoSetting";
constexpr const char* kMouse = "MouseSensitiveSettings";

// Error numbers in the form the log lines print them: a positive system
// error gains the failure bit and the system facility (0x8007xxxx), as
// Windows' HRESULT_FROM_WIN32 builds them; other values pass unchanged.
int hresult(int error) {
    if (error <= 0) return error;
    // Error 2 becomes 0x80070002. The log lines print it with %d, so it shows as a negative
    // number.
    return static_cast<int>(0x80070000u | (static_cast<unsigned>(error) & 0xFFFFu));
}

// A stored number as 32 bits: an integer's low 32 bits, a fraction
// truncated toward zero; false for a fraction no 32-bit value can hold.
bool readBits(const web::json::value& value, uint32_t& out) {
    if (!value.is_number()) return false;
    const web::json::number& number = value.as_number();
    if (number.is_integral()) {
        // Negative integers keep their bit pattern: -1 becomes 0xFFFFFFFF, which a caller can cast
        // back to int32_t. Larger values lose their high bits, so 4294967297 reads as 1.
        uint64_t bits = number.is_uint64() ? number.to_uint64() : static_cast<uint64_t>(number.to_int64());
        out = static_cast<uint32_t>(bits);
        return true;
    }
    double whole = std::trunc(number.to_double());
    // Written as a negated range test so that NaN, which fails every comparison, is refused as
    // well.
    if (!(whole > -2147483649.0 && whole < 4294967296.0)) return false;
    // Negative values go through int32_t first, because converting a negative double straight to
    // an unsigned type is undefined. -1.9 is truncated to -1 and gives 0xFFFFFFFF.
    out = whole < 0 ? static_cast<uint32_t>(static_cast<int32_t>(whole)) : static_cast<uint32_t>(whole);
    return true;
}

web::json::value resolutionValue(Resolution value) {
    web::json::value object = web::json::value::object();
    object[_XPLATSTR("w")] = web::json::value::number(value.width);
    object[_XPLATSTR("h")] = web::json::value::number(value.height);
    return object;
}

// The game id in a log line: short, since it may be anything.
std::string shownId(const std::string& id) { return id.size() > 64 ? id.substr(0, 64) + "..." : id; }

}  // namespace

GameLocalConfigImpl::GameLocalConfigImpl(std::string gameId) : m_gameId(std::move(gameId)) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Without the file nothing is loaded or reset, and later getters answer with their fallbacks.
    if (!openConfigFile()) return;
    if (loadConfigData()) {
        const web::json::value* version = find("meta_", "version");
        uint32_t bits = 0;
        // Only an exact match leaves the file untouched; a missing, lower or higher version goes
        // on to the reset below.
        if (version && readBits(*version, bits) && static_cast<int32_t>(bits) == kVersion) return;
    } else {
        // Tells damaged content from a file that is merely new or empty. The rename has to come
        // before storeConfigData(), which would replace the very text to be kept.
        if (m_unreadable) {
            int error = 0;
            if (m_file->keepAside(error)) {
                GAMELINK_LOG(REPORT_LOG_WARNING, LOCAL_FUNCTION("GameLocalConfigImpl"),
                             "kept the unreadable config data as %s.bad", m_file->path().c_str());
            } else {
                GAMELINK_LOG(REPORT_LOG_ERROR, LOCAL_FUNCTION("GameLocalConfigImpl"),
                             "failed to keep the unreadable config data aside, error: %d", hresult(error));
            }
        }
        storeConfigData();
    }
    // A new, unreadable or older file: the preferred and recommended values
    // start again from 0; everything else read is kept.
    setPreferredFrameRate(0);
    // Every one of these setters stores the whole document, and the store stamps it with kVersion,
    // so the next start takes the early return above.
    setPreferredResolution(Resolution{0, 0});
    setRecommendedFrameRate(0);
    setRecommendedResolution(Resolution{0, 0});
}

GameLocalConfigImpl::~GameLocalConfigImpl() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The store needs the file still open; the reset after it destroys the ConfigFile, which
    // releases the game's lock for another process.
    storeConfigData();
    m_file.reset();
}

bool GameLocalConfigImpl::openConfigFile() {
    if (m_gameId.empty()) return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Calling again while the file is open changes nothing.
    if (m_file && m_file->isOpen()) return true;
    // Only a plain name gets a folder (path_helper.h).
    std::wstring folder = corekit::path_helper::GetMorvaGameFolder(m_gameId);
    if (folder.empty()) {
        GAMELINK_LOG(REPORT_LOG_ERROR, LOCAL_FUNCTION("openConfigFile"), "failed to open the config file: %s",
                     ("config.dat of game " + shownId(m_gameId) + " (no folder for this id)").c_str());
        return false;
    }
    // The object stays even if open() fails below, so m_file being set does not mean the file is
    // usable; other methods also ask isOpen(). A later call tries again with the same object.
    if (!m_file) m_file.reset(new ConfigFile(corekit::UnicodeToANSI(folder, 65001)));
    // Affects only the log. open() creates just the lock file, and config.dat itself appears with
    // the first store.
    if (!m_file->exists()) {
        GAMELINK_LOG(REPORT_LOG_WARNING, LOCAL_FUNCTION("openConfigFile"),
                     "config file: %s not found, create new one", m_file->path().c_str());
    }
    int error = 0;
    if (!m_file->open(error)) {
        GAMELINK_LOG(REPORT_LOG_ERROR, LOCAL_FUNCTION("openConfigFile"), "failed to open the config file: %s",
                     m_file->path().c_str());
        return false;
    }
    return true;
}

// False has two meanings, told apart by m_unreadable: set for a read error, bad UTF-8, bad JSON or
// a document that is not an object; clear when there was no open file or no text. m_document is
// replaced only on full success, so a failed load leaves it as it was.
bool GameLocalConfigImpl::loadConfigData() {
    if (m_gameId.empty()) return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_unreadable = false;
    if (!m_file || !m_file->isOpen()) {
        // No system call has failed here; EBADF stands for the absent handle so that the line
        // still has an error number.
        GAMELINK_LOG(REPORT_LOG_ERROR, LOCAL_FUNCTION("loadConfigData"),
                     "failed to seek to the begin of the config data, error: %d", hresult(EBADF));
        return false;
    }
    std::string text;
    int error = 0;
    // read() cuts text at ConfigFile::kMaxBytes, so an object that runs past the limit loses its
    // end, fails to parse and counts as unreadable.
    if (!m_file->read(text, error)) {
        m_unreadable = true;
        GAMELINK_LOG(REPORT_LOG_ERROR, LOCAL_FUNCTION("loadConfigData"),
                     "failed to read the config data, error: %d", hresult(error));
        return false;
    }
    if (text.empty()) return false;  // a new file: nothing to read
    web::json::value document;
    try {
        (void)utility::conversions::utf8_to_utf16(text);  // throws on bad UTF-8
        // Where string_t is a plain std::string, to_string_t() passes the bytes through unchecked,
        // which is why the conversion above is made and its result dropped.
        document = web::json::value::parse(to_string_t(text));
    } catch (const std::exception& e) {
        m_unreadable = true;
        GAMELINK_LOG(REPORT_LOG_ERROR, LOCAL_FUNCTION("loadConfigData"),
                     "failed to parse the config data, exception: %s", e.what());
        return false;
    }
    // Valid JSON such as a bare number or an array parses without an exception, yet slot() and
    // find() need named members.
    if (!document.is_object()) {
        m_unreadable = true;
        GAMELINK_LOG(REPORT_LOG_ERROR, LOCAL_FUNCTION("loadConfigData"),
                     "failed to parse the config data, exception: %s", "the document is not an object");
        return false;
    }
    m_document = std::move(document);
    return true;
}

bool GameLocalConfigImpl::storeConfigData() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Turns a document that was never loaded into an empty object, so that members can be added to
    // it.
    if (!m_document.is_object()) m_document = web::json::value::object();
    web::json::value meta = web::json::value::object();
    meta[_XPLATSTR("version")] = web::json::value::number(kVersion);
    // Replaces meta_ as a whole, so other members a file had there are not kept. This happens
    // before the file check, so the version is also set in memory when nothing can be written.
    m_document[_XPLATSTR("meta_")] = meta;
    if (!m_file || !m_file->isOpen()) {
        GAMELINK_LOG(REPORT_LOG_ERROR, LOCAL_FUNCTION("storeConfigData"),
                     "failed to seek to the begin of the config data, error: %d", hresult(EBADF));
        return false;
    }
    std::string text = utility::conversions::to_utf8string(m_document.serialize());
    ConfigFile::Stage failed = ConfigFile::Stage::kNone;
    int error = 0;
    if (m_file->write(text, failed, error)) return true;
    // Any stage other than flush and replace gets the write message. On each of these failures the
    // values stay changed in memory, and the next store tries to write them again.
    const char* format = failed == ConfigFile::Stage::kFlush ? "failed to flush the config data, error: %d"
                         : failed == ConfigFile::Stage::kReplace
                             ? "failed to replace the config data, error: %d"
                             : "failed to write the config data, error: %d";
    GAMELINK_LOG(REPORT_LOG_ERROR, LOCAL_FUNCTION("storeConfigData"), format, hresult(error));
    return false;
}

// Finds the place for a value, creating what is missing on the way. A null section means the top
// level. If a section's name holds something other than an object, that content is replaced by an
// empty object. The reference points into m_document, so it must be used before the document
// changes again.
web::json::value& GameLocalConfigImpl::slot(const char* section, const char* key) {
    if (!m_document.is_object()) m_document = web::json::value::object();
    if (!section) return m_document[to_string_t(key)];
    web::json::value& object = m_document[to_string_t(section)];
    if (!object.is_object()) object = web::json::value::object();
    return object[to_string_t(key)];
}

// The reading counterpart of slot(): it creates nothing and returns null if the section or key is
// absent or the section is not an object. The pointer is into m_document and holds only until that
// changes, so callers keep the mutex and take what they need before any setValue().
const web::json::value* GameLocalConfigImpl::find(const char* section, const char* key) const {
    if (!m_document.is_object()) return nullptr;
    const web::json::object* object = &m_document.as_object();
    if (section) {
        auto it = object->find(to_string_t(section));
        if (it == object->end() || !it->second.is_object()) return nullptr;
        object = &it->second.as_object();
    }
    auto it = object->find(to_string_t(key));
    return it == object->end() ? nullptr : &it->second;
}

bool GameLocalConfigImpl::setValue(const char* section, const char* key, web::json::value value) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The new value stays in memory even when the store fails, so false means "not saved", not
    // "not set".
    slot(section, key) = std::move(value);
    return storeConfigData();
}

bool GameLocalConfigImpl::getBool(const char* section, const char* key, bool fallback) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const web::json::value* value = find(section, key);
    // Only a JSON boolean will do: a stored 1 or "true" is overwritten with the fallback.
    if (value && value->is_boolean()) return value->as_bool();
    // Reading can therefore write the file. Whether that worked is ignored, since the fallback is
    // returned either way.
    setValue(section, key, web::json::value::boolean(fallback));
    return fallback;
}

uint32_t GameLocalConfigImpl::getNumber(const char* section, const char* key, uint32_t fallback) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const web::json::value* value = find(section, key);
    uint32_t bits = 0;
    // A fraction is accepted and left in the file as it is: 59.94 reads as 59. Text such as "60"
    // is replaced by the fallback.
    if (value && readBits(*value, bits)) return bits;
    setValue(section, key, web::json::value::number(fallback));
    return fallback;
}

Resolution GameLocalConfigImpl::getResolution(const char* section, const char* key) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const web::json::value* value = find(section, key);
    if (value && value->is_object()) {
        const web::json::object& object = value->as_object();
        auto w = object.find(_XPLATSTR("w"));
        auto h = object.find(_XPLATSTR("h"));
        // May end up half filled, for example from {"w": 1920} without h. It is then dropped, and
        // both the file and the caller get 0 by 0 instead of a mix.
        Resolution stored;
        if (w != object.end() && h != object.end() && readBits(w->second, stored.width) &&
            readBits(h->second, stored.height))
            return stored;
    }
    // Missing, not an object, or without numeric w and h.
    setValue(section, key, resolutionValue(Resolution{0, 0}));
    return Resolution{0, 0};
}

bool GameLocalConfigImpl::setShowTips(bool value) {
    return setValue(kVideo, "ShowTips", web::json::value::boolean(value));
}
bool GameLocalConfigImpl::getShowTips() { return getBool(kVideo, "ShowTips", true); }

bool GameLocalConfigImpl::setWindowMode(int32_t value) {
    return setValue(kVideo, "WindowMode", web::json::value::number(value));
}
int32_t GameLocalConfigImpl::getWindowMode() {
    // Undoes the unsigned view of readBits(), so a mode of -1 stored by setWindowMode() comes back
    // as -1.
    return static_cast<int32_t>(getNumber(kVideo, "WindowMode", 0));
}

bool GameLocalConfigImpl::setAdaptiveVideo(bool value) {
    return setValue(kVideo, "AdaptiveVideo", web::json::value::boolean(value));
}
bool GameLocalConfigImpl::getAdaptiveVideo() { return getBool(kVideo, "AdaptiveVideo", true); }

bool GameLocalConfigImpl::setPreferredFrameRate(uint32_t value) {
    return setValue(kVideo, "PreferredFrameRate", web::json::value::number(value));
}
// The fallback equals the value the constructor resets to, so callers cannot tell a reset from a
// rate that was never set.
uint32_t GameLocalConfigImpl::getPreferredFrameRate() { return getNumber(kVideo, "PreferredFrameRate", 0); }

bool GameLocalConfigImpl::setPreferredResolution(Resolution value) {
    return setValue(kVideo, "PreferredResolution", resolutionValue(value));
}
Resolution GameLocalConfigImpl::getPreferredResolution() {
    return getResolution(kVideo, "PreferredResolution");
}

bool GameLocalConfigImpl::setRecommendedFrameRate(uint32_t value) {
    return setValue(kVideo, "RecommendedFrameRate", web::json::value::number(value));
}
uint32_t GameLocalConfigImpl::getRecommendedFrameRate() {
    return getNumber(kVideo, "RecommendedFrameRate", 0);
}

bool GameLocalConfigImpl::setRecommendedResolution(Resolution value) {
    return setValue(kVideo, "RecommendedResolution", resolutionValue(value));
}
Resolution GameLocalConfigImpl::getRecommendedResolution() {
    return getResolution(kVideo, "RecommendedResolution");
}

bool GameLocalConfigImpl::setCodecTypeVideo(uint32_t value) {
    return setValue(kVideo, "CodecTypeVideo", web::json::value::number(value));
}
// The fallback here is 1, not 0 as for the decode type, and the first read writes it to the file.
uint32_t GameLocalConfigImpl::getCodecTypeVideo() { return getNumber(kVideo, "CodecTypeVideo", 1); }

bool GameLocalConfigImpl::setDecodeTypeVideo(uint32_t value) {
    return setValue(kVideo, "DecodeTypeVideo", web::json::value::number(value));
}
uint32_t GameLocalConfigImpl::getDecodeTypeVideo() { return getNumber(kVideo, "DecodeTypeVideo", 0); }

// The null section puts this key at the top level, beside the VideoSetting object. Setter and
// getter must agree on that, or the stored value would not be found.
bool GameLocalConfigImpl::setResolutionTipExposed(bool value) {
    return setValue(nullptr, "ResolutionTipExposed", web::json::value::boolean(value));
}
bool GameLocalConfigImpl::getResolutionTipExposed() {
    return getBool(nullptr, "ResolutionTipExposed", false);
}

// The LastFullScreen values have keys of their own, apart from the current ones, and are not among
// those the constructor resets, so they survive a change of version.
bool GameLocalConfigImpl::setLastFullScreenAdaptiveVideo(bool value) {
    return setValue(kVideo, "LastFullScreenAdaptiveVideo", web::json::value::boolean(value));
}
bool GameLocalConfigImpl::getLastFullScreenAdaptiveVideo() {
    return getBool(kVideo, "LastFullScreenAdaptiveVideo", true);
}

bool GameLocalConfigImpl::setLastFullScreenResolution(Resolution value) {
    return setValue(kVideo, "LastFullScreenResolution", resolutionValue(value));
}
Resolution GameLocalConfigImpl::getLastFullScreenResolution() {
    return getResolution(kVideo, "LastFullScreenResolution");
}

bool GameLocalConfigImpl::setLastFullScreenFrameRate(uint32_t value) {
    return setValue(kVideo, "LastFullScreenFrameRate", web::json::value::number(value));
}
uint32_t GameLocalConfigImpl::getLastFullScreenFrameRate() {
    return getNumber(kVideo, "LastFullScreenFrameRate", 0);
}

bool GameLocalConfigImpl::setLastMouseSensitiveFactor(uint32_t value) {
    return setValue(kMouse, "LastMouseSensitiveFactor", web::json::value::number(value));
}
// Starts at 100 when nothing is stored; that first read also creates the mouse section through
// slot().
uint32_t GameLocalConfigImpl::getLastMouseSensitiveFactor() {
    return getNumber(kMouse, "LastMouseSensitiveFactor", 100);
}

bool GameLocalConfigImpl::setShowGameTips(bool value) {
    return setValue(nullptr, "ShowGameTips", web::json::value::boolean(value));
}
// Does not go through getBool(), so a missing or non-boolean value reads as false and nothing is
// written. The key stays absent from the file until setShowGameTips() is called.
bool GameLocalConfigImpl::getShowGameTips() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const web::json::value* value = find(nullptr, "ShowGameTips");
    return value && value->is_boolean() && value->as_bool();
}

}  // namespace config
}  // namespace client
}  // namespace cg
