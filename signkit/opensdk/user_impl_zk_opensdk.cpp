/*
 * Signs a user in through the ZK open SDK by QR code, quick login or local account, and reports to
 * the host through user events. Host requests are posted as messages, and the callback window's
 * thread looks up their handlers in the message map and makes the HTTP and SDK calls. The SDK
 * answers through OnOpenSDKCallback; a sign-in by one of the three roads ends in kMsgSessionKey,
 * which exchanges openid and ctk for a session and then asks for the user info. init has to come
 * first, since posts need the callback thread. m_accountLock guards the sign-in values, m_lock the
 * host callback and profile.
 */
#include "signkit/opensdk/user_impl_zk_opensdk.h"

#include "signkit/opensdk/utf16.h"
#include "signkit/opensdk/zk_replies.h"
#include "signkit/user_event_codes.h"

#include "gamelink/env/info.h"
#include "gamelink/report/report_log.h"
#include "outside/configvault/storage.h"
#include "outside/corekit/http.h"
#include "outside/corekit/local_kv.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace cg::client::user {

using namespace zkopensdk;
using opensdk::toUtf16;
using opensdk::toUtf8;

namespace {

constexpr const char kSource[] = "user_impl_zk_opensdk";
// name must be a string literal, because it is joined to the prefix by literal concatenation; a
// const char* variable would not compile.
#define ZK_FN(name) "cg::client::user::UserImplZKOpenSDK::" name
// Has to be a macro: __LINE__ then gives the line of the log call, where a function would give its
// own.
#define ZK_LOG(level, name, ...) report_log((level), kSource, ZK_FN(name), __LINE__, __VA_ARGS__)
constexpr int kInfo = REPORT_LOG_INFO;
constexpr int kError = REPORT_LOG_ERROR;

// Connection and whole-request limits of every web API call, in seconds.
constexpr int kConnectTimeoutS = 2;
constexpr int kRequestTimeoutS = 10;

// The step internal_init returns when this call brought the account up itself, while 4 means it
// was running already. init accepts both as success.
constexpr int kInitRunning = 999;

// Elapsed milliseconds, for the timing lines of the log.
class Stopwatch {
public:
    // Can be read repeatedly, since the start point stays at the construction. The steady clock
    // keeps a change of the system time out of the figures.
    double ms() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start).count();
    }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

uint64_t steadyTickMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Atomic, so that setTickSource can swap the clock while another thread reads it. It is never
// null: the start value is steadyTickMs and setTickSource puts that back for a null, which is why
// tickMs calls it unchecked.
std::atomic<UserImplZKOpenSDK::TickSourceMs> g_tickSource{&steadyTickMs};

uint64_t tickMs() { return g_tickSource.load()(); }

std::string deviceId() {
    const char* id = env::InfoFactory::instance()->getDeviceId();
    // Null becomes an empty text, because building a std::string from a null pointer is undefined.
    return id != nullptr ? id : "";
}

// The default stands when there is no storage, when the key is missing and when the stored value
// is empty. The constructor is the one caller, so a value changed in the storage later does not
// reach an existing object.
std::string configuredAppId() {
    std::string appId = kZkAppIdDefault;
    if (sys::config::IStorage* storage = sys::config::StorageFactory::instance()) {
        std::string value;
        if (storage->getString(kZkAppIdKey, &value) && !value.empty()) appId = value;
    }
    return appId;
}

// "ResultCode", 0 when the SDK left it out.
int resultCode(IOpenSDKData* data) {
    int32_t code = 0;
    // A notification without the code takes the success path of its handler, so the fields read
    // there have to be checked on their own.
    if (failed(data->GetInt(u"ResultCode", &code))) return 0;
    return code;
}

// A text as UTF-8; false (text emptied) when missing or of another type.
bool readText(IOpenSDKData* data, const char16_t* name, std::string& text) {
    std::u16string value;
    text.clear();
    // A text that is present but empty counts as read. Callers that need content therefore test
    // empty() as well, as the openid check of the local login list does.
    if (failed(data->GetString(name, &value))) return false;
    text = toUtf8(value);
    return true;
}

std::string resultMessage(IOpenSDKData* data) {
    std::string message;
    readText(data, u"ResultMessage", message);
    return message;
}

// A zero-filled malloc block with the packed form of kv; null on failure.
void* packBlock(const corekit::CLocalKv& kv, unsigned long& size) {
    size = 0;
    // Packing takes two calls: the one without a buffer yields the size, the later one fills the
    // block. A size of 0 counts as a failure, so callers get either null or a block with content.
    if (!kv.PackToBuffer(size, nullptr) || size == 0) return nullptr;
    // From the malloc family because the block is passed to raiseBlock, which releases an
    // undelivered one with std::free; memory from new would not match.
    void* block = std::calloc(1, size);
    if (block == nullptr) return nullptr;
    if (!kv.PackToBuffer(size, block)) {
        std::free(block);
        return nullptr;
    }
    return block;
}

}  // namespace

void UserImplZKOpenSDK::setTickSource(TickSourceMs source) {
    // Null restores the steady clock. The source is shared by all objects of the class, and a
    // precode's age is the difference of two ticks, so a swap while a precode is held compares
    // readings of two clocks.
    g_tickSource = source != nullptr ? source : &steadyTickMs;
}

UserImplZKOpenSDK::UserImplZKOpenSDK() : m_appId(configuredAppId()), m_callbackWindow(this) {}

UserImplZKOpenSDK::~UserImplZKOpenSDK() {
    // The callback thread is stopped before the reference goes, because its handlers call through
    // m_spOpenSDK.
    m_callbackWindow.stop();
    if (m_spOpenSDK != nullptr) {
        IOpenSDK* sdk = m_spOpenSDK;
        // The member is cleared before Release, so code entered from within Release already finds
        // null and does not use or release the interface a second time. After uninit the pointer
        // is null and this block is skipped.
        m_spOpenSDK = nullptr;
        sdk->Release();
    }
}

const UserImplZKOpenSDK::MessageEntry* UserImplZKOpenSDK::getMessageMap() const {
    // The entry with id 0 ends the table and has to stay last. A new operation needs an entry here
    // and an id between kMsgFirst and kMsgLast, otherwise handleWindowMessage returns before it
    // searches the table.
    static const MessageEntry kMap[] = {
        {kMsgAutoLoginList, &UserImplZKOpenSDK::request_opensdk_autologinlist},
        {kMsgQrCode, &UserImplZKOpenSDK::request_opensdk_qrcode_message},
        {kMsgQuickLogin, &UserImplZKOpenSDK::OnAsyncQuickLogin},
        {kMsgSessionKey, &UserImplZKOpenSDK::OnAsyncGetSessionKey},
        {kMsgLogout, &UserImplZKOpenSDK::OnAsyncLogout},
        {kMsgLocalLoginList, &UserImplZKOpenSDK::request_opensdk_localloginlist},
        {kMsgLocalLogin, &UserImplZKOpenSDK::OnAsyncLocalLogin},
        {0, nullptr},
    };
    return kMap;
}

long UserImplZKOpenSDK::handleWindowMessage(unsigned int message, uintptr_t wParam, intptr_t lParam) {
    // 0 tells the window that the message is not one of ours. An id within the range returns 1
    // even if the table has no entry for it, so a gap in the ids is swallowed quietly.
    if (message < kMsgFirst || message > kMsgLast) return 0;
    for (const MessageEntry* entry = getMessageMap(); entry->id != 0; ++entry) {
        if (entry->id == message) {
            // The handlers use m_spOpenSDK without a lock and rely on running on this one thread.
            MORVA_DCHECK_RUN_ON(m_callbackWindow.windowThread());
            (this->*entry->handler)(wParam, lParam);
            break;
        }
    }
    return 1;
}

