#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "brisel-sdk/session/mobile_adapter.h"
#include "brisel-sdk/session/mobile_listener.h"

namespace brisel {

// Receives a usable second channel (implemented by the stream session).
class IMultiChannelCheckerCallback {
public:
    virtual ~IMultiChannelCheckerCallback() = default;
    virtual void onCheckResult(std::string proxyAddress, int64_t netId, bool mobile) = 0;
};

// Decides whether a second channel (second Wi-Fi first, then mobile) may be
// used, asking the user's mobile listener and the platform adapter each time;
// nothing of a check is remembered. A usable channel found by the adapter's
// schedule request reaches the callback on the input/output network thread.
//
// Threads: checks run on the logic network thread (posted by the stream
// session; a debug build stops a check called anywhere else); the schedule
// result may arrive on any thread and is posted on through `ioPoster`. The
// setters, getNetType, prepare and setFlag may be called from any thread; the
// fields the setters set are read under a small lock.
class MultiChannelChecker : public std::enable_shared_from_this<MultiChannelChecker> {
public:
    // Runs a task on the input/output network thread; false when it cannot.
    using TaskPoster = std::function<bool(std::function<void()>)>;
    using AdapterFactory =
        std::function<std::shared_ptr<MobileAdapter>(std::weak_ptr<IMobileAdapterListener>)>;

    // The adapter that knows of no second network.
    explicit MultiChannelChecker(TaskPoster ioPoster);
    // A platform adapter made by `makeAdapter` from the checker's adapter listener.
    MultiChannelChecker(TaskPoster ioPoster, const AdapterFactory& makeAdapter);
    ~MultiChannelChecker();
    MultiChannelChecker(const MultiChannelChecker&) = delete;
    MultiChannelChecker& operator=(const MultiChannelChecker&) = delete;

    // checkUseMobile when mobile is set, else checkUseDoubleWifi. True when a
    // schedule request went out.
    bool check(bool mobile);
    bool checkUseMobile();
    bool checkUseDoubleWifi();

    int getNetType();
    void prepare();
    void setFlag(bool flag);

    void setRequestText(std::string text);
    // "a.b.c.d:port" of the master connection's proxy.
    void setProxyAddressText(std::string text);
    void setMobileListener(std::weak_ptr<IMobileListener> listener);
    void setCallback(std::weak_ptr<IMultiChannelCheckerCallback> callback);

private:
    // The adapter's way back; its pointer to the checker is cleared when the
    // checker goes, so a late adapter call finds nobody.
    class MobileAdapterListener : public IMobileAdapterListener {
    public:
        explicit MobileAdapterListener(MultiChannelChecker* checker) : m_checker(checker) {}
        void onMultiChannelScheResult(const MultiChannelScheResult& result) override;
        void onNotifyToCheckMobile() override;
        bool onAdapterQuery(int what, int value) override;
        void detach();

    private:
        std::recursive_mutex m_mutex;  // held while the checker is used, so detach waits for a running call
        MultiChannelChecker* m_checker;
    };

    void onScheResult(const MultiChannelScheResult& result);
    bool onAdapterQuery(int what, int value);
    std::shared_ptr<IMobileListener> mobileListener();

    std::shared_ptr<MobileAdapterListener> m_adapterListener;
    std::shared_ptr<MobileAdapter> m_adapter;
    TaskPoster m_ioPoster;

    std::mutex m_mutex;  // guards the four fields below
    std::string m_requestText;
    std::string m_proxyAddressText;
    std::weak_ptr<IMobileListener> m_mobileListener;
    std::weak_ptr<IMultiChannelCheckerCallback> m_callback;
};

}  // namespace brisel
