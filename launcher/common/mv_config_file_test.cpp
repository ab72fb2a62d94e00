#include "launcher/common/mv_config_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/testing/temp_tree.h"

extern char** environ;

namespace MORVA {
namespace Common {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using morva::platform::testing::TempTree;

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

MVVariant value(const json& j) { return MVVariant(j); }

TEST(MVConfigFileTest, LoadTable) {
    // Member "a" nested so that the file's object reaches the bound, or one past it.
    const std::string atBound(MVVariant::kMaxDepth - 1, '[');
    const std::string deepA = atBound + std::string(MVVariant::kMaxDepth - 1, ']');
    const std::string fileAtBound = "{\"a\":" + deepA + "}";
    const std::string fileOnePast = "{\"a\":[" + deepA + "]}";
    const std::string fileFar = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: nothing at the path
        bool readOnly;
        bool loads;
        std::optional<std::string> after;  // the file afterwards
        std::optional<std::string> bad;    // "<file>.bad" afterwards
        const char* getA;                  // dump of get("a")
    } cases[] = {
        {"missing, read-write", std::nullopt, false, true, "{}", std::nullopt, "null"},
        {"missing, read-only", std::nullopt, true, false, std::nullopt, std::nullopt, "null"},
        {"object", R"({"a":1})", false, true, R"({"a":1})", std::nullopt, "1"},
        {"object with a byte-order mark", "\xEF\xBB\xBF{ \"a\" : [1] }\n", true, true,
         "\xEF\xBB\xBF{ \"a\" : [1] }\n", std::nullopt, "[1]"},
        {"array, read-only", "[1,2]", true, true, "[1,2]", std::nullopt, "null"},
        {"array, read-write", "[1,2]", false, true, "{}", "[1,2]", "null"},
        {"syntax error, read-write", R"({"token":"secret",)", false, true, "{}", R"({"token":"secret",)",
         "null"},
        {"trailing text, read-write", R"({"a":1} x)", false, true, "{}", R"({"a":1} x)", "null"},
        {"empty, read-write", "", false, true, "{}", std::nullopt, "null"},
        {"nested to the bound", fileAtBound, false, true, fileAtBound, std::nullopt, deepA.c_str()},
        {"nested one past the bound, read-write", fileOnePast, false, true, "{}", fileOnePast, "null"},
        {"nested 100,000 deep, read-only", fileFar, true, true, fileFar, std::nullopt, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        const fs::path file = tree.path("data.db");
        if (c.content) tree.write("data.db", *c.content);
        MVConfigFile config;
        EXPECT_EQ(config.load(file, c.readOnly), c.loads);
        EXPECT_EQ(readFile(file), c.after);
        EXPECT_EQ(readFile(tree.path("data.db.bad")), c.bad);
        EXPECT_EQ(config.get("a").dump(), c.getA);
    }
}

TEST(MVConfigFileTest, FolderAtThePathIsLeftAlone) {
    for (bool readOnly : {false, true}) {
        TempTree tree;
        tree.write("data.db/keep.txt", "precious");
        MVConfigFile config;
        EXPECT_FALSE(config.load(tree.path("data.db"), readOnly));
        EXPECT_EQ(readFile(tree.path("data.db/keep.txt")), "precious");
        // Puts stay in memory.
        config.put("k", value("v"));
        EXPECT_EQ(config.get("k").dump(), "\"v\"");
        EXPECT_TRUE(fs::is_directory(tree.path("data.db")));
    }
}

TEST(MVConfigFileTest, PutRewritesTheWholeFileCompactAndKeepsThePreviousAsBackup) {
    TempTree tree;
    const fs::path file = tree.path("data.db");
    tree.write("data.db", "{\"b\": \"\xE4\xB8\xAD\",\n \"a\": [1, 2]}");
    fs::permissions(file, fs::perms(0640));
    MVConfigFile config;
    ASSERT_TRUE(config.load(file, false));
    config.put("c", value({{"x", true}}));
    EXPECT_EQ(readFile(file), "{\"a\":[1,2],\"b\":\"\xE4\xB8\xAD\",\"c\":{\"x\":true}}");
    EXPECT_EQ(readFile(tree.path("data.db.bak")), "{\"b\": \"\xE4\xB8\xAD\",\n \"a\": [1, 2]}");

    // A shorter content leaves no bytes of the longer one behind.
    config.put("a", value(0));
    config.put("c", value(0));
    EXPECT_EQ(readFile(file), "{\"a\":0,\"b\":\"\xE4\xB8\xAD\",\"c\":0}");
    EXPECT_EQ(readFile(tree.path("data.db.bak")), "{\"a\":0,\"b\":\"\xE4\xB8\xAD\",\"c\":{\"x\":true}}");
    // The rewrite keeps the file's permissions; a new file is the owner's only.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
    MVConfigFile fresh;
    ASSERT_TRUE(fresh.load(tree.path("new.db"), false));
    EXPECT_EQ(fs::status(tree.path("new.db")).permissions(), fs::perms(0600));

    // A changed copy changes neither the object nor the file; a missing key
    // adds nothing.
    MVVariant copy = config.get("a");
    copy = value(99);
    EXPECT_TRUE(config.get("missing").is_null());
    config.store();
    EXPECT_EQ(readFile(file), "{\"a\":0,\"b\":\"\xE4\xB8\xAD\",\"c\":0}");
}

TEST(MVConfigFileTest, PutOfTextThatIsNotUtf8IsRefused) {
    TempTree tree;
    const fs::path file = tree.path("data.db");
    tree.write("data.db", R"({"a":"kept"})");
    MVConfigFile config;
    ASSERT_TRUE(config.load(file, false));
    config.put("a", value("bad \xFF byte"));
    config.put("bad \xFF key", value(1));
    config.put("b", value({{"nested", "\xC3"}}));
    EXPECT_EQ(readFile(file), R"({"a":"kept"})");
    EXPECT_EQ(config.get("a").dump(), "\"kept\"");
    EXPECT_TRUE(config.get("b").is_null());
    config.put("b", value("fine"));
    EXPECT_EQ(readFile(file), R"({"a":"kept","b":"fine"})");
}

TEST(MVConfigFileTest, ReadOnlyAndUnloadedFilesKeepPutsInMemory) {
    TempTree tree;
    tree.write("cfvault.config", R"({"gameApiBase":"http://127.0.0.1"})");
    MVConstConfigFile constFile;
    ASSERT_TRUE(constFile.load(tree.path("cfvault.config")));
    EXPECT_EQ(constFile.get("gameApiBase").get<std::string>(), "http://127.0.0.1");
    EXPECT_FALSE(MVConstConfigFile().load(tree.path("missing")));

    MVConfigFile readOnly;
    ASSERT_TRUE(readOnly.load(tree.path("cfvault.config"), true));
    readOnly.put("x", value(1));
    EXPECT_EQ(readOnly.get("x").dump(), "1");
    EXPECT_EQ(readFile(tree.path("cfvault.config")), R"({"gameApiBase":"http://127.0.0.1"})");

    MVConfigFile unloaded;
    unloaded.put("x", value(2));
    EXPECT_EQ(unloaded.get("x").dump(), "2");
}

TEST(MVConfigFileTest, ProcessKilledDuringPutsLeavesAParseableFile) {
    TempTree tree;
    const fs::path file = tree.path("data.db");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = MVCOMMON_TEST_CHILD, mode = "config-puts", path = file.string();
    char* argv[] = {program.data(), mode.data(), path.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Kill it at different points: after some puts, while it keeps writing.
    int seen = 0;
    char buffer[64];
    while (seen < 150) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0) << "the child stopped putting";
        seen += static_cast<int>(n);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(out[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::optional<std::string> content = readFile(file);
    ASSERT_TRUE(content);
    const json parsed = json::parse(*content, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << *content;
    EXPECT_GE(parsed.at("counter").get<unsigned>(), 100u);
    EXPECT_TRUE(parsed.at("blob").is_string());

    // The next owner loads it and clears what the killed writer left.
    MVConfigFile config;
    ASSERT_TRUE(config.load(file, false));
    EXPECT_EQ(config.get("counter"), parsed.at("counter"));
    for (const auto& entry : fs::directory_iterator(tree.root())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "data.db" || name == "data.db.bak") << name;
    }
}

}  // namespace
}  // namespace Common
}  // namespace MORVA