// ---- Bring-up and shutdown

bool UserImplZKOpenSDK::init() {
    MORVA_DCHECK_RUN_ON(m_hostThread);
    // The step is kept in a member as well as logged, so the reason for a false result can still
    // be told apart afterwards.
    m_lastInitStep = internal_init();
    ZK_LOG(kInfo, "internal_init", "[login]internal_init init_step=%d", m_lastInitStep);
    return m_lastInitStep == 4 || m_lastInitStep == kInitRunning;
}

// Returns the step reached: 2 without a helper or when GetOpenSDK fails, 3 when it succeeds but
// leaves no interface, 4 when the account was running already, 5 when InitSDK fails, 6 when the
// callback thread does not start, and kInitRunning when everything came up. The failures from 5 on
// have changed shared state, so they undo it before returning.
int UserImplZKOpenSDK::internal_init() {
    {
        corekit::CCGCritSecLock<> lock(m_accountLock);
        // Set before the first step that can fail, so it holds after a failed init too. cancel
        // closes it and uninit clears it.
        m_requestEvent = true;
    }
    opensdk::COpenSDKHelper* helper = opensdk::COpenSDKHelper::instance();
    if (helper == nullptr) return 2;
    // A running account keeps its reference: a second init changes nothing.
    if (m_spOpenSDK != nullptr && helper->isInit() && m_callbackWindow.running()) return 4;
    // Reached with a pointer when the helper or the callback thread is no longer up. GetOpenSDK
    // writes straight into the member, so the old reference must be released first or it would
    // leak.
    if (m_spOpenSDK != nullptr) {
        m_spOpenSDK->Release();
        m_spOpenSDK = nullptr;
    }
    if (!helper->GetOpenSDK(&m_spOpenSDK)) return 2;
    m_proxyInfo = opensdk::ProxyInfo();
    if (m_spOpenSDK == nullptr) return 3;

    // Added before InitSDK, so notifications that arise during the initialisation already find
    // this object. That is why the failures below pass true to undoInit.
    helper->addListener(this);
    if (!helper->InitSDK(m_appId, std::string(), m_proxyInfo)) {
        undoInit(true);
        return 5;
    }
    if (!m_callbackWindow.launch()) {
        // Without a callback thread nothing the host asks for would run:
        // the account goes back to where it was, so a later init starts over.
        helper->UnInitSDK();
        undoInit(true);
        return 6;
    }
    m_callbackWindow.setHandler(&UserImplZKOpenSDK::handleWindowMessage);
    return kInitRunning;
}

// Takes back the listener, if it was added, and the SDK reference, which leaves m_spOpenSDK null
// for the next init. UnInitSDK is left to the caller, because it is due only where InitSDK has
// succeeded.
void UserImplZKOpenSDK::undoInit(bool listenerAdded) {
    if (opensdk::COpenSDKHelper* helper = opensdk::COpenSDKHelper::instance()) {
        if (listenerAdded) helper->removeListener(this);
    }
    if (m_spOpenSDK != nullptr) {
        IOpenSDK* sdk = m_spOpenSDK;
        m_spOpenSDK = nullptr;
        sdk->Release();
    }
}

void UserImplZKOpenSDK::uninit() {
    MORVA_DCHECK_RUN_ON(m_hostThread);
    // Shutdown runs against the order of the bring-up: the thread whose handlers use the SDK, then
    // the reference, then the listener and the SDK itself.
    m_callbackWindow.stop();
    if (m_spOpenSDK != nullptr) {
        IOpenSDK* sdk = m_spOpenSDK;
        m_spOpenSDK = nullptr;
        sdk->Release();
    }
    if (opensdk::COpenSDKHelper* helper = opensdk::COpenSDKHelper::instance()) {
        helper->removeListener(this);
        helper->UnInitSDK();
    }
    // Last of the helper calls, since the instance was still needed to remove the listener and
    // shut the SDK down.
    opensdk::COpenSDKHelper::release();
    corekit::CCGCritSecLock<> lock(m_accountLock);
    m_requestEvent = false;
}

// ---- Posting operations

bool UserImplZKOpenSDK::requestAutoLoginList() {
    // The result of post is not passed on: true says that the request was accepted, and the host
    // learns the outcome from the kUserEventAutoLogin events. requestQRCode and
    // requestLocalLoginList work the same way with their own event kinds.
    m_callbackWindow.post(kMsgAutoLoginList, 0, 0);
    return true;
}

bool UserImplZKOpenSDK::requestQRCode() {
    m_callbackWindow.post(kMsgQrCode, 0, 0);
    return true;
}

bool UserImplZKOpenSDK::requestLocalLoginList() {
    m_callbackWindow.post(kMsgLocalLoginList, 0, 0);
    return true;
}

// Nothing is cleared here. The account's data stays until the SDK confirms the sign-out and
// onParseNotifyLogout wipes it.
void UserImplZKOpenSDK::logout() { m_callbackWindow.post(kMsgLogout, 0, 0); }

// Copies the text to the heap, because the caller's pointer need not outlive this call while the
// handler runs later on another thread. The block's address travels as wParam and its size as
// lParam; once posted, the block belongs to the handler, which frees it.
bool UserImplZKOpenSDK::postBlock(unsigned int message, const char* text, const char* nullText) {
    if (text == nullptr) {
        ZK_LOG(kError, "postBlock", "%s", nullText);
        return false;
    }
    const size_t length = std::strlen(text);
    // calloc supplies the terminator, so copying the characters is enough: "abc" has length 3,
    // gets a block of 4 bytes, and 4 is posted as lParam.
    char* block = static_cast<char*>(std::calloc(1, length + 1));
    if (block == nullptr) {
        ZK_LOG(kError, "postBlock", "[login]malloc memory failed.");
        return false;
    }
    std::memcpy(block, text, length);
    if (!m_callbackWindow.post(message, reinterpret_cast<uintptr_t>(block),
                               static_cast<intptr_t>(length + 1))) {
        // No callback thread runs: the request is not carried out, and its
        // block has no one else to free it.
        std::free(block);
    }
    // False is kept for a null text and a failed allocation, the two cases in which nothing was
    // posted.
    return true;
}

bool UserImplZKOpenSDK::quickLogin(const char* userId) {
    return postBlock(kMsgQuickLogin, userId, "[login]invalid param.");
}

bool UserImplZKOpenSDK::localLogin(const char* openId) {
    return postBlock(kMsgLocalLogin, openId, "[login]local login.invalid param.");
}

void UserImplZKOpenSDK::cancel() {
    corekit::CCGCritSecLock<> lock(m_accountLock);
    // The first call does the work and later ones return here, so m_requestEventCloses rises by
    // one at most, and not at all if m_requestEvent was not set at that moment.
    if (m_cancelled) return;
    m_cancelled = true;
    if (m_requestEvent) {
        m_requestEvent = false;
        ++m_requestEventCloses;
    }
}

const char* UserImplZKOpenSDK::openId() {
    // The copy belongs to the calling thread, so the returned pointer stays good until that thread
    // calls openId again, on whichever object. A pointer into m_openId itself could dangle as soon
    // as a sign-out on another thread clears it.
    static thread_local std::string copy;
    corekit::CCGCritSecLock<> lock(m_accountLock);
    copy = m_openId;
    return copy.c_str();
}

