/*
 * Turns calls of a C reporting interface into JSON lines appended to a local file. An event
 * collects typed fields; reporting it copies their text forms, together with the current header,
 * into one JSON object, which spoolLocked numbers and writes. The C functions share a single
 * Reporter and hold its mutex while they change state and write, so a line's number matches its
 * place in the file. The file is opened lazily by the first write, and setSpoolPath goes back to
 * that state by closing it.
 */
#include "outside/statsrelay/statsrelay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

namespace CfVaultRptNameSpace {

CfVaultRptField::CfVaultRptField() { reset(nullptr); }

// The name is of no interest here; reset is called because it frees an owned text.
CfVaultRptField::~CfVaultRptField() { reset(nullptr); }

// Must look at m_type before changing it, as the type alone tells whether the union holds a
// pointer to free. In the constructor the member initialiser has already made it kFieldUnset, so
// nothing is freed. snprintf cuts a long name to fit and still ends it with a zero.
void CfVaultRptField::reset(const char* name) {
    if (m_type == kFieldText) std::free(m_value.text);
    m_value.u = 0;
    m_type = kFieldUnset;
    std::snprintf(m_name, sizeof(m_name), "%s", name ? name : "nokey");
}

void CfVaultRptField::setInt32(const char* name, int32_t value) {
    reset(name);
    if (name == nullptr) return;
    m_type = kFieldInt32;
    m_value.i = value;
}

void CfVaultRptField::setUInt32(const char* name, uint32_t value) {
    reset(name);
    if (name == nullptr) return;
    // Set after reset, so a field reused for another type first drops its old text, if it had one.
    m_type = kFieldUInt32;
    m_value.u = value;
}

void CfVaultRptField::setUInt64(const char* name, uint64_t value) {
    reset(name);
    if (name == nullptr) return;
    m_type = kFieldUInt64;
    m_value.u = value;
}

void CfVaultRptField::setText(const char* name, const char* text) {
    reset(name);
    if (name == nullptr || text == nullptr) return;
    // The field takes its own copy, so the caller's text may go away before the report. The type
    // becomes kFieldText only once the copy exists; otherwise reset would free, and valueText
    // would read, a pointer that is not there.
    char* copy = strdup(text);
    if (copy == nullptr) return;  // no memory: the field stays unset
    m_type = kFieldText;
    m_value.text = copy;
}

std::string CfVaultRptField::valueText() const {
    // Wide enough for the longest integer: both 18446744073709551615 and -9223372036854775808 take
    // 20 characters plus the zero. A text value never passes through this buffer, so its length is
    // not limited by it.
    char text[32] = {0};
    switch (m_type) {
        case kFieldInt8:
            std::snprintf(text, sizeof(text), "%hhd", static_cast<signed char>(m_value.i));
            break;
        case kFieldUInt8:
            std::snprintf(text, sizeof(text), "%hhu", static_cast<unsigned char>(m_value.u));
            break;
        case kFieldInt16:
            std::snprintf(text, sizeof(text), "%hd", static_cast<short>(m_value.i));
            break;
        case kFieldUInt16:
            std::snprintf(text, sizeof(text), "%hu", static_cast<unsigned short>(m_value.u));
            break;
        case kFieldInt32:
            std::snprintf(text, sizeof(text), "%d", static_cast<int>(m_value.i));
            break;
        case kFieldUInt32:
            std::snprintf(text, sizeof(text), "%u", static_cast<unsigned>(m_value.u));
            break;
        case kFieldInt64:
            std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(m_value.i));
            break;
        case kFieldUInt64:
            std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(m_value.u));
            break;
        case kFieldText:
            return m_value.text;
        default:
            break;
    }
    return text;
}

CfVaultRptEvent::CfVaultRptEvent() : time(static_cast<int64_t>(std::time(nullptr))) {}

// Like the other adders, appends a field even when the name is null, so the positions in fields
// follow the calls; such a field shows up as "nokey" with no value.
void CfVaultRptEvent::addInt32(const char* name, int32_t value) {
    auto field = std::make_shared<CfVaultRptField>();
    field->setInt32(name, value);
    fields.push_back(std::move(field));
}

