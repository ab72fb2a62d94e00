// A player stand-in for the guard's tests: takes the guard named by argv[1],
// prints "check=<first answer> again=<second answer>" on one line, then holds
// whatever it got until its standard input closes.

#include "platform/instance/single_instance.h"

#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string name(argv[1]);
    std::wstring wide(name.begin(), name.end());
    int first = checkSingleInstance(wide.c_str());
    int again = checkSingleInstance(wide.c_str());
    std::printf("check=%d again=%d\n", first, again);
    std::fflush(stdout);
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    releaseSingleInstance();
    return 0;
}