// Takes the block over in every case: without a callback it is freed here, otherwise it goes to
// onUserEvent and must not be touched by the caller again.
void UserImplZKOpenSDK::raiseBlock(int kind, int code, int subCode, void* block, int size) {
    IUserCallback* callback = nullptr;
    {
        corekit::CCGCritSecLock<> lock(m_lock);
        // The pointer is copied and the lock released before the call, so a host that calls back
        // into this object from its event, or takes long over it, does not hold m_lock meanwhile.
        callback = m_callback;
    }
    if (callback == nullptr) {
        std::free(block);
        return;
    }
    callback->onUserEvent(kind, code, subCode, block, size);
}

// ---- Handlers of the callback thread

void UserImplZKOpenSDK::request_opensdk_autologinlist(uintptr_t, intptr_t) {
    if (m_spOpenSDK == nullptr) {
        ZK_LOG(kError, "request_opensdk_autologinlist", "m_spOpenSDK is Invalid.");
        raise(kUserEventAutoLogin, kAutoLoginListRefused, 0);
        return;
    }
    const HRESULT hr = m_spOpenSDK->GetAutoLoginList(0, 0);
    // A return other than E_NOT_READY_STATE counts as accepted. The list itself comes later, as
    // the notification OpenSDK_Notify_AutoLoginList.
    if (hr == E_NOT_READY_STATE) {
        ZK_LOG(kError, "request_opensdk_autologinlist", "GetAutoLoginList failed. hr = 0x%08x",
               static_cast<unsigned>(hr));
        raise(kUserEventAutoLogin, kAutoLoginListRefused, 0);
        return;
    }
    ZK_LOG(kInfo, "request_opensdk_autologinlist", "[login]opensdk get auto login list success.");
}

void UserImplZKOpenSDK::request_opensdk_localloginlist(uintptr_t, intptr_t) {
    if (m_spOpenSDK == nullptr) {
        ZK_LOG(kError, "request_opensdk_localloginlist", "[login]m_spOpenSDK is Invalid.");
        raise(kUserEventLocalLogin, kLocalLoginListRefused, 0);
        return;
    }
    const HRESULT hr = m_spOpenSDK->GetLocalLoginList(0, 0);
    // Same rule as for the quick-login list: this one code is a refusal, and the entries follow in
    // OpenSDK_Notify_LocalLoginList.
    if (hr == E_NOT_READY_STATE) {
        ZK_LOG(kError, "request_opensdk_localloginlist", "[login]GetLocalLoginList failed. hr = 0x%08x",
               static_cast<unsigned>(hr));
        raise(kUserEventLocalLogin, kLocalLoginListRefused, 0);
    }
}

void UserImplZKOpenSDK::OnAsyncQuickLogin(uintptr_t wParam, intptr_t) {
    char* block = reinterpret_cast<char*>(wParam);
    if (block == nullptr) {
        ZK_LOG(kError, "OnAsyncQuickLogin", "[login]invalid param.");
        return;
    }
    request_opensdk_quicklogin(block);
    // The block came from postBlock and is this handler's to free. The request has finished with
    // it by now, because it turns the id into UTF-16 before it calls the SDK.
    std::free(block);
}

void UserImplZKOpenSDK::OnAsyncLocalLogin(uintptr_t wParam, intptr_t) {
    char* block = reinterpret_cast<char*>(wParam);
    if (block == nullptr) {
        ZK_LOG(kError, "OnAsyncLocalLogin", "[login]invalid param.");
        return;
    }
    request_opensdk_locallogin(std::string(block));
    std::free(block);
}

void UserImplZKOpenSDK::OnAsyncLogout(uintptr_t, intptr_t) {
    // E_FAIL only gives the log a value when there is no interface. No event is raised from here;
    // the sign-out events come from onParseNotifyLogout.
    const HRESULT hr = m_spOpenSDK != nullptr ? m_spOpenSDK->Logout(0, 0) : E_FAIL;
    ZK_LOG(kInfo, "OnAsyncLogout", "[login]open sdk logout. hr=0x%08x", static_cast<unsigned>(hr));
}

// ---- Requests

bool UserImplZKOpenSDK::generate_serialnumber() {
    if (m_spOpenSDK == nullptr) {
        ZK_LOG(kInfo, "generate_serialnumber", "[login] m_spOpenSDK is invalid.");
        return false;
    }
    ComPtr<IOpenSDKData> data;
    HRESULT hr = m_spOpenSDK->GenerateSerialNumber(0, data.put());
    if (failed(hr)) return false;
    if (data) {
        std::u16string serial;
        hr = data->GetString(u"result", &serial);
        // hr now holds the result of reading the text, so the log and the return value below speak
        // of that read and no longer of the generation.
        if (hr == S_OK) {
            corekit::CCGCritSecLock<> lock(m_accountLock);
            m_serialNumber = toUtf8(serial);
        }
    }
    ZK_LOG(kInfo, "generate_serialnumber", "[login]generate serial number result.hr=0x%08x",
           static_cast<unsigned>(hr));
    return hr == S_OK;
}

// Makes a new serial number, asks the web API for a precode with it and stores the answer. error
// receives the transport's number or the server's code; if the serial number fails or the reply
// cannot be read it keeps the value it came with, which is 0 from both sign-in requests. Blocks
// for the length of the HTTP request.
bool UserImplZKOpenSDK::request_opensdk_precode(int& error) {
    Stopwatch snTime;
    if (!generate_serialnumber()) return false;
    std::string serial;
    {
        corekit::CCGCritSecLock<> lock(m_accountLock);
        // Copied out so that the request below runs without the lock; otherwise openId() and
        // cancel() would wait for the network.
        serial = m_serialNumber;
    }
    if (serial.empty()) return false;
    ZK_LOG(kInfo, "request_opensdk_precode", "[login]performance. create sn, time code=%f", snTime.ms());

    Stopwatch requestTime;
    const std::string url = opensdk::precodeUrl(apiBase(), serial, deviceId(), clientVersion());
    char* body = nullptr;
    int length = 0;
    int errorCode = 0;
    bool fresh = false;
    const bool sent = corekit::CGHttpRequestGet(url.c_str(), &body, length, errorCode, true, kConnectTimeoutS,
                                                kRequestTimeoutS);
    if (!sent) {
        error = errorCode;
        ZK_LOG(kError, "request_opensdk_precode", "[login]Qt Http Request Failed. Url=%s", url.c_str());
    } else if (errorCode != 0) {
        // A request that went through can still carry an error number, and its body is then not
        // parsed.
        error = errorCode;
        ZK_LOG(kError, "request_opensdk_precode", "[login]Qt Http Response Failed. err=%d", errorCode);
    } else {
        // length counts only together with a body; without one the parser is given 0 bytes.
        const opensdk::PrecodeReply reply =
            opensdk::parsePrecodeReply(body, body != nullptr ? static_cast<size_t>(length) : 0);
        if (reply.status == opensdk::ReplyStatus::kNotJson) {
            ZK_LOG(kError, "request_opensdk_precode", "[login]request precode data invalid.");
        } else if (reply.status == opensdk::ReplyStatus::kNoCodeOrMessage) {
            ZK_LOG(kError, "request_opensdk_precode", "[login]request precode invalid response.");
        } else {
            if (reply.hasTimeConsuming)
                ZK_LOG(kInfo, "request_opensdk_precode",
                       "[login]performance. server handle precode time = %d", reply.timeConsumingMs);
            error = reply.code;
            // Both are required: a reply with code 0 but an empty precode stores nothing and
            // leaves error at 0, so the caller has to go by the return value and not by error.
            if (reply.code == 0 && !reply.precode.empty()) {
                corekit::CCGCritSecLock<> lock(m_accountLock);
                m_precode = reply.precode;
                // Stamped under the same lock as the value, so precodeForSignIn does not pair a
                // new precode with an old time.
                m_precodeTime = tickMs();
                fresh = true;
            } else {
                ZK_LOG(kInfo, "request_opensdk_precode", "[login]request precode. url=%s", url.c_str());
                ZK_LOG(kError, "request_opensdk_precode", "[login]request precode response:code=%d,mssg=%s",
                       reply.code, reply.message.c_str());
            }
        }
    }
    ZK_LOG(kInfo, "request_opensdk_precode", "[login]performance. request precode, time code=%f",
           requestTime.ms());
    // The one release for all the branches above, so a return added to one of them would leak the
    // body.
    corekit::CGHttpFree(body);
    // Only a precode obtained now counts: the held one has expired, which
    // is why it was asked for, and a sign-in with it would be refused.
    return fresh;
}

