/*
 * Exercises the hand-off with real descriptors inside one process, which acts as both writer and
 * reader. Well-formed blocks come from writeSecurityData, and malformed ones are put together by
 * hand and written with writeHandOffBytes. Besides the status, the tests check what became of the
 * descriptor, since a regular file must be closed by the reader and anything else left open. A
 * test that never passes its descriptor to the reader closes it itself.
 */
#include "platform/handoff/security_data.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using morva::platform::HandOffStatus;

// F_GETFD only queries the flags, and fails when the number names no open descriptor.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Builds the six header bytes independently of the writer, so a length can be claimed that the
// data does not have: 4000 becomes 0xA0, 0x0F.
std::string header(const char magic[4], uint16_t length) {
    std::string h(magic, 4);
    h += static_cast<char>(length & 0xFF);
    h += static_cast<char>(length >> 8);
    return h;
}

TEST(SecurityData, TheWrittenBlockReadsBackAndItsDescriptorIsClosed) {
    const std::string json = "{\"sessionKey\":\"k\",\"morvaToken\":\"t\"}";
    const int fd = morva::platform::writeSecurityData(json);
    ASSERT_GT(fd, 2);
    // Close-on-exec while it lives here: only the start that hands it on
    // passes it to a child, no other exec meanwhile.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    std::string read;
    EXPECT_EQ(morva::platform::readSecurityData(std::to_string(fd), read), HandOffStatus::kOk);
    EXPECT_EQ(read, json);
    EXPECT_FALSE(isOpen(fd));
}

TEST(SecurityData, TheMagicIsStoredLittleEndian) {
    const int fd = morva::platform::writeSecurityData("{}");
    ASSERT_GT(fd, 2);
    char bytes[8] = {};
    // Reads from offset 0 explicitly, because writing left the file position at the end. Eight
    // bytes are the header plus "{}".
    ASSERT_EQ(pread(fd, bytes, sizeof bytes, 0), 8);
    EXPECT_EQ(std::string(bytes, 6), header("DSVM", 2));
    close(fd);
}

// The texts fail at different stages: "99999999999" has eleven characters and is refused by
// length, "2" parses but is too low, and "999999" passes the parser and fails in fstat.
TEST(SecurityData, DescriptorTextsThatAreNoBlockAreRefusedWithoutTouchingAnything) {
    struct Case {
        const char* text;
        HandOffStatus status;
    } cases[] = {
        {"", HandOffStatus::kBadDescriptor},       {"abc", HandOffStatus::kBadDescriptor},
        {"0", HandOffStatus::kBadDescriptor},      {"2", HandOffStatus::kBadDescriptor},
        {"-5", HandOffStatus::kBadDescriptor},     {" 7", HandOffStatus::kBadDescriptor},
        {"7x", HandOffStatus::kBadDescriptor},     {"99999999999", HandOffStatus::kBadDescriptor},
        {"999999", HandOffStatus::kBadDescriptor},  // fstat refuses a closed number
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts non-empty to prove that a refusal clears the output.
        std::string json = "old";
        EXPECT_EQ(morva::platform::readSecurityData(c.text, json), c.status);
        EXPECT_TRUE(json.empty());
    }
    // stdin stays open: "0" and an unparsable text never reach it.
    EXPECT_TRUE(isOpen(0));
}

// A socket passes fstat but is no regular file, so the reader must not close it and the test
// closes both ends.
TEST(SecurityData, ASocketIsNotABlockAndStaysOpen) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string json;
    EXPECT_EQ(morva::platform::readSecurityData(std::to_string(pair[0]), json), HandOffStatus::kNotAFile);
    EXPECT_TRUE(isOpen(pair[0]));
    close(pair[0]);
    close(pair[1]);
}

// The cases step through the checks in the reader's order: size, magic, then length. "length one
// past" and "exact length" sit on either side of the limit, with 9 and 8 bytes claimed in a file
// of 8.
TEST(SecurityData, MalformedBlocksAreRefusedWithoutReadingPastTheMappingAndClosed) {
    struct Case {
        const char* what;
        std::string bytes;
        HandOffStatus status;
    } cases[] = {
        {"empty file", "", HandOffStatus::kTooShort},
        {"half a header", "DSV", HandOffStatus::kTooShort},
        {"magic MVSX", header("XSVM", 2) + "[]", HandOffStatus::kBadMagic},
        {"length past the mapping", header("DSVM", 4000) + "{}", HandOffStatus::kLengthPastEnd},
        {"length one past", header("DSVM", 3) + "{}", HandOffStatus::kLengthPastEnd},
        {"exact length", header("DSVM", 2) + "{}", HandOffStatus::kOk},
        {"trailing bytes ignored", header("DSVM", 2) + "{}xyz", HandOffStatus::kOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = morva::platform::writeHandOffBytes(c.bytes.data(), c.bytes.size());
        ASSERT_GT(fd, 2);
        std::string json;
        EXPECT_EQ(morva::platform::readSecurityData(std::to_string(fd), json), c.status);
        EXPECT_EQ(json, c.status == HandOffStatus::kOk ? "{}" : "");
        // Holds for refused blocks as well as for good ones, as each case is a regular file.
        EXPECT_FALSE(isOpen(fd));
    }
}

// Tests both sides of the 16-bit limit. The longest text makes a block of 6 + 65535 = 65541 bytes,
// exactly kSecurityDataMaxSize, so the reader's mapping still covers all of it.
TEST(SecurityData, TooLongJsonIsNotWritten) {
    EXPECT_EQ(morva::platform::writeSecurityData(std::string(0x10000, ' ')), -1);
    const int fd = morva::platform::writeSecurityData(std::string(0xFFFF, ' '));
    ASSERT_GT(fd, 2);
    std::string json;
    EXPECT_EQ(morva::platform::readSecurityData(std::to_string(fd), json), HandOffStatus::kOk);
    EXPECT_EQ(json.size(), 0xFFFFu);
}

}  // namespace
