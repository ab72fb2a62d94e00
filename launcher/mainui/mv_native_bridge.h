#pragma once

// The object the page reaches as "MVNativeClient" over the web channel.
// The page-side script (bridge.js) wraps it: the page calls
// MVNativeClient.invokeMethod(name, ...arguments) and registers listeners
// with MVNativeClient.addEventListener(name, listener).
//
// The web channel reaches the top frame's documents only. A call counts only
// when it carries the nonce (which the front end's scheme handler gives to
// the virtual origin's documents alone) and while the top frame shows the
// virtual origin; either check alone would keep a document of another
// origin out, should one reach the top frame. Without a nonce (empty) every
// call is refused. Other calls are dropped with one ERROR line each
// (rate-limited). Method names are bounded to kMaxMethodChars and argument
// lists to kMaxArguments.
//
// Threads: main thread (the channel delivers there).

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <utility>

#include "platform/threads/run_on.h"

namespace MORVA {
namespace UI {

class MVNativeBridge : public QObject {
    Q_OBJECT

public:
    static constexpr int kMaxMethodChars = 64;
    static constexpr int kMaxArguments = 16;

    // `topFrameAllowed` says whether the page now shows the virtual origin.
    MVNativeBridge(QString nonce, std::function<bool()> topFrameAllowed, QObject* parent);

    Q_INVOKABLE void invokeMethod(const QString& nonce, const QString& method, const QVariantList& arguments);

    const QString& nonce() const { return m_nonce; }
    // From now on only calls with `nonce` count (empty: none).
    void setNonce(QString nonce) { m_nonce = std::move(nonce); }
    // Page calls dropped so far.
    int refusedCalls() const { return m_refused; }

signals:
    // An accepted page call.
    void invoked(const QString& method, const QVariantList& arguments);
    // To the page's listeners of `name`.
    void nativeEvent(const QString& name, const QVariantMap& properties);

private:
    morva::platform::ThreadChecker m_mainThread;  // the constructing one, where the channel delivers
    QString m_nonce;
    std::function<bool()> m_topFrameAllowed;
    int m_refused = 0;
};

}  // namespace UI
}  // namespace MORVA
