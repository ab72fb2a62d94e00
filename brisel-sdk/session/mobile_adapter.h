#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace brisel {

// Answer of the scheduling service to requestMultiChannelSche.
struct MultiChannelScheResult {
    int retCode = 0;  // 0 = success
    std::string message;
    std::string proxyAddress;  // second channel's proxy, "a.b.c.d:port"
    int64_t netId = 0;
    bool mobile = false;
};

// What the platform adapter reports to its checker. Calls may come from any
// thread the adapter uses, except onNotifyToCheckMobile: it runs the mobile
// check, which belongs to the logic network thread, so it comes from inside a
// check (as notifyToCheckMobile does in the Wi-Fi check).
class IMobileAdapterListener {
public:
    virtual ~IMobileAdapterListener() = default;
    virtual void onMultiChannelScheResult(const MultiChannelScheResult& result) = 0;
    virtual void onNotifyToCheckMobile() = 0;
    virtual bool onAdapterQuery(int what, int value) = 0;
};

// The platform's knowledge of a second Wi-Fi network or a mobile network.
// This one knows of none (the desktop case): no channel is ever usable, no
// schedule request is made, the network type is 0. A platform that can answer
// derives from it and overrides the queries.
class MobileAdapter : public std::enable_shared_from_this<MobileAdapter> {
public:
    explicit MobileAdapter(std::weak_ptr<IMobileAdapterListener> listener)
        : m_listener(std::move(listener)) {}
    virtual ~MobileAdapter() = default;

    // Network type of the main network: 0 main, 1 second Wi-Fi, 2 to 5 mobile.
    virtual int getNetType() { return 0; }
    virtual void prepare() {}
    // Stored only; nothing reads it here.
    void setFlag(bool flag) { m_flag = flag; }
    bool flag() const { return m_flag; }
    virtual bool checkIfUseDoubleWifiChannel() { return false; }
    virtual bool checkIfUseMobileChannel() { return false; }
    // Asks the scheduling service for a second channel; true when a request
    // went out (its answer comes through onMultiChannelScheResult).
    virtual bool requestMultiChannelSche(const std::string& requestText, const std::string& proxyAddressText,
                                         bool mobile) {
        return false;
    }
    // Has the listener run the mobile check; false when it is gone.
    bool notifyToCheckMobile();

protected:
    std::weak_ptr<IMobileAdapterListener> m_listener;

private:
    bool m_flag = false;
};

}  // namespace brisel
