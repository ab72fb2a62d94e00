/*
 * Passes a mobile check request to the listener, holding it alive during the call.
 */
#include "brisel-sdk/session/mobile_adapter.h"

namespace brisel {

bool MobileAdapter::notifyToCheckMobile() {
    std::shared_ptr<IMobileAdapterListener> listener = m_listener.lock();
    if (!listener) return false;
    listener->onNotifyToCheckMobile();
    return true;
}

}  // namespace brisel