void CfVaultRptEvent::addUInt32(const char* name, uint32_t value) {
    auto field = std::make_shared<CfVaultRptField>();
    field->setUInt32(name, value);
    fields.push_back(std::move(field));
}

void CfVaultRptEvent::addUInt64(const char* name, uint64_t value) {
    auto field = std::make_shared<CfVaultRptField>();
    field->setUInt64(name, value);
    fields.push_back(std::move(field));
}

void CfVaultRptEvent::addText(const char* name, const char* text) {
    auto field = std::make_shared<CfVaultRptField>();
    field->setText(name, text);
    fields.push_back(std::move(field));
}

}  // namespace CfVaultRptNameSpace

namespace {

using nlohmann::json;

// State of the one reporter in the process. The mutex is not recursive: code that already holds it
// must not call the C functions, setSpoolPath or spoolPath, which lock it themselves.
struct Reporter {
    std::mutex mutex;  // guards everything below and every spool write
    bool initialized = false;
    std::map<std::string, std::string> header;
    // Counts on across Finalize and a change of spool file, so a new file need not start at 1.
    uint64_t seq = 0;
    std::string path;  // "" until chosen
    int fd = -1;
};

// Never destroyed: a report made while the process exits still finds it.
Reporter& reporter() {
    static Reporter* r = new Reporter;
    return *r;
}

// An empty HOME counts as unset; taken as it is, it would put the spool under /.local.
std::string homeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? home : "/tmp";
}

