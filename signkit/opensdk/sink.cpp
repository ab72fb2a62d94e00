/*
 * Passes SDK notifications on to a list of plain listeners, while AddRef and Release count the
 * references and the last Release deletes the object.
 */
#include "signkit/opensdk/sink.h"

#include <algorithm>
#include <new>

namespace cg::client::user::opensdk {

using namespace zkopensdk;

CSink* CSink::create() { return new (std::nothrow) CSink; }

HRESULT CSink::QueryInterface(const GUID& iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IOpenSDKCallback) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IOpenSDKCallback*>(this);
    return S_OK;
}

uint32_t CSink::AddRef() { return ++m_refs; }

uint32_t CSink::Release() {
    // The result of the one atomic decrement is kept, because reading m_refs again could let two
    // threads both see 0 and delete twice.
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
}

HRESULT CSink::OnOpenSDKCallback(long type, IOpenSDKData* data) {
    std::vector<_IOpenSDKCallback*> listeners;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        listeners = m_listeners;
    }
    // A listener removed on another thread after the copy is still called this once, so it must
    // stay alive until then.
    for (_IOpenSDKCallback* listener : listeners) listener->OnOpenSDKCallback(type, data);
    return S_OK;
}

void CSink::addListener(_IOpenSDKCallback* listener) {
    if (listener == nullptr) return;
    std::lock_guard<std::mutex> lock(m_lock);
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
        m_listeners.push_back(listener);
}

void CSink::removeListener(_IOpenSDKCallback* listener) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

}  // namespace cg::client::user::opensdk
