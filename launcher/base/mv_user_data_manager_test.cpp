#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/temp_tree.h"
#include "tests/support/child_process.h"

namespace {

using morva::platform::testing::TempTree;
using test_support::runChild;

// One launcher user: a config home of their own, used by a child per step.
class UserDataTest : public ::testing::Test {
protected:
    std::string dataFolder() const { return m_home.path("Norvane/MORVA"); }
    std::string dataFile() const { return dataFolder() + "/data.db"; }

    void setPayChannel(const std::string& channel) {
        m_home.write("Norvane/MORVA/cfvault.config", "{\"payChannel\":\"" + channel + "\"}");
    }

    // The child's output lines for `ops`.
    std::vector<std::string> run(const std::vector<std::string>& ops) {
        std::vector<std::string> args{"--log=" + m_home.root(), "user"};
        args.insert(args.end(), ops.begin(), ops.end());
        test_support::ChildResult result =
            runChild(MVBASE_TEST_CHILD, args, {{"XDG_CONFIG_HOME", m_home.root()}});
        EXPECT_TRUE(result.exited && result.exitCode == 0) << result.output;
        std::vector<std::string> lines;
        std::istringstream in(result.output);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    nlohmann::json stored() {
        std::ifstream in(dataFile());
        return nlohmann::json::parse(in, nullptr, false);
    }

    void store(const nlohmann::json& data) { m_home.write("Norvane/MORVA/data.db", data.dump()); }

    static std::string readAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Where under the user's config home (every file, the data folder's
    // backups and logs included) one of `secrets` can still be had: in clear,
    // or as a text that the product's own decryption opens with the key file
    // as it is now.
    std::vector<std::string> whereReadable(const std::vector<std::string>& secrets) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_home.root())) {
            if (!entry.is_regular_file()) continue;
            const std::string file = entry.path().string();
            const std::string bytes = readAll(file);
            test_support::ChildResult opened =
                runChild(MVBASE_TEST_CHILD, {"user", "reveal=" + file}, {{"XDG_CONFIG_HOME", m_home.root()}});
            EXPECT_TRUE(opened.exited && opened.exitCode == 0) << opened.output;
            for (const std::string& secret : secrets) {
                if (bytes.find(secret) != std::string::npos) found.push_back(file + " holds " + secret);
                if (opened.output.find("=" + secret + "\n") != std::string::npos)
                    found.push_back(file + " decrypts to " + secret);
            }
        }
        return found;
    }

    std::string logText() {
        std::ifstream in(m_home.path("mvbase_test_child-0.log"));
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    TempTree m_home;
};

TEST_F(UserDataTest, FreshProfileGetsTheFileAndDefaults) {
    EXPECT_EQ(run({"get"}), std::vector<std::string>{"|{}|-1|-1|||"});
    EXPECT_EQ(stored(), nlohmann::json::object());
}

TEST_F(UserDataTest, IntegerKeysTakeOnlyIntegers) {
    struct Case {
        nlohmann::json value;
        int expected;
    } cases[] = {{1.0, -1}, {1, 1}, {0u, 0}, {true, -1}, {"1", -1}};
    for (const Case& c : cases) {
        store({{"keepRunningInSysTray", c.value}, {"showCreateLinkAlert", c.value}, {"userId", 5}});
        std::string expected = "|{}|" + std::to_string(c.expected) + "|" + std::to_string(c.expected) + "|||";
        EXPECT_EQ(run({"get"}), std::vector<std::string>{expected}) << c.value.dump();
    }
}

TEST_F(UserDataTest, NorvaneTokenStaysInMemory) {
    setPayChannel("norvane");
    EXPECT_EQ(run({"token=t0k", "get"}), std::vector<std::string>{"|{}|-1|-1|t0k||"});
    EXPECT_FALSE(stored().contains("morvaToken"));
    EXPECT_EQ(run({"get"}), std::vector<std::string>{"|{}|-1|-1|||"});
}

