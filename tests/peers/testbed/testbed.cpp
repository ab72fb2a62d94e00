/*
 * Connects the fake server, the proxy and the client session. start must succeed before open,
 * which passes on the proxy's port.
 */
#include "tests/peers/testbed/testbed.h"

#include <chrono>
#include <cstdlib>

namespace testbed {

void AuthWatch::onAuth(int result, int, const std::string&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result = result;
    m_cv.notify_all();
}

bool AuthWatch::waitAuthorised(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is also checked before waiting, so an answer that came earlier is not missed.
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_result == 0; });
}

Testbed::~Testbed() { unsetenv("NETRELAY_ABILITY_PORT"); }

bool Testbed::start() {
    // Set before the proxy starts, so it has its backend before the first connection.
    proxy.backend = server.backend();
    if (!proxy.start()) return false;
    setenv("NETRELAY_ABILITY_PORT", std::to_string(proxy.port()).c_str(), 1);
    return true;
}

bool Testbed::open(cg::client::game::GameProtocol& protocol, cg::client::error::ErrorHelper& error,
                   const std::string& sessionKey) {
    protocol.addDataListener(&auth);
    return protocol.open(kDeviceId, kUserId, sessionKey, kProxyIp, proxy.port(), kCgsIp, kOption, kGameId,
                         error);
}

}  // namespace testbed
