#pragma once

#include <string>

// Implemented by the user of the transport, set on a stream session through
// the facade's setMobileListener and held there weakly. The first four
// operations and the last one are asked by the second-channel checker on the
// logic network thread; the notices (5 to 7) are posted to that thread by the
// stream session. No implementation is part of the transport. Declared, as
// the statistics listener is, outside the brisel namespace: both are the
// user's side of the session facade.
class IMobileListener {
public:
    virtual ~IMobileListener() = default;
    // May the mobile channel be checked at all.
    virtual bool canCheckMobile() = 0;
    // Told whether the platform offers a mobile channel: may one be opened.
    virtual bool canOpenMobile(bool available) = 0;
    virtual bool canCheckDoubleWifi() = 0;
    virtual bool canOpenDoubleWifi(bool available) = 0;
    // A channel completed its proxy handshake. networkId is the connection's
    // setting 6, networkType its setting 5.
    virtual void onChannelOpened(int channelId, const std::string& name, int networkId, int networkType) = 0;
    virtual void onChannelClosed(int channelId, int code) = 0;
    virtual void onDeliveryChannelChanged(int oldChannel, int newChannel) = 0;
    // A question of the platform adapter, passed through unchanged.
    virtual bool onAdapterQuery(int what, int value) = 0;
};
