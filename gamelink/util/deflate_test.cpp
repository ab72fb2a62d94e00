/*
 * Builds small folder trees on disk, archives them with deflate_dir_to_zip and reads the result
 * back with minizip's unzip side. The tests cover names, order and contents, the treatment of
 * links, an empty folder and the failure results. One test also runs the system's unzip command,
 * so the archive is checked by a second reader and that command must be installed.
 */
#include "gamelink/util/deflate.h"

#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <minizip/unzip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// folder ends in "/", so tests can append names to it directly. zip is beside the folder, not in
// it, so the archive never meets itself during the walk.
class ZipFixture : public ::testing::Test {
protected:
    void SetUp() override {
        folder = m_root.path("dump/");
        zip = m_root.path("out.zip");
        fs::create_directory(folder);
    }

    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the archive is made. Any sub-folder in relative must already exist.
    void write(const std::string& relative, const std::string& content) {
        std::ofstream(folder + relative, std::ios::binary) << content;
    }

    // Entry names in archive order, and their contents.
    std::vector<std::string> entries(std::map<std::string, std::string>* contents = nullptr) {
        std::vector<std::string> names;
        unzFile file = unzOpen(zip.c_str());
        // An archive that cannot be opened gives the same empty list as one without entries, so a
        // test expecting no entries must also check that the file exists.
        if (!file) return names;
        for (int r = unzGoToFirstFile(file); r == UNZ_OK; r = unzGoToNextFile(file)) {
            char name[512];
            unz_file_info info;
            unzGetCurrentFileInfo(file, &info, name, sizeof(name), nullptr, 0, nullptr, 0);
            names.push_back(name);
            if (contents && unzOpenCurrentFile(file) == UNZ_OK) {
                std::string data(info.uncompressed_size, '\0');
                int n =
                    data.empty() ? 0 : unzReadCurrentFile(file, &data[0], static_cast<unsigned>(data.size()));
                (*contents)[name] = data.substr(0, n > 0 ? n : 0);
                unzCloseCurrentFile(file);
            }
        }
        unzClose(file);
        return names;
    }

    std::string folder;
    std::string zip;

private:
    morva::platform::testing::TempTree m_root;
};

// Returns names.size() when the name is absent, so a result below the size means it was found.
size_t indexOf(const std::vector<std::string>& names, const std::string& name) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return names.size();
}

TEST_F(ZipFixture, AFileAndASubFolderListBackWithTheirEntryNames) {
    // 5004 bytes need several 1024-byte reads, and the different tail shows that the last, partial
    // one arrives.
    write("frame_info.morvadmp", std::string(5000, 'f') + "tail");
    fs::create_directory(folder + "audio");
    // The explicit length keeps the zero byte; without it the string would end after two bytes.
    write("audio/stream.aac", std::string("\x01\x02\x00\x03", 4));

    ASSERT_EQ(deflate_dir_to_zip(zip.c_str(), folder.c_str()), 0);
    std::map<std::string, std::string> contents;
    std::vector<std::string> names = entries(&contents);
    ASSERT_EQ(names.size(), 3u);
    size_t file = indexOf(names, "frame_info.morvadmp");
    size_t sub = indexOf(names, "audio/");
    size_t inner = indexOf(names, "audio/stream.aac");
    // The order within a folder is up to the system, so the file's position is not fixed, just its
    // presence.
    ASSERT_LT(file, 3u);
    ASSERT_LT(sub, 3u);
    ASSERT_LT(inner, 3u);
    EXPECT_LT(sub, inner);  // the folder's entry comes before its contents
    EXPECT_EQ(contents["frame_info.morvadmp"], std::string(5000, 'f') + "tail");
    EXPECT_EQ(contents["audio/stream.aac"], std::string("\x01\x02\x00\x03", 4));
    EXPECT_EQ(contents["audio/"], "");

    // The system's own lister reads it too.
    std::string command = "unzip -l '" + zip + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string listing;
    char chunk[256];
    while (size_t n = fread(chunk, 1, sizeof(chunk), pipe)) listing.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << listing;
    EXPECT_NE(listing.find("audio/stream.aac"), std::string::npos) << listing;
    // The folder's entry counts as a file in this listing.
    EXPECT_NE(listing.find("3 files"), std::string::npos) << listing;
}

TEST_F(ZipFixture, OnlyFilesAndFoldersAreTaken) {
    write("real", "r");
    fs::create_symlink(folder + "real", folder + "file_link");
    // Points at the root of the file system, so following it would pull in far more than the two
    // expected entries.
    fs::create_directory_symlink("/", folder + "root_link");
    ASSERT_EQ(deflate_dir_to_zip(zip.c_str(), folder.c_str()), 0);
    std::map<std::string, std::string> contents;
    std::vector<std::string> names = entries(&contents);
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(contents["file_link"], "r");
    EXPECT_EQ(indexOf(names, "root_link/"), names.size());
}

TEST_F(ZipFixture, EmptyFolderAndFailures) {
    ASSERT_EQ(deflate_dir_to_zip(zip.c_str(), folder.c_str()), 0);
    EXPECT_TRUE(entries().empty());
    // The top folder adds no entry, so the archive is empty but still written.
    EXPECT_TRUE(fs::exists(zip));

    EXPECT_EQ(deflate_dir_to_zip(nullptr, folder.c_str()), -1);
    EXPECT_EQ(deflate_dir_to_zip(zip.c_str(), ""), -1);
    // The archive's parent folder does not exist, so opening the archive fails.
    EXPECT_EQ(deflate_dir_to_zip((folder + "no/such/dir/x.zip").c_str(), folder.c_str()), -1);
    std::string missing = zip + ".2";
    // Here the archive is created first and the walk then fails to open the source folder.
    EXPECT_EQ(deflate_dir_to_zip(missing.c_str(), (folder + "missing/").c_str()), -1);
    EXPECT_TRUE(fs::exists(missing));  // closed and left on disk
}

}  // namespace
