/*
 * Decides on a second channel in steps: the user's listener permits the check, the adapter reports
 * availability, the listener permits opening, and the adapter then sends the schedule request. A
 * Wi-Fi check that is refused or finds nothing goes on to the mobile check by way of the adapter
 * and the nested listener. The schedule result returns through that nested listener and is posted
 * to the callback. m_mutex is held only to copy or set fields, not across calls to the adapter,
 * listener or poster.
 */
#include "brisel-sdk/session/multi_channel_checker.h"

#include "brisel-sdk/base/thread_checks.h"
#include "brisel-sdk/log/log.h"

namespace brisel {

MultiChannelChecker::MultiChannelChecker(TaskPoster ioPoster)
    : MultiChannelChecker(std::move(ioPoster), [](std::weak_ptr<IMobileAdapterListener> listener) {
          return std::make_shared<MobileAdapter>(std::move(listener));
      }) {}

// m_adapterListener is declared before m_adapter and so exists when the factory needs it. The
// factory runs before m_ioPoster and the guarded fields are constructed, so an adapter must not
// call its listener while it is being made.
MultiChannelChecker::MultiChannelChecker(TaskPoster ioPoster, const AdapterFactory& makeAdapter)
    : m_adapterListener(std::make_shared<MobileAdapterListener>(this)),
      m_adapter(makeAdapter(m_adapterListener)),
      m_ioPoster(std::move(ioPoster)) {}

// Detaching here, before the members are destroyed, lets an adapter call running on another thread
// finish with the checker still whole.
MultiChannelChecker::~MultiChannelChecker() { m_adapterListener->detach(); }

bool MultiChannelChecker::check(bool mobile) {
    BRISEL_DCHECK_RUN_ON(NetThread::LOGIC);
    return mobile ? checkUseMobile() : checkUseDoubleWifi();
}

std::shared_ptr<IMobileListener> MultiChannelChecker::mobileListener() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The shared pointer keeps the listener alive for the whole check; it is null when none was
    // set or it is gone.
    return m_mobileListener.lock();
}

bool MultiChannelChecker::checkUseMobile() {
    BRISEL_DCHECK_RUN_ON(NetThread::LOGIC);
    std::shared_ptr<IMobileListener> listener = mobileListener();
    if (!listener) return false;
    if (!listener->canCheckMobile()) {
        BRISEL_LOGW("checkUseMobile forbidden to check mobile channel\n");
        return false;
    }
    bool available = m_adapter->checkIfUseMobileChannel();
    BRISEL_LOGD("checkIfUseMobileChannel result:%d\n", available ? 1 : 0);
    // Asked even when available is false, so the listener learns the outcome. Both answers must be
    // true to go on.
    bool allowed = listener->canOpenMobile(available);
    if (!(available && allowed)) {
        BRISEL_LOGW("checkUseMobile forbidden to open with channel after checking mobile channel\n");
        return false;
    }
    BRISEL_LOGI("checkUseMobile succ, try to use double req\n");
    std::string request, proxy;
    {
        // Copied so that the lock is free before the adapter is called: an adapter may report its
        // result from inside the request, and onScheResult takes this non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        request = m_requestText;
        proxy = m_proxyAddressText;
    }
    return m_adapter->requestMultiChannelSche(request, proxy, true);
}

bool MultiChannelChecker::checkUseDoubleWifi() {
    BRISEL_DCHECK_RUN_ON(NetThread::LOGIC);
    std::shared_ptr<IMobileListener> listener = mobileListener();
    // Without a listener there is no fallback either, since the mobile check needs the same one.
    if (!listener) return false;
    if (!listener->canCheckDoubleWifi()) {
        BRISEL_LOGW("forbidden to check double-wifi channel\n");
        // Runs checkUseMobile on this thread before returning, through the adapter and the nested
        // listener. Its result is not passed back, so this method returns false even when a mobile
        // request went out.
        m_adapter->notifyToCheckMobile();
        return false;
    }
    bool available = m_adapter->checkIfUseDoubleWifiChannel();
    BRISEL_LOGD("checkIfUseDoubleWifiChannel result:%d\n", available ? 1 : 0);
    bool allowed = listener->canOpenDoubleWifi(available);
    if (!(available && allowed)) {
        m_adapter->notifyToCheckMobile();
        return false;
    }
    std::string request, proxy;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        request = m_requestText;
        proxy = m_proxyAddressText;
    }
    return m_adapter->requestMultiChannelSche(request, proxy, false);
}

int MultiChannelChecker::getNetType() { return m_adapter->getNetType(); }

void MultiChannelChecker::prepare() { m_adapter->prepare(); }

void MultiChannelChecker::setFlag(bool flag) { m_adapter->setFlag(flag); }

void MultiChannelChecker::setRequestText(std::string text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requestText = std::move(text);
}

void MultiChannelChecker::setProxyAddressText(std::string text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_proxyAddressText = std::move(text);
}

void MultiChannelChecker::setMobileListener(std::weak_ptr<IMobileListener> listener) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mobileListener = std::move(listener);
}

void MultiChannelChecker::setCallback(std::weak_ptr<IMultiChannelCheckerCallback> callback) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callback = std::move(callback);
}

void MultiChannelChecker::onScheResult(const MultiChannelScheResult& result) {
    if (result.retCode != 0) {
        BRISEL_LOGW("fail to request sche as retCode:%d message:%s\n", result.retCode,
                    result.message.c_str());
        return;
    }
    BRISEL_LOGI("onMultiChannelScheResult retCode:%d netId:%lld isMobile:%d\n", result.retCode,
                static_cast<long long>(result.netId), result.mobile ? 1 : 0);
    std::weak_ptr<IMultiChannelCheckerCallback> callback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        callback = m_callback;
    }
    if (!m_ioPoster) return;
    // The task may run after this call, so it owns copies of the result's fields and does not
    // capture the checker. The weak callback is locked only when the task runs; if its target is
    // gone by then, the result is dropped.
    m_ioPoster([callback, address = result.proxyAddress, netId = result.netId, mobile = result.mobile] {
        if (std::shared_ptr<IMultiChannelCheckerCallback> target = callback.lock())
            target->onCheckResult(address, netId, mobile);
    });
}

bool MultiChannelChecker::onAdapterQuery(int what, int value) {
    std::shared_ptr<IMobileListener> listener = mobileListener();
    return listener ? listener->onAdapterQuery(what, value) : false;
}

void MultiChannelChecker::MobileAdapterListener::onMultiChannelScheResult(
    const MultiChannelScheResult& result) {
    // The mutex is recursive because this can nest on one thread: onNotifyToCheckMobile holds it
    // while checkUseMobile calls the adapter, which may answer at once.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_checker != nullptr) m_checker->onScheResult(result);
}

void MultiChannelChecker::MobileAdapterListener::onNotifyToCheckMobile() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_checker == nullptr) return;
    m_checker->checkUseMobile();
    BRISEL_LOGI("onNotifyToCheckMobile\n");
}

bool MultiChannelChecker::MobileAdapterListener::onAdapterQuery(int what, int value) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Once detached, a query answers false without touching the checker.
    return m_checker != nullptr && m_checker->onAdapterQuery(what, value);
}

void MultiChannelChecker::MobileAdapterListener::detach() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_checker = nullptr;
}

}  // namespace brisel
