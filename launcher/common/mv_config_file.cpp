#include "launcher/common/mv_config_file.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include "launcher/common/file_replace.h"
#include "launcher/common/mv_logger.h"

namespace MORVA {
namespace Common {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The files hold settings and credentials: owner only.
constexpr unsigned kNewFileMode = 0600;

fs::path withSuffix(const fs::path& path, const char* suffix) { return fs::path(path.string() + suffix); }

enum class ReadResult { Ok, Unopenable, TooLarge };

ReadResult readFile(const fs::path& path, std::string& content) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) return ReadResult::Unopenable;
    char buffer[64 * 1024];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        content.append(buffer, static_cast<size_t>(in.gcount()));
        if (content.size() > MVConfigFile::kMaxFileBytes) return ReadResult::TooLarge;
    }
    return in.bad() ? ReadResult::Unopenable : ReadResult::Ok;
}

// The compact text of `value`; false when it holds text that is not UTF-8
// (the library's strict output refuses it).
bool serialise(const json& value, std::string& text) {
    try {
        text = value.dump(-1, ' ', false, json::error_handler_t::strict);
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

}  // namespace

struct MVConfigFile::Impl {
    fs::path path;  // the file of the last successful load
    std::mutex lock;
    MVDictionary data;
    bool writable = false;  // a read-write load succeeded

    // With `lock` held (or during load).
    void write() {
        if (!writable) {
            MVLogger(MVLogLevel::Error).Stream() << "Backend file is not opened, data cannot save to disk.";
            return;
        }
        std::string text;
        if (!serialise(data, text)) {
            MVLogger(MVLogLevel::Error).Stream()
                << "Config data holds text that is not UTF-8, not saved: " << path;
            return;
        }
        int error = 0;
        if (!FileReplace::replace(path, text, kNewFileMode, withSuffix(path, ".bak"), error))
            MVLogger(MVLogLevel::Error).Stream()
                << "Failed to write the config file:" << path << ", error:" << std::strerror(error);
    }
};

MVConfigFile::MVConfigFile() : m_impl(std::make_unique<Impl>()) {}

MVConfigFile::~MVConfigFile() { std::lock_guard<std::mutex> guard(m_impl->lock); }

bool MVConfigFile::load(const std::filesystem::path& path, bool readOnly) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    const bool missing = status.type() == fs::file_type::not_found;
    if (readOnly) {
        if (ec || missing || !fs::is_regular_file(status)) return false;
    } else if (missing) {
        MVLogger(MVLogLevel::Warning).Stream()
            << "Config file at path:" << path << " not found, create new one";
        int error = 0;
        if (!FileReplace::replace(path, "{}", kNewFileMode, fs::path(), error)) {
            MVLogger(MVLogLevel::Error).Stream() << "Failed to open config file:" << path;
            return false;
        }
    } else if (ec) {
        MVLogger(MVLogLevel::Error).Stream() << "Failed to open config file:" << path;
        return false;
    } else if (!fs::is_regular_file(status)) {
        // Whatever stands there (a folder with files, perhaps) is not ours to
        // delete.
        MVLogger(MVLogLevel::Error).Stream()
            << "Config file at path:" << path << " is not a file, left as it is";
        return false;
    }

    std::string content;
    const ReadResult read = readFile(path, content);
    if (read == ReadResult::Ok && !readOnly && ::access(path.c_str(), W_OK) != 0) {
        MVLogger(MVLogLevel::Error).Stream() << "Failed to open config file:" << path;
        return false;
    }
    if (read == ReadResult::Unopenable) {
        MVLogger(MVLogLevel::Error).Stream() << "Failed to open config file:" << path;
        return false;
    }
    if (read == ReadResult::TooLarge) {
        MVLogger(MVLogLevel::Error).Stream()
            << "Config file is larger than " << kMaxFileBytes << " bytes, not read:" << path;
        return false;
    }

    m_impl->path = path;
    m_impl->writable = !readOnly;
    if (!readOnly) FileReplace::removeStaleTemporaries(path);

    // Text nested past MVVariant::kMaxDepth reads as unreadable content.
    MVVariant parsed = MVVariant::parse(content, false, false);
    if (parsed.is_object()) {
        MVLogger(MVLogLevel::Info).Stream() << "config loaded successfully";
        // An object, so the dictionary's kind holds; moved, not copied.
        static_cast<json&>(m_impl->data) = std::move(static_cast<json&>(parsed));
        return true;
    }
    m_impl->data = MVDictionary();
    if (readOnly) {
        if (!content.empty())
            MVLogger(MVLogLevel::Warning).Stream() << "invalid or empty config data in " << path;
        return true;
    }
    if (!content.empty()) {
        // Keep what cannot be read, so nothing in it is lost for good.
        const fs::path bad = withSuffix(path, ".bad");
        int error = 0;
        if (FileReplace::replace(bad, content, kNewFileMode, fs::path(), error))
            MVLogger(MVLogLevel::Warning).Stream()
                << "invalid or empty config data in " << path << ", kept as " << bad;
        else
            MVLogger(MVLogLevel::Error).Stream()
                << "invalid or empty config data in " << path << ", cannot keep it as " << bad
                << ", error:" << std::strerror(error);
    }
    m_impl->write();
    return true;
}

MVVariant MVConfigFile::get(const std::string& key) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    auto it = m_impl->data.find(key);
    if (it == m_impl->data.end()) return MVVariant();
    return MVVariant(*it);
}

void MVConfigFile::put(const std::string& key, const MVVariant& value) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    std::string unused;
    if (!serialise(json(key), unused) || !serialise(value, unused)) {
        MVLogger(MVLogLevel::Error).Stream()
            << "Refused to put a value that is not UTF-8 text into " << m_impl->path;
        return;
    }
    m_impl->data[key] = static_cast<const json&>(value);
    m_impl->write();
}

void MVConfigFile::store() {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->write();
}

MVConstConfigFile::MVConstConfigFile() = default;
MVConstConfigFile::~MVConstConfigFile() = default;

bool MVConstConfigFile::load(const std::filesystem::path& path) { return m_file.load(path, true); }

MVVariant MVConstConfigFile::get(const std::string& key) { return m_file.get(key); }

}  // namespace Common
}  // namespace MORVA
