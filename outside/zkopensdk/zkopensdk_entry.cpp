// The stand-in ZKOpenSDK.so's one export: DllGetClassObject, which hands
// out the class factory of the SDK's class (open_sdk.h).
#include "outside/zkopensdk/open_sdk.h"
#include "outside/zkopensdk/open_sdk_object.h"

namespace zkopensdk {

namespace {

// The factory lives in the library; its reference count only tells the
// caller's releases apart, it is never freed.
class ClassFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(const GUID& iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }

    HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        OpenSdkObject* made = OpenSdkObject::create();
        if (made == nullptr) return E_OUTOFMEMORY;
        const HRESULT hr = made->QueryInterface(iid, object);
        made->Release();
        return hr;
    }
    HRESULT LockServer(int32_t) override { return S_OK; }
};

ClassFactory g_factory;

}  // namespace

}  // namespace zkopensdk

extern "C" __attribute__((visibility("default"))) zkopensdk::HRESULT DllGetClassObject(
    const zkopensdk::GUID& clsid, const zkopensdk::GUID& iid, void** object) {
    using namespace zkopensdk;
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_OpenSDK) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(iid, object);
}