// Yields a precode that is still within its lifetime, held or newly requested, as a copy that
// later changes to m_precode do not touch. False means that there is none and that error holds
// whatever number the request gave.
bool UserImplZKOpenSDK::precodeForSignIn(int& error, std::string& precode) {
    {
        corekit::CCGCritSecLock<> lock(m_accountLock);
        // The limit is inclusive: a precode stored at tick 1000 is used up to tick 1000 +
        // kPrecodeLifetimeMs, and one tick later a new one is requested.
        if (!m_precode.empty() && tickMs() - m_precodeTime <= kPrecodeLifetimeMs) {
            precode = m_precode;
            return true;
        }
    }
    // Runs with the lock released, because it takes m_accountLock itself and waits for the
    // network.
    if (!request_opensdk_precode(error)) return false;
    corekit::CCGCritSecLock<> lock(m_accountLock);
    precode = m_precode;
    // The lock was free between the store and this read, and a sign-out in that gap clears
    // m_precode; hence the test for empty.
    return !precode.empty();
}

bool UserImplZKOpenSDK::request_opensdk_qrcode() {
    int error = 0;
    std::string precode;
    // The precode comes before the SDK check, so error in the event can say why the web API gave
    // none. In the refusals further down error is still 0, since the precode succeeded.
    if (!precodeForSignIn(error, precode)) {
        ZK_LOG(kError, "request_opensdk_qrcode", "[login]precode is Invalid.");
        raise(kUserEventQrCodeLogin, kQrCodeNotStarted, error);
        return false;
    }
    if (m_spOpenSDK == nullptr) {
        ZK_LOG(kError, "request_opensdk_qrcode", "[login]m_spOpenSDK is Invalid.");
        raise(kUserEventQrCodeLogin, kQrCodeNotStarted, error);
        return false;
    }
    ComPtr<IOpenSDKData> data;
    HRESULT hr = m_spOpenSDK->NewData(data.put());
    if (failed(hr) || !data) {
        ZK_LOG(kError, "request_opensdk_qrcode", "[login]opensdk new data failed.hr=0x%08x",
               static_cast<unsigned>(hr));
        return false;
    }
    data->SetString(u"PreCode", toUtf16(precode));
    data->SetInt(u"Size", 200);
    data->SetBool(u"bSaved", 1);
    hr = m_spOpenSDK->LoginByQRCode(data.get(), 0);
    // Accepted requests are answered by notifications: OpenSDK_Notify_GetQRCode brings the
    // picture's address and OpenSDK_Notify_LoginByQRCode the progress of the sign-in.
    if (hr == E_NOT_READY_STATE) {
        ZK_LOG(kError, "request_opensdk_qrcode", "LoginByQRCode is failed.hr=0x%08x",
               static_cast<unsigned>(hr));
        raise(kUserEventQrCodeLogin, kQrCodeNotStarted, error);
        return false;
    }
    ZK_LOG(kInfo, "request_opensdk_qrcode", "[login]opensdk request login by qr code success.");
    return true;
}

bool UserImplZKOpenSDK::request_opensdk_quicklogin(const char* userId) {
    int error = 0;
    // Every failure before the SDK call: logged, then (4, 50305, error).
    auto fail = [&](const char* what, HRESULT hr) {
        // S_OK stands for "no HRESULT to show", for the checks that fail before an SDK call. error
        // is captured by reference, so the number precodeForSignIn sets later still reaches the
        // event.
        if (hr != S_OK)
            ZK_LOG(kError, "request_opensdk_quicklogin", "[login]%s.hr=0x%08x", what,
                   static_cast<unsigned>(hr));
        else
            ZK_LOG(kError, "request_opensdk_quicklogin", "[login]%s", what);
        raise(kUserEventAutoLogin, kQuickLoginNotRequested, error);
        return false;
    };
    if (userId == nullptr) return fail(" invalid user id.", S_OK);
    std::string precode;
    if (!precodeForSignIn(error, precode)) return fail(" precode invalid.", S_OK);
    if (m_spOpenSDK == nullptr) return fail("IOpenSDK invalid", S_OK);
    ComPtr<IOpenSDKData> data;
    HRESULT hr = m_spOpenSDK->NewData(data.put());
    // A success code without an object is passed on as E_POINTER; with S_OK the lambda would log
    // the line without a code.
    if (failed(hr) || !data) return fail("opensdk alloc mem failed", failed(hr) ? hr : E_POINTER);
    hr = data->SetString(u"UserId", toUtf16(userId));
    if (failed(hr)) return fail("opensdk set param failed", hr);
    data->SetString(u"PreCode", toUtf16(precode));
    data->SetBool(u"bSaved", 1);
    Stopwatch callTime;
    hr = m_spOpenSDK->LoginByAutoLoginUser(data.get(), 0);
    double ms = callTime.ms();
    if (failed(hr)) {
        ZK_LOG(kError, "request_opensdk_quicklogin", "[login]LoginByAutoLoginUser failed. hr=0x%08x",
               static_cast<unsigned>(hr));
        ms = 0;
    }
    ZK_LOG(kInfo, "request_opensdk_quicklogin", "[login]Performance. opensdk quick login. time cost=%f", ms);
    return true;
}

bool UserImplZKOpenSDK::request_opensdk_locallogin(const std::string& openId) {
    // An empty id and a missing interface share one event with sub-code 0. This road needs no
    // precode, so unlike the other two it makes no web request before the SDK call.
    if (openId.empty() || m_spOpenSDK == nullptr) {
        raise(kUserEventLocalLogin, kLocalLoginNotStarted, 0);
        return false;
    }
    ComPtr<IOpenSDKData> data;
    const HRESULT made = m_spOpenSDK->NewData(data.put());
    if (failed(made) || !data) {
        ZK_LOG(kError, "request_opensdk_locallogin", "[login]local login.opensdk new data failed.hr=0x%08x",
               static_cast<unsigned>(made));
        raise(kUserEventLocalLogin, kLocalLoginNotStarted, 0);
        return false;
    }
    data->SetString(u"openid", toUtf16(openId));
    const HRESULT hr = m_spOpenSDK->LoginByLocalLoginUser(data.get(), 0);
    if (hr == E_INVALIDARG || hr == E_NOT_READY_STATE) {
        ZK_LOG(kError, "request_opensdk_locallogin", "%s",
               hr == E_INVALIDARG ? "[login]local login.invalid param."
                                  : "[login]local login.sdk is not ready.");
        // The sub-code is the HRESULT itself here, which lets the host tell a bad openid from an
        // SDK that is not ready; the refusals above send 0.
        raise(kUserEventLocalLogin, kLocalLoginNotStarted, hr);
        return false;
    }
    return true;
}

// ---- Notifications

