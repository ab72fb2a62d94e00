#include "player/mvgame/morva_application.h"

#include "outside/corekit/module_version.h"

// The program file's version, as the version description gives it.
COREKIT_MODULE_VERSION(0, 11, 0, 5238);

int main(int argc, char** argv) {
    MorvaApplication application(argc, argv);
    const int code = application.initialize() ? application.run() : -1;
    application.uninitialize();
    return code;
}
