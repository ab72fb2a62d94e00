// Relay-proxy replies are peer bytes: every parser must take any input of
// any length without reading past it, and must accept only well-formed
// replies.
#include "netrelay/proxy_proto_helper.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size heap copy, so any read past the input is caught.
    std::vector<unsigned char> buf(data, data + size);
    const unsigned char* p = buf.empty() ? nullptr : buf.data();
    const int len = static_cast<int>(size);

    ProxyProtoType type = ProxyProtoHelper::parseRspType(p, len);
    if (type != kProxyProtoInvalid && (size < 3 || buf[0] != 0xFC || buf[1] != 0xCF)) std::abort();

    int result = 0;
    unsigned short value = 0;
    int auth = ProxyProtoHelper::parseAuthRsp(p, len, result, value);
    if (auth == 0 && (size < 8 || type != kProxyProtoAuthRsp || result != ((buf[4] << 8) | buf[5])))
        std::abort();

    bool tcp = false, udp = false, multi = false;
    int ability = ProxyProtoHelper::parseAbilityDiscussRsp(p, len, tcp, udp, multi);
    if (ability == 0 && (size != 10 || type != kProxyProtoAbilityDiscussRsp || buf[4] != 0 || buf[5] != 0))
        std::abort();
    if (ability != 0 && (tcp || udp || multi)) std::abort();

    // The forms without a length, wherever the input is long enough for them.
    if (size >= 10) {
        bool t2 = false, u2 = false, m2 = false;
        int fixedLen = ProxyProtoHelper::parseAbilityDiscussRsp(buf.data(), t2, u2, m2);
        if (size == 10 && fixedLen != ability) std::abort();
        int r2 = 0;
        unsigned short v2 = 0;
        if (ProxyProtoHelper::parseAuthRsp(buf.data(), r2, v2) != auth) std::abort();
        ProxyProtoHelper::parseRspType(buf.data());
    }
    return 0;
}