void UserImplZKOpenSDK::OnOpenSDKCallback(long type, IOpenSDKData* data) {
    // Runs on the thread the SDK chose and not on the callback window's, so the handlers below
    // share the sign-in values with the message handlers through the locks. data is borrowed for
    // the call, so what is needed later is copied out of it.
    if (data == nullptr) {
        ZK_LOG(kError, "OnOpenSDKCallback", "[login]open_sdk_call_back invalid param.");
        return;
    }
    switch (type) {
        case OpenSDK_Notify_GetQRCode:
            onParseNotifyGetQRCode(data);
            break;
        case OpenSDK_Notify_LoginByQRCode:
            onParseNotifyLoginByQRCode(data);
            break;
        case OpenSDK_Notify_AutoLoginList:
            onParseNotifyAutoLoginList(data);
            break;
        case OpenSDK_Notify_LoginByAutoLoginList:
            onParseNotifyLoginByAutoLoginList(data);
            break;
        case OpenSDK_Notify_LocalLoginList:
            onParseNotifyLocalLoginList(data);
            break;
        case OpenSDK_Notify_LoginByLocalLoginList:
            onParseNotifyLoginByLocalLoginList(data);
            break;
        case OpenSDK_Notify_GetUserInfo:
            onParseNotifyGetUserInfo(data);
            break;
        case OpenSDK_Notify_Logout:
            onParseNotifyLogout(data);
            break;
        case OpenSDK_Notify_DebugOnly_PreCode:
            onParseNotifyDebugOnlyPrecode(data);
            break;
        // Other notification types are passed over without a log line, so a new type needs a case
        // here to have an effect.
        default:
            break;
    }
}

void UserImplZKOpenSDK::onParseNotifyGetQRCode(IOpenSDKData* data) {
    const int code = resultCode(data);
    if (code != 0) {
        ZK_LOG(kInfo, "onParseNotifyGetQRCode", "[login]get_qr_code resultcode=%d, msg=%s", code,
               resultMessage(data).c_str());
        raise(kUserEventQrCodeLogin, kQrCodeNotObtained, code);
        return;
    }
    std::string url;
    if (!readText(data, u"QRCodeImageUrl", url)) {
        // Sub-code 0 marks an answer without an address, in contrast to the SDK's own non-zero
        // code above.
        raise(kUserEventQrCodeLogin, kQrCodeNotObtained, 0);
        return;
    }
    Stopwatch time;
    char* body = nullptr;
    int length = 0;
    int errorCode = 0;
    const bool ok = corekit::CGHttpRequestGet(url.c_str(), &body, length, errorCode, true, kConnectTimeoutS,
                                              kRequestTimeoutS);
    if (!ok) ZK_LOG(kInfo, "onParseNotifyGetQRCode", "request qr code with error : %d", errorCode);
    // result in this line is 0 for a finished download and 1 for a failed one, the reverse of ok.
    ZK_LOG(kInfo, "onParseNotifyGetQRCode",
           "[login]performance. request qr code. result=%d, local time cost=%f", ok ? 0 : 1, time.ms());
    if (ok && body != nullptr && length > 0) {
        // The picture is copied because the two buffers have different owners: body goes back
        // through CGHttpFree, while the block is handed over by raiseBlock and has to be a malloc
        // block.
        void* block = std::malloc(static_cast<size_t>(length));
        if (block != nullptr) {
            std::memcpy(block, body, static_cast<size_t>(length));
            ZK_LOG(kInfo, "onParseNotifyGetQRCode", "[login]opensdk get qr code success.");
            raiseBlock(kUserEventQrCodeLogin, kQrCodePictureReady, 0, block, length);
        }
    }
    corekit::CGHttpFree(body);
}

void UserImplZKOpenSDK::onParseNotifyLoginByQRCode(IOpenSDKData* data) {
    const int code = resultCode(data);
    if (code != 0) {
        const std::string message = resultMessage(data);
        ZK_LOG(kInfo, "onParseNotifyLoginByQRCode", "[login]login by qr code. resultcode=%d, msg=%s", code,
               message.c_str());
        // These ends raise no event. The comparison ignores case and covers the first 12
        // characters, the length of "User Cancel!": "user cancel! (2)" matches, "User Cancel" with
        // its 11 characters does not and goes on.
        if (message.empty() ||
            (message.size() >= 12 && ::strncasecmp(message.c_str(), "User Cancel!", 12) == 0))
            return;
    }
    // An error with another message is still judged by its state. If QRCodeState is missing the
    // state stays 0, handle_opensdk_qrcode returns false, and the event carries the SDK's code.
    if (!handle_opensdk_qrcode(data)) raise(kUserEventQrCodeLogin, kQrCodeLoginFailed, code);
}

// Turns the QR code's state into an event or, for state 3, into a sign-in. True means the
// notification is dealt with; false makes the caller raise kQrCodeLoginFailed.
bool UserImplZKOpenSDK::handle_opensdk_qrcode(IOpenSDKData* data) {
    int32_t state = 0;
    data->GetInt(u"QRCodeState", &state);
    bool hasCallback;
    {
        corekit::CCGCritSecLock<> lock(m_lock);
        // A snapshot: the lock is not held while the events go out.
        hasCallback = m_callback != nullptr;
    }
    switch (state) {
        // Needs no event, yet returns true so that the caller does not report a failure.
        case 1:
            return true;
        case 2:
            if (!hasCallback) return false;
            raise(kUserEventQrCodeLogin, kQrCodeStateConfirming, 0);
            return true;
        case 4:
            if (!hasCallback) return false;
            raise(kUserEventQrCodeLogin, kQrCodeStateScanned, 0);
            return true;
        // The end of the QR road. It does not ask for a callback, since the session is exchanged
        // whether or not a host is listening.
        case 3:
            takeSignIn(data, "qr code");
            return true;
        default:
            ZK_LOG(kError, "handle_opensdk_qrcode", "[login]opensdk unknown qrcode state.");
            return false;
    }
}

// The common end of the three roads: QR code, quick login and local login all arrive here with
// openid and ctk. road only names the road in the log.
void UserImplZKOpenSDK::takeSignIn(IOpenSDKData* data, const char* road) {
    std::string openId, ctk;
    readText(data, u"openid", openId);
    readText(data, u"ctk", ctk);
    if (openId.empty() || ctk.empty()) {
        // Nothing to exchange: a request without them would only be refused.
        ZK_LOG(kError, "takeSignIn", "[login]%s login success without %s.", road,
               openId.empty() ? "openid" : "ctk");
        raise(kUserEventUserInfo, kSessionKeyNotObtained, 0);
        return;
    }
    {
        // Both values change under one lock, so request_session_key reads an openid and a ctk of
        // the same sign-in.
        corekit::CCGCritSecLock<> lock(m_accountLock);
        m_openId = openId;
        m_ctk = ctk;
    }
    ZK_LOG(kInfo, "takeSignIn", "[login]%s login success. openid=%s", road,
           opensdk::maskedId(openId).c_str());
    // The exchange is posted and not run here, so the SDK's thread does not wait for a web request
    // and the later SDK calls are made on the callback thread. The message carries no data: the
    // handler reads the members and so uses the latest sign-in.
    m_callbackWindow.post(kMsgSessionKey, 0, 0);
}

void UserImplZKOpenSDK::onParseNotifyAutoLoginList(IOpenSDKData* data) {
    const int code = resultCode(data);
    if (code != 0) {
        ZK_LOG(kError, "onParseNotifyAutoLoginList",
               "[login]get_auto_login_list ResultCode=%d, ResultMessage=%s", code,
               resultMessage(data).c_str());
        raise(kUserEventAutoLogin, kAutoLoginListUnreadable, code);
        return;
    }
    // Sub-code 0 tells the host that the SDK answered without an error but the list could not be
    // used.
    if (!parse_autologinlist(data)) raise(kUserEventAutoLogin, kAutoLoginListUnreadable, 0);
}