TEST_F(UserDataTest, CredentialsAreStoredProtectedAndReadByTheNextProcess) {
    setPayChannel("windows");
    run({"token=secret-token", "session=secret-session"});
    nlohmann::json data = stored();
    ASSERT_TRUE(data["morvaToken"].is_string());
    ASSERT_TRUE(data["sesssionKey"].is_string());
    EXPECT_EQ(data["morvaToken"].get<std::string>().find("secret"), std::string::npos);
    EXPECT_EQ(data["sesssionKey"].get<std::string>().find("secret"), std::string::npos);
    EXPECT_NE(data["morvaToken"], data["sesssionKey"]);
    struct stat key {};
    ASSERT_EQ(stat((dataFolder() + "/data.key").c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    EXPECT_EQ(run({"get"}), std::vector<std::string>{"|{}|-1|-1|secret-token|secret-session|"});
}

TEST_F(UserDataTest, ValuesThatDoNotDecryptReadAsEmpty) {
    setPayChannel("windows");
    run({"token=real", "session=real"});
    nlohmann::json data = stored();
    const std::string protectedToken = data["morvaToken"];
    // The format byte kept, the nonce's first bits changed: the second
    // Base64 digit is 'Q' plus those bits, and one of 'Q' and 'R' always
    // differs from the digit written.
    std::string damaged = protectedToken;
    damaged[1] = damaged[1] == 'Q' ? 'R' : 'Q';
    struct Case {
        const char* what;
        nlohmann::json session;
        nlohmann::json token;
    } cases[] = {
        {"clear text by hand", "clear-session-key", "clear-token"},
        {"another key's value", protectedToken,
         protectedToken},  // bound to its own name: the session refuses it
        {"a damaged value", damaged, damaged},
    };
    for (const Case& c : cases) {
        data["sesssionKey"] = c.session;
        data["morvaToken"] = c.token;
        store(data);
        std::vector<std::string> lines = run({"get"});
        ASSERT_EQ(lines.size(), 1u);
        const bool tokenKept = std::string(c.what) == "another key's value";
        EXPECT_EQ(lines[0], std::string("|{}|-1|-1|") + (tokenKept ? "real" : "") + "||") << c.what;
    }
    EXPECT_NE(logText().find("|ERROR|The stored sesssionKey is no protected value of this user"),
              std::string::npos);
}

TEST_F(UserDataTest, AnotherUsersKeyDoesNotDecrypt) {
    setPayChannel("windows");
    run({"session=mine"});
    m_home.remove("Norvane/MORVA/data.key");
    EXPECT_EQ(run({"get"}), std::vector<std::string>{"|{}|-1|-1|||"});
}

// Sign-in, a few writes, sign-out: the old credentials are gone from every
// file, backups included, and a backup copied back reads signed out; the
// backup still serves the data that is no credential.
TEST_F(UserDataTest, SignOutLeavesNoReadableCredential) {
    setPayChannel("windows");
    run({"session=old-session-key", "token=old-launch-token", "user=u1"});
    run({"user=u1"});
    // Writing one credential keeps the other one readable.
    EXPECT_EQ(run({"user=u1", "session=old-session-key", "get"}),
              std::vector<std::string>{"u1|{}|-1|-1|old-launch-token|old-session-key|"});
    EXPECT_FALSE(whereReadable({"old-session-key", "old-launch-token"}).empty())
        << "the credentials should be readable before the sign-out";
    run({"session=", "token="});
    EXPECT_EQ(whereReadable({"old-session-key", "old-launch-token"}), std::vector<std::string>{});

    ASSERT_TRUE(std::filesystem::exists(dataFile() + ".bak"));
    m_home.write("Norvane/MORVA/data.db", readAll(dataFile() + ".bak"));
    EXPECT_EQ(run({"get"}), std::vector<std::string>{"u1|{}|-1|-1|||"});
}

// A data file that no longer parses is kept aside with the credential in
// it; signing out makes that copy unreadable too.
TEST_F(UserDataTest, SignOutAlsoCoversTheUnreadableFileKeptAside) {
    setPayChannel("windows");
    run({"session=old-session-key", "token=old-launch-token", "user=u1"});
    m_home.write("Norvane/MORVA/data.db", readAll(dataFile()) + "torn");
    EXPECT_EQ(run({"get"}), std::vector<std::string>{"|{}|-1|-1|||"});
    ASSERT_NE(readAll(dataFile() + ".bad").find("\"sesssionKey\""), std::string::npos);
    run({"session=", "token="});
    EXPECT_EQ(whereReadable({"old-session-key", "old-launch-token"}), std::vector<std::string>{});
}

// Another account signing in replaces both credentials: the first account's
// are nowhere, the second account's read back.
TEST_F(UserDataTest, SigningInAsAnotherUserLeavesNoReadableOldCredential) {
    setPayChannel("windows");
    run({"session=first-session-key", "token=first-launch-token", "user=u1"});
    run({"user=u1"});
    run({"user=u2", "session=second-session-key", "token=second-launch-token"});
    EXPECT_EQ(whereReadable({"first-session-key", "first-launch-token"}), std::vector<std::string>{});
    EXPECT_EQ(run({"get"}), std::vector<std::string>{"u2|{}|-1|-1|second-launch-token|second-session-key|"});
}

TEST(DirectoryManager, FolderThatCannotBeMadeShowsTheBoxAndExitsMinusOne) {
    TempTree home;
    home.write("Norvane/MORVA/logs", "a file where the folder belongs");
    test_support::ChildResult result =
        runChild(MVBASE_TEST_CHILD, {"logs-folder"},
                 {{"XDG_CONFIG_HOME", home.root()}, {"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(result.output, "box: Failed to create directory|" + home.path("Norvane/MORVA/logs") + "\n");
}

}  // namespace
