/*
 * Runs the file helpers on real folders and files below a temporary tree and checks the disk
 * afterwards through std::filesystem, so the helpers are not judged by their own answers. The last
 * test covers the version texts instead. The temporary path and the version texts are state of the
 * whole process, so the tests of those two depend on what ran earlier in it.
 */
#include "gamelink/base/file.h"
#include "gamelink/base/version.h"
#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

using TempFolder = morva::platform::testing::TempTree;

// The unnamed stream closes at the end of the statement, so the file is complete on disk when this
// returns.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(GamelinkFile, MkdirsCreatesTheMissingLevels) {
    TempFolder temp;
    fs::create_directory(temp.path("a"));
    EXPECT_EQ(file_mkdirs(temp.path("a/b/c").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(temp.path("a/b/c")));
    // With a trailing slash the last cut inside the loop already names the full folder, and the
    // step after the loop finds it present.
    EXPECT_EQ(file_mkdirs(temp.path("a/b/c/").c_str()), 0);  // exists already
    EXPECT_EQ(file_mkdirs(temp.path("x/y/").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(temp.path("x/y")));

    touch(temp.path("file"));
    // Only a non-zero result is asked for, as the exact errno comes from the system's existence
    // check.
    EXPECT_NE(file_mkdirs(temp.path("file/sub").c_str()), 0);  // a file is in the way

    // The last name alone has PATH_MAX characters, so the path is over the limit whatever the
    // temporary folder is called.
    std::string tooLong = temp.path(std::string(PATH_MAX, 'l'));
    EXPECT_EQ(file_mkdirs(tooLong.c_str()), ENAMETOOLONG);
    EXPECT_EQ(file_mkdirs(nullptr), EINVAL);
}

TEST(GamelinkFile, DeleteDirRemovesTheTreeButNeverFollowsLinks) {
    TempFolder temp;
    fs::create_directories(temp.path("victim/sub/deeper"));
    touch(temp.path("victim/one"));
    touch(temp.path("victim/sub/two"));
    touch(temp.path("victim/sub/deeper/three"));
    fs::create_directory(temp.path("outside"));
    touch(temp.path("outside/keep"));
    // The link sits two levels down, so it is met inside the recursion and not by the check on the
    // folder given.
    fs::create_directory_symlink(temp.path("outside"), temp.path("victim/sub/link"));

    file_delete_dir(temp.path("victim").c_str());
    EXPECT_FALSE(fs::exists(temp.path("victim")));
    // Had the link been followed, this file would have been deleted along with the tree.
    EXPECT_TRUE(fs::exists(temp.path("outside/keep")));

    // A link given as the folder itself is not walked either.
    fs::create_directory_symlink(temp.path("outside"), temp.path("alias"));
    file_delete_dir(temp.path("alias").c_str());
    EXPECT_TRUE(fs::exists(temp.path("outside/keep")));

    file_delete_dir(nullptr);
    file_delete_dir("");
}

TEST(GamelinkFile, DeleteFileDeletesFilesOnly) {
    TempFolder temp;
    touch(temp.path("f"));
    fs::create_directory(temp.path("d"));
    file_delete_file(temp.path("f").c_str());
    file_delete_file(temp.path("d").c_str());
    EXPECT_FALSE(fs::exists(temp.path("f")));
    EXPECT_TRUE(fs::exists(temp.path("d")));
    file_delete_file(nullptr);
}

// Needs to be the first use of file_tmp_path in the process, since the text is fixed by that call.
// The folder need not exist: the variable is only read and given its slash.
TEST(GamelinkFile, TmpPathEndsInASlash) {
    setenv("TMPDIR", "/tmp/gamelink tmp", 1);  // read once, on first use
    EXPECT_STREQ(file_tmp_path(), "/tmp/gamelink tmp/");
    // A later change of the variable must have no effect, because callers may still hold the
    // pointer from the first call.
    setenv("TMPDIR", "/elsewhere", 1);
    EXPECT_STREQ(file_tmp_path(), "/tmp/gamelink tmp/");
}

TEST(GamelinkVersion, SettersKeepWhatFitsAndIgnoreNull) {
    // 600 characters go in and 511 come back; for the product 200 go in and 127 come back. The
    // rest is cut without an error.
    version_name_set(std::string(600, 'n').c_str());
    EXPECT_EQ(std::string(version_name_get()), std::string(511, 'n'));
    version_product_set(std::string(200, 'p').c_str());
    EXPECT_EQ(std::string(version_product_get()), std::string(127, 'p'));
    version_product_set("MORVA");
    EXPECT_STREQ(version_product_get(), "MORVA");  // a shorter text leaves no tail behind
    version_product_set(nullptr);
    EXPECT_STREQ(version_product_get(), "MORVA");
    // Expects that nothing in this process has set the channel before, so it has to stay ahead of
    // the setter below.
    EXPECT_STREQ(version_channel_get(), "");
    version_channel_set("official");
    version_number_set("1.2.3.4");
    EXPECT_STREQ(version_channel_get(), "official");
    EXPECT_STREQ(version_number_get(), "1.2.3.4");
}

}  // namespace
