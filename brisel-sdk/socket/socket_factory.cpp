/*
 * Hands out one process-wide factory per socket type. getOrMake builds it on first request and
 * keeps it in a global atomic pointer. Both types share one mutex, while each create call makes a
 * new socket.
 */
#include "brisel-sdk/socket/socket_factory.h"

#include <atomic>
#include <mutex>

#include "brisel-sdk/socket/tcp_socket.h"
#include "brisel-sdk/socket/udp_socket.h"

namespace brisel {
namespace {

std::mutex g_factoryMutex;
std::atomic<ISocketFactory*> g_tcpFactory{nullptr};
std::atomic<ISocketFactory*> g_udpFactory{nullptr};

// Checked once before and once after taking the lock, so the lock is only
// taken until the factory exists. Never freed.
template <typename Factory>
ISocketFactory* getOrMake(std::atomic<ISocketFactory*>& slot) {
    ISocketFactory* factory = slot.load(std::memory_order_acquire);
    if (factory) return factory;
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    // Another thread may have made the factory while this one waited for the lock; the mutex
    // already orders this load, so relaxed is enough.
    factory = slot.load(std::memory_order_relaxed);
    if (!factory) {
        factory = new Factory();
        // Pairs with the acquire load above, so a thread that sees the pointer also sees the
        // constructed object.
        slot.store(factory, std::memory_order_release);
    }
    return factory;
}

}  // namespace

std::shared_ptr<Socket> TCPSocketFactory::create(std::shared_ptr<ISocketCallback> callback) {
    auto socket = std::make_shared<TCPSocket>(callback);
    // Needs the finished shared_ptr, which does not exist yet while the constructor runs.
    socket->setSelf(socket);
    return socket;
}

std::shared_ptr<Socket> UDPSocketFactory::create(std::shared_ptr<ISocketCallback> callback) {
    return std::make_shared<UDPSocket>(callback);
}

ISocketFactory* getTCPSocketFactory() { return getOrMake<TCPSocketFactory>(g_tcpFactory); }
ISocketFactory* getUDPSocketFactory() { return getOrMake<UDPSocketFactory>(g_udpFactory); }

ISocketFactory* getSocketFactory(int socketType) {
    switch (socketType) {
        case kSocketTypeTcp:
            return getTCPSocketFactory();
        case kSocketTypeUdp:
            return getUDPSocketFactory();
        default:
            return nullptr;
    }
}

}  // namespace brisel
