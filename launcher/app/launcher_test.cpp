// The start-up order with a fake platform core, in this process.

#include "launcher/app/launcher.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QDir>
#include <QUrl>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/base/mv_sdk_manager.h"
#include "launcher/common/mv_logger.h"
#include "launcher/common/mv_version.h"
#include "platform/crash/crash_post_store.h"
#include "platform/testing/child_descriptors_test_support.h"
#include "platform/testing/temp_tree.h"

namespace {

using morva::platform::testing::TempTree;

// The table pins how the option is read. It must stand at the very start of an argument, so
// "x/specialvers=a" gives "". The value is everything after the option's own equals sign, so
// "/specialvers=a=b" gives "a=b". The program name in argv[0] is examined like the other
// arguments, and an absent option gives the same "" as an empty value.
TEST(SpecialVersArgument, FirstArgumentThatBeginsWithTheOptionWins) {
    struct Case {
        std::vector<const char*> args;
        const char* tags;
    } cases[] = {
        {{"MORVA", "/specialvers=gvhold"}, "gvhold"},
        {{"MORVA", "/specialvers="}, ""},
        {{"MORVA", "x/specialvers=a"}, ""},
        {{"MORVA", "/specialvers=first", "/specialvers=second"}, "first"},
        {{"MORVA", "/specialvers=a=b"}, "a=b"},
        {{"/specialvers=program", "/specialvers=later"}, "program"},
        {{"MORVA"}, ""},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        // The function takes a main-style argv of plain char pointers, while the table holds
        // literals. The cast only fits the type, so the function must not write through these
        // pointers.
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        EXPECT_EQ(
            MORVA::specialVersArgument(static_cast<int>(argv.size()), argv.data(), MORVA::kSpecialVersOption),
            c.tags)
            << c.args.back();
    }
}

// Logs each call, so the log shows the order; initialize fails.
class FailingPlatform : public MORVA::Core::MVPlatform {
public:
    bool initialize() override {
        log("fake initialize");
        return false;
    }
    // Would succeed if it were called, so a "fake start" line in the log can only mean that the
    // launcher went on after the failed initialize.
    bool start() override {
        log("fake start");
        return true;
    }
    void stop() override { log("fake stop"); }
    void unInitialize() override { log("fake unInitialize"); }

private:
    // Goes through the launcher's own logger at Info level, so these lines share one file, in
    // order, with the launcher's own messages. The "|INFO |fake " mark in the test below depends
    // on this level and on the "fake " prefix.
    static void log(const char* what) {
        MORVA::Common::MVLogger(MORVA::Common::MVLogLevel::Info).Stream() << what;
    }
};

// A loopback port that refuses connections: the analytics go nowhere.
std::string closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and bind lets the system pick a free one. There is no listen call,
    // which is why a connection to the port is refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // Reads back the port that bind chose; until this call the structure still holds 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    // The port is kept in network byte order. Port 40000 is stored as the bytes 9C 40, which a
    // little-endian machine would read as 16540 without ntohs.
    return std::to_string(ntohs(address.sin_port));
}

