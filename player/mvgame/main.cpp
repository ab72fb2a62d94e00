#include "player/mvgame/morva_application.h"

int main(int argc, char** argv) {
    int code = -1;
    {
        MorvaApplication application(argc, argv);
        if (application.initialize()) code = application.run();
    }
    return code;
}
