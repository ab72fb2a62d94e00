/*
 * Keeps one COpenSDKHelper for the process and carries the SDK's main object through its life. The
 * constructor makes the object and connects a CSink to its callback connection point; InitSDK and
 * UnInitSDK switch it on and off, with m_bIsInit recording which; the destructor disconnects the
 * sink, then closes and releases the object. Notifications go from the SDK to the sink and on to
 * the listeners added here. g_lock covers only the shared pointer, not the helper's own members.
 */
#include "signkit/opensdk/open_sdk_helper.h"

#include "signkit/opensdk/dll_api_helper.h"
#include "signkit/opensdk/utf16.h"

#include "gamelink/report/report_log.h"

#include <memory>
#include <mutex>

namespace cg::client::user::opensdk {

using namespace zkopensdk;

namespace {

constexpr const char kSource[] = "open_sdk_helper";
constexpr const char kConstruct[] = "cg::client::user::opensdk::COpenSDKHelper::COpenSDKHelper";
constexpr const char kGet[] = "cg::client::user::opensdk::COpenSDKHelper::GetOpenSDK";
constexpr const char kInit[] = "cg::client::user::opensdk::COpenSDKHelper::InitSDK";
constexpr const char kUninit[] = "cg::client::user::opensdk::COpenSDKHelper::UnInitSDK";

// Never reset: once release() has emptied g_helper, call_once does not build a second helper.
std::once_flag g_once;
std::mutex g_lock;  // guards g_helper
std::shared_ptr<COpenSDKHelper> g_helper;

// The connection point of IOpenSDKCallback, with one reference; null (and
// hr set) when the SDK has none.
IConnectionPoint* callbackPoint(IOpenSDK* sdk, HRESULT& hr) {
    // Released on each way out; the connection point returned keeps its own reference.
    ComPtr<IConnectionPointContainer> container;
    hr = sdk->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(container.put()));
    if (failed(hr) || !container) return nullptr;
    IConnectionPoint* point = nullptr;
    hr = container->FindConnectionPoint(IID_IOpenSDKCallback, &point);
    if (failed(hr)) return nullptr;
    return point;
}

}  // namespace

COpenSDKHelper* COpenSDKHelper::instance() {
    std::call_once(g_once, [] {
        // The constructor is private, which std::make_shared could not reach. It also runs before
        // g_lock is taken, so loading the library does not hold up release().
        std::shared_ptr<COpenSDKHelper> made(new COpenSDKHelper);
        std::lock_guard<std::mutex> lock(g_lock);
        g_helper = std::move(made);
    });
    std::lock_guard<std::mutex> lock(g_lock);
    return g_helper.get();
}

void COpenSDKHelper::release() {
    std::shared_ptr<COpenSDKHelper> gone;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // Moving empties g_helper, so a later instance() returns null.
        gone = std::move(g_helper);
    }
    // Destroyed here, outside the lock: it closes the SDK.
}

COpenSDKHelper::COpenSDKHelper() {
    const HRESULT made = CreateObjectFromDllFile(kOpenSdkLibraryName, CLSID_OpenSDK, IID_IOpenSDK,
                                                 reinterpret_cast<void**>(&m_spOpenSDK));
    // A success code with a null object counts as a failure too, and is logged as E_POINTER.
    if (failed(made) || m_spOpenSDK == nullptr) {
        report_log(REPORT_LOG_ERROR, kSource, kConstruct, __LINE__,
                   "CreateObjectFromDllFile failed. hr = 0x%08x",
                   static_cast<unsigned>(failed(made) ? made : E_POINTER));
        m_spOpenSDK = nullptr;
        return;
    }
    CSink* sink = CSink::create();
    if (sink == nullptr) {
        report_log(REPORT_LOG_ERROR, kSource, kConstruct, __LINE__, "CreateInstance failed.");
        return;
    }
    // Held across the connection so that a refused one destroys the sink
    // rather than leaving it without an owner.
    sink->AddRef();
    HRESULT hr = S_OK;
    IConnectionPoint* point = callbackPoint(m_spOpenSDK, hr);
    if (point != nullptr) {
        hr = point->Advise(static_cast<IOpenSDKCallback*>(sink), &m_dwAdviseCookie);
        point->Release();
    }
    if (point == nullptr || failed(hr)) {
        report_log(REPORT_LOG_ERROR, kSource, kConstruct, __LINE__, "AtlAdvise failed. hr=0x%08x",
                   static_cast<unsigned>(hr));
    } else {
        // Set only once the connection stands, so a non-null m_pSink also tells the destructor
        // that m_dwAdviseCookie is valid.
        m_pSink = sink;
    }
    // Gives back the local reference; from here a connected sink lives by the reference of the
    // SDK's connection.
    sink->Release();
}

