// tlg_dump: prints the records of the crash report tool's log files, one
// line each: time, process, thread, tag and message.
//
// Usage: tlg_dump <file.tlg>...   Exit code 1 when a file is unreadable or
// holds a broken record (the records before it are printed).

#include "crashpost/base/tlg_format.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <file.tlg>...\n", argv[0]);
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            fprintf(stderr, "%s: cannot open\n", argv[i]);
            status = 1;
            continue;
        }
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<crashpost::TlgRecord> records;
        std::string error;
        bool ok = crashpost::decodeTlgRecords(bytes, &records, &error);
        for (const crashpost::TlgRecord& r : records) {
            char when[32] = "?";
            time_t seconds = static_cast<time_t>(r.timeSeconds);
            struct tm parts;
            if (localtime_r(&seconds, &parts) != nullptr)
                strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &parts);
            printf("%s <%u:%u> [%s] %s\n", when, r.processId, r.threadId, r.tag.c_str(), r.message.c_str());
        }
        if (!ok) {
            fprintf(stderr, "%s: %s\n", argv[i], error.c_str());
            status = 1;
        }
    }
    return status;
}
