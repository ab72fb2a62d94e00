/*
 * Checks the MD5 functions against published digests, against each other and against bad
 * arguments. Temporary files feed md5_file with the same bytes md5_buffer gets, so the two paths
 * can be compared. The last test also reads the captured log, since most failures differ only in
 * their message.
 */
#include "gamelink/util/md5.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// RFC 1321, appendix A.5 (the empty text is refused by md5_buffer).
struct Vector {
    std::string text;
    const char* digest;
};
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Owns a file in /tmp for the length of a scope; the destructor deletes it.
class TempFile {
public:
    explicit TempFile(const std::string& content) {
        char name[] = "/tmp/gamelink_md5XXXXXX";
        // mkstemp replaces the X characters in name and creates the file, so the name is copied
        // only afterwards. The descriptor is closed because the content is written through a
        // stream opened by name.
        int fd = mkstemp(name);
        ::close(fd);
        m_path = name;
        // The temporary stream is flushed and closed at the end of this statement, so the bytes
        // are on file before a test reads them.
        std::ofstream(m_path, std::ios::binary) << content;
    }
    ~TempFile() { std::remove(m_path.c_str()); }
    const char* path() const { return m_path.c_str(); }

private:
    std::string m_path;
};

TEST(GamelinkMd5, BufferAndFileMatchTheRfcVectors) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.text);
        char out[40];
        // With the buffer full of 'x', a missing terminating zero would make the text comparison
        // fail.
        std::memset(out, 'x', sizeof(out));
        if (!v.text.empty()) {
            ASSERT_EQ(md5_buffer(v.text.data(), static_cast<int>(v.text.size()), out, sizeof(out)), 0);
            EXPECT_STREQ(out, v.digest);
        }
        TempFile file(v.text);
        std::memset(out, 'x', sizeof(out));
        ASSERT_EQ(md5_file(file.path(), out, sizeof(out)), 0);
        EXPECT_STREQ(out, v.digest);
    }
}

// The sizes sit around the 1024-byte chunk of md5_file: 1023 ends in a short read, 1024 needs a
// second read that returns nothing, 1025 leaves one byte over, and 4103 is four full chunks and 7
// bytes.
TEST(GamelinkMd5, FilesAroundTheReadChunk) {
    for (size_t size : {size_t(1023), size_t(1024), size_t(1025), size_t(4096 + 7)}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31);
        TempFile file(content);
        char fromFile[33];
        char fromBuffer[33];
        ASSERT_EQ(md5_file(file.path(), fromFile, sizeof(fromFile)), 0);
        ASSERT_EQ(md5_buffer(content.data(), static_cast<int>(size), fromBuffer, sizeof(fromBuffer)), 0);
        EXPECT_STREQ(fromFile, fromBuffer);
    }
}

TEST(GamelinkMd5, BadParametersGiveMinusOneAndTheirMessage) {
    test_support::LogCapture log;
    TempFile file("abc");
    char out[64];
    struct Case {
        const char* name;
        int result;
        const char* message;
    };
    // The calls run while this array is initialised, in the order written, so log line i belongs
    // to case i. The capture therefore has to exist before the array.
    const Case cases[] = {
        {"null data", md5_buffer(nullptr, 3, out, 40), "param is invalid"},
        {"null out", md5_buffer("abc", 3, nullptr, 40), "param is invalid"},
        {"zero length", md5_buffer("abc", 0, out, 40), "param is invalid"},
        {"negative length", md5_buffer("abc", -1, out, 40), "param is invalid"},
        // 32 digits and the terminating zero need 33 bytes.
        {"out of 32 bytes", md5_buffer("abc", 3, out, 32), "param is invalid"},
        {"file out of 32 bytes", md5_file(file.path(), out, 32), "param is invalid"},
        {"null path", md5_file(nullptr, out, 40), "param is invalid"},
        {"empty path", md5_file("", out, 40), "param is invalid"},
        {"missing file", md5_file("/nonexistent/md5", out, 40), "fopen /nonexistent/md5 failed"},
        {"a folder", md5_file("/tmp", out, 40), "ferror return 1"},
    };
    const std::vector<test_support::LoggedLine> lines = log.lines();
    // Stops the test before the loop could index past either list.
    ASSERT_EQ(lines.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].result, -1);
        EXPECT_EQ(lines[i].message, cases[i].message);
    }
    // 33 bytes is the smallest size accepted, one more than the refused 32.
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(md5_buffer("abc", 3, out, 33), 0);
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
