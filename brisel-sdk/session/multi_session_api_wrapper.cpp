/*
 * Lets callers drive a session through an interface pointer without knowing which class is behind
 * it. The factory at the end chooses that class from a kind number, gives it the buffer and timer
 * pools and wraps it; from then on each operation goes to the held session and its result comes
 * straight back. The release function ends this, and the caller must not use the pointer after
 * calling it.
 */
#include "brisel-sdk/session/multi_session_api_wrapper.h"

#include "brisel-sdk/base/brisel_sdk.h"
#include "brisel-sdk/base/net_thread.h"
#include "brisel-sdk/session/single_session.h"
#include "brisel-sdk/session/stream_session.h"

namespace brisel {

// The session must not be null, because the forwarding methods dereference it without a check. The
// factory below meets this by returning early for an unknown kind.
MultiSessionApiWrapper::MultiSessionApiWrapper(std::shared_ptr<MultiChannelSession> session)
    : m_session(std::move(session)) {}

// Drops only the wrapper's own reference and does not call close(); a copy taken through session()
// keeps the session alive.
MultiSessionApiWrapper::~MultiSessionApiWrapper() = default;

// Listeners travel as weak pointers, so passing one here does not by itself keep it alive; the
// caller has to hold its own shared pointer.
void MultiSessionApiWrapper::setHandshakeListener(std::weak_ptr<IHandshakeListener> listener) {
    m_session->setHandshakeListener(std::move(listener));
}
void MultiSessionApiWrapper::setCallback(std::weak_ptr<IMultiChannelSessionCallback> callback) {
    m_session->setCallback(std::move(callback));
}
void MultiSessionApiWrapper::setStatListener(std::weak_ptr<ISessionStatListener> listener) {
    m_session->setStatListener(std::move(listener));
}
void MultiSessionApiWrapper::setMobileListener(std::weak_ptr<IMobileListener> listener) {
    m_session->setMobileListener(std::move(listener));
}
void MultiSessionApiWrapper::setFastOpenListener(std::weak_ptr<IFastOpenListener> listener) {
    m_session->setFastOpenListener(std::move(listener));
}
void MultiSessionApiWrapper::setRateControlListener(std::weak_ptr<IRateControlListener> listener) {
    m_session->setRateControlListener(std::move(listener));
}
void MultiSessionApiWrapper::setText(std::string text) { m_session->setText(std::move(text)); }
int MultiSessionApiWrapper::setStrParam(int key, std::string value) {
    return m_session->setStrParam(key, std::move(value));
}
int MultiSessionApiWrapper::setIntParam(int key, int value) { return m_session->setIntParam(key, value); }
void MultiSessionApiWrapper::setRecvTimeout(int ms) { m_session->setRecvTimeout(ms); }
int MultiSessionApiWrapper::open(const SocketAddr* endpoint, int timeoutMs) {
    return m_session->open(endpoint, timeoutMs);
}
int MultiSessionApiWrapper::send(const unsigned char* data, int length) {
    return m_session->send(data, length);
}
int MultiSessionApiWrapper::setFrameProcessInfo(const unsigned char* data, int length, int type) {
    return m_session->setFrameProcessInfo(data, length, type);
}
int MultiSessionApiWrapper::sendFrame(const unsigned char* data, int length, int type) {
    return m_session->sendFrame(data, length, type);
}
int MultiSessionApiWrapper::getInfo(int type, void* out, int size) {
    return m_session->getInfo(type, out, size);
}
void MultiSessionApiWrapper::close() { m_session->close(); }

MultiChannelSessionApi* createMultiChannelSessionApi(int kind) {
    std::shared_ptr<MultiChannelSession> session;
    switch (kind) {
        case kSessionKindBsx:
        case kSessionKindTcp:
            // Both kinds use one class; the last argument is true for kSessionKindTcp and false
            // for kSessionKindBsx.
            session = std::make_shared<SingleSession>(bufferPool(), timerPool(), kind == kSessionKindTcp);
            break;
        case kSessionKindStream:
            session = std::make_shared<StreamSession>(bufferPool(), timerPool());
            break;
        default:
            return nullptr;
    }
    // The caller owns this raw pointer and gives it back through releaseMultiChannelSessionApi
    // instead of deleting it.
    return new MultiSessionApiWrapper(std::move(session));
}

void releaseMultiChannelSessionApi(MultiChannelSessionApi* api) {
    // Null is accepted, so the result of a create with an unknown kind can be released without a
    // check.
    if (!api) return;
    if (!NetThread::PostTask(NetThread::IO, [api]() { delete api; })) {
        // Without an input/output thread nothing of the session runs any
        // more; delete it here rather than leak it.
        delete api;
    }
}

}  // namespace brisel
