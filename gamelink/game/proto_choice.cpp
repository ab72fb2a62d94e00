/*
 * Picks a session's transport by chance. The proxy's abilities decide which configured rates
 * count, and a nonzero rate gets one draw, which hits on 0. The draw is a parameter, so a caller
 * can pass drawSeededByTime or a function with a fixed result. When nothing hits, the answer is
 * TCP.
 */
#include "gamelink/game/proto_choice.h"

#include <ctime>
#include <random>

namespace cg::client::game {

namespace {
constexpr const char* kFunction = "cg::client::game::GameProtocol::chooseproto";
}

// The rate is the divisor, so it must be above 0; chooseProto tests for 0 before each draw. A seed
// of 1000 gives 48271000 first, so rate 7 yields 1, a miss, while rate 1 yields 0 at any time.
unsigned drawSeededByTime(unsigned rate) {
    // A generator of our own: seeding the process-wide rand() would change
    // what every other user of it draws.
    std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(std::time(nullptr)));
    return static_cast<unsigned>(generator()) % rate;
}

int chooseProto(const NetRelay::ProxyAbility& ability, const GameCloudConfig* config, const ProtoDraw& draw) {
    if (config == nullptr) return NetRelay::kNetRelayProtoTcp;
    const unsigned udpRate = config->udpEnableRate;
    const unsigned multiRate = config->multiEnableRate;
    const unsigned mctpTcpRate = config->mctpTcpEnableRate;
    gameLog(kLogInfo, kFunction, " udp_rate: %d", static_cast<int>(udpRate));
    gameLog(kLogInfo, kFunction, " _multi_rate: %d", static_cast<int>(multiRate));
    gameLog(kLogInfo, kFunction, " _mctp_tcp_rate: %d", static_cast<int>(mctpTcpRate));

    if (ability.udp) {
        if (udpRate == 0) return NetRelay::kNetRelayProtoTcp;
        const unsigned m = draw(udpRate);
        gameLog(kLogInfo, kFunction, "choose proto udp_rate: %d, m_rate: %d", static_cast<int>(udpRate),
                static_cast<int>(m));
        return m == 0 ? NetRelay::kNetRelayProtoBsxSingle : NetRelay::kNetRelayProtoTcp;
    }
    if (ability.multi) {
        if (mctpTcpRate != 0) {
            const unsigned m = draw(mctpTcpRate);
            gameLog(kLogInfo, kFunction, "choose proto _mctp_tcp_rate: %d, m_rate: %d",
                    static_cast<int>(mctpTcpRate), static_cast<int>(m));
            if (m == 0) return NetRelay::kNetRelayProtoMultiTcp;
        }
        // Reached only after the draw above missed or was skipped. With independent draws, rates 2
        // and 4 give 1/2 for the first and 1/2 x 1/4 = 1/8 here.
        if (multiRate != 0) {
            const unsigned m = draw(multiRate);
            gameLog(kLogInfo, kFunction, "choose proto _multi_rate: %d, m_rate: %d",
                    static_cast<int>(multiRate), static_cast<int>(m));
            if (m == 0) return NetRelay::kNetRelayProtoMultiNoTcp;
        }
    }
    return NetRelay::kNetRelayProtoTcp;
}

}  // namespace cg::client::game
