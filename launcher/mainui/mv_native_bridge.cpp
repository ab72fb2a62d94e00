/*
 * Each page call passes a chain of checks and ends either as the invoked signal, with method and
 * arguments unchanged, or as a counted refusal.
 */
#include "launcher/mainui/mv_native_bridge.h"

#include <utility>

#include "launcher/common/mv_logger.h"

namespace MORVA {
namespace UI {

MVNativeBridge::MVNativeBridge(QString nonce, std::function<bool()> topFrameAllowed, QObject* parent)
    : QObject(parent), m_nonce(std::move(nonce)), m_topFrameAllowed(std::move(topFrameAllowed)) {}

void MVNativeBridge::invokeMethod(const QString& nonce, const QString& method,
                                  const QVariantList& arguments) {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    const char* why = nullptr;
    // The first failing test names the reason. Testing m_nonce for emptiness first refuses a call
    // whose own nonce is empty too. The callback runs only after the nonces match, and an unset
    // callback refuses the call.
    if (m_nonce.isEmpty() || nonce != m_nonce)
        why = "no valid nonce";
    else if (!m_topFrameAllowed || !m_topFrameAllowed())
        why = "the page is not the front end";
    else if (method.isEmpty() || method.size() > kMaxMethodChars)
        why = "bad method name";
    else if (arguments.size() > kMaxArguments)
        why = "too many arguments";
    if (why == nullptr) {
        emit invoked(method, arguments);
        return;
    }
    // A page can call in a loop: the first few refusals are enough.
    if (++m_refused <= 8)
        Common::MVLogger(Common::MVLogLevel::Error).Stream()
            << "MVNativeBridge: page call refused (" << why << ")";
}

}  // namespace UI
}  // namespace MORVA
