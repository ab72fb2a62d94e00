// What the logger and config-file tests run in a process of their own:
//
//   logger <folder> <rotation bytes> <records> <tag>
//       logs "<tag> before init", sets up the logger, then logs <records>
//       records "<tag> record <i>" padded to 100 bytes.
//   logger-threads <folder> <records>
//       two threads log <records> long records each, of "A" and of "B".
//   logger-kill <folder>
//       logs "last words" and kills itself (SIGKILL) at once.
//   config-puts <file>
//       loads the file read-write and puts values of changing length
//       forever, writing one byte to stdout after each put.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "launcher/common/mv_config_file.h"
#include "launcher/common/mv_logger.h"

using namespace MORVA::Common;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const std::filesystem::path target = argv[2];
    if (mode == "logger" && argc == 6) {
        const std::string tag = argv[5];
        MVLogger(MVLogLevel::Info).Stream() << tag << " before init";
        InitializeLogger(target, std::strtoull(argv[3], nullptr, 10));
        const int records = std::atoi(argv[4]);
        for (int i = 0; i < records; ++i) {
            std::string text = tag + " record " + std::to_string(i) + " ";
            text.resize(100, '.');
            MVLogger(MVLogLevel::Info).Stream() << text;
        }
        return 0;
    }
    if (mode == "logger-threads" && argc == 4) {
        InitializeLogger(target);
        const int records = std::atoi(argv[3]);
        auto run = [records](char c) {
            const std::string text(4000, c);
            for (int i = 0; i < records; ++i) MVLogger(MVLogLevel::Debug).Stream() << text;
        };
        std::thread a(run, 'A'), b(run, 'B');
        a.join();
        b.join();
        return 0;
    }
    if (mode == "logger-kill") {
        InitializeLogger(target);
        MVLogger(MVLogLevel::Fatal).Stream() << "last words";
        ::raise(SIGKILL);
        return 3;
    }
    if (mode == "config-puts") {
        MVConfigFile file;
        if (!file.load(target, false)) return 4;
        for (unsigned i = 0;; ++i) {
            // Lengths go up and down, so a rewrite is sometimes shorter.
            file.put("blob", MVVariant(nlohmann::json(std::string(100 + (i * 37) % 4000, 'x'))));
            file.put("counter", MVVariant(nlohmann::json(i)));
            if (::write(1, "+", 1) != 1) return 5;
        }
    }
    return 2;
}
