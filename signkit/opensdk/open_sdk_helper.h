#pragma once

// The process-wide owner of the ZK open SDK's main object: loads the
// library (dll_api_helper.h), makes the main object, connects the callback
// sink, initialises the SDK with the client's application id and proxy
// settings, hands the object out, uninitialises it and releases it all.
//
// Lifecycle: instance() builds the helper on its first call; release()
// destroys it, and from then on instance() answers null for the rest of the
// process (callers take null as "no SDK"). The helper may exist without an
// SDK (library missing, no entry point, object refused), and with an SDK
// but no sink (no notification then arrives).
//
// Threads: instance() and release() from any thread. The other operations
// take no lock; the ZK account calls them from its init and uninit on the
// host's thread.

#include "signkit/opensdk/sink.h"

#include "outside/zkopensdk/open_sdk.h"

#include <cstdint>
#include <string>

namespace cg::client::user::opensdk {

// The library's file name.
constexpr const char* kOpenSdkLibraryName = "ZKOpenSDK.so";

// Proxy settings handed to the SDK.
struct ProxyInfo {
    uint32_t type = 0;
    uint16_t port = 0;
    std::u16string host;
    std::u16string userName;
    std::u16string password;
};

class COpenSDKHelper {
public:
    static COpenSDKHelper* instance();
    static void release();

    ~COpenSDKHelper();
    COpenSDKHelper(const COpenSDKHelper&) = delete;
    COpenSDKHelper& operator=(const COpenSDKHelper&) = delete;

    // Hands out the main object with one added reference (the caller
    // releases it); false without `sdk` or without an SDK.
    bool GetOpenSDK(zkopensdk::IOpenSDK** sdk);
    // False when initialised already, without an SDK, or when the SDK
    // refuses. reserved is not used.
    bool InitSDK(const std::string& appId, const std::string& reserved, const ProxyInfo& proxy);
    // Only logs when not initialised; a refusal leaves it initialised.
    void UnInitSDK();
    bool isInit() const { return m_bIsInit; }

    // Listeners of the sink; nothing happens without a sink.
    void addListener(_IOpenSDKCallback* listener);
    void removeListener(_IOpenSDKCallback* listener);

private:
    COpenSDKHelper();

    bool m_bIsInit = false;
    zkopensdk::IOpenSDK* m_spOpenSDK = nullptr;  // one reference owned; null without SDK
    uint32_t m_dwAdviseCookie = 0;
    CSink* m_pSink = nullptr;  // not owned: the SDK's connection holds it
};

}  // namespace cg::client::user::opensdk
