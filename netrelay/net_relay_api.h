#pragma once

#include "netrelay/net_relay_client.h"
#include "netrelay/net_relay_export.h"
#include "netrelay/net_relay_types.h"

#include <string>

namespace NetRelay {

// The exported entry points of the transport library. Expected order: setLogCallback
// (any time), init, optionally queryProxyAbility, then per connection a
// factory, setRecvTimeout, open, send..., close, release; cleanup once at the
// end. No entry point takes a lock.
class NETRELAY_EXPORT NetRelayApi {
public:
    NetRelayApi() = delete;

    // Starts the socket layer, sets the transport log level to info and
    // routes transport lines to the callback stored by setLogCallback (lines
    // are dropped while none is stored). Before init, lines go to stderr.
    static CGNetErrorCode init();
    // Stores the caller's line receiver (null allowed); effective after init.
    static CGNetErrorCode setLogCallback(int (*callback)(int level, const char* line));
    // Balances init.
    static void cleanup();

    // kNetRelayProtoTcp gives a new plain TCP client; any other kind null.
    static NetRelayClient* createNetClient(NetRelayProtoType type);
    // A new multi-channel client, owned by the caller; never null (only an
    // exhausted heap fails, by throwing). Mode 1 runs a single session over
    // one BSX connection (getProtoType kNetRelayProtoBsxSingle), mode 2 a
    // single session over one TCP connection (kNetRelayProtoTcp), mode 3 the
    // multi-channel stream session (kNetRelayProtoMultiTcp, or
    // kNetRelayProtoMultiNoTcp with noTcpChannel); any other mode gives a
    // stream session without a handshake that never reports open
    // (kNetRelayProtoMultiNoTcp). The authorisation request sent first on
    // each stream connection is built here from authText, requestText,
    // requestAddress and rateControlOff; sessionText is handed to the
    // session as is. The first call since load, or since cleanup, starts the
    // transport runtime (its network threads), which cleanup stops.
    static NetRelayClient* createMultiClient(bool rateControlOff, std::string sessionText,
                                             std::string requestText, std::string requestAddress,
                                             std::string authText, int mode, bool noTcpChannel);
    // Deletes the client; null is ignored.
    static void release(NetRelayClient* client);

    // The calling thread's last socket error (errno).
    static int getLastSocketError();

    // Asks the relay proxy at address (dotted IPv4) which transports it
    // supports. Blocks up to about 2 s for the connect and 2 s per read.
    // Returns 0 (ability filled), a negative code of net_relay_types.h, or
    // the reply parser's code (-1 bad magic, -2 wrong type, -3 refused,
    // -4 wrong reply length); ability is untouched unless 0 is returned.
    // socketError is written only when a read fails (-2007).
    // The proxy's port is 20008; the environment variable
    // NETRELAY_ABILITY_PORT (1..65535) overrides it, so test suites can run
    // their own proxies side by side.
    static int queryProxyAbility(const char* address, ProxyAbility& ability, int& socketError);
};

}  // namespace NetRelay