// Turns the SDK's list into one packed block for the host. A fault in the list as a whole returns
// false, while a fault in one entry skips that entry. True means that an event has been raised, so
// the caller raises none.
bool UserImplZKOpenSDK::parse_autologinlist(IOpenSDKData* data) {
    if (data == nullptr) {
        ZK_LOG(kInfo, "parse_autologinlist", "[login]invalid data");
        return false;
    }
    int32_t count = 0;
    HRESULT hr = data->GetInt(u"UsersCount", &count);
    if (failed(hr)) {
        ZK_LOG(kInfo, "parse_autologinlist", "[login]get users count failed. cnt=%d, hr=0x%08x", count,
               static_cast<unsigned>(hr));
        return false;
    }
    // An empty list is a valid answer with an event of its own, and Users is not read for it.
    if (count == 0) {
        raise(kUserEventAutoLogin, kAutoLoginListEmpty, 0);
        return true;
    }
    ComPtr<IOpenSDKArray> users;
    hr = data->GetArray(u"Users", users.put());
    if (failed(hr) || !users) {
        ZK_LOG(kInfo, "parse_autologinlist", "[login]get users array failed. hr=0x%08x",
               static_cast<unsigned>(hr));
        return false;
    }
    int32_t real = 0;
    // UsersCount and the array's own count have to agree. A count of 3 with 2 elements is refused
    // as a whole, and so is a negative count, even if both sides report it.
    if (failed(users->GetCount(&real)) || real != count || count < 0) {
        ZK_LOG(kInfo, "parse_autologinlist", "[login]data mismatch. expect_count=%d, real_count=%d", count,
               real);
        return false;
    }
    ZK_LOG(kInfo, "parse_autologinlist", "[login]handle_autologinlist array_count=%d", real);

    corekit::CLocalKv outer;
    // Keys are 16 bits; the SDK's list is far shorter.
    const int32_t usable = count > 65535 ? 65535 : count;
    for (int32_t i = 0; i < usable; ++i) {
        ComPtr<IOpenSDKData> entry;
        if (failed(users->GetAt(i, entry.put())) || !entry) {
            ZK_LOG(kInfo, "parse_autologinlist", "[login]get entry failed.index=%d", i);
            continue;
        }
        std::string uin, nickname, userId;
        if (!readText(entry.get(), u"UIN", uin)) {
            ZK_LOG(kInfo, "parse_autologinlist", "[login]get uin failed.hr=0x%08x",
                   static_cast<unsigned>(E_NOT_FOUND));
            continue;
        }
        // The nickname must have content, whereas UIN and UserId need only be present.
        if (!readText(entry.get(), u"NickName", nickname) || nickname.empty()) {
            ZK_LOG(kInfo, "parse_autologinlist", "[login]get nickname failed.hr=0x%08x",
                   static_cast<unsigned>(E_NOT_FOUND));
            continue;
        }
        if (!readText(entry.get(), u"UserId", userId)) {
            ZK_LOG(kInfo, "parse_autologinlist", "[login]get userid failed.hr=0x%08x",
                   static_cast<unsigned>(E_NOT_FOUND));
            continue;
        }
        ComPtr<IOpenSDKBuffer> head;
        hr = entry->GetBuffer(u"HeadImage", head.put());
        if (failed(hr) || !head) {
            ZK_LOG(kInfo, "parse_autologinlist", "[login]get avatar buffer failed.hr=0x%08x",
                   static_cast<unsigned>(hr));
            continue;
        }
        uint32_t size = 0;
        hr = head->GetSize(&size);
        if (failed(hr)) {
            ZK_LOG(kInfo, "parse_autologinlist", "[login]get avatar buffer'size failed.hr=0x%08x",
                   static_cast<unsigned>(hr));
            continue;
        }
        if (size > kMaxHeadPictureBytes) {
            // The packer's raw buffer has a 16-bit length: the picture would
            // arrive cut, and the host would show a broken one.
            ZK_LOG(kInfo, "parse_autologinlist", "[login]avatar too big, entry skipped.index=%d, size=%u", i,
                   size);
            continue;
        }
        std::vector<unsigned char> picture(size);
        unsigned char* into = picture.data();
        // picture is what gets packed below, not into, so this relies on GetContent writing into
        // the buffer it is handed.
        hr = head->GetContent(&into);
        if (failed(hr)) {
            ZK_LOG(kInfo, "parse_autologinlist", "[login]get avatar buffer'content failed.hr=0x%08x",
                   static_cast<unsigned>(hr));
            continue;
        }
        ZK_LOG(kInfo, "parse_autologinlist", "[login]auto_login_list: index=%d, userid=%s", i,
               opensdk::maskedId(userId).c_str());
        corekit::CLocalKv inner;
        corekit::tagRawBuffer raw;
        // The cast relies on the size check above: kMaxHeadPictureBytes has to stay within 16
        // bits. raw only points into picture, which therefore has to live until the entry is
        // packed.
        raw.length = static_cast<uint16_t>(size);
        raw.data = size > 0 ? picture.data() : nullptr;
        // The keys are the layout the host unpacks: 1 UIN, 2 nickname, 3 user id, 4 picture. The
        // outer key is the position in the SDK's list, so skipped entries leave gaps: if entry 1
        // of 0 to 2 is skipped, the keys are 0 and 2.
        if (inner.Put(1, uin) && inner.Put(2, nickname) && inner.Put(3, userId) && inner.Put(4, raw))
            outer.Put(static_cast<uint16_t>(i), inner);
    }
    bool hasCallback;
    {
        corekit::CCGCritSecLock<> lock(m_lock);
        hasCallback = m_callback != nullptr;
    }
    // An empty map here means that every entry was skipped; the caller then reports the list as
    // unreadable and not as empty.
    if (!hasCallback || outer.GetDataMapSize() == 0) {
        ZK_LOG(kInfo, "parse_autologinlist", "[login]data invalid._cb=%d,kv_set's size=%d",
               hasCallback ? 1 : 0, static_cast<int>(outer.GetDataMapSize()));
        return false;
    }
    unsigned long size = 0;
    void* block = packBlock(outer, size);
    if (block == nullptr) return false;
    raiseBlock(kUserEventAutoLogin, kAutoLoginList, 0, block, static_cast<int>(size));
    return true;
}

void UserImplZKOpenSDK::onParseNotifyLoginByAutoLoginList(IOpenSDKData* data) {
    const int code = resultCode(data);
    if (code != 0) {
        ZK_LOG(kError, "onParseNotifyLoginByAutoLoginList", "[login]autologin failed.retCode=%d, msg=%s",
               code, resultMessage(data).c_str());
        raise(kUserEventAutoLogin, kQuickLoginFailed, code);
        return;
    }
    // Success raises no event yet. The host hears of it after the session exchange and the user
    // info.
    takeSignIn(data, "quick");
}

