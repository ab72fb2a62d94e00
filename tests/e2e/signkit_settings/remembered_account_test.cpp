// The sign-in library remembers the signed-in ZK account in the player's
// settings store; the player's own settings reader must find it there.
#include "signkit/user_impl_dummy.h"

#include "morvacommon/setting/settings.h"
#include "outside/configvault/storage.h"
#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace cg::client::user {
namespace {

namespace fs = std::filesystem;

// A private $XDG_CONFIG_HOME; the player's settings read the store back.
class RememberedAccountTest : public ::testing::Test {
protected:
    // Runs after the fixture's members are built, so the temporary folder already exists; the
    // variable must be set before a test creates an account or a Settings object. gtest builds a
    // new fixture for each test, so no test sees another's store.
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", m_root.c_str(), 1);
        const std::string config = m_root + "/configvault.ini";
        // The temporary stream closes at the end of this statement, leaving an empty file for load
        // to open.
        std::ofstream(config) << "";
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(config.c_str()));
    }

    // "zkauth"/"openid" as the player's settings of that application read it.
    std::string storedOpenId(const std::string& appName) {
        Settings settings;
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so only
        // compile in void functions.
        EXPECT_TRUE(settings.init("Norvane\\Morva", appName));
        std::string value;
        settings.getStringValue("zkauth", "openid", value);
        return value;
    }

    std::string storeFile(const std::string& appName) const {
        // The backslash in "Norvane\\Morva" becomes a folder level here: "MorvaCG" gives
        // Norvane/Morva/MorvaCG.ini under the root.
        return m_root + "/Norvane/Morva/" + appName + ".ini";
    }

    // Must stay declared before m_root, which is initialised from it: members are built in
    // declaration order.
    const morva::platform::testing::TempTree m_tree;
    const std::string m_root{m_tree.root()};
};

TEST_F(RememberedAccountTest, SaveIsReadByThePlayerSettingsAndDeleteRemovesIt) {
    UserImplDummy account;
    account.saveOpenId("abc");
    EXPECT_TRUE(fs::exists(storeFile("MorvaCG")));
    EXPECT_EQ(storedOpenId("MorvaCG"), "abc");

    // Saved over "abc" with no delete between, so this also checks that a second save replaces the
    // first.
    account.saveOpenId("open-\xe4\xb8\xad id=1,2");  // UTF-8 and INI-special characters survive
    EXPECT_EQ(storedOpenId("MorvaCG"), "open-\xe4\xb8\xad id=1,2");

    account.deleteOpenId();
    EXPECT_EQ(storedOpenId("MorvaCG"), "");
}

TEST_F(RememberedAccountTest, DeleteKeepsTheRestOfTheStore) {
    {
        Settings settings;
        ASSERT_TRUE(settings.init("Norvane\\Morva", "MorvaCG"));
        settings.setRegion("north");
    }
    UserImplDummy account;
    account.saveOpenId("abc");
    account.deleteOpenId();
    // A new reader, so the region comes from the store and not from the object that set it.
    Settings settings;
    ASSERT_TRUE(settings.init("Norvane\\Morva", "MorvaCG"));
    EXPECT_EQ(settings.getRegion().toStdString(), "north");
}

TEST_F(RememberedAccountTest, AnotherApplicationNameUsesItsOwnFile) {
    UserImplDummy account;
    account.setAppName("OtherGame");
    account.saveOpenId("abc");
    EXPECT_EQ(storedOpenId("OtherGame"), "abc");
    EXPECT_FALSE(fs::exists(storeFile("MorvaCG")));
    account.deleteOpenId();
    EXPECT_EQ(storedOpenId("OtherGame"), "");
}

TEST_F(RememberedAccountTest, ANameThatCouldLeaveTheSettingsFolderIsRefused) {
    for (const char* name : {"../x", "..", ".", "", "a/b", "a\\b", "/abs"}) {
        SCOPED_TRACE(name);
        UserImplDummy account;
        account.setAppName(name);
        account.saveOpenId("abc");
        EXPECT_EQ(storedOpenId("MorvaCG"), "abc");  // the default name kept
        // Removes the entry so that the next name's check cannot pass on this round's "abc".
        account.deleteOpenId();
    }
    UserImplDummy account;
    account.setAppName(nullptr);
    account.saveOpenId("abc");
    EXPECT_EQ(storedOpenId("MorvaCG"), "abc");

    // Nothing was written beside or above the store's folder.
    std::set<std::string> files;
    // Walks from the root, not the store's folder: "../x" taken literally would end up as
    // Norvane/x.ini, which this finds.
    for (const auto& entry : fs::recursive_directory_iterator(m_root))
        if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), m_root).string());
    // Sets compare without regard to the iterator's unspecified order; configvault.ini is the one
    // SetUp wrote.
    EXPECT_EQ(files, (std::set<std::string>{"configvault.ini", "Norvane/Morva/MorvaCG.ini"}));
}

}  // namespace
}  // namespace cg::client::user
