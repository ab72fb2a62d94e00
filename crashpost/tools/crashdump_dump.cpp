// crashdump_dump: prints what a dump file of the crash report tool holds.
// Usage: crashdump_dump <file>. Exit 0, 1 when the file cannot be read, 2
// when it is refused (the reason goes to stderr).

#include "crashpost/dump/dump_reader.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: crashdump_dump <file>\n");
        return 64;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    crashpost::CrashDumpReader dump;
    std::string why;
    if (!dump.parse(file, &why)) {
        fprintf(stderr, "%s: refused: %s\n", argv[1], why.c_str());
        return 2;
    }
    fputs(crashpost::describeDump(dump).c_str(), stdout);
    return 0;
}