// The launcher's folders under `home`, no display, and analytics that go
// nowhere.
void launchIn(const TempTree& home) {
    // Call this before the MVApplication is constructed: Qt picks its display plug-in from
    // QT_QPA_PLATFORM at that moment. The last argument, 1, replaces a value already set in the
    // environment.
    setenv("XDG_CONFIG_HOME", home.root().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    MORVA::Base::MVCollectorSettings collector;
    collector.eventHost = collector.strategyHost = "127.0.0.1";
    collector.port = closedPort();
    MORVA::Base::MVSdkManager::setCollectorSettings(collector);
}

TEST(RunLauncher, FailedInitializeSkipsStartAndStillShutsDownInOrder) {
    TempTree home;
    launchIn(home);

    const std::string elsewhere = home.root();
    // Moves away from the program's folder first, so the check of currentFolder below shows that
    // constructing the application changed the current folder back.
    ASSERT_EQ(chdir(elsewhere.c_str()), 0);
    int argc = 1;
    char name[] = "launcher_test";
    char* argv[] = {name, nullptr};
    int exitCode;
    std::string currentFolder;
    {
        MORVA::MVApplication application(argc, argv);
        currentFolder = QDir::currentPath().toStdString();
        auto platform = std::make_shared<FailingPlatform>();
        exitCode = MORVA::runLauncher([platform] { return platform; });
    }
    EXPECT_EQ(exitCode, MORVA::kBootFailedExit);
    EXPECT_EQ(currentFolder, QDir(QString::fromUtf8(LAUNCHER_TEST_FOLDER)).canonicalPath().toStdString());

    // Read only after the application's scope has closed, so lines logged during its destruction
    // count too.
    std::ifstream in(home.path("Norvane/MORVA/logs/launcher_test-0.log"));
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) {
        // Keeps only the lines with one of these marks and cuts off what stands before the mark,
        // as that part differs from run to run. Comparing the whole list then checks the order and
        // also that "fake start" is absent.
        for (const char* mark : {"|INFO |fake ", "|FATAL|", "|INFO |MVSdkManager::uninit"}) {
            size_t at = line.find(mark);
            if (at != std::string::npos) calls.push_back(line.substr(at));
        }
    }
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "|INFO |fake initialize",
                         "|FATAL|Failed to initialize the platform, exit.",
                         "|INFO |fake stop",
                         "|INFO |fake unInitialize",
                         "|INFO |MVSdkManager::uninit: the analytics client has stopped",
                     }));

    // The crash client was set up with the launcher's values.
    const tagCrashPostInfo* info = CrashPost::GetCrashPostInfo();
    ASSERT_NE(info, nullptr);
    // The strings are not pointers: each field holds an offset from the start of the structure, so
    // the text is found by adding that offset to the base address.
    const char* base = reinterpret_cast<const char*>(info);
    EXPECT_STREQ(base + info->appName.offset, "morvagamelink");
    EXPECT_STREQ(base + info->appCallName.offset, "MORVA");
    EXPECT_EQ(info->flags, 1u);
    EXPECT_EQ(info->uin, 0u);
    EXPECT_EQ(info->lcid, 2052u);
    EXPECT_EQ(info->optionA, 1);
    EXPECT_EQ(info->optionB, 1);
    const auto version = MORVA::Common::MVVersionUtil::appVersion();
    EXPECT_EQ(info->versionMajor, static_cast<uint16_t>(version.major));
    EXPECT_EQ(info->versionMinor, static_cast<uint16_t>(version.minor));
    // The revision is narrowed to a signed 32-bit number and then taken as unsigned, so the
    // expected value goes through the same two steps before it is compared with the 32-bit field.
    EXPECT_EQ(info->versionBuild, static_cast<uint32_t>(static_cast<int32_t>(version.revision)));
    // The crash report tool lists the log folder with MD5 sums.
    EXPECT_EQ(CrashPostStore::readValue("morvagamelink", "InstallDir"), home.path("Norvane/MORVA/logs"));
}

// Refuses to start after opening a web page the way the launcher's pages
// do, through QDesktopServices.
class OpeningPlatform : public FailingPlatform {
public:
    bool initialize() override {
        // Runs inside runLauncher, when the application already exists. The false below ends the
        // launcher right after the opener was asked for, so opened is the only trace of the result
        // that the test can read later.
        opened = QDesktopServices::openUrl(QUrl("https://example.com/help?from=launcher"));
        return false;
    }
    bool opened = false;
};

// The desktop's opener, and so the browser it starts, gets the standard
// streams only, not what the launcher's libraries leave inheritable.
TEST(RunLauncher, WebPagesOpenThroughADesktopOpenerThatInheritsNothing) {
    namespace pt = morva::platform::testing;
    TempTree home;
    launchIn(home);
    // The only xdg-open on the path lists what it holds.
    home.mkdir("bin");
    ASSERT_EQ(symlink(DESCRIPTOR_LISTER, home.path("bin/xdg-open").c_str()), 0);
    // Copied into a string because setenv may invalidate the pointer from getenv, and the old
    // value is needed again at the end.
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    // The test's folder goes in front, so a search along PATH meets this xdg-open before one
    // installed on the system.
    setenv("PATH", (home.path("bin") + ":" + path).c_str(), 1);
    pt::ChildDescriptorCheck check("launcher.log");
    ASSERT_TRUE(check.ready());

    int argc = 1;
    char name[] = "launcher_test";
    char* argv[] = {name, nullptr};
    auto platform = std::make_shared<OpeningPlatform>();
    {
        MORVA::MVApplication application(argc, argv);
        MORVA::runLauncher([platform] { return platform; });
    }
    setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(platform->opened);
    // The opener is a separate process and may still be running when runLauncher returns, so this
    // waits up to 60 seconds for its list. An empty list is rejected first, since it says nothing
    // about what was inherited.
    const auto listed = check.report(60000);
    ASSERT_FALSE(listed.empty()) << "the opener did not run";
    EXPECT_EQ(pt::unexpectedDescriptors(listed, 0), "");
}

}  // namespace
