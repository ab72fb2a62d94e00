// Prints "<gameTags>|<payChannel>" of the service settings. The settings'
// defaults hang on the running program's own version, so the test builds
// this program once per build number it checks.

#include <cstdio>

#include "launcher/base/mv_config_data.h"

int main() {
    auto& config = MORVA::Common::MVSingletonBase<MORVA::Base::MVConfigData>::getInstance();
    std::printf("%s|%s\n", config.gameTags().c_str(), config.payChannel().c_str());
    return 0;
}