void UserImplZKOpenSDK::onParseNotifyLocalLoginList(IOpenSDKData* data) {
    const int code = resultCode(data);
    if (code != 0) {
        ZK_LOG(kError, "onParseNotifyLocalLoginList",
               "[login]get local login list. failed.resultcode=%d,msg:%s", code, resultMessage(data).c_str());
        raise(kUserEventLocalLogin, kLocalLoginListUnreadable, code);
        return;
    }
    ComPtr<IOpenSDKArray> list;
    if (failed(data->GetArray(u"LocalLoginList", list.put())) || !list) {
        ZK_LOG(kError, "onParseNotifyLocalLoginList",
               "[login]get local login list. failed to get local login list.");
        raise(kUserEventLocalLogin, kLocalLoginListUnreadable, 0);
        return;
    }
    int32_t count = 0;
    // A list without entries is reported as kLocalLoginListUnreadable with sub-code 0; the
    // quick-login list has a separate event for that case.
    if (failed(list->GetCount(&count)) || count <= 0) {
        ZK_LOG(kInfo, "onParseNotifyLocalLoginList", "[login]get local login list. count=0.");
        raise(kUserEventLocalLogin, kLocalLoginListUnreadable, 0);
        return;
    }
    if (!parse_locallogin_userinfo(list.get())) {
        ZK_LOG(kError, "onParseNotifyLocalLoginList",
               "[login]get local login list. parse_locallogin_userinfo failed.");
        raise(kUserEventLocalLogin, kLocalLoginListUnreadable, 0);
    }
}

// Packs the local accounts of this app into one block for the host. As in parse_autologinlist, an
// entry that cannot be used is skipped and the outer keys keep the SDK's positions.
bool UserImplZKOpenSDK::parse_locallogin_userinfo(IOpenSDKArray* list) {
    if (list == nullptr) {
        ZK_LOG(kError, "parse_locallogin_userinfo", "[login]local login. invalid param.");
        return false;
    }
    int32_t count = 0;
    if (failed(list->GetCount(&count))) count = 0;
    // The outer keys are 16 bits wide. A count of 70000 is cut to 65535, which gives keys 0 to
    // 65534; without the limit later entries would wrap round to keys already in use.
    if (count > 65535) count = 65535;
    corekit::CLocalKv outer;
    for (int32_t i = 0; i < count; ++i) {
        ComPtr<IOpenSDKData> entry;
        if (failed(list->GetAt(i, entry.put())) || !entry) {
            ZK_LOG(kError, "parse_locallogin_userinfo",
                   "[login]parse local login list. invalid data.index=%d", i);
            continue;
        }
        std::string appId;
        // The list can hold accounts of other apps. Entries whose appid differs from the
        // configured one are left out, and so are those without an appid.
        if (!readText(entry.get(), u"appid", appId) || appId != m_appId) {
            ZK_LOG(kError, "parse_locallogin_userinfo", "[login]parse local login list. invalid appid.");
            continue;
        }
        std::string openId;
        if (!readText(entry.get(), u"openid", openId) || openId.empty()) {
            ZK_LOG(kError, "parse_locallogin_userinfo", "[login]parse local login list. invalid openid.");
            continue;
        }
        std::string nickname, head1, head2;
        // These three are optional: the results are ignored because readText leaves an empty text
        // on failure, and the entry is packed with it.
        readText(entry.get(), u"nickname", nickname);
        readText(entry.get(), u"headurl_1", head1);
        readText(entry.get(), u"headurl_2", head2);
        ZK_LOG(kInfo, "parse_locallogin_userinfo", "[login]get local login list.openid=%s",
               opensdk::maskedId(openId).c_str());
        corekit::CLocalKv inner;
        // The layout differs from the quick-login list: 1 openid, 2 nickname, 3 and 4 the two
        // picture addresses, as texts and not as image bytes.
        if (inner.Put(1, openId) && inner.Put(2, nickname) && inner.Put(3, head1) && inner.Put(4, head2))
            outer.Put(static_cast<uint16_t>(i), inner);
    }
    unsigned long size = 0;
    void* block = packBlock(outer, size);
    if (block == nullptr) return false;
    raiseBlock(kUserEventLocalLogin, kLocalLoginList, 0, block, static_cast<int>(size));
    return true;
}

void UserImplZKOpenSDK::onParseNotifyLoginByLocalLoginList(IOpenSDKData* data) {
    const int code = resultCode(data);
    if (code != 0) {
        ZK_LOG(kError, "onParseNotifyLoginByLocalLoginList", "[login]local login. failed. result msg=%s",
               resultMessage(data).c_str());
        // The SDK's code goes to the host as the sub-code, since the log line above holds only the
        // message.
        raise(kUserEventLocalLogin, kLocalLoginFailed, code);
        return;
    }
    takeSignIn(data, "local");
}

void UserImplZKOpenSDK::onParseNotifyGetUserInfo(IOpenSDKData* data) {
    // The last step of a sign-in: it answers the GetUserInfo call made after the session exchange,
    // and kUserInfoStored tells the host that the profile can be read.
    const int code = resultCode(data);
    if (code != 0) {
        ZK_LOG(kInfo, "onParseNotifyGetUserInfo", "[login]get_user_info failed resultcode=%d, msg:%s", code,
               resultMessage(data).c_str());
        raise(kUserEventUserInfo, kUserInfoUnreadable, code);
        return;
    }
    std::string body;
    readText(data, u"body", body);
    // The body is the user's profile: its size only.
    ZK_LOG(kInfo, "onParseNotifyGetUserInfo", "get_user_info success  body bytes:%zu", body.size());
    // Parsed before the openid is saved, so a profile that is refused or unreadable does not leave
    // an openid stored for later.
    if (parse_login_user_info(body)) {
        std::string openId;
        {
            // Copied out so that saveOpenId runs without the lock.
            corekit::CCGCritSecLock<> lock(m_accountLock);
            openId = m_openId;
        }
        if (!openId.empty()) saveOpenId(openId.c_str());
        ZK_LOG(kInfo, "onParseNotifyGetUserInfo", "[login]get user info success.");
        raise(kUserEventUserInfo, kUserInfoStored, 0);
    } else {
        ZK_LOG(kError, "onParseNotifyGetUserInfo", "[login]get user info failed.");
        raise(kUserEventUserInfo, kUserInfoUnreadable, 0);
    }
}

bool UserImplZKOpenSDK::parse_login_user_info(const std::string& body) {
    const opensdk::ZkUserInfo info = opensdk::parseZkUserInfo(body);
    // Each status but kOk returns before the members are touched, so a failed reply leaves the
    // previous profile as it was.
    switch (info.status) {
        case opensdk::ZkUserInfo::kNotJson:
            ZK_LOG(kError, "parse_login_user_info", "[login]get user info.isNull=%d, err=%s",
                   info.isNull ? 1 : 0, info.parseError.c_str());
            return false;
        case opensdk::ZkUserInfo::kNoRetOrMsg:
            ZK_LOG(kError, "parse_login_user_info", "[login]get user info. ret or msg invalid.");
            return false;
        case opensdk::ZkUserInfo::kRefused:
            ZK_LOG(kError, "parse_login_user_info", "[login]get user info. retcode=%d, msg=%s.", info.ret,
                   info.msg.c_str());
            return false;
        case opensdk::ZkUserInfo::kOk:
            break;
    }
    // The three fields change under one lock, so a reader that takes m_lock does not see the name
    // of one user with the picture of another.
    corekit::CCGCritSecLock<> lock(m_lock);
    m_gender = info.gender;
    m_headUrl = info.headUrl;
    m_nickname = info.nickname;
    return true;
}

