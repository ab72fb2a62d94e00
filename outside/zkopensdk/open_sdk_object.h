#pragma once

// The stand-in SDK's main object: IOpenSDK over the simulated ZK platform
// (platform_link.h), with its connection point for IOpenSDKCallback.
//
// Requests are answered with the platform's result. Notifications come
// from the platform's event stream, which a thread of the SDK's own polls
// from a successful Initialize until Uninitialize, Close or the object's
// end; each event is handed to every advised sink on that thread, in the
// platform's order. Requests before Initialize are refused with
// E_NOT_READY_STATE.
//
// Threads: requests from any thread. A sink is called outside the object's
// locks with a reference held, so it may Unadvise from inside its call.

#include "outside/zkopensdk/open_sdk.h"
#include "outside/zkopensdk/platform_link.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zkopensdk {

class OpenSdkObject final : public IOpenSDK, public IConnectionPointContainer, public IConnectionPoint {
public:
    // One reference, owned by the caller; null without memory.
    static OpenSdkObject* create();

    // IUnknown (one identity for all three interfaces).
    HRESULT QueryInterface(const GUID& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    // IOpenSDK
    HRESULT Initialize(IOpenSDKData* data, intptr_t reserved) override;
    HRESULT Uninitialize(intptr_t reserved1, intptr_t reserved2) override;
    HRESULT Close(intptr_t reserved1, intptr_t reserved2) override;
    HRESULT GenerateSerialNumber(intptr_t reserved, IOpenSDKData** result) override;
    HRESULT LoginByQRCode(IOpenSDKData* data, intptr_t reserved) override;
    HRESULT GetAutoLoginList(intptr_t reserved1, intptr_t reserved2) override;
    HRESULT LoginByAutoLoginUser(IOpenSDKData* data, intptr_t reserved) override;
    HRESULT GetLocalLoginList(intptr_t reserved1, intptr_t reserved2) override;
    HRESULT LoginByLocalLoginUser(IOpenSDKData* data, intptr_t reserved) override;
    HRESULT GetUserInfo(intptr_t reserved1, intptr_t reserved2) override;
    HRESULT Logout(intptr_t reserved1, intptr_t reserved2) override;
    HRESULT NewData(IOpenSDKData** data) override;

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(void** enumerator) override;
    HRESULT FindConnectionPoint(const GUID& iid, IConnectionPoint** point) override;

    // IConnectionPoint
    HRESULT GetConnectionInterface(GUID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
    HRESULT Advise(IUnknown* sink, uint32_t* cookie) override;
    HRESULT Unadvise(uint32_t cookie) override;
    HRESULT EnumConnections(void** enumerator) override;

private:
    OpenSdkObject() = default;
    ~OpenSdkObject();

    // A request that the platform answers; refused before Initialize.
    HRESULT request(const char* operation, IOpenSDKData* data);
    void startPolling();
    void stopPolling();
    void pollLoop();
    void deliver(long type, IOpenSDKData* data);

    std::atomic<uint32_t> m_refs{1};
    PlatformLink m_link;

    std::mutex m_lock;  // guards everything below
    bool m_initialized = false;
    std::thread m_poller;
    bool m_stopping = false;
    std::condition_variable m_stopped;  // wakes the poller's pause after a failed poll
    uint32_t m_nextCookie = 1;
    std::vector<std::pair<uint32_t, IOpenSDKCallback*>> m_sinks;  // one reference each
};

}  // namespace zkopensdk
