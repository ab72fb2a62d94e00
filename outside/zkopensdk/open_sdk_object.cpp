/*
 * Implements the SDK's main object by forwarding its operations by name over m_link and turning
 * the events polled from that link into callbacks. Initialize must succeed before requests are
 * accepted; it also starts the thread that runs pollLoop, which passes each event to deliver and
 * so to the sinks registered through Advise. Uninitialize, Close and the destructor stop that
 * thread through stopPolling. m_lock guards the initialized flag, the sink list and the thread's
 * state, and it is not held during calls on the link or into sinks.
 */
#include "outside/zkopensdk/open_sdk_object.h"

#include "outside/zkopensdk/sdk_data.h"

#include <chrono>
#include <new>

namespace zkopensdk {

namespace {

// Pause after a poll that failed (platform gone or confused), so a broken
// platform does not spin the thread.
constexpr auto kPollRetryPause = std::chrono::milliseconds(50);

// The cast is unchecked, so an object of another implementation must not be passed in; null stays
// null.
SdkData* asSdkData(IOpenSDKData* data) {
    // Every data object the account hands back was made by NewData here.
    return static_cast<SdkData*>(data);
}

}  // namespace

OpenSdkObject* OpenSdkObject::create() { return new (std::nothrow) OpenSdkObject; }

// Polling stops first because deliver walks m_sinks. What is released here are the references of
// sinks that were never unadvised.
OpenSdkObject::~OpenSdkObject() {
    stopPolling();
    for (auto& sink : m_sinks) sink.second->Release();
}

HRESULT OpenSdkObject::QueryInterface(const GUID& iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Each interface has its own virtual table within the object, so the pointer must be cast to
    // the exact interface before it becomes void*. IUnknown is always answered with the IOpenSDK
    // part, which keeps the pointer usable for identity comparisons.
    if (iid == IID_IUnknown || iid == IID_IOpenSDK)
        *object = static_cast<IOpenSDK*>(this);
    else if (iid == IID_IConnectionPointContainer)
        *object = static_cast<IConnectionPointContainer*>(this);
    else if (iid == IID_IConnectionPoint)
        *object = static_cast<IConnectionPoint*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

uint32_t OpenSdkObject::AddRef() { return ++m_refs; }

uint32_t OpenSdkObject::Release() {
    // Kept in a local because the members are gone after delete.
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
}

HRESULT OpenSdkObject::Initialize(IOpenSDKData* data, intptr_t) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_initialized) return E_NOT_READY_STATE;
    }
    const HRESULT hr = m_link.call("Initialize", asSdkData(data), nullptr);
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(m_lock);
    m_initialized = true;
    // Polling begins only once the platform has accepted the call, so a failed Initialize leaves
    // no thread behind and can be tried again.
    startPolling();
    return hr;
}

HRESULT OpenSdkObject::Uninitialize(intptr_t, intptr_t) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_initialized) return E_NOT_READY_STATE;
    }
    // Must run without m_lock, which stopPolling takes itself.
    stopPolling();
    const HRESULT hr = m_link.call("Uninitialize", nullptr, nullptr);
    std::lock_guard<std::mutex> lock(m_lock);
    // Cleared even when the platform's call failed; the caller still gets that failure in hr.
    m_initialized = false;
    return hr;
}

// Unlike Uninitialize, this makes no named call to the platform and succeeds on an object that was
// never initialized.
HRESULT OpenSdkObject::Close(intptr_t, intptr_t) {
    stopPolling();
    std::lock_guard<std::mutex> lock(m_lock);
    m_initialized = false;
    return S_OK;
}

// Shared path of the operations whose outcome arrives later as a notification; the HRESULT only
// tells whether the request was taken.
HRESULT OpenSdkObject::request(const char* operation, IOpenSDKData* data) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_initialized) return E_NOT_READY_STATE;
    }
    return m_link.call(operation, asSdkData(data), nullptr);
}

HRESULT OpenSdkObject::GenerateSerialNumber(intptr_t, IOpenSDKData** result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_initialized) return E_NOT_READY_STATE;
    }
    SdkData* values = nullptr;
    const HRESULT hr = m_link.call("GenerateSerialNumber", nullptr, &values);
    // Success without values still yields an empty data object, so a caller seeing success never
    // gets a null result.
    if (values == nullptr && !failed(hr)) values = SdkData::create();
    *result = values;
    return values == nullptr && !failed(hr) ? E_OUTOFMEMORY : hr;
}

HRESULT OpenSdkObject::LoginByQRCode(IOpenSDKData* data, intptr_t) { return request("LoginByQRCode", data); }
HRESULT OpenSdkObject::GetAutoLoginList(intptr_t, intptr_t) { return request("GetAutoLoginList", nullptr); }
HRESULT OpenSdkObject::LoginByAutoLoginUser(IOpenSDKData* data, intptr_t) {
    return request("LoginByAutoLoginUser", data);
}
HRESULT OpenSdkObject::GetLocalLoginList(intptr_t, intptr_t) { return request("GetLocalLoginList", nullptr); }
HRESULT OpenSdkObject::LoginByLocalLoginUser(IOpenSDKData* data, intptr_t) {
    return request("LoginByLocalLoginUser", data);
}
HRESULT OpenSdkObject::GetUserInfo(intptr_t, intptr_t) { return request("GetUserInfo", nullptr); }
HRESULT OpenSdkObject::Logout(intptr_t, intptr_t) { return request("Logout", nullptr); }

