// print_device_id <root>: the device id the facts make for that system root,
// with the fallback id kept under $XDG_CONFIG_HOME.
#include <cstdio>

#include "gamelink/env/device_identity.h"
#include "gamelink/env/info_impl.h"

int main(int argc, char** argv) {
    cg::client::env::InfoSources sources;
    sources.root = argc > 1 ? argv[1] : "/";
    sources.configHome = cg::client::env::userConfigHome();
    cg::client::env::InfoImpl info(sources);
    info.fill();
    std::printf("%s\n", info.getDeviceId());
    return 0;
}
