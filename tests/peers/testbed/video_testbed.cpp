/*
 * Opens a game session through the testbed and starts the video rate control on it, and sizes the
 * benchmarks' stream from picture size and frame rate.
 */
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

bool openVideoSession(Testbed& bed, cg::client::game::GameProtocol& protocol,
                      cg::client::game::RateControl& rc, cg::client::game::GameVideoDecoderCallback* callback,
                      int rateControlPort, int fps, cg::client::error::ErrorHelper& error) {
    // Registered ahead of the open, so that rc is already listening when the first video arrives.
    protocol.addVideoListener(&rc);
    // A failed open skips the wait for authorisation; after either failure rc is left unopened.
    if (!bed.open(protocol, error) || !bed.auth.waitAuthorised(20000)) return false;
    cg::client::game::RateControlOpenParam p = rateControlParam(bed, callback, rateControlPort, fps);
    rc.open(p);
    return true;
}

game_server::MediaStreamConfig benchStreamConfig(int width, int height, int fps, int frames) {
    game_server::MediaStreamConfig config;
    config.width = width;
    config.height = height;
    config.fps = fps;
    config.frames = frames;
    // At 1280x720 and 60 fps this is an IDR every 120 frames and 1280 * 720 * 4 = 3686400 bits per
    // second; the bit rate does not depend on fps.
    config.idrInterval = 2 * fps;
    config.bitrateBps = width * height * 4;
    return config;
}

}  // namespace testbed