// Creates every missing folder of path's parent (mode 0700).
void makeParents(const std::string& path) {
    // The search starts at 1 to skip the leading slash of an absolute path. For "/a/b/c.spool" it
    // makes "/a" and "/a/b"; the last part has no slash after it and is left for open. A folder
    // that already exists is passed over, while another error ends the loop and shows up when open
    // fails.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

// Appends one spool line; the lock is held.
void spoolLocked(Reporter& r, json line) {
    // Numbered before the file is opened, so a line lost to a failed open leaves a gap in the
    // sequence. With fd still -1, the next call tries to open again.
    line["seq"] = ++r.seq;
    if (r.fd < 0) {
        if (r.path.empty()) r.path = statsrelay::defaultSpoolPath();
        makeParents(r.path);
        r.fd = ::open(r.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (r.fd < 0) return;
    }
    // The replace handler matters: by default dump throws on bytes that are not UTF-8, and the
    // exception would leave through the C functions. An indent of -1 keeps the object on one line.
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
    text += '\n';
    // One write per line (O_APPEND), so lines of two processes never mix.
    size_t done = 0;
    // Normally runs once. After a short write it goes on from the first byte not yet written, and
    // an interrupted write is repeated; another failure gives up the rest of the line.
    while (done < text.size()) {
        const ssize_t n = ::write(r.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Copies the header, so a later AddHeadKV does not alter lines already made. The caller holds the
// lock.
json headerJson(const Reporter& r) {
    json header = json::object();
    for (const auto& [key, value] : r.header) header[key] = value;
    return header;
}

// Common path of the four setting calls: it records the argument under the given name and returns
// 0, whether or not the reporter is initialised.
int setting(const char* call, const char* name, json value) {
    Reporter& r = reporter();
    std::lock_guard<std::mutex> lock(r.mutex);
    spoolLocked(r, json{{"call", call}, {name, std::move(value)}, {"result", 0}});
    return 0;
}

// Works in two passes: the first measures, the second writes. Each vsnprintf uses up its argument
// list, hence the copy for the first. For "code 42" the size is 7, the buffer gets 8 bytes for the
// zero, and the final resize drops it again. An empty result or a format error gives "".
std::string formatMessage(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size <= 0) return std::string();
    std::string text(static_cast<size_t>(size) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(size));
    return text;
}

}  // namespace

extern "C" {

int CfVaultRpt_SetReporter(const char* reporter) {
    return setting("CfVaultRpt_SetReporter", "reporter", reporter ? reporter : "");
}

int CfVaultRpt_SetHeadVer(int version) { return setting("CfVaultRpt_SetHeadVer", "version", version); }

int CfVaultRpt_SetInterval(int intervalMs) {
    return setting("CfVaultRpt_SetInterval", "interval_ms", intervalMs);
}

int CfVaultRpt_SetMaxCacheCnt(int count) { return setting("CfVaultRpt_SetMaxCacheCnt", "count", count); }

int CfVaultRpt_Initialize() {
    Reporter& r = reporter();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.initialized = true;
    spoolLocked(r, json{{"call", "CfVaultRpt_Initialize"}, {"result", 0}});
    return 0;
}

int CfVaultRpt_Finalize() {
    Reporter& r = reporter();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Just the flag changes; the file stays open, so this call and later refused ones can still be
    // spooled.
    r.initialized = false;
    spoolLocked(r, json{{"call", "CfVaultRpt_Finalize"}, {"result", 0}});
    return 0;
}

int CfVaultRpt_AddHeadKV_STRING(const char* key, const char* value) {
    Reporter& r = reporter();
    std::lock_guard<std::mutex> lock(r.mutex);
    const int result = key ? 0 : -1;
    // A null key must not reach the map, since a std::string cannot be built from null. The line
    // then shows the key as JSON null, which differs from an empty key.
    if (key) r.header[key] = value ? value : "";
    spoolLocked(r, json{{"call", "CfVaultRpt_AddHeadKV_STRING"},
                        {"key", key ? json(key) : json(nullptr)},
                        {"value", value ? value : ""},
                        {"result", result}});
    return result;
}

int CfVaultRpt_Report(const CfVaultRptNameSpace::CfVaultRptEvent* event) {
    Reporter& r = reporter();
    std::lock_guard<std::mutex> lock(r.mutex);
    const int result = event && r.initialized ? 0 : -1;
    json line{{"call", "CfVaultRpt_Report"}};
    if (event) {
        json fields = json::array();
        for (const auto& field : event->fields) {
            // fields is a public vector of shared pointers, so a caller may have put a null in it.
            if (!field) continue;
            fields.push_back(
                {{"name", field->name()}, {"type", field->type()}, {"value", field->valueText()}});
        }
        line["event_id"] = event->eventId;
        line["second_id"] = event->secondId;
        line["third_id"] = event->thirdId;
        line["time"] = event->time;
        line["fields"] = std::move(fields);
    }
    // Added for a null event too; such a line has the header and result but no ids, time or
    // fields.
    line["header"] = headerJson(r);
    line["result"] = result;
    spoolLocked(r, std::move(line));
    return result;
}

int CfVaultErrRpt(int64_t timeS, int module, int subModule, int code, int subCode, const char* format, ...) {
    // Formatted before the lock is taken, so a long message does not hold up other threads.
    std::string message;
    if (format) {
        va_list args;
        va_start(args, format);
        message = formatMessage(format, args);
        va_end(args);
    }
    Reporter& r = reporter();
    std::lock_guard<std::mutex> lock(r.mutex);
    const int result = format && r.initialized ? 0 : -1;
    spoolLocked(r, json{{"call", "CfVaultErrRpt"},
                        {"time", timeS},
                        {"module", module},
                        {"sub_module", subModule},
                        {"code", code},
                        {"sub_code", subCode},
                        {"message", message},
                        {"header", headerJson(r)},
                        {"result", result}});
    return result;
}

}  // extern "C"

namespace statsrelay {

// Reads the environment at each call and takes no lock, which lets spoolLocked call it while
// holding the mutex. An empty variable counts as unset.
std::string defaultSpoolPath() {
    const char* spool = std::getenv("MORVA_STATSRELAY_SPOOL");
    if (spool && *spool) return spool;
    const char* state = std::getenv("XDG_STATE_HOME");
    const std::string base = state && *state ? state : homeFolder() + "/.local/state";
    return base + "/norvane/morva/statsrelay.spool";
}

void setSpoolPath(const std::string& path) {
    Reporter& r = reporter();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.fd >= 0) ::close(r.fd);
    // Marks the file as closed, so the next spooled call opens the new path.
    r.fd = -1;
    r.path = path;
}

std::string spoolPath() {
    Reporter& r = reporter();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Does not store the default: until a first write fixes the path, a changed environment still
    // changes the answer.
    return r.path.empty() ? defaultSpoolPath() : r.path;
}

}  // namespace statsrelay
