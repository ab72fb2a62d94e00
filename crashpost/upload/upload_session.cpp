/*
 * Sends three requests about one crash to the report service and keeps what the answers mean for
 * the next step. A field map built from the crash info is joined into text, encrypted and encoded
 * by the codec, put behind a key and handed to post(), which runs one curl exchange and returns a
 * Reply. SendCMD3 goes first because the number in its reply, m_nRet, decides whether SendCMD4
 * adds the report text and archive. SendCMD5 does not depend on that number and has an address of
 * its own. Settings are fixed when the session is constructed.
 */
#include "crashpost/upload/upload_session.h"

#include "crashpost/base/tool_logger.h"
#include "crashpost/dump/dump_format.h"
#include "crashpost/strings/ui_strings.h"
#include "crashpost/upload/machine_id.h"
#include "platform/truststore/trust_store.h"

#include <curl/curl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/ucontext.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace crashpost {

const char kInternalReportUrl[] = "https://crashpost.norvane.com/cgi-bin/crashpost";
const char kCmd5Url[] = "https://crashpost.norvane.com/cgi-bin/faultpostex";
// Must stay in lower case: moduleNameField() compares it with a lower-cased text.
const char kParamModuleProgram[] = "mvgameloader.exe";

namespace {

constexpr char kTag[] = "crashpost";

std::string envOr(const char* name, const std::string& fallback) {
    const char* value = getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// Falls back unless the whole value is a positive decimal number: "250" gives 250, but "250ms",
// "0" and "-5" do not count. A number too large for long is clamped by strtol to LONG_MAX and
// accepted.
long envNumberOr(const char* name, long fallback) {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    char* end = nullptr;
    const long number = strtol(value, &end, 10);
    return end != nullptr && *end == '\0' && number > 0 ? number : fallback;
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool hasWebScheme(const std::string& url) {
    return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
}

// Run from the constructor, so curl is set up before a session can send on a second thread;
// call_once covers several sessions.
void globalCurlInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Keeps the part of a chunk that still fits but reports the whole chunk as taken, because curl
// aborts the transfer on any smaller count. With 65000 bytes held, a chunk of 1000 adds 536 and
// returns 1000.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
    std::string* body = static_cast<std::string*>(user);
    const size_t bytes = size * count;
    const size_t room = kMaxCmd3ReplyBytes - std::min(body->size(), kMaxCmd3ReplyBytes);
    body->append(data, std::min(bytes, room));
    return bytes;
}

size_t dropBody(char*, size_t size, size_t count, void*) { return size * count; }

std::string loginName() {
    if (const passwd* entry = getpwuid(getuid())) {
        if (entry->pw_name != nullptr) return entry->pw_name;
    }
    return "";
}

// Follows symbolic links; a directory or an empty path counts as no file.
bool fileExists(const std::string& path) {
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

UploadSettings UploadSettings::fromEnvironment() {
    UploadSettings settings;
    // Left empty when unset, because the fallback depends on the crash info, which reportUrl()
    // consults later. A value of blanks alone ends up empty too.
    settings.reportUrl = trimmed(envOr("CRASHPOST_REPORT_URL", ""));
    settings.cmd5Url = trimmed(envOr("CRASHPOST_CMD5_URL", settings.cmd5Url));
    // Not trimmed, unlike the addresses: blanks are part of the key.
    settings.rc4Key = envOr("CRASHPOST_RC4_KEY", settings.rc4Key);
    settings.connectTimeoutMs = envNumberOr("CRASHPOST_CONNECT_TIMEOUT_MS", settings.connectTimeoutMs);
    settings.totalTimeoutMs = envNumberOr("CRASHPOST_TOTAL_TIMEOUT_MS", settings.totalTimeoutMs);
    return settings;
}

OsVersion currentOsVersion() {
    OsVersion version;
    utsname name;
    if (uname(&name) == 0) {
        // A release such as "6.8.0-45-generic" gives 6, 8 and 0. Parts missing after the first
        // number stay 0.
        if (sscanf(name.release, "%u.%u.%u", &version.major, &version.minor, &version.build) < 1)
            version = OsVersion();
    }
    return version;
}

// `info` is kept by reference, so it must outlive the session, and changes made to it later show
// up in the fields.
CUploadSession::CUploadSession(CCrashPostInfo& info, UploadSettings settings, ArchiveMaker archive)
    : m_info(info), m_settings(std::move(settings)), m_archive(std::move(archive)) {
    globalCurlInit();
}

std::string CUploadSession::reportUrl() const {
    if (!m_settings.reportUrl.empty()) return m_settings.reportUrl;
    if (m_info.internalMode()) return kInternalReportUrl;
    // The built-in default ends with a blank that would go into the path.
    return trimmed(UiStrings::instance().Lookup("PX_SERVER_URL"));
}

// Compares the whole extra text: "MvGameLoader.exe" matches, the same name followed by an argument
// does not. A match sends the block's parameter, or 0 without a block, in place of the module
// name.
std::string CUploadSession::moduleNameField() const {
    std::string extra = m_info.extraText();
    std::transform(extra.begin(), extra.end(), extra.begin(), [](unsigned char c) { return tolower(c); });
    if (extra == kParamModuleProgram) {
        const tagCrashPostInfo* block = m_info.block();
        return std::to_string(block != nullptr ? block->userParam : 0);
    }
    return m_info.errorModuleName;
}

// The fields CMD3 and CMD4 share. The map sorts them by name, so the order of these assignments
// has no effect on the request.
UploadFields CUploadSession::commonFields() const {
    const OsVersion os = currentOsVersion();
    const tagCrashPostInfo* block = m_info.block();
    UploadFields f;
    f["AppName"] = m_info.appName();
    f["AppVer"] = std::to_string(m_info.versionNumber());
    f["CrashInfo"] = m_info.crashInfoToken;
    // The instruction pointer at the crash, written in decimal; 0 without a block.
    f["ErrAdd"] = std::to_string(block != nullptr ? block->context.gregs[REG_RIP] : 0);
    if (m_info.internalMode()) {
        const std::string user = loginName();
        if (!user.empty()) f["HostName"] = user;
    }
    f["LCID"] = std::to_string(m_info.lcid());
    // Here MID carries the extension text, while in CMD5 it carries the machine id. It is sent
    // even when empty.
    f["MID"] = m_info.hasExtBlock() ? CutUtf8(m_info.extText(), 512) : std::string();
    f["ModBaseAddr"] = m_info.moduleOffsetText;
    f["ModuleName"] = moduleNameField();
    // Keeps the low 16 bits, so a build of 65537 would go out as 1.
    f["OSBuildNo"] = std::to_string(os.build & 0xFFFF);
    // The service knows Windows' platform ids only; 2 is the NT family it expects.
    f["OSID"] = "2";
    f["OSMajVer"] = std::to_string(os.major);
    f["OSMinVer"] = std::to_string(os.minor);
    f["ToolVer"] = m_info.displayText().empty() ? std::string(kCrashPostToolVersion) : m_info.displayText();
    f["UIN"] = std::to_string(m_info.uin());
    f["UserAction"] = "0";
    f["Version"] = "3";
    return f;
}

UploadFields CUploadSession::cmd3Fields() const {
    UploadFields f = commonFields();
    f["Cmd"] = "3";
    // Cut before encoding, so the limit counts plain bytes and cannot split an escape sequence.
    // CMD4 allows 50 bytes where this allows 60.
    if (!m_info.account().empty()) f["Account"] = EncodeValue(CutUtf8(m_info.account(), 60));
    // The café text wins over the fixed no-UI value; with neither, the field is left out.
    if (!m_cafeText.empty())
        f["Contact"] = EncodeValue(CutUtf8(m_cafeText, 500));
    else if ((m_info.flags() & CRASHPOST_FLAG_NO_UI) != 0)
        f["Contact"] = EncodeValue("a999;20");
    f["Ext1"] = std::to_string(m_info.hasExtBlock() ? m_info.ext1() : 0);
    f["Ext2"] = std::to_string(m_info.hasExtBlock() ? m_info.ext2() : 0);
    if (!m_info.extraText().empty()) f["Ext3"] = EncodeValue(CutUtf8(m_info.extraText(), 512));
    return f;
}

UploadFields CUploadSession::cmd4Fields(const std::string& description, const std::string& account,
                                        bool details) const {
    UploadFields f = commonFields();
    f["Cmd"] = "4";
    if (!account.empty()) f["Account"] = EncodeValue(CutUtf8(account, 50));
    // The extension text comes first and the 512-byte limit covers both: 500 bytes of it leave
    // room for 12 of the description.
    const std::string userText = (m_info.hasExtBlock() ? m_info.extText() : std::string()) + description;
    if (!userText.empty()) f["UserDescription"] = EncodeValue(CutUtf8(userText, 512));
    if (details) {
        f["detail1"] = EncodeValue(m_info.reportText);
        std::string archive = m_archive ? m_archive(kDumpTypeMid) : std::string();
        // Measured before encoding, and exactly 716800 bytes still pass. An empty archive never
        // gets in here, so m_archive is set when it is called again. The mini archive is taken
        // whatever its size.
        if (archive.size() > kMaxMidDumpArchiveBytes) {
            Log(kTag, "detail archive with the mid dump is %zu bytes, sending the mini dump", archive.size());
            archive = m_archive(kDumpTypeMini);
        }
        if (!archive.empty()) f["detail2"] = EncodeValue(archive);
    }
    return f;
}

UploadFields CUploadSession::cmd5Fields(long userAction) const {
    UploadFields f;
    f["AppName"] = m_info.appName();
    f["AppVer"] = std::to_string(m_info.versionNumber());
    f["Cmd"] = "5";
    // SendCMD5 fills in m_machineId first; a direct call without an id gives "0".
    f["MID"] = std::to_string(m_machineId.value_or(0));
    f["ToolVer"] = m_info.displayText().empty() ? std::string(kCrashPostToolVersion) : m_info.displayText();
    f["UIN"] = std::to_string(m_info.uin());
    // -1 stands for no choice and leaves the field out.
    if (userAction != -1) f["UserAction1"] = std::to_string(userAction);
    f["Version"] = "3";
    return f;
}

// Runs one blocking exchange. `answered` means curl finished it, `sent` adds a 2xx status, and
// `status` stays 0 if no HTTP answer came.
CUploadSession::Reply CUploadSession::post(const std::string& url, const std::string& body,
                                           bool readBody) const {
    Reply reply;
    if (!hasWebScheme(url)) return reply;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return reply;
    reply.connected = true;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, so the report stays with the configured host and a 3xx status
    // counts as not sent.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its time-outs, which is needed because CMD3 runs on a
    // second thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "ZK Crash Post Tool");
    morva::platform::truststore::useSystemTrustStore(curl);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, m_settings.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, m_settings.totalTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so `body` has to live until curl_easy_perform
    // returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_slist* headers = curl_slist_append(nullptr, "Accept: text/*");
    // The service reads the raw body; the form type curl would add makes
    // servers parse (and cap) it as a form.
    headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (readBody) {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    } else {
        // Without a callback curl would write the reply to standard output.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, dropBody);
    }
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.answered = code == CURLE_OK;
    reply.sent = reply.answered && reply.status >= 200 && reply.status < 300;
    if (!reply.sent)
        Log(kTag, "request ended with curl code %d, status %ld", static_cast<int>(code), reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// Returns true once a non-empty body was received, even one that cannot be parsed. An incomplete
// exchange or an empty body leaves the flag false.
bool CUploadSession::SendCMD3(unsigned long key) {
    Log(kTag, "SendCMD3: KEY=%lu", key);
    const UploadFields fields = cmd3Fields();
    Log(kTag, "cmd3: %s", FieldSizes(fields).c_str());
    const std::string payload = EncryptPayload(FieldText(fields), m_settings.rc4Key);
    Log(kTag, "encrypted text: %zu bytes", payload.size());
    m_cmd3Done = false;
    const std::string url = reportUrl();
    if (!hasWebScheme(url)) {
        Log(kTag, "打开PX服务器连接(url=%s)失败", url.c_str());
        Log(kTag, "在发送CMD3的时候选择PX服务器失败");
        return false;
    }
    char keyText[32];
    snprintf(keyText, sizeof(keyText), "%lu", key);
    const Reply reply = post(url, std::string("Key=") + keyText + "&Data=" + payload, true);
    if (!reply.answered) {
        Log(kTag, "发送CMD3失败");
        return m_cmd3Done;
    }
    // The service's instruction is in the body, whatever the status: a
    // "send no details" behind a 500 still holds.
    Log(kTag, "发送CMD3成功");
    Log(kTag, "Received cmd3 ack: %zu bytes", reply.body.size());
    if (reply.body.empty()) {
        Log(kTag, "从服务器读取CMD3 ACK失败 - Data is empty.");
        return m_cmd3Done;
    }
    const Cmd3Reply parsed = ParseCmd3Reply(reply.body, m_settings.rc4Key);
    // Stored before m_cmd3Done, so a thread that sees the flag set also sees this number. An
    // unreadable reply keeps the old value, at first 0, which makes SendCMD4 include the details.
    if (parsed.readable) m_nRet = parsed.nRet;
    m_cmd3Done = true;
    return m_cmd3Done;
}

bool CUploadSession::SendCMD4(const std::string& description, const std::string& account) {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    const std::string uinText = std::to_string(m_info.uin());
    const bool accountIsUin = account.empty() || strcasecmp(account.c_str(), uinText.c_str()) == 0;
    // Skips the request when it would add nothing: no description, no account besides the uin, a
    // service that declined details, and no full dump on disk. One of these failing is enough to
    // send.
    if (description.empty() && accountIsUin && m_nRet != 0 && !fileExists(m_info.fullDumpPath())) {
        Log(kTag, "无有价值信息，无需发送CMD4");
        // A skipped report counts as delivered, since reportSent() tells the caller that the dumps
        // may go.
        m_reportSent = true;
        return true;
    }
    Log(kTag, "Before CMD4: desc=%zu bytes, account=%zu bytes", description.size(), account.size());
    // m_nRet is also 0 when CMD3 got no usable answer, so the details are then sent as well.
    const UploadFields fields = cmd4Fields(description, account, m_nRet == 0);
    Log(kTag, "cmd4: %s", FieldSizes(fields).c_str());
    const std::string payload = EncryptPayload(FieldText(fields), m_settings.rc4Key);
    const std::string url = reportUrl();
    if (!hasWebScheme(url)) {
        Log(kTag, "打开PX服务器连接(url=%s)失败", url.c_str());
        Log(kTag, "在发送CMD4的时候选择PX服务器失败");
        return false;
    }
    const Reply reply = post(url, "Key=1&Data=" + payload, false);
    Log(kTag, "%s", reply.sent ? "发送CMD4成功" : "发送CMD4失败");
    if (reply.sent) m_reportSent = true;
    return reply.sent;
}

bool CUploadSession::SendCMD5(long userAction) {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    // Uins ending in 7 are due: 17 sends, 18 returns true without a request.
    if (m_info.uin() % 10 != 7) return true;
    Log(kTag,
        "Before CMD5: UserAction1=%ld, UserAction2=%ld, UserAction3=%ld, UserAction4=%ld, UserAction5=%ld",
        userAction, -1L, -1L, -1L, -1L);
    // Computed after the uin check, so a uin that is not due costs no hardware lookup, and kept
    // for later calls.
    if (!m_machineId) m_machineId = GenerateMachineId();
    const UploadFields fields = cmd5Fields(userAction);
    Log(kTag, "cmd5: %s", FieldSizes(fields).c_str());
    const std::string payload = EncryptPayload(FieldText(fields), m_settings.rc4Key);
    const std::string& url = m_settings.cmd5Url;
    if (!hasWebScheme(url)) {
        Log(kTag, "打开PX服务器连接(url=%s)失败", url.c_str());
        Log(kTag, "在发送CMD5的时候选择PX服务器失败");
        return false;
    }
    const Reply reply = post(url, "Key=1&Data=" + payload, false);
    Log(kTag, "%s", reply.sent ? "发送CMD5成功" : "发送CMD5失败");
    return reply.sent;
}

}  // namespace crashpost
