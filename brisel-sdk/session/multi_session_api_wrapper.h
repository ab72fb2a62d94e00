#pragma once

#include <memory>

#include "brisel-sdk/session/multi_channel_session.h"

namespace brisel {

// The facade: owns one session of a fixed kind and forwards every operation
// to it unchanged. Made by createMultiChannelSessionApi, deleted on the
// input/output thread by releaseMultiChannelSessionApi. No state of its own
// beyond the session pointer; thread rules are the session's.
class MultiSessionApiWrapper : public MultiChannelSessionApi {
public:
    explicit MultiSessionApiWrapper(std::shared_ptr<MultiChannelSession> session);
    ~MultiSessionApiWrapper() override;

    void setHandshakeListener(std::weak_ptr<IHandshakeListener> listener) override;
    void setCallback(std::weak_ptr<IMultiChannelSessionCallback> callback) override;
    void setStatListener(std::weak_ptr<ISessionStatListener> listener) override;
    void setMobileListener(std::weak_ptr<IMobileListener> listener) override;
    void setFastOpenListener(std::weak_ptr<IFastOpenListener> listener) override;
    void setRateControlListener(std::weak_ptr<IRateControlListener> listener) override;
    void setText(std::string text) override;
    int setStrParam(int key, std::string value) override;
    int setIntParam(int key, int value) override;
    void setRecvTimeout(int ms) override;
    int open(const SocketAddr* endpoint, int timeoutMs) override;
    int send(const unsigned char* data, int length) override;
    int setFrameProcessInfo(const unsigned char* data, int length, int type) override;
    int sendFrame(const unsigned char* data, int length, int type) override;
    int getInfo(int type, void* out, int size) override;
    void close() override;

    const std::shared_ptr<MultiChannelSession>& session() const { return m_session; }

private:
    std::shared_ptr<MultiChannelSession> m_session;
};

}  // namespace brisel
