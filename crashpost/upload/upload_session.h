#pragma once

// CUploadSession: the tool's three requests to the crash-report service.
// CMD3, the summary, goes on a thread of its own while the crashed process
// waits; its reply says whether the service wants the details. CMD4, the
// details (report text, detail archive, description), and CMD5, the user's
// choice (one uin in ten), go on the main thread after the hand-off event.
//
// Every body is "Key=1&Data=" and the field text, RC4-encrypted, Base64-
// and URL-encoded. Only a 2xx status counts as sent. The log names fields
// and sizes, never their values: they carry the crashed process's texts.
//
// Threads: SendCMD3 on the CMD3 thread; cmd3Done() from any thread; nRet()
// and the other sends on the main thread once the CMD3 thread has ended or
// its join has timed out (nRet is atomic for that case).

#include "crashpost/info/crash_post_info.h"
#include "crashpost/upload/upload_codec.h"
#include "platform/threads/run_on.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace crashpost {

// The built-in addresses (and PX_SERVER_URL's default) are https: CMD4
// carries the mid dump, which may hold the crashed player's session key.
// Plain http goes only where a setting names it (CRASHPOST_REPORT_URL,
// CRASHPOST_CMD5_URL). Peers are verified against the system's
// authorities (platform/truststore).
extern const char kInternalReportUrl[];
extern const char kCmd5Url[];
// A detail archive above this is replaced by the one with the mini dump.
constexpr size_t kMaxMidDumpArchiveBytes = 716800;
// The CMD3 reply is read up to this many bytes; the rest is dropped.
constexpr size_t kMaxCmd3ReplyBytes = 64 * 1024;
// The application whose ModuleName field carries the block's parameter.
extern const char kParamModuleProgram[];

struct UploadSettings {
    // "" takes PX_SERVER_URL (trimmed), or kInternalReportUrl in internal mode.
    std::string reportUrl;
    std::string cmd5Url = kCmd5Url;
    std::string rc4Key = kDefaultUploadRc4Key;
    long connectTimeoutMs = 10000;
    long totalTimeoutMs = 60000;

    // Defaults, replaced by CRASHPOST_REPORT_URL, CRASHPOST_CMD5_URL,
    // CRASHPOST_RC4_KEY, CRASHPOST_CONNECT_TIMEOUT_MS and
    // CRASHPOST_TOTAL_TIMEOUT_MS when they are set and not empty.
    static UploadSettings fromEnvironment();
};

// OS fields of the requests (from uname).
struct OsVersion {
    unsigned major = 0, minor = 0, build = 0;
};
OsVersion currentOsVersion();

class CUploadSession {
public:
    // `archive(dumpType)` builds a detail archive (BuildDetailArchive).
    using ArchiveMaker = std::function<std::string(uint32_t dumpType)>;
    CUploadSession(CCrashPostInfo& info, UploadSettings settings, ArchiveMaker archive);

    void setCafeText(const std::string& text) { m_cafeText = text; }
    // The MID of CMD5; without one, the first CMD5 that goes computes the
    // machine's own (GenerateMachineId).
    void setMachineId(uint32_t id) { m_machineId = id; }

    // The done flag: true when a 2xx reply with a body came.
    bool SendCMD3(unsigned long key);
    // True when sent with a 2xx status or judged unnecessary.
    bool SendCMD4(const std::string& description, const std::string& account);
    // True when sent with a 2xx status or not due for this uin.
    bool SendCMD5(long userAction);

    bool cmd3Done() const { return m_cmd3Done.load(); }
    // True once a SendCMD4 returned true: the report went (or the service
    // needed no details), so its dumps may go.
    bool reportSent() const { return m_reportSent; }
    int nRet() const { return m_nRet.load(); }
    // The CMD3/CMD4 address.
    std::string reportUrl() const;

    UploadFields cmd3Fields() const;
    UploadFields cmd4Fields(const std::string& description, const std::string& account, bool details) const;
    UploadFields cmd5Fields(long userAction) const;

private:
    struct Reply {
        bool connected = false;
        bool answered = false;  // the exchange completed, whatever its status
        bool sent = false;      // answered with a 2xx status
        long status = 0;
        std::string body;
    };
    Reply post(const std::string& url, const std::string& body, bool readBody) const;
    UploadFields commonFields() const;
    std::string moduleNameField() const;

    // The constructing one, which sends CMD4 and CMD5.
    morva::platform::ThreadChecker m_mainThread;
    CCrashPostInfo& m_info;
    UploadSettings m_settings;
    ArchiveMaker m_archive;
    std::string m_cafeText;
    std::optional<uint32_t> m_machineId;
    std::atomic<bool> m_cmd3Done{false};
    std::atomic<int> m_nRet{0};
    bool m_reportSent = false;  // main thread
};

}  // namespace crashpost
