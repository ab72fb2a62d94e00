#include "launcher/app/launcher.h"

#include "platform/session/session_bus.h"

int main(int argc, char** argv) {
    // Before any thread runs: the toolkit's and the web engine's first look
    // for the session bus must not fork this process to autolaunch one.
    morva::platform::pinSessionBusAddress();
    return MORVA::launcherMain(argc, argv);
}
