#pragma once

// The account of the ZK open SDK (UserFactory type 2): signs a user in
// through the SDK (QR code, quick login from the SDK's auto-login list,
// local login from its local login list) and exchanges the SDK's ticket at
// the web API for the user id, session key and launch token, then fetches
// the user's profile from the SDK.
//
// Roads, and the events that end them (user_event_codes.h):
//   requestQRCode -> 2026 -> notifications 2 (picture, 50107) and 3 (scan
//     states 50108, 50101; success posts 2028);
//   requestAutoLoginList -> 2025 -> notification 4 (50303 with the packed
//     list); quickLogin -> 2027 -> notification 5 (success posts 2028);
//   requestLocalLoginList -> 2030 -> notification 8 (50403);
//     localLogin -> 2031 -> notification 9 (success posts 2028);
//   2028: the exchange, then GetUserInfo -> notification 11 (50601/50602);
//     a failed exchange raises 50603 and signs the SDK out;
//   logout -> 2029 -> notification 100 (50501/50502).
// Packed lists are corekit::CLocalKv blocks: under the entry's position in
// the SDK's array, a packer with keys 1 to 4 (auto-login: UIN, NickName,
// UserId, head picture bytes; local login: openid, nickname, headurl_1,
// headurl_2). An entry without the values it needs, or whose head picture
// does not fit the packer's 16-bit length, is left out.
//
// init brings the account up: the SDK (through COpenSDKHelper), the
// listener on its sink and the callback thread. It tells the truth: it is
// true only with a running callback thread, and a failed init undoes what
// it did. After uninit the SDK is gone for the rest of the process and init
// fails.
//
// Threads: init and uninit from one host thread (the first that calls
// either), not concurrently and never from an event; debug checks stop the
// process on any other. The posting operations, cancel and the getters from
// any thread. SDK calls and web API requests run on the callback thread
// (its handlers check that they do); the
// SDK's notifications are parsed on the SDK's thread. Events are raised on
// either (the host marshals them). m_accountLock guards the account's own
// strings and is taken before m_lock when both are held.
//
// Log lines carry neither the user-info body, UINs, nicknames, whole open
// ids, the ticket, the precode nor the session key.

#include "signkit/opensdk/callback_window.h"
#include "signkit/opensdk/open_sdk_helper.h"
#include "signkit/opensdk/sink.h"
#include "signkit/user_impl_info.h"

#include "outside/corekit/crit_sec_lock.h"
#include "outside/zkopensdk/open_sdk.h"
#include "platform/threads/run_on.h"

#include <cstdint>
#include <string>

namespace cg::client::user {

// Messages of the callback thread.
enum ZkAccountMessage : unsigned int {
    kMsgFirst = 2024,  // the range the account answers; 2024 and 2032 do nothing
    kMsgAutoLoginList = 2025,
    kMsgQrCode = 2026,
    kMsgQuickLogin = 2027,
    kMsgSessionKey = 2028,
    kMsgLogout = 2029,
    kMsgLocalLoginList = 2030,
    kMsgLocalLogin = 2031,
    kMsgLast = 2032,
};

// The precode is reused while it is at most this old.
constexpr uint64_t kPrecodeLifetimeMs = 600000;
// Head pictures of this size or more do not fit a packed raw buffer.
constexpr uint32_t kMaxHeadPictureBytes = 65535;

// The client's application id on the ZK platform: the settings storage's
// "zk:app_id" (nine decimal digits), else this default.
constexpr const char* kZkAppIdKey = "zk:app_id";
constexpr const char* kZkAppIdDefault = "101000001";

class UserImplZKOpenSDK : public UserImplInfo, public opensdk::_IOpenSDKCallback {
public:
    UserImplZKOpenSDK();
    // Stops the callback thread and releases the SDK reference; the SDK and
    // the listener are uninit's.
    ~UserImplZKOpenSDK() override;

    bool init() override;
    void uninit() override;
    bool requestAutoLoginList() override;
    bool requestQRCode() override;
    // False for a null id (nothing posted); else true.
    bool quickLogin(const char* userId) override;
    bool requestLocalLoginList() override;
    bool localLogin(const char* openId) override;
    bool reserved1() override { return false; }
    bool login(const char*) override { return false; }
    bool reserved2(int, int) override { return false; }
    bool reserved3() override { return false; }
    void logout() override;
    // Once: marks the account cancelled and closes its request event.
    void cancel() override;
    int accountType() override { return USER_ACCOUNT_ZK_OPENSDK; }
    const char* openId() override;

    // The SDK's notifications (see the roads above). data may be null.
    void OnOpenSDKCallback(long type, zkopensdk::IOpenSDKData* data) override;

