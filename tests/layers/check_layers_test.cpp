// The layer check on small trees: a clean one passes, and each kind of
// upward step (an include in any of its forms, a crash tool reaching the
// programs it reports on, a circle of folders, a product reaching a test
// peer, targets linking each other) fails and names where it happens.

#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using morva::platform::testing::TempTree;
using Files = std::vector<std::pair<std::string, std::string>>;

std::string inc(const std::string& path) { return "#include \"" + path + "\"\n"; }
// In the clean tree, angle brackets name both a tree header (netrelay/net_relay.h) and a path with
// no file in the tree (sys/stat.h). The check has to accept both there.
std::string angleInc(const std::string& path) { return "#include <" + path + ">\n"; }

// A tree in which every include points down, and its target graph: the
// shared library takes the game module, whose test links a peer.
const Files kCleanTree = {
    {"platform/sys/sys.h", ""},
    {"brisel-sdk/common/safe_queue.h", ""},
    {"brisel-sdk/connection/connection.h", ""},
    {"brisel-sdk/session/session.h", inc("brisel-sdk/common/safe_queue.h")},
    {"netrelay/net_relay.h", inc("brisel-sdk/session/session.h")},
    {"gamelink/gamelink_export.h", ""},
    {"gamelink/gamebase/frame.h", inc("platform/sys/sys.h") + inc("gamelink/gamelink_export.h")},
    {"gamelink/game/game.h", inc("gamelink/gamebase/frame.h")},
    {"gamelink/game/game.cpp",
     inc("gamelink/game/game.h") + inc("brisel-sdk/common/safe_queue.h") + inc("netrelay/net_relay.h")},
    {"gamelink/game/game_test.cpp", inc("gamelink/game/game.h") + inc("tests/peers/peer.h")},
    {"gamelink/gamelink_exports.cpp", inc("gamelink/game/game.h")},
    {"player/ui/window.cpp", inc("gamelink/game/game.h") + inc("../../gamelink/gamebase/frame.h") +
                                 angleInc("netrelay/net_relay.h") + angleInc("sys/stat.h")},
    {"platform/crash/crash_post_store.h", ""},
    {"crashpost/info/crash_info.cpp", inc("crashpost/info/crash_info.h") + inc("platform/sys/sys.h") +
                                          inc("platform/crash/crash_post_store.h")},
    {"crashpost/info/crash_info.h", ""},
    {"tests/peers/peer.h", inc("gamelink/game/game.h")},
    // The launcher's platform core sits above the launcher's common library.
    {"launcher/common/bus.h", ""},
    {"outside/mvcore/platform.h", inc("launcher/common/bus.h")},
    {"launcher/app/app.cpp", inc("outside/mvcore/platform.h") + inc("launcher/common/bus.h")},
};
// One record a line, fields split by tabs. T gives a target's name, kind, folder and product or
// test; L gives a target and what it links; S gives a target and one of its sources.
// Threads::Threads is linked without a T record and must be accepted. The peer's own record says
// product, and here only game_test, a test, links it. The closing newline lets a case append its
// records directly.
const char kCleanGraph[] =
    "T\tgamelink\tSHARED_LIBRARY\tgamelink\tproduct\n"
    "T\tgamelink_game\tSTATIC_LIBRARY\tgamelink/game\tproduct\n"
    "T\tgame_test\tEXECUTABLE\tgamelink/game\ttest\n"
    "T\tpeer\tSTATIC_LIBRARY\ttests/peers\tproduct\n"
    "L\tgamelink\tgamelink_game\n"
    "L\tgamelink_game\tThreads::Threads\n"
    "L\tgame_test\tgamelink_game\n"
    "L\tgame_test\tpeer\n"
    "L\tpeer\tgamelink_game\n"
    "S\tgamelink\tgamelink/gamelink_exports.cpp\n"
    "S\tgamelink_game\tgamelink/game/game.cpp\n"
    "S\tgame_test\tgamelink/game/game_test.cpp\n";

struct Outcome {
    // The script's exit code, or -1 when the pipe could not be opened or the shell did not exit
    // normally. Neither test expects -1, so such a run fails.
    int status;
    std::string output;
};