COpenSDKHelper::~COpenSDKHelper() {
    if (m_spOpenSDK == nullptr) return;
    // The sink is disconnected while the main object is still open, since its connection point is
    // reached through that object. The pointer is then cleared, because the sink may have gone
    // with the connection.
    if (m_pSink != nullptr) {
        HRESULT hr = S_OK;
        IConnectionPoint* point = callbackPoint(m_spOpenSDK, hr);
        if (point != nullptr) {
            point->Unadvise(m_dwAdviseCookie);
            point->Release();
        }
        m_pSink = nullptr;
    }
    m_spOpenSDK->Close(0, 0);
    m_spOpenSDK->Release();
    m_spOpenSDK = nullptr;
}

bool COpenSDKHelper::GetOpenSDK(IOpenSDK** sdk) {
    if (sdk == nullptr) {
        report_log(REPORT_LOG_ERROR, kSource, kGet, __LINE__, "pSDK is nullptr.");
        return false;
    }
    *sdk = nullptr;
    if (m_spOpenSDK == nullptr) {
        report_log(REPORT_LOG_ERROR, kSource, kGet, __LINE__, "m_spOpenSDK is null ptr.");
        return false;
    }
    // The added reference lets the caller's pointer outlive this helper.
    m_spOpenSDK->AddRef();
    *sdk = m_spOpenSDK;
    return true;
}

bool COpenSDKHelper::InitSDK(const std::string& appId, const std::string&, const ProxyInfo& proxy) {
    if (m_bIsInit) {
        report_log(REPORT_LOG_ERROR, kSource, kInit, __LINE__, "already init.");
        return false;
    }
    if (m_spOpenSDK == nullptr) return false;
    ComPtr<IOpenSDKData> data;
    if (failed(m_spOpenSDK->NewData(data.put())) || !data) return false;
    // The application id comes as a std::string and is converted; the proxy texts are UTF-16
    // already.
    data->SetString(u"AppId", toUtf16(appId));
    data->SetUInt(u"ProxyType", proxy.type);
    data->SetUInt(u"ProxyPort", proxy.port);
    data->SetString(u"ProxyHost", proxy.host);
    data->SetString(u"ProxyUserName", proxy.userName);
    data->SetString(u"ProxyPassword", proxy.password);
    const HRESULT hr = m_spOpenSDK->Initialize(data.get(), 0);
    if (failed(hr)) {
        report_log(REPORT_LOG_ERROR, kSource, kInit, __LINE__, "m_spOpenSDK Initialize failed. hr=0x%08x",
                   static_cast<unsigned>(hr));
        return false;
    }
    // Set only after Initialize succeeds, so a refused call can be tried again.
    m_bIsInit = true;
    return true;
}

void COpenSDKHelper::UnInitSDK() {
    if (!m_bIsInit) {
        report_log(REPORT_LOG_ERROR, kSource, kUninit, __LINE__, "m_bIsInit is false\u3002");
        return;
    }
    // No null check is needed: m_bIsInit becomes true only with an SDK present, and m_spOpenSDK is
    // not cleared before the destructor.
    if (failed(m_spOpenSDK->Uninitialize(0, 0))) {
        report_log(REPORT_LOG_ERROR, kSource, kUninit, __LINE__, "Uninitialize failed.");
        return;
    }
    m_bIsInit = false;
}

void COpenSDKHelper::addListener(_IOpenSDKCallback* listener) {
    // Without a connected sink the listener is dropped silently, not kept for later.
    if (m_pSink != nullptr) m_pSink->addListener(listener);
}

void COpenSDKHelper::removeListener(_IOpenSDKCallback* listener) {
    if (m_pSink != nullptr) m_pSink->removeListener(listener);
}

}  // namespace cg::client::user::opensdk
