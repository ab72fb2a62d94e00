#pragma once

#include <memory>

#include "brisel-sdk/socket/socket.h"

namespace brisel {

// Makes closed sockets of one kind. The socket keeps only a weak reference to
// the callback.
class ISocketFactory {
public:
    virtual ~ISocketFactory() = default;
    virtual std::shared_ptr<Socket> create(std::shared_ptr<ISocketCallback> callback) = 0;
};

class TCPSocketFactory : public ISocketFactory {
public:
    // Also fills the socket's reference to itself.
    std::shared_ptr<Socket> create(std::shared_ptr<ISocketCallback> callback) override;
};

class UDPSocketFactory : public ISocketFactory {
public:
    std::shared_ptr<Socket> create(std::shared_ptr<ISocketCallback> callback) override;
};

constexpr int kSocketTypeTcp = 1;
constexpr int kSocketTypeUdp = 2;

// 1 the TCP factory, 2 the UDP factory, null otherwise. Each factory is made
// on first request and lives until process end; any thread may ask.
ISocketFactory* getSocketFactory(int socketType);
ISocketFactory* getTCPSocketFactory();
ISocketFactory* getUDPSocketFactory();

}  // namespace brisel