void UserImplZKOpenSDK::onParseNotifyLogout(IOpenSDKData* data) {
    const int code = resultCode(data);
    if (code != 0) {
        ZK_LOG(kError, "onParseNotifyLogout", "[login]logout failed.resultcode=%d,msg:%s", code,
               resultMessage(data).c_str());
        // A refused sign-out clears nothing: openid, session and profile stay in place.
        raise(kUserEventSignOut, kSignOutFailed, code);
        return;
    }
    std::string openIdText;
    readText(data, u"OpenId", openIdText);  // read and not used
    bool remembered;
    {
        corekit::CCGCritSecLock<> lock(m_accountLock);
        // Only the fact is noted under the lock, so that deleteOpenId below can run outside it. It
        // has to be read here because the block after that clears m_openId.
        remembered = !m_openId.empty();
    }
    if (remembered) deleteOpenId();
    {
        corekit::CCGCritSecLock<> accountLock(m_accountLock);
        m_serialNumber.clear();
        m_precode.clear();
        m_openId.clear();
        m_ctk.clear();
        // Taken after m_accountLock, the same order as in request_session_key. Taking the two the
        // other way round in one place could deadlock the SDK's thread with the callback thread.
        corekit::CCGCritSecLock<> lock(m_lock);
        // The launch token goes too: left behind, it would start the next
        // game under the account that signed out.
        clearUserInfo();
        m_reservedString1.clear();
    }
    // Raised last and with both locks released, so a host that reacts at once finds the account
    // already cleared.
    raise(kUserEventSignOut, kSignedOut, 0);
}

void UserImplZKOpenSDK::onParseNotifyDebugOnlyPrecode(IOpenSDKData* data) {
    const int code = resultCode(data);
    if (code != 0) {
        ZK_LOG(kError, "onParseNotifyDebugOnlyPrecode",
               "[login]OpenSDK_Notify_DebugOnly_PreCode ResultMessage=%s", resultMessage(data).c_str());
        return;
    }
    std::u16string precode;
    // An empty precode and any result but S_OK both leave the held one in place; a success code
    // other than S_OK is not enough here.
    if (data->GetString(u"PreCode", &precode) != S_OK || precode.empty()) {
        ZK_LOG(kError, "onParseNotifyDebugOnlyPrecode",
               "[login]OpenSDK_Notify_DebugOnly_PreCode Fail to Get PreCode.");
        return;
    }
    {
        corekit::CCGCritSecLock<> lock(m_accountLock);
        m_precode = toUtf8(precode);
    }
    ZK_LOG(kInfo, "onParseNotifyDebugOnlyPrecode", "[login]OpenSDK_Notify_DebugOnly_PreCode ResultMessage=%s",
           resultMessage(data).c_str());
}

// ---- The exchange (message 2028)

void UserImplZKOpenSDK::OnAsyncGetSessionKey(uintptr_t, intptr_t) {
    // Runs once per posted sign-in, on the callback thread. error becomes the event's sub-code: 1
    // without an interface, 2 when GetUserInfo is refused, otherwise the number
    // request_session_key left, which comes from the transport or the server.
    int error = 0;
    std::string userId, sessionKey, token;
    if (request_session_key(userId, sessionKey, token, error)) {
        if (m_spOpenSDK == nullptr) {
            ZK_LOG(kError, "OnAsyncGetSessionKey", "[login]m_spOpenSDK is Invalid.");
            error = 1;
        } else {
            const HRESULT hr = m_spOpenSDK->GetUserInfo(0, 0);
            if (!failed(hr)) {
                ZK_LOG(kInfo, "OnAsyncGetSessionKey", "[login]opensdk get userinfo request success.");
                // No event at this point: the answer arrives as OpenSDK_Notify_GetUserInfo, and
                // onParseNotifyGetUserInfo reports the end of the sign-in.
                return;
            }
            error = 2;
            ZK_LOG(kError, "OnAsyncGetSessionKey", "[login]opensdk get userinfo request hr=0x%08x.",
                   static_cast<unsigned>(hr));
        }
    } else {
        ZK_LOG(kError, "OnAsyncGetSessionKey", "[login]request_session_key failed. errorcode=%d", error);
    }
    // The failure first: the SDK's notification 100, which clears the
    // session, runs on its own thread and would otherwise race ahead of it.
    raise(kUserEventUserInfo, kSessionKeyNotObtained, error);
    // The SDK still counts the user as signed in although the exchange or the profile request
    // failed, so its side is taken back as well.
    if (m_spOpenSDK != nullptr) m_spOpenSDK->Logout(0, 0);
}

// Exchanges ctk and openid for the user id, session key and token. The results go into the members
// and into the caller's variables, and on failure neither is changed; error is set where the
// transport or the reply supplies a number.
bool UserImplZKOpenSDK::request_session_key(std::string& userId, std::string& sessionKey, std::string& token,
                                            int& error) {
    std::string ctk, openId;
    {
        // The pair is copied under one lock and the request then runs without it, so other threads
        // are not held up by the network.
        corekit::CCGCritSecLock<> lock(m_accountLock);
        ctk = m_ctk;
        openId = m_openId;
    }
    const std::string url = opensdk::zkOauthUrl(apiBase(), ctk, openId, deviceId(), clientVersion());
    Stopwatch time;
    char* body = nullptr;
    int length = 0;
    int errorCode = 0;
    const bool sent = corekit::CGHttpRequestGet(url.c_str(), &body, length, errorCode, true, kConnectTimeoutS,
                                                kRequestTimeoutS);
    if (!sent) {
        // The transport's number says why (a libcurl code or an HTTP status).
        if (errorCode != 0) error = errorCode;
        ZK_LOG(kError, "request_session_key", "[login]Qt Http Request Failed. err=%d", errorCode);
        // This path returns early and so frees the body itself; the paths below share the release
        // at the end.
        corekit::CGHttpFree(body);
        return false;
    }
    ZK_LOG(kInfo, "request_session_key", "[login]request sessionkey err=%d", errorCode);
    const opensdk::ZkOauthReply reply =
        opensdk::parseZkOauthReply(body, body != nullptr ? static_cast<size_t>(length) : 0);
    bool ok = false;
    switch (reply.status) {
        case opensdk::ReplyStatus::kNotJson:
            ZK_LOG(kError, "request_session_key", "[login]request sessionkey data invalid.");
            break;
        case opensdk::ReplyStatus::kNoCodeOrMessage:
            ZK_LOG(kError, "request_session_key", "[login]request precode invalid response.");
            break;
        case opensdk::ReplyStatus::kMissingFields:
            // A reply that lacks fields can still carry the server's code, which tells the host
            // more than 0 would.
            error = reply.code;
            ZK_LOG(kError, "request_session_key",
                   "params has no session_info, session_key or morva_token.code=%d,msg=%s", reply.code,
                   reply.message.c_str());
            break;
        case opensdk::ReplyStatus::kOk:
            error = reply.code;
            if (reply.signedIn()) {
                // m_accountLock first, then m_lock, as in the sign-out. Holding both while the
                // three values are stored keeps a sign-out from clearing them halfway through,
                // which would leave a mix of old and new.
                corekit::CCGCritSecLock<> accountLock(m_accountLock);
                corekit::CCGCritSecLock<> lock(m_lock);
                m_userId = reply.userId;
                m_sessionKey = reply.sessionKey;
                m_morvaToken = reply.morvaToken;
                userId = reply.userId;
                sessionKey = reply.sessionKey;
                token = reply.morvaToken;
                ok = true;
                ZK_LOG(kInfo, "request_session_key", "[login]request sessionkey success. userid=%s",
                       reply.userId.c_str());
            } else {
                // A complete reply can still be a refusal. error then holds the server's code, and
                // the members keep their earlier values.
                ZK_LOG(kError, "request_session_key",
                       "[login]request sessionkey failed. code=%d, msg=%s, userid=%s", reply.code,
                       reply.message.c_str(), reply.userId.c_str());
            }
            break;
    }
    ZK_LOG(kInfo, "request_session_key",
           "[login]performance. request session key. local time cost=%f, server_handle_time=%d", time.ms(),
           reply.timeConsumingMs);
    corekit::CGHttpFree(body);
    return ok;
}

}  // namespace cg::client::user
