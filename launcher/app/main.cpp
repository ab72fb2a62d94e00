// MORVA: the launcher program.

#include "launcher/app/launcher.h"

int main(int argc, char** argv) { return MORVA::launcherMain(argc, argv); }
