/*
 * Checks one game's settings object and the manager that hands such objects out, by comparing what
 * the getters return with the JSON text left in config.dat. The fixture points the data folder at
 * a temporary tree, writes files by hand before an object is built, and reads them back without
 * going through that object. Order matters throughout, because building an object, asking a getter
 * for a missing value and destroying the object can each write the file. Two tests fork a child,
 * so that the file is held, or its writer killed, in another process.
 */
#include "gamelink/localconfig/game_local_config_impl.h"
#include "gamelink/localconfig/local_config_manager_impl.h"

#include "platform/testing/temp_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_resources.h"

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cg {
namespace client {
namespace config {
namespace {

// Each test gets its own data folder ($XDG_DATA_HOME), set before anything
// reads it.
class LocalConfigTest : public ::testing::Test {
protected:
    // The members are already built when SetUp runs, so root is known here, and the test body that
    // creates the first config object comes later.
    void SetUp() override { ::setenv("XDG_DATA_HOME", root.c_str(), 1); }

    // Ends with a slash, which path() relies on. The layout must match the one the settings code
    // builds under the data folder, or the tests would look at the wrong file.
    std::string folder(const std::string& id) const { return root + "/norvane/morva/games/" + id + "/"; }
    std::string path(const std::string& id) const { return folder(id) + "config.dat"; }

    // True for a folder as well as a file, which the test of bad ids uses to look for stray
    // folders.
    static bool exists(const std::string& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0;
    }
    // A file that cannot be opened reads as empty text, so callers that must tell the two apart
    // use exists().
    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The id goes into a shell command inside single quotes, so it must not contain one. The
    // stream is a temporary that closes at the end of its statement, so the text is in the file
    // before the caller builds a config object. Inside the fixture this name hides the system
    // call, hence ::write in the tests that use pipes.
    void write(const std::string& id, const std::string& text) {
        std::system(("mkdir -p '" + folder(id) + "'").c_str());
        std::ofstream(path(id), std::ios::binary) << text;
    }
    // The game's file as JSON; null when it does not parse.
    web::json::value document(const std::string& id) const {
        // A parse error becomes null, which at() reports as "<no document>", so a broken file
        // fails a comparison instead of ending the test with an exception.
        try {
            return web::json::value::parse(read(path(id)));
        } catch (const std::exception&) {
            return web::json::value::null();
        }
    }
    // Gives the member as JSON text, so a number 2 is "2" and a string keeps its quotes. A null
    // section looks in the document itself. A missing section, a section that is not an object and
    // a missing key all give "<absent>".
    static std::string at(const web::json::value& doc, const char* section, const char* key) {
        if (!doc.is_object()) return "<no document>";
        const web::json::value* object = &doc;
        if (section) {
            if (!doc.has_field(section)) return "<absent>";
            object = &doc.at(section);
        }
        if (!object->is_object() || !object->has_field(key)) return "<absent>";
        return object->at(key).serialize();
    }

    // Must stay above root: members are initialised in the order they are declared, and root takes
    // its value from this one.
    const morva::platform::testing::TempTree m_tree;
    const std::string root = m_tree.root();
    test_support::LogCapture log;
};

TEST_F(LocalConfigTest, AFreshGameWritesVersionTwoWithZeroedPreferences) {
    GameLocalConfigImpl config("g1");
    web::json::value doc = document("g1");
    // Compares the whole text, so an extra member fails too. The library sorts members by key in
    // byte order, which puts "VideoSetting" before "meta_" and "h" before "w".
    EXPECT_EQ(doc.serialize(),
              R"({"VideoSetting":{"PreferredFrameRate":0,"PreferredResolution":{"h":0,"w":0},)"
              R"("RecommendedFrameRate":0,"RecommendedResolution":{"h":0,"w":0}},"meta_":{"version":2}})");
    EXPECT_TRUE(log.has("config file: " + path("g1") + " not found, create new one")) << log.dump();
    EXPECT_FALSE(exists(path("g1") + ".bad"));

    // ShowTips is not in the text above; asking for it is what adds it to the file.
    EXPECT_TRUE(config.getShowTips());
    EXPECT_EQ(at(document("g1"), "VideoSetting", "ShowTips"), "true");
}

// Every getter on a fresh game: its value, and what it left in the file.
TEST_F(LocalConfigTest, GettersWriteTheirDefaults) {
    GameLocalConfigImpl config("g1");
    // Each getter is wrapped to return text so that one loop can compare them all; a bool prints
    // as 1 or 0 there, but is true or false in the stored JSON. The preferred and recommended
    // values have no row, because construction has already written them. ShowGameTips is the one
    // row whose getter leaves nothing in the file.
    const struct {
        const char* name;
        std::function<std::string()> get;
        const char* section;
        const char* key;
        const char* stored;  // JSON text in the file afterwards
    } cases[] = {
        {"ShowTips", [&] { return std::to_string(config.getShowTips()); }, "VideoSetting", "ShowTips",
         "true"},
        {"WindowMode", [&] { return std::to_string(config.getWindowMode()); }, "VideoSetting", "WindowMode",
         "0"},
        {"AdaptiveVideo", [&] { return std::to_string(config.getAdaptiveVideo()); }, "VideoSetting",
         "AdaptiveVideo", "true"},
        {"CodecTypeVideo", [&] { return std::to_string(config.getCodecTypeVideo()); }, "VideoSetting",
         "CodecTypeVideo", "1"},
        {"DecodeTypeVideo", [&] { return std::to_string(config.getDecodeTypeVideo()); }, "VideoSetting",
         "DecodeTypeVideo", "0"},
        {"ResolutionTipExposed", [&] { return std::to_string(config.getResolutionTipExposed()); }, nullptr,
         "ResolutionTipExposed", "false"},
        {"LastFullScreenAdaptiveVideo",
         [&] { return std::to_string(config.getLastFullScreenAdaptiveVideo()); }, "VideoSetting",
         "LastFullScreenAdaptiveVideo", "true"},
        {"LastFullScreenResolution",
         [&] {
             Resolution r = config.getLastFullScreenResolution();
             return std::to_string(r.width) + "x" + std::to_string(r.height);
         },
         "VideoSetting", "LastFullScreenResolution", R"({"h":0,"w":0})"},
        {"LastFullScreenFrameRate", [&] { return std::to_string(config.getLastFullScreenFrameRate()); },
         "VideoSetting", "LastFullScreenFrameRate", "0"},
        {"LastMouseSensitiveFactor", [&] { return std::to_string(config.getLastMouseSensitiveFactor()); },
         "MouseSensitiveSettings", "LastMouseSensitiveFactor", "100"},
        {"ShowGameTips", [&] { return std::to_string(config.getShowGameTips()); }, nullptr, "ShowGameTips",
         "<absent>"},
    };
    // Matched to the rows of cases by position, so a row added or moved there needs the same
    // change here.
    const char* values[] = {"1", "0", "1", "1", "0", "0", "1", "0x0", "0", "100", "0"};
    size_t i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.get(), values[i++]);
        EXPECT_EQ(at(document("g1"), c.section, c.key), c.stored);
        // Read again: now from the document, with the same value.
        EXPECT_EQ(c.get(), values[i - 1]);
    }
}

TEST_F(LocalConfigTest, ValuesSurviveANewProcessAndAShorterRewriteLeavesNoStaleBytes) {
    {
        // The inner block destroys this object before the next one is built, so the second one can
        // take the file and has to read its values from it.
        GameLocalConfigImpl config("g1");
        EXPECT_TRUE(config.setPreferredResolution(Resolution{4294967295u, 4294967295u}));
        // The lowest int32_t, written as a subtraction because 2147483648 does not fit an int.
        EXPECT_TRUE(config.setWindowMode(-2147483647 - 1));
        EXPECT_TRUE(config.setShowGameTips(true));
        EXPECT_TRUE(config.setPreferredFrameRate(30));
        EXPECT_EQ(at(document("g1"), "VideoSetting", "PreferredFrameRate"), "30");
        // Measured while the values are at their longest. The next two setters cut width and
        // height from ten digits to one and the window mode from eleven characters to one, so the
        // text shrinks by 9 + 9 + 10 = 28 bytes.
        size_t longer = read(path("g1")).size();
        EXPECT_TRUE(config.setPreferredResolution(Resolution{1, 2}));
        EXPECT_TRUE(config.setWindowMode(2));
        std::string text = read(path("g1"));
        EXPECT_LT(text.size(), longer);
        // Bytes left over from the longer text would make the parse fail, and document() would
        // then serialize as "null" instead of matching.
        EXPECT_EQ(document("g1").serialize(), text);  // the whole file is the one document
    }
    GameLocalConfigImpl again("g1");
    EXPECT_EQ(again.getWindowMode(), 2);
    EXPECT_EQ(again.getPreferredResolution(), (Resolution{1, 2}));
    EXPECT_EQ(again.getPreferredFrameRate(), 30u);
    EXPECT_TRUE(again.getShowGameTips());
}

// What construction makes of the file it finds.
TEST_F(LocalConfigTest, ExistingFiles) {
    // Well-formed JSON of the current version, so only its length can make the load refuse it.
    const std::string big = R"({"meta_":{"version":2},"pad":")" + std::string(600000, 'p') + R"("})";
    // Version 2.7 counts as 2, so that file is left alone; its odd spacing would reveal a rewrite.
    // An older or missing version keeps WindowMode but resets the preferred frame rate, so 45
    // becomes 0. A section of another type does not make the file unreadable: construction leaves
    // it as it is and the getters fall back to 0.
    const struct {
        const char* name;
        std::string text;
        bool rewritten;  // construction wrote the file
        bool keptAside;  // the old bytes moved to config.dat.bad
        int32_t windowMode;
        uint32_t preferredFps;
    } cases[] = {
        {"current version",
         R"({ "meta_" : { "version" : 2.7 }, "VideoSetting": {"WindowMode": 3, "PreferredFrameRate": 45} })",
         false, false, 3, 45},
        {"older version",
         R"({"meta_":{"version":1},"VideoSetting":{"WindowMode":2,"PreferredFrameRate":45}})", true, false, 2,
         0},
        {"no version", R"({"VideoSetting":{"WindowMode":-1,"PreferredFrameRate":45}})", true, false, -1, 0},
        {"a section of another type", R"({"meta_":{"version":2},"VideoSetting":"x"})", false, false, 0, 0},
        {"not JSON", "{\"meta_\":{\"version\":2},\"VideoSetting\":{\"WindowMode\":", true, true, 0, 0},
        {"JSON but not an object", "[1,2,3]", true, true, 0, 0},
        {"not UTF-8", "{\"meta_\":{\"version\":2},\"x\":\"\xc3\x28\"}", true, true, 0, 0},
        {"longer than read", big, true, true, 0, 0},
        {"empty", "", true, false, 0, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each row, so a file set aside by one row cannot be taken for that of
        // another.
        std::string id = "game" + std::to_string(n++);
        write(id, c.text);
        {
            GameLocalConfigImpl config(id);
            // The file is checked before any getter is called, since a getter that finds no usable
            // value writes its default and would change the text.
            EXPECT_EQ(read(path(id)) != c.text, c.rewritten);
            EXPECT_EQ(exists(path(id) + ".bad"), c.keptAside);
            if (c.keptAside) {
                EXPECT_EQ(read(path(id) + ".bad"), c.text);
                EXPECT_TRUE(log.has("kept the unreadable config data as " + path(id) + ".bad")) << log.dump();
            }
            EXPECT_EQ(config.getWindowMode(), c.windowMode);
            EXPECT_EQ(config.getPreferredFrameRate(), c.preferredFps);
            // Skipped for files left alone, because the first row still has 2.7 on disk at this
            // point.
            if (c.rewritten) {
                EXPECT_EQ(at(document(id), "meta_", "version"), "2");
            }
        }
        // Runs after the object is gone, so it also covers the store made by its destructor.
        EXPECT_TRUE(document(id).is_object());
    }
}

TEST_F(LocalConfigTest, ASetterReplacesASectionOfAnotherTypeAndMalformedResolutionsGetTheDefault) {
    write("g1", R"({"meta_":{"version":2},"VideoSetting":"x","MouseSensitiveSettings":[1],)"
                R"("ResolutionTipExposed":"yes"})");
    GameLocalConfigImpl config("g1");
    // "VideoSetting" is the string "x" here, so the setter has to turn it into an object before it
    // can hold the member.
    EXPECT_TRUE(config.setAdaptiveVideo(false));
    EXPECT_EQ(at(document("g1"), "VideoSetting", "AdaptiveVideo"), "false");
    // The same replacement, reached through a getter: the array gives way to an object holding the
    // default.
    EXPECT_EQ(config.getLastMouseSensitiveFactor(), 100u);
    EXPECT_EQ(at(document("g1"), "MouseSensitiveSettings", "LastMouseSensitiveFactor"), "100");
    EXPECT_FALSE(config.getResolutionTipExposed());
    EXPECT_EQ(at(document("g1"), nullptr, "ResolutionTipExposed"), "false");

    // Marked as version 2 so that construction does not reset the preferred values and the getters
    // meet the malformed ones.
    write("g2", R"({"meta_":{"version":2},"VideoSetting":{"PreferredResolution":{"w":"1920","h":1080},)"
                R"("RecommendedResolution":{"w":1280.9,"h":720},"PreferredFrameRate":1e300}})");
    GameLocalConfigImpl other("g2");
    // One bad side spoils the pair: "1920" is a string, so the valid height 1080 is dropped too.
    EXPECT_EQ(other.getPreferredResolution(), (Resolution{0, 0}));
    EXPECT_EQ(at(document("g2"), "VideoSetting", "PreferredResolution"), R"({"h":0,"w":0})");
    // A fraction is cut off, not rounded: 1280.9 gives 1280. Below, 1e300 is a number but far
    // beyond uint32_t, so it gives the default 0.
    EXPECT_EQ(other.getRecommendedResolution(), (Resolution{1280, 720}));
    EXPECT_EQ(other.getPreferredFrameRate(), 0u);
}

TEST_F(LocalConfigTest, AnIdThatIsNotAPlainNameGetsNoFile) {
    for (const char* id : {"", ".", "..", "../escape", "a/b", "x\ny", "a b"}) {
        SCOPED_TRACE(id);
        // Without this, a message logged for an earlier id could satisfy the check for this one.
        log.clear();
        GameLocalConfigImpl config(id);
        // False because nothing was written, yet the value is kept, as the next line shows.
        EXPECT_FALSE(config.setWindowMode(4));
        EXPECT_EQ(config.getWindowMode(), 4);  // kept in memory
        EXPECT_TRUE(config.getAdaptiveVideo());
        if (*id) {
            EXPECT_TRUE(log.has("failed to open the config file: ")) << log.dump();
        }
    }
    // Where "../escape" and "a/b" would have led had they been joined to the games folder as they
    // are.
    EXPECT_FALSE(exists(root + "/norvane/morva/escape"));
    EXPECT_FALSE(exists(root + "/norvane/morva/games/a"));
    // The log was cleared at the start of each turn, so this message comes from the last id, "a
    // b".
    EXPECT_TRUE(log.has("failed to seek to the begin of the config data, error: -2147024887")) << log.dump();
}

// The file has one writer at a time: a second holder works from memory.
TEST_F(LocalConfigTest, ASecondHolderOfTheSameGameWorksFromMemory) {
    // One pipe tells the parent that the child holds the file; the other keeps the child holding
    // it until the parent has finished its checks.
    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        {
            // The block around this object matters: _exit runs no destructors, so only the closing
            // brace destroys it and releases the file.
            GameLocalConfigImpl config("g1");
            config.setWindowMode(7);
            // Sent after the store, so once the parent has read this byte the file is held and
            // contains 7.
            char c = 'r';
            (void)!::write(toParent[1], &c, 1);
            (void)!::read(toChild[0], &c, 1);  // until the parent is done
        }
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(toParent[0], &c, 1), 1);
    {
        GameLocalConfigImpl second("g1");
        EXPECT_TRUE(log.has("failed to open the config file: " + path("g1"))) << log.dump();
        EXPECT_FALSE(second.setWindowMode(9));
        EXPECT_EQ(second.getWindowMode(), 9);
    }
    // The second object has been destroyed by now, so neither its setter nor its final store
    // replaced the 7. The child still holds the file.
    EXPECT_EQ(at(document("g1"), "VideoSetting", "WindowMode"), "7");
    (void)!::write(toChild[1], &c, 1);
    int status = 0;
    // The child must be gone before the third object is built, or the file could still be held.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // With the first holder gone the file is free again.
    GameLocalConfigImpl third("g1");
    EXPECT_TRUE(third.setWindowMode(5));
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

// A process killed in the middle of its stores never leaves a file that
// fails to parse. The child reports each store it finished; the parent
// kills it after a random number of them, so the kill lands at a random
// point of a later store.
TEST_F(LocalConfigTest, AProcessKilledDuringStoresLeavesAWholeFile) {
    // Shown with a failure so the same numbers of reports can be drawn again; where exactly the
    // kill lands still varies.
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // All rounds use the same game, so each child starts from whatever the previous kill left
    // behind.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(pipeFds[0]);
            GameLocalConfigImpl config("g1");
            // Far more turns than the parent waits for, so the child is normally still storing
            // when the kill arrives.
            for (uint32_t i = 0; i < 100000; ++i) {
                // Texts of varying length: a long one, then a short one.
                if (i % 2) {
                    config.setPreferredResolution(Resolution{4294967295u - i, 4294967295u});
                    config.setWindowMode(-2147483647);
                } else {
                    config.setPreferredResolution(Resolution{1, 1});
                    config.setWindowMode(0);
                }
                // One byte for each turn, sent after both setters have returned.
                char c = 's';
                if (::write(pipeFds[1], &c, 1) != 1) break;
            }
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        // From 0 to 39. With 0 the child may die before it has made the file, which is why the
        // file's existence is checked below.
        int stores = static_cast<int>(random() % 40);
        for (int i = 0; i < stores; ++i) {
            char c;
            // The parent has closed its own write end, so if the child ends early this returns 0
            // and the test fails instead of waiting forever.
            ASSERT_EQ(::read(pipeFds[0], &c, 1), 1);
        }
        ::kill(child, SIGKILL);
        int status = 0;
        // kill() only sends the signal. Waiting makes sure the child is gone before its file is
        // read and before the next round opens it.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(pipeFds[0]);
        if (exists(path("g1"))) {
            web::json::value doc = document("g1");
            ASSERT_TRUE(doc.is_object()) << "after " << stores << " stores: " << read(path("g1"));
            EXPECT_EQ(at(doc, "meta_", "version"), "2");
        }
    }
    // The last file opens as a current one: nothing is kept aside.
    GameLocalConfigImpl config("g1");
    EXPECT_FALSE(exists(path("g1") + ".bad"));
}

TEST_F(LocalConfigTest, TheManagerHandsOutOneObjectPerGame) {
    LocalConfigManagerImpl manager;
    EXPECT_TRUE(manager.init());
    // Held for the whole test, so the next request must find this object and not make a new one.
    auto a = manager.getGameLocalConfig("g1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a, manager.getGameLocalConfig("g1"));
    EXPECT_NE(a, manager.getGameLocalConfig("g2"));
    EXPECT_FALSE(manager.getGameLocalConfig(nullptr));
    EXPECT_EQ(LocalConfigManager::getInstance(), LocalConfigManager::getInstance());
}

// Once its last holder lets go, a game's object stores its document and
// closes the file and its lock; the next holder reads what was stored, and
// a holder still there shares its object.
TEST_F(LocalConfigTest, TheGamesFileClosesWithItsLastHolder) {
    // Outlives the inner block, which shows that the manager itself does not keep a game's object
    // open.
    LocalConfigManagerImpl manager;
    // Taken after the manager is made, so the later comparison covers only what the game's object
    // opened.
    const int before = test_support::openDescriptorCount();
    {
        auto a = manager.getGameLocalConfig("g1");
        ASSERT_TRUE(a);
        EXPECT_GT(test_support::openDescriptorCount(), before) << "the object holds its file";
        ASSERT_TRUE(a->setPreferredFrameRate(48));
        auto b = manager.getGameLocalConfig("g1");
        EXPECT_EQ(a, b);
    }
    EXPECT_EQ(test_support::openDescriptorCount(), before);
    auto again = manager.getGameLocalConfig("g1");
    ASSERT_TRUE(again);
    // 48 differs from the default 0, so it can only have come from the stored file.
    EXPECT_EQ(again->getPreferredFrameRate(), 48u);
    // The lock went with the old object: the new one could take the file.
    EXPECT_TRUE(again->setPreferredFrameRate(50));
    EXPECT_EQ(at(document("g1"), "VideoSetting", "PreferredFrameRate"), "50");
}

}  // namespace
}  // namespace config
}  // namespace client
}  // namespace cg
