#include "tests/peers/testbed/video_testbed.h"

namespace testbed {

cg::client::game::RateControlOpenParam rateControlParam(const Testbed& bed,
                                                        cg::client::game::GameVideoDecoderCallback* callback,
                                                        int rateControlPort, int fps) {
    cg::client::game::RateControlOpenParam p{};
    p.deviceId = kDeviceId;
    p.userId = kUserId;
    p.sessionKey = kSessionKey;
    p.proxyIp = kProxyIp;
    p.proxyPort = bed.proxy.port();
    p.cgsIp = kCgsIp;
    p.option = kOption;
    p.gameId = kGameId;
    p.launchMode = 2;
    p.fps = fps;
    p.videoCallback = callback;
    p.rateControlPort = rateControlPort;
    return p;
}

}  // namespace testbed