    // The callback thread's dispatch: 1 for messages 2024 to 2032 (after
    // running the table's handler, if any), 0 for all others.
    long handleWindowMessage(unsigned int message, uintptr_t wParam, intptr_t lParam);

    // The clock the precode's age is measured with, in milliseconds: the
    // steady clock (uptime, as the precode's ten minutes mean) unless a
    // test puts its own in; null puts the steady clock back. Any thread.
    using TickSourceMs = uint64_t (*)();
    static void setTickSource(TickSourceMs source);

    // The step init ended at (999: running), for tests and the log.
    int lastInitStep() const { return m_lastInitStep; }
    // How often cancel closed the request event.
    int requestEventCloses() const { return m_requestEventCloses; }

private:
    struct MessageEntry {
        unsigned int id;
        void (UserImplZKOpenSDK::*handler)(uintptr_t wParam, intptr_t lParam);
    };
    virtual const MessageEntry* getMessageMap() const;

    int internal_init();
    void undoInit(bool listenerAdded);
    bool postBlock(unsigned int message, const char* text, const char* nullText);

    // Handlers of the callback thread.
    void request_opensdk_autologinlist(uintptr_t, intptr_t);
    void request_opensdk_qrcode_message(uintptr_t, intptr_t) { request_opensdk_qrcode(); }
    void OnAsyncQuickLogin(uintptr_t wParam, intptr_t lParam);
    void OnAsyncGetSessionKey(uintptr_t wParam, intptr_t lParam);
    void OnAsyncLogout(uintptr_t wParam, intptr_t lParam);
    void request_opensdk_localloginlist(uintptr_t, intptr_t);
    void OnAsyncLocalLogin(uintptr_t wParam, intptr_t lParam);

    bool request_opensdk_qrcode();
    bool request_opensdk_quicklogin(const char* userId);
    bool request_opensdk_locallogin(const std::string& openId);
    bool generate_serialnumber();
    bool request_opensdk_precode(int& error);
    // The precode for a sign-in: the held one while fresh, else a new one.
    bool precodeForSignIn(int& error, std::string& precode);
    bool request_session_key(std::string& userId, std::string& sessionKey, std::string& token, int& error);

    // Parsers of the notifications, on the SDK's thread.
    void onParseNotifyGetQRCode(zkopensdk::IOpenSDKData* data);
    void onParseNotifyLoginByQRCode(zkopensdk::IOpenSDKData* data);
    bool handle_opensdk_qrcode(zkopensdk::IOpenSDKData* data);
    void onParseNotifyAutoLoginList(zkopensdk::IOpenSDKData* data);
    bool parse_autologinlist(zkopensdk::IOpenSDKData* data);
    void onParseNotifyLoginByAutoLoginList(zkopensdk::IOpenSDKData* data);
    void onParseNotifyLocalLoginList(zkopensdk::IOpenSDKData* data);
    bool parse_locallogin_userinfo(zkopensdk::IOpenSDKArray* list);
    void onParseNotifyLoginByLocalLoginList(zkopensdk::IOpenSDKData* data);
    void onParseNotifyGetUserInfo(zkopensdk::IOpenSDKData* data);
    bool parse_login_user_info(const std::string& body);
    void onParseNotifyLogout(zkopensdk::IOpenSDKData* data);
    void onParseNotifyDebugOnlyPrecode(zkopensdk::IOpenSDKData* data);
    // Notifications 3 (state 3), 5 and 9: keeps open id and ticket and
    // hands the exchange to the callback thread.
    void takeSignIn(zkopensdk::IOpenSDKData* data, const char* road);

    // Raises with a malloc block that the receiver owns; without a
    // callback the block is freed here.
    void raiseBlock(int kind, int code, int subCode, void* block, int size);

    std::string m_appId;
    bool m_cancelled = false;
    corekit::CCGAutoCriticalSection m_accountLock;
    bool m_requestEvent = false;  // the request event is open; nothing waits on it
    int m_requestEventCloses = 0;
    opensdk::ProxyInfo m_proxyInfo;
    zkopensdk::IOpenSDK* m_spOpenSDK = nullptr;  // one reference; written by init/uninit only
    std::string m_serialNumber;
    std::string m_precode;
    uint64_t m_precodeTime = 0;  // client clock, ms
    std::string m_openId;
    std::string m_ctk;
    int m_lastInitStep = 0;
    morva::platform::ThreadChecker m_hostThread{morva::platform::ThreadChecker::kBindOnFirstUse};
    CallbackWindow m_callbackWindow;
};

}  // namespace cg::client::user
