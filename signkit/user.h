#pragma once

// The account interface of the sign-in library, as a host program sees it.
//
// A host asks UserFactory::instance for an account, gives it the web API
// base, an application name and an IUserCallback, starts a sign-in and
// learns its outcome through IUserCallback::onUserEvent; then it reads the
// user's strings through the getters.
//
// Ownership: the library owns every account for the life of the process;
// the host never frees one. The callback is the host's and must outlive the
// account's use of it.
//
// Threads: every operation may be called from any thread. onUserEvent runs
// on library threads (an account's sign-in worker, or the thread that calls
// logout); the host marshals to its own thread. The kinds and codes of the
// events are in user_event_codes.h.
//
// The slot order of IUser and IUserCallback is part of the interface: hosts
// call it across the library boundary.

#include "signkit/signkit_export.h"

namespace cg::client::user {

// The factory's argument. Every other value selects nothing.
enum _USER_ACCOUNT_TYPE {
    USER_ACCOUNT_CURRENT = 0,     // the account last chosen; the placeholder while none was
    USER_ACCOUNT_ZK_OPENSDK = 2,  // the account of the ZK open SDK
    USER_ACCOUNT_TEST = 100,      // the test account (sign-in with a one-time code)
};

// The host's event sink.
class IUserCallback {
public:
    virtual ~IUserCallback() = default;
    // kind: the operation the event belongs to; code: its event code;
    // subCode: 0 unless the code says otherwise. data: null, or a block
    // allocated with malloc that belongs to the receiver from this call on
    // (release it with free); size: its length in bytes, 0 without one.
    virtual void onUserEvent(int kind, int code, int subCode, const void* data, int size) = 0;
};

// One account. Text results are never null (except a placeholder's openId)
// and are UTF-8 as the service delivered them. Each getter returns its own
// per-thread copy, taken under the account's lock: the text stays valid on
// the calling thread until that thread calls the same getter again (of any
// account), whatever other threads do meanwhile.
class IUser {
public:
    virtual ~IUser() {}

    virtual bool init() { return true; }
    virtual void uninit() {}
    virtual bool requestAutoLoginList() { return false; }
    virtual bool requestQRCode() { return false; }
    virtual bool quickLogin(const char* userId) { return false; }
    virtual bool requestLocalLoginList() { return false; }
    virtual bool localLogin(const char* openId) { return false; }
    virtual bool reserved1() = 0;
    // Starts a sign-in with a one-time code; the outcome arrives as an event.
    virtual bool login(const char* code) = 0;
    virtual bool reserved2(int, int) = 0;
    virtual bool reserved3() = 0;
    // Signs out; returns once the sign-out is done and its event raised.
    virtual void logout() = 0;
    virtual void cancel() = 0;
    virtual bool reserved4() { return false; }
    // The account's _USER_ACCOUNT_TYPE value.
    virtual int accountType() = 0;

    virtual const char* reservedString1() = 0;
    virtual const char* sessionKey() = 0;
    virtual const char* morvaToken() = 0;  // the launch token
    virtual const char* openId() = 0;
    virtual const char* userId() = 0;
    virtual const char* reservedString2() = 0;
    virtual const char* gender() = 0;
    virtual const char* headUrl() = 0;
    virtual const char* nickname() = 0;

    // Set before an operation starts; the texts are copied.
    virtual void setApiBase(const char* base) = 0;
    virtual void setCallback(IUserCallback* callback) = 0;
    // Names the folder of the remembered account; a name that could leave
    // the settings folder ("", "/", "\", "." or "..") is refused and the
    // current name kept.
    virtual void setAppName(const char* name) = 0;
};

class SIGNKIT_API UserFactory {
public:
    // The account of that type (see _USER_ACCOUNT_TYPE), null for any other
    // value. Types 2 and 100 make their account the current one and always
    // give the same object. Serialised by one process-wide mutex.
    static IUser* instance(_USER_ACCOUNT_TYPE type);

    UserFactory() = default;
    // Part of the library's interface; the class has no state, so both
    // return the object unchanged.
    UserFactory& operator=(const UserFactory&);
    UserFactory& operator=(UserFactory&&);
};

}  // namespace cg::client::user

extern "C" {

// 32 lower-case hex digits naming this process run; the same text on every
// call, from any thread. Filled once, on the first call.
SIGNKIT_API const char* user_process_id();

}  // extern "C"
