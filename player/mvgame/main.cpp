#include "player/mvgame/morva_application.h"

#include "outside/corekit/module_version.h"
#include "platform/session/session_bus.h"

// The program file's version, as the version description gives it.
COREKIT_MODULE_VERSION(0, 11, 0, 5238);

int main(int argc, char** argv) {
    // Before any thread runs: Qt's first look for the session bus must not
    // fork this process to autolaunch one (session_bus.h).
    morva::platform::pinSessionBusAddress();
    MorvaApplication application(argc, argv);
    const int code = application.initialize() ? application.run() : -1;
    application.uninitialize();
    return code;
}