HRESULT OpenSdkObject::NewData(IOpenSDKData** data) {
    if (data == nullptr) return E_POINTER;
    *data = SdkData::create();
    return *data == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT OpenSdkObject::EnumConnectionPoints(void** enumerator) {
    if (enumerator != nullptr) *enumerator = nullptr;
    return E_NOTIMPL;
}

HRESULT OpenSdkObject::FindConnectionPoint(const GUID& iid, IConnectionPoint** point) {
    if (point == nullptr) return E_POINTER;
    *point = nullptr;
    if (iid != IID_IOpenSDKCallback) return CONNECT_E_NOCONNECTION;
    // The object is its own connection point, so this reference counts toward the lifetime of the
    // whole object.
    AddRef();
    *point = this;
    return S_OK;
}

HRESULT OpenSdkObject::GetConnectionInterface(GUID* iid) {
    if (iid == nullptr) return E_POINTER;
    *iid = IID_IOpenSDKCallback;
    return S_OK;
}

HRESULT OpenSdkObject::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (container == nullptr) return E_POINTER;
    AddRef();
    *container = this;
    return S_OK;
}

HRESULT OpenSdkObject::Advise(IUnknown* sink, uint32_t* cookie) {
    if (sink == nullptr || cookie == nullptr) return E_POINTER;
    *cookie = 0;
    IOpenSDKCallback* callback = nullptr;
    // The reference obtained by this query is the one m_sinks keeps until Unadvise or the
    // destructor releases it.
    const HRESULT hr = sink->QueryInterface(IID_IOpenSDKCallback, reinterpret_cast<void**>(&callback));
    if (failed(hr) || callback == nullptr) return E_NOINTERFACE;  // "cannot connect" in the model's terms
    std::lock_guard<std::mutex> lock(m_lock);
    *cookie = m_nextCookie++;
    m_sinks.emplace_back(*cookie, callback);
    return S_OK;
}

HRESULT OpenSdkObject::Unadvise(uint32_t cookie) {
    IOpenSDKCallback* released = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it) {
            if (it->first == cookie) {
                released = it->second;
                m_sinks.erase(it);
                break;
            }
        }
    }
    if (released == nullptr) return CONNECT_E_NOCONNECTION;
    // Released outside m_lock, since the last release may run the sink's own cleanup, which could
    // call back into this object.
    released->Release();
    return S_OK;
}

HRESULT OpenSdkObject::EnumConnections(void** enumerator) {
    if (enumerator != nullptr) *enumerator = nullptr;
    return E_NOTIMPL;
}

void OpenSdkObject::startPolling() {
    // Called with m_lock held.
    if (m_poller.joinable()) return;
    // Must be cleared before the thread starts, because pollLoop tests it first and would leave at
    // once after an earlier stop.
    m_stopping = false;
    m_poller = std::thread([this] { pollLoop(); });
}

void OpenSdkObject::stopPolling() {
    std::thread poller;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_poller.joinable()) return;
        m_stopping = true;
        // Moving the thread out under the lock leaves m_poller empty, so a second caller returns
        // early and no thread is joined twice.
        poller = std::move(m_poller);
    }
    m_link.cancel();
    // Ends the retry pause in pollLoop early. From here on m_lock must be free, or the join below
    // would wait for a thread that is itself waiting for the lock.
    m_stopped.notify_all();
    // A thread cannot join itself, and destroying a std::thread that is still joinable terminates
    // the process, so one of the two branches must run.
    if (poller.get_id() == std::this_thread::get_id()) {
        poller.detach();  // a sink closing the SDK from its own notification
    } else {
        poller.join();
    }
    m_link.reset();
}

void OpenSdkObject::pollLoop() {
    // Number of the last event seen, handed to the next poll as its position; it starts over at 0
    // with each new thread.
    int64_t seq = 0;
    std::vector<PlatformEvent> events;
    while (true) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stopping) break;
        }
        const bool ok = m_link.poll(seq, events);
        for (PlatformEvent& event : events) {
            seq = event.seq;
            bool stopping;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                stopping = m_stopping;
            }
            // The flag is read again for each event, so a stop in the middle of a batch suppresses
            // the rest, while their data is still released below.
            if (!stopping) deliver(event.type, event.data);
            if (event.data != nullptr) event.data->Release();
        }
        if (!ok) {
            std::unique_lock<std::mutex> lock(m_lock);
            // The predicate cuts the pause short on a stop and also covers a notification sent
            // before the wait began.
            m_stopped.wait_for(lock, kPollRetryPause, [this] { return m_stopping; });
        }
    }
}

// Works on a copy of the sink list taken under the lock, so a sink may call Advise, Unadvise or a
// request from its callback without deadlock. The extra reference keeps a sink alive if it is
// unadvised meanwhile.
void OpenSdkObject::deliver(long type, IOpenSDKData* data) {
    std::vector<IOpenSDKCallback*> sinks;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto& sink : m_sinks) {
            sink.second->AddRef();
            sinks.push_back(sink.second);
        }
    }
    for (IOpenSDKCallback* sink : sinks) {
        sink->OnOpenSDKCallback(type, data);
        sink->Release();
    }
}

}  // namespace zkopensdk