// Runs the script through the shell on the tree's src folder, with targets.txt as a second
// argument if withGraph is set. Both must be written before the call. It blocks until the script
// ends, and reports a failed launch through status instead of asserting.
Outcome runCheck(const TempTree& tree, bool withGraph) {
    std::string command = std::string("sh ") + CHECK_LAYERS_SCRIPT + " " + tree.path("src");
    if (withGraph) command += " " + tree.path("targets.txt");
    // popen hands back standard output alone. Without this, anything written to standard error
    // would be missing from the text the tests search and print.
    command += " 2>&1";
    Outcome out{-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    // The pipe is read to its end before pclose, so a long report cannot leave the script stuck on
    // a full pipe or cut off while it writes. The bytes carry no terminator, hence the append by
    // count.
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.output.append(buffer, n);
    // pclose waits for the child and returns a wait status, not the exit code: on Linux, exit code
    // 1 comes back as 256. The macros unpack it, and a child ended by a signal gives -1.
    const int raw = pclose(pipe);
    out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

// Guards against false alarms: the tree holds steps that look suspect but are allowed, such as
// outside/mvcore using launcher/common and a test including a peer.
TEST(CheckLayers, ACleanTreePassesWithAndWithoutItsTargetGraph) {
    TempTree tree;
    for (const auto& f : kCleanTree) tree.write("src/" + f.first, f.second);
    tree.write("targets.txt", kCleanGraph);
    for (bool withGraph : {false, true}) {
        const Outcome out = runCheck(tree, withGraph);
        EXPECT_EQ(out.status, 0) << out.output;
        // A script that stopped early without a verdict could also exit with 0, so the closing
        // message is required too.
        EXPECT_NE(out.output.find("every include and link points down"), std::string::npos) << out.output;
    }
}

// Every case starts from the clean tree and graph, which pass on their own, so a failure comes
// from what the case changes. The report must also name the exact place.
TEST(CheckLayers, EachUpwardStepFailsAndIsNamed) {
    struct Case {
        const char* what;
        Files files;        // added to or replacing the clean tree's
        // Needs whole records, each with its tabs and final newline, as it is joined on as text.
        // Empty leaves the clean graph unchanged.
        std::string graph;  // added to the clean graph
        std::string named;  // in the report
    };
    // Headers the clean tree lacks are added along with the include that names them. In the
    // three-folder circle, frame_test.cpp includes measure.h, which includes video.h, which
    // includes frame.h. No file leads back to itself; the loop appears only when files are grouped
    // by folder. The launcher cases mark the edges of one exception: outside/mvcore may use
    // launcher/common but not launcher/base, and outside/corekit may not use even launcher/common.
    const Case cases[] = {
        {"a deliverable includes a higher one",
         {{"gamelink/gamebase/frame.h", inc("player/ui/window.h")}, {"player/ui/window.h", ""}},
         "",
         "gamelink/gamebase/frame.h:1: gamelink includes the higher player"},
        {"the sign-in library includes the player's common code below it",
         {{"signkit/user/user.cpp", inc("morvacommon/setting/settings.h")},
          {"morvacommon/setting/settings.h", ""}},
         "",
         "signkit/user/user.cpp:1: signkit stays apart from morvacommon"},
        {"a deliverable includes a higher one in angle brackets",
         {{"gamelink/gamebase/frame.h", angleInc("player/ui/window.h")}, {"player/ui/window.h", ""}},
         "",
         "gamelink/gamebase/frame.h:1: gamelink includes the higher player: player/ui/window.h"},
        {"a deliverable includes a higher one by a relative path",
         {{"gamelink/gamebase/frame.h", inc("../../player/ui/window.h")}, {"player/ui/window.h", ""}},
         "",
         "gamelink/gamebase/frame.h:1: gamelink includes the higher player: player/ui/window.h"},
        {"the crash tool includes the player",
         {{"crashpost/info/crash_info.cpp", inc("player/ui/window.h")}, {"player/ui/window.h", ""}},
         "",
         "crashpost/info/crash_info.cpp:1: crashpost stays apart from player"},
        {"the crash tool includes the launcher",
         {{"crashpost/info/crash_info.cpp", inc("launcher/app/app.h")}, {"launcher/app/app.h", ""}},
         "",
         "crashpost/info/crash_info.cpp:1: crashpost stays apart from launcher"},
        {"the crash tool includes the player's common code beside the crash store",
         {{"crashpost/info/crash_info.h", inc("morvacommon/setting/settings.h")},
          {"morvacommon/setting/settings.h", ""}},
         "",
         "crashpost/info/crash_info.h:1: crashpost stays apart from morvacommon"},
        {"the crash tool includes the client core by a relative path",
         {{"crashpost/info/crash_info.h", inc("../../gamelink/game/game.h")}},
         "",
         "crashpost/info/crash_info.h:1: crashpost stays apart from gamelink"},
        {"the transport includes its interface library",
         {{"brisel-sdk/common/safe_queue.h", inc("netrelay/net_relay.h")}},
         "",
         "brisel-sdk/common/safe_queue.h:1: brisel-sdk includes the higher netrelay"},
        {"the bottom deliverable includes the outside libraries",
         {{"platform/sys/sys.h", inc("outside/corekit/corekit.h")}, {"outside/corekit/corekit.h", ""}},
         "",
         "platform/sys/sys.h:1: platform includes the higher outside"},
        {"the launcher's common library includes the platform core above it",
         {{"launcher/common/bus.h", inc("outside/mvcore/platform.h")}},
         "",
         "launcher/common/bus.h:1: launcher/common includes outside/mvcore, which sits above it"},
        {"the platform core includes more of the launcher than its common library",
         {{"outside/mvcore/platform.h", inc("launcher/base/folders.h")}, {"launcher/base/folders.h", ""}},
         "",
         "outside/mvcore/platform.h:1: outside includes the higher launcher: launcher/base/folders.h"},
        {"another outside library includes the launcher's common library",
         {{"outside/corekit/corekit.h", inc("launcher/common/bus.h")}},
         "",
         "outside/corekit/corekit.h:1: outside includes the higher launcher: launcher/common/bus.h"},
        {"the client core reaches inside the transport",
         {{"gamelink/game/game.cpp", inc("brisel-sdk/session/session.h")}},
         "",
         "gamelink/game/game.cpp:1: gamelink reaches inside the transport"},
        {"the erasure code reaches the connections",
         {{"brisel-sdk/fec/fec.cpp", inc("brisel-sdk/connection/connection.h")}},
         "",
         "brisel-sdk/fec/fec.cpp:1: brisel-sdk/fec reaches the higher brisel-sdk/connection/connection.h"},
        {"two folders use each other",
         {{"gamelink/gamebase/frame.h", inc("gamelink/game/game.h")}},
         "",
         "gamelink/gamebase/frame.h:1 -> gamelink/game/game.h"},
        {"the player's common code: a folder and its subfolder use each other",
         {{"morvacommon/widgets/custom/dialog.h", ""},
          {"morvacommon/widgets/custom/feedback/window.h", inc("morvacommon/widgets/custom/dialog.h")},
          {"morvacommon/widgets/custom/events.cpp", inc("morvacommon/widgets/custom/feedback/window.h")}},
         "",
         "morvacommon/widgets/custom/events.cpp:1 -> morvacommon/widgets/custom/feedback/window.h"},
        {"three folders in a circle, closed by a test file",
         {{"gamelink/video/video.h", inc("gamelink/gamebase/frame.h")},
          {"gamelink/measure/measure.h", inc("gamelink/video/video.h")},
          {"gamelink/gamebase/frame_test.cpp", inc("gamelink/measure/measure.h")}},
         "",
         "gamelink/gamebase/frame_test.cpp:1 -> gamelink/measure/measure.h"},
        {"a product links a test peer",
         {},
         "L\tgamelink_game\tpeer\n",
         "target peer (tests/peers) is linked into a product"},
        {"a product's header includes a test peer",
         {{"gamelink/game/game.h", inc("gamelink/gamebase/frame.h") + "\n" + inc("tests/peers/peer.h")}},
         "",
         "gamelink/game/game.h:3: built into gamelink_game, includes tests/peers/peer.h"},
        {"targets link each other in a circle",
         {},
         "T\tgamelink_video\tSTATIC_LIBRARY\tgamelink/video\tproduct\n"
         "L\tgamelink_game\tgamelink_video\nL\tgamelink_video\tgamelink_game\n",
         "targets that link each other in a circle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        for (const auto& f : kCleanTree) tree.write("src/" + f.first, f.second);
        // Written second so that the case's version of a shared path is the one left on disk.
        for (const auto& f : c.files) tree.write("src/" + f.first, f.second);
        tree.write("targets.txt", std::string(kCleanGraph) + c.graph);
        const Outcome out = runCheck(tree, true);
        // Exactly 1, not just nonzero, so a failed launch (-1) does not count as a detected step.
        EXPECT_EQ(out.status, 1) << out.output;
        EXPECT_NE(out.output.find(c.named), std::string::npos) << out.output;
    }
}

}  // namespace
