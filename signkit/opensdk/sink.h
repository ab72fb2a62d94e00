#pragma once

// The receiver of the ZK open SDK's notifications: a component object
// implementing IOpenSDKCallback that hands each notification to every
// registered listener, in registration order.
//
// Lifetime: made with a reference count of 0; the SDK's connection point
// takes the reference that keeps it, and disconnecting releases it, which
// destroys the sink. Listeners are not owned.
//
// Threads: the SDK calls OnOpenSDKCallback on a thread of its choosing.
// The list is copied under the sink's mutex and the listeners are called
// outside it, so a listener may add or remove listeners, itself included,
// while being called; the change applies from the next notification.

#include "outside/zkopensdk/open_sdk.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace cg::client::user::opensdk {

// A listener of the SDK's notifications. data belongs to the SDK and lives
// for the call only; a listener neither keeps nor releases it.
class _IOpenSDKCallback {
public:
    virtual void OnOpenSDKCallback(long type, zkopensdk::IOpenSDKData* data) = 0;

protected:
    ~_IOpenSDKCallback() = default;
};

class CSink final : public zkopensdk::IOpenSDKCallback {
public:
    // With a reference count of 0 (see above); null without memory.
    static CSink* create();

    zkopensdk::HRESULT QueryInterface(const zkopensdk::GUID& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    zkopensdk::HRESULT OnOpenSDKCallback(long type, zkopensdk::IOpenSDKData* data) override;

    // Appends the listener unless the list holds it already.
    void addListener(_IOpenSDKCallback* listener);
    // Removes every occurrence, keeping the order of the rest.
    void removeListener(_IOpenSDKCallback* listener);

private:
    CSink() = default;
    ~CSink() = default;

    std::atomic<uint32_t> m_refs{0};
    std::mutex m_lock;  // guards m_listeners
    std::vector<_IOpenSDKCallback*> m_listeners;
};

}  // namespace cg::client::user::opensdk
