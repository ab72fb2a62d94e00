// A stand-in for the player in the delegate's tests: writes the
// descriptors it was started with ("fd <number> <target>"), its arguments
// (one a line) and the hand-off block's JSON behind "-s" to the file named
// by MVGAME_STAND_IN_OUT, then exits with code 7.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/handoff/security_data.h"
#include "platform/testing/child_descriptors_test_support.h"

int main(int argc, char** argv) {
    // Before anything of ours is opened.
    const auto descriptors = morva::platform::testing::ownDescriptors();
    const char* out = std::getenv("MVGAME_STAND_IN_OUT");
    if (out == nullptr) return 2;
    std::ofstream file(out);
    for (const auto& [fd, target] : descriptors) file << "fd " << fd << " " << target << "\n";
    std::string block;
    for (int i = 1; i < argc; ++i) {
        file << "arg " << argv[i] << "\n";
        if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc)
            morva::platform::readSecurityData(argv[i + 1], block);
    }
    file << "block " << block << "\n";
    return 7;
}
