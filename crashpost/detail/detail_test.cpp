// The detail archive, the log-file list and the report step's files, with
// the test process playing the crashed one.

#include "crashpost/base/tlg_format.h"
#include "crashpost/base/tool_logger.h"
#include "crashpost/detail/detail_archive.h"
#include "crashpost/detail/log_files_md5.h"
#include "crashpost/detail/report_step.h"
#include "crashpost/detail/zip_builder.h"
#include "crashpost/dump/dump_format.h"
#include "crashpost/dump/dump_writer.h"
#include "crashpost/info/self_crash_test_support.h"

#include "platform/crash/crash_post_store.h"
#include "platform/testing/child_descriptors_test_support.h"
#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace crashpost;
using namespace crashpost::testing;

// The tool's logger takes its folder from the first line logged: one folder
// for the whole program, set before any test runs.
const std::string& logHome() {
    // A function-local static runs its lambda once, on the first call, so the folder is made and
    // the variable set a single time; later calls only hand back the stored path.
    static const std::string home = [] {
        // Removed when the program ends.
        static const morva::platform::testing::TempTree tree;
        // The third argument replaces a value already in the environment, so the log goes to the
        // temporary folder even where the user has a configuration folder set.
        setenv("XDG_CONFIG_HOME", tree.root().c_str(), 1);
        return tree.root();
    }();
    return home;
}
// The initialiser of this constant is what calls logHome() during program start, ahead of the
// tests. SetUp reads it again for each DetailTest.
const bool kLogHomeSet = !logHome().empty();

// A file that cannot be opened reads as "", the same as an empty one, so a test that must tell the
// two apart needs access() or another check.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives the messages of the whole program's log, one per line, not just those of the running test.
// Tests therefore keep the text from before a step and cut that many bytes off the later text,
// which relies on the log only growing.
std::string logText() {
    // Flushed first, since the text is read back from the file and a line still held by the logger
    // would be missed.
    CToolLogger::instance().flush();
    std::vector<TlgRecord> records;
    std::string error;
    decodeTlgRecords(readAll(toolLogPath()), &records, &error);
    std::string text;
    for (const auto& r : records) text += r.message + "\n";
    return text;
}

// Appends the command's output to `output` without clearing it. The added "2>&1" binds to the last
// command of the line only: in "unzip ... | wc -c" it covers wc, and unzip's errors go to the
// test's own stderr.
int shell(const std::string& command, std::string* output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output->append(chunk, n);
    // This is a wait status, not an exit code: an exit code of 1 comes back as 256 on Linux.
    // Callers compare it with 0 only. For a pipeline it is the status of the last command.
    return pclose(pipe);
}

class DetailTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kLogHomeSet); }
    // The setting is kept outside m_tree, under the app's name, and would otherwise carry over
    // into the next test. Only this one is removed here, so a test that writes another setting has
    // to remove it itself.
    void TearDown() override { CrashPostStore::removeValue("forgedapp", "ExtRptFile"); }
    // An archive written out and checked by unzip; its listing.
    std::string unzipListing(const std::string& archive) {
        // One fixed name per test: a second call overwrites the first archive, and some tests go
        // back to "archive.zip" after this method to unpack the last one checked.
        const std::string path = m_tree.path("archive.zip");
        // The unnamed stream is closed at the end of the statement, so all the bytes are written
        // before unzip opens the file.
        std::ofstream(path, std::ios::binary) << archive;
        std::string output;
        EXPECT_EQ(shell("unzip -t '" + path + "'", &output), 0) << output;
        std::string listing;
        // "-Z1" prints bare entry names, one per line in the archive's own order, so comparing the
        // listing with a string checks the order of the entries as well.
        EXPECT_EQ(shell("unzip -Z1 '" + path + "'", &listing), 0) << listing;
        return listing;
    }
    morva::platform::testing::TempTree m_tree;
};

TEST_F(DetailTest, ArchiveHoldsDumpReportListAndExtraFilesUpToTheLimit) {
    m_tree.mkdir("extra");
    // The pair sits on both sides of the bound: 5242880 bytes still go in, 5242881 are too many in
    // normal mode.
    m_tree.write("extra/exact.bin", std::string(kMaxArchiveFileBytes, 'e'));
    m_tree.write("extra/over.bin", std::string(kMaxArchiveFileBytes + 1, 'o'));
    // Placed between two files that exist, so the listing also shows that a missing file does not
    // end the walk through the list.
    const std::string missing = m_tree.path("extra/missing.bin");
    ASSERT_TRUE(CrashPostStore::writeValue(
        "forgedapp", "ExtRptFile",
        m_tree.path("extra/exact.bin") + ";" + missing + ";" + m_tree.path("extra/over.bin")));
    // In internal mode over.bin keeps its plain name: its 5242881 bytes are well below the 64 MiB
    // bound there, so it goes in whole and gets no ".partial".
    const struct {
        bool internal;
        uint32_t dumpType;
        const char* listing;
    } cases[] = {
        {false, kDumpTypeMini, "forgedapp.dmp\nforgedapp.txt\nforgedappFMD5.txt\nexact.bin\n"},
        {false, kDumpTypeMid, "forgedappMidDump.dmp\nforgedapp.txt\nforgedappFMD5.txt\nexact.bin\n"},
        {true, kDumpTypeMini, "forgedapp.dmp\nforgedapp.txt\nforgedappFMD5.txt\nexact.bin\nover.bin\n"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(CrashPostStore::writeValue("forgedapp", "bUseInterMod", c.internal ? "1" : "0"));
        SelfCrash crash;
        CCrashPostInfo info;
        ASSERT_TRUE(crash.parse(info, m_tree.root())) << info.failureReason();
        ASSERT_FALSE(info.reportFolder().empty());
        // Both dumps are written in every round, so the listing shows that the dump type picks one
        // and leaves the other out.
        std::ofstream(info.miniDumpPath()) << "mini dump";
        std::ofstream(info.midDumpPath()) << "mid dump";
        std::ofstream(info.reportTextPath()) << "report";
        std::ofstream(info.logListPath()) << "list";
        const std::string before = logText();
        // With no list thread there is nothing to wait for; the list file written above is still
        // packed, because it is on disk.
        const std::string archive = BuildDetailArchive(info, c.dumpType, nullptr);
        EXPECT_EQ(unzipListing(archive), c.listing) << c.internal;
        const std::string lines = logText().substr(before.size());
        EXPECT_EQ(lines.find("missing.bin"), std::string::npos) << lines;
        // Compares two truth values: the line has to be there in normal mode and has to be absent
        // in internal mode, where the file went in.
        EXPECT_EQ(lines.find("add zip. file size over 5M, [" + m_tree.path("extra/over.bin") + "]") !=
                      std::string::npos,
                  !c.internal)
            << lines;
    }
    CrashPostStore::removeValue("forgedapp", "bUseInterMod");
}

// The extra files come from the crashed program's settings: only regular
// files are read, links are not followed, and no mode reads past its bound.
TEST_F(DetailTest, ExtraFilesAreRegularFilesReadWithinTheBound) {
    m_tree.mkdir("extra");
    m_tree.write("extra/real.log", "real");
    // The target is a readable regular file that is in the list itself, so the link can only be
    // refused for being a link.
    m_tree.link("extra/link.log", m_tree.path("extra/real.log"));
    // Nobody writes to this pipe. A plain blocking open for reading would wait for a writer and
    // hang the test, so the file's kind has to be settled without such an open.
    ASSERT_EQ(mkfifo(m_tree.path("extra/fifo").c_str(), 0600), 0);
    // Sparse: they claim far more than the disk holds.
    for (const auto& [name, bytes] : {std::pair<const char*, off_t>{"extra/huge.bin", off_t{256} << 20},
                                      std::pair<const char*, off_t>{"extra/vast.bin", off_t{8} << 30}}) {
        // The empty file is then stretched by truncate, which leaves a hole that reads as zeros.
        // At 256 MiB and 8 GiB both files are above the 64 MiB bound, and 8 GiB is 2 to the 33rd,
        // which a 32-bit size would turn into 0.
        m_tree.write(name, "");
        ASSERT_EQ(truncate(m_tree.path(name).c_str(), bytes), 0) << name;
    }
    const std::string refused[] = {m_tree.path("extra/link.log"), m_tree.path("extra/fifo"), "/dev/zero"};
    // The refused paths stand between real.log and the two large files, so the expected listings
    // also show that the files after a refused one are still handled. /dev/zero has no end, and
    // reading it to its end would not return.
    std::string list = m_tree.path("extra/real.log");
    for (const std::string& path : refused) list += ";" + path;
    list += ";" + m_tree.path("extra/huge.bin") + ";" + m_tree.path("extra/vast.bin");
    ASSERT_TRUE(CrashPostStore::writeValue("forgedapp", "ExtRptFile", list));
    // No log list is written in this test, hence no "forgedappFMD5.txt". In internal mode the two
    // cut files come to 128 MiB, below the 256 MiB total, so only the bound per file is at work.
    const struct {
        bool internal;
        const char* listing;
    } cases[] = {
        {false, "forgedapp.dmp\nforgedapp.txt\nreal.log\n"},
        {true, "forgedapp.dmp\nforgedapp.txt\nreal.log\nhuge.bin.partial\nvast.bin.partial\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.internal ? "internal mode" : "normal mode");
        ASSERT_TRUE(CrashPostStore::writeValue("forgedapp", "bUseInterMod", c.internal ? "1" : "0"));
        SelfCrash crash;
        CCrashPostInfo info;
        ASSERT_TRUE(crash.parse(info, m_tree.root())) << info.failureReason();
        std::ofstream(info.miniDumpPath()) << "mini dump";
        std::ofstream(info.reportTextPath()) << "report";
        const std::string before = logText();
        const std::string archive = BuildDetailArchive(info, kDumpTypeMini, nullptr);
        EXPECT_EQ(unzipListing(archive), c.listing);
        const std::string lines = logText().substr(before.size());
        for (const std::string& path : refused) {
            const std::string line = "add zip. not a regular file, [" + path + "]";
            const size_t at = lines.find(line);
            EXPECT_NE(at, std::string::npos) << lines;
            // The search goes on one byte after the first hit, so a second line for the same path
            // would be found.
            EXPECT_EQ(lines.find(line, at + 1), std::string::npos) << "logged once: " << path;
        }
        if (c.internal) {
            std::string size;
            // Unpacks the entry to a pipe and counts its bytes, which checks the real length of
            // the data and not just the size the archive states. It reads the file that
            // unzipListing left behind.
            ASSERT_EQ(shell("unzip -p '" + m_tree.path("archive.zip") + "' huge.bin.partial | wc -c", &size),
                      0);
            EXPECT_EQ(std::stoull(size), kMaxInternalArchiveFileBytes);
            EXPECT_NE(
                lines.find("add zip. file cut at 67108864 bytes, [" + m_tree.path("extra/vast.bin") + "]"),
                std::string::npos)
                << lines;
        } else {
            EXPECT_NE(lines.find("add zip. file size over 5M, [" + m_tree.path("extra/huge.bin") + "]"),
                      std::string::npos)
                << lines;
        }
    }
    CrashPostStore::removeValue("forgedapp", "bUseInterMod");
}

// The extra files' names come from the crashed program's settings, and the
// service unpacks the archive: no entry may name a place outside it.
TEST_F(DetailTest, EntryNamesStayInTheArchivesRoot) {
    // Each dot of a ".." becomes its own "_": "..\" gives three, so three of them make the nine
    // underscores before "x". Pairs are taken from the left, so "..." turns into "__" and keeps
    // its last dot. In "C:\" both the colon and the backslash are replaced. On Linux a backslash
    // is an ordinary character of a file name, so such files can be made.
    const struct {
        const char* file;   // a file of that name in "extra/"
        const char* entry;  // its entry
    } cases[] = {
        {"..\\..\\..\\x\\planted.sh", "_________x_planted.sh"},
        {"\\abs.sh", "_abs.sh"},
        {"C:\\Windows\\win.ini", "C__Windows_win.ini"},
        {"...", "__."},
        {"a..b.log", "a__b.log"},
        {"line\nbreak\x7f.log", "line_break_.log"},
        {"plain-name.log", "plain-name.log"},
    };
    m_tree.mkdir("extra");
    std::string list;
    std::string expected = "forgedapp.dmp\nforgedapp.txt\n";
    for (const auto& c : cases) {
        // Each file holds its own name as content, so the unpacked copy can be traced back to the
        // file it came from.
        m_tree.write(std::string("extra/") + c.file, c.file);
        list += (list.empty() ? "" : ";") + m_tree.path(std::string("extra/") + c.file);
        expected += std::string(c.entry) + "\n";
    }
    ASSERT_TRUE(CrashPostStore::writeValue("forgedapp", "ExtRptFile", list));
    SelfCrash crash;
    CCrashPostInfo info;
    ASSERT_TRUE(crash.parse(info, m_tree.root())) << info.failureReason();
    std::ofstream(info.miniDumpPath()) << "mini dump";
    std::ofstream(info.reportTextPath()) << "report";
    const std::string archive = BuildDetailArchive(info, kDumpTypeMini, nullptr);
    EXPECT_EQ(unzipListing(archive), expected);
    // Unpacked, everything lands in the folder it was unpacked into.
    m_tree.mkdir("out/in");
    std::string output;
    // Unpacks from inside a folder two levels down, so an entry climbing one or two levels would
    // still land in the test's tree, where the two checks below look for "x".
    EXPECT_EQ(shell("cd '" + m_tree.path("out/in") + "' && unzip -o -q '" + m_tree.path("archive.zip") + "'",
                    &output),
              0)
        << output;
    EXPECT_EQ(access(m_tree.path("x").c_str(), F_OK), -1);
    EXPECT_EQ(access(m_tree.path("out/x").c_str(), F_OK), -1);
    EXPECT_EQ(readAll(m_tree.path("out/in/_________x_planted.sh")), "..\\..\\..\\x\\planted.sh");
    // The same names go to the function directly, followed by inputs that a file's own name cannot
    // be: an empty name, ".." and a whole path with slashes.
    for (const auto& c : cases) EXPECT_EQ(ArchiveEntryName(c.file), c.entry) << c.file;
    EXPECT_EQ(ArchiveEntryName(""), "file");
    EXPECT_EQ(ArchiveEntryName(".."), "__");
    EXPECT_EQ(ArchiveEntryName("/etc/passwd"), "_etc_passwd");
}

// Readers keep the last of two entries of one name, so every entry has its
// own: extra files named like the report's entries or like each other once
// flattened get numbered names, read back with Python's zipfile, which also
// sees the UTF-8 flag of a name that is not ASCII.
TEST_F(DetailTest, EveryEntryHasANameOfItsOwn) {
    // The order of the rows matters, since the first to claim a name keeps it. "dup:a.log" takes
    // "dup_a.log", so the file really called that becomes "-2" and the backslash one "-3". The
    // reserved "forgedapp.txt" pushes folder b's file to "-2", and folder c's, finding that taken
    // too, to "-3".
    const struct {
        const char* folder;
        const char* file;
        const char* entry;
    } extras[] = {
        {"a", "dup:a.log", "dup_a.log"},
        {"a", "dup_a.log", "dup_a-2.log"},
        {"a", "dup\\a.log", "dup_a-3.log"},
        {"a", "forgedapp.dmp", "forgedapp-2.dmp"},
        {"b", "forgedapp.txt", "forgedapp-2.txt"},
        {"b", "forgedappFMD5.txt", "forgedappFMD5-2.txt"},
        {"c", "forgedapp.txt", "forgedapp-3.txt"},
        {"a", "\xE6\x97\xA5\xE5\xBF\x97.log", "\xE6\x97\xA5\xE5\xBF\x97.log"},
    };
    std::string list;
    for (const auto& e : extras) {
        // Short paths: the setting holds 780 characters at most.
        const std::string relative = std::string("x/") + e.folder + "/" + e.file;
        // The content names folder and file, so the comparison at the end shows not only that the
        // names differ but that each entry holds the bytes of the right file.
        m_tree.write(relative, std::string("content of ") + e.folder + "/" + e.file);
        list += (list.empty() ? "" : ";") + m_tree.path(relative);
    }
    // Its name's last byte was not UTF-8: the settings hold U+FFFD instead.
    m_tree.write("x/bad\xFF.log", "lost");
    list += ";" + m_tree.path("x/bad\xFF.log");
    ASSERT_TRUE(CrashPostStore::writeValue("forgedapp", "ExtRptFile", list));
    SelfCrash crash;
    CCrashPostInfo info;
    ASSERT_TRUE(crash.parse(info, m_tree.root())) << info.failureReason();
    std::ofstream(info.miniDumpPath()) << "mini dump";
    std::ofstream(info.reportTextPath()) << "report";
    std::ofstream(info.logListPath()) << "list";
    const std::string before = logText();
    const std::string path = m_tree.path("names.zip");
    std::ofstream(path, std::ios::binary) << BuildDetailArchive(info, kDumpTypeMini, nullptr);
    EXPECT_NE(logText()
                  .substr(before.size())
                  .find("add zip. name not UTF-8, file cannot be read, [" +
                        m_tree.path("x/bad\xEF\xBF\xBD.log") + "]"),
              std::string::npos)
        << logText().substr(before.size());

    // One line per entry: its name, its UTF-8 flag, its bytes; then the
    // number of files that unpacking left.
    m_tree.mkdir("unpacked");
    std::string listing;
    // The script sits in single quotes for the shell, so it may use double quotes only. 0x800 is
    // the ZIP flag that marks a name as UTF-8 and prints as 2048. Entries of one name would
    // overwrite each other when unpacked, which lowers the count of files printed last.
    ASSERT_EQ(shell("python3 -c '"
                    "import sys, zipfile\n"
                    "z = zipfile.ZipFile(sys.argv[1])\n"
                    "for i in z.infolist():\n"
                    "    print(i.filename, i.flag_bits & 0x800, z.read(i).decode(), sep=\"|\")\n"
                    "z.extractall(sys.argv[2])\n"
                    "import os\n"
                    "print(len(os.listdir(sys.argv[2])))' '" +
                        path + "' '" + m_tree.path("unpacked") + "'",
                    &listing),
              0)
        << listing;
    std::string expected = "forgedapp.dmp|0|mini dump\nforgedapp.txt|0|report\nforgedappFMD5.txt|0|list\n";
    for (const auto& e : extras) {
        // The flag is expected only for names with a byte of 0x80 or more. The cast is needed
        // because a plain char may be signed, and such bytes would then compare as negative.
        const bool ascii = std::all_of(e.entry, e.entry + strlen(e.entry),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        expected += std::string(e.entry) + "|" + (ascii ? "0" : "2048") + "|content of " + e.folder + "/" +
                    e.file + "\n";
    }
    // Three entries of the report and eight extra files make 11. The file with the broken name
    // adds none.
    expected += std::to_string(3 + std::size(extras)) + "\n";
    EXPECT_EQ(listing, expected);
}

// A name is cut to what unzip and file systems take, its extension and its
// characters whole.
TEST(DetailArchiveNames, LongNamesAreCutKeepingTheirExtension) {
    const std::string accented = "\xC3\xA9";  // two bytes
    // The first name keeps 251 letters and its 4-byte ".log", 255 in all. A name of exactly 255
    // bytes is left as it is. In the third the extension has 41 bytes and is not kept: the name is
    // simply cut to 255 letters.
    const struct {
        std::string name;
        std::string entry;
    } cases[] = {
        {std::string(4096, 'n') + ".log", std::string(kMaxArchiveEntryNameBytes - 4, 'n') + ".log"},
        {std::string(kMaxArchiveEntryNameBytes, 'n'), std::string(kMaxArchiveEntryNameBytes, 'n')},
        {std::string(300, 'n') + "." + std::string(40, 'x'), std::string(kMaxArchiveEntryNameBytes, 'n')},
        {[&] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += accented;
             return s + ".txt";
         }(),
         [&] {
             std::string s;
             // Beside ".txt" there is room for 251 bytes, which is 125 whole two-byte characters
             // and one byte over. That byte stays unused, so the entry has 254 bytes and no half
             // character.
             for (int i = 0; i < 125; ++i) s += accented;
             return s + ".txt";
         }()},
    };
    for (const auto& c : cases) {
        const std::string entry = ArchiveEntryName(c.name);
        EXPECT_EQ(entry, c.entry) << c.name.substr(0, 40);
        EXPECT_LE(entry.size(), kMaxArchiveEntryNameBytes);
    }
}

// Each file is bounded, and so is the archive: the files past its total
// are left out, each named in the log.
TEST_F(DetailTest, ArchiveStopsAtItsTotalAndNamesWhatItLeftOut) {
    m_tree.mkdir("extra");
    // 16 MiB divided by 5 MiB is 3 in whole numbers, so five files are made: three fit with 15
    // MiB, and a fourth would bring the sum to 20 MiB. The dump and the report are a few bytes and
    // do not change this.
    const size_t files = kMaxArchiveTotalBytes / kMaxArchiveFileBytes + 2;
    std::string list;
    for (size_t i = 0; i < files; ++i) {
        const std::string name = "extra/part" + std::to_string(i) + ".bin";
        m_tree.write(name, std::string(kMaxArchiveFileBytes, static_cast<char>('a' + i)));
        list += (list.empty() ? "" : ";") + m_tree.path(name);
    }
    ASSERT_TRUE(CrashPostStore::writeValue("forgedapp", "ExtRptFile", list));
    SelfCrash crash;
    CCrashPostInfo info;
    ASSERT_TRUE(crash.parse(info, m_tree.root())) << info.failureReason();
    std::ofstream(info.miniDumpPath()) << "mini dump";
    std::ofstream(info.reportTextPath()) << "report";
    const std::string before = logText();
    const std::string archive = BuildDetailArchive(info, kDumpTypeMini, nullptr);
    const std::string listing = unzipListing(archive);
    const std::string lines = logText().substr(before.size());
    size_t kept = 0;
    for (size_t i = 0; i < files; ++i) {
        const std::string name = "part" + std::to_string(i) + ".bin";
        const bool in = listing.find(name + "\n") != std::string::npos;
        const bool named = lines.find("left out [" + m_tree.path("extra/" + name) + "]") != std::string::npos;
        // The two must differ: a file is either in the archive or named in the log. Both at once,
        // or neither, is a failure.
        EXPECT_NE(in, named) << name << "\n" << lines;
        kept += in ? 1 : 0;
    }
    EXPECT_EQ(kept, kMaxArchiveTotalBytes / kMaxArchiveFileBytes) << listing;
    EXPECT_NE(listing.find("forgedapp.dmp\nforgedapp.txt\n"), std::string::npos) << listing;
}

// Whatever a file is named, the list has one line for it, and a name that
// is plain text is written as it is.
TEST_F(DetailTest, LogFileListHasOneLinePerFileWhateverItsName) {
    // The first name carries a complete forged line after its line break. The fourth spells out an
    // escape in plain text: its backslash is written as "\x5C", so it cannot be mistaken for a
    // real carriage return. Brackets, spaces and UTF-8 characters stay as they are.
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"forged\r\n[2020-01-01 00-00-00] [D41D8CD98F00B204E9800998ECF8427E] [0]\t.log",
         "forged\\x0D\\x0A[2020-01-01 00-00-00] [D41D8CD98F00B204E9800998ECF8427E] [0]\\x09.log"},
        {"tab\there.log", "tab\\x09here.log"},
        {"bell\a\x1b[31m\x7f.log", "bell\\x07\\x1B[31m\\x7F.log"},
        {"back\\x0D.log", "back\\x5Cx0D.log"},
        {"\xE6\x97\xA5\xE5\xBF\x97 file [1].log", "\xE6\x97\xA5\xE5\xBF\x97 file [1].log"},
    };
    // The folder's own line too.
    const std::string folder = "install\r\nline";
    m_tree.mkdir(folder);
    for (const auto& c : cases) m_tree.write(folder + "/" + c.name, "hello");
    const std::string list = m_tree.path("names.txt");
    ASSERT_TRUE(LogFilesMd5ToFile(list, "forgedapp", m_tree.path(folder), ""));
    const std::string text = readAll(list);
    std::vector<std::string> lines;
    // Starts after the three bytes of the BOM and splits at each CR LF. The closing "Total Files"
    // line has no line end, so it is not among the lines and is checked from the text itself.
    for (size_t start = 3, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    const std::string shownFolder = m_tree.path("install\\x0D\\x0Aline");
    ASSERT_GE(lines.size(), 3u) << text;
    // A raw line break in the folder's name would leave only its first half on this line.
    EXPECT_EQ(lines[1], shownFolder);
    size_t fileLines = 0;
    const std::regex fileLine(
        R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}-[0-9]{2}-[0-9]{2}\] \[[0-9A-F]{32}\] \[[0-9]+\]\t(.*))");
    for (const std::string& line : lines) {
        std::smatch m;
        if (!std::regex_match(line, m, fileLine)) continue;
        ++fileLines;
        EXPECT_EQ(m[1].str().find_first_of("\r\n\t"), std::string::npos) << line;
    }
    // A name that broke its line would either add a matching line or spoil its own, and both
    // change this count.
    EXPECT_EQ(fileLines, std::size(cases)) << text;
    for (const auto& c : cases) {
        const std::string end = "] [5D41402ABC4B2A76B9719D911017C592] [5]\t" + shownFolder + "/" + c.shown;
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    // The first 20 characters are "[" and the 19 of the file's
                                    // time, which the test cannot know. The rest has to match to
                                    // the end of the line, and the length is compared first so
                                    // that nothing may follow.
                                    return line.size() == 20 + end.size() &&
                                           line.compare(20, end.size(), end) == 0;
                                }))
            << c.shown << "\n"
            << text;
    }
    EXPECT_EQ(text.substr(text.rfind("Total Files: ")), "Total Files: " + std::to_string(std::size(cases)));
}

// Waits (up to a minute) until this process holds `path` open: the list
// thread has begun to read it.
bool waitUntilOpened(const std::string& path) {
    // 6000 rounds of 10 ms make the minute. A file opened and closed between two rounds is missed,
    // so this suits only files that take long to read, such as the sparse ones below.
    for (int i = 0; i < 6000; ++i) {
        for (const auto& [fd, target] : morva::platform::testing::ownDescriptors())
            if (target == path) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The file being read when the wait runs out, and every file after it.
TEST_F(DetailTest, ListCutByItsTimeOutMarksThePartialFileAndNamesTheRest) {
    m_tree.write("install/a.log", "hello");
    // Sparse, a terabyte: its sum cannot be done before the stop.
    m_tree.write("install/b.huge", "");
    ASSERT_EQ(truncate(m_tree.path("install/b.huge").c_str(), off_t{1} << 40), 0);
    // These come after the huge file in the walk, in the same folder, in a subfolder and in a
    // second top folder, so the stop has to be carried through each of these levels.
    m_tree.write("install/c.log", "c");
    m_tree.write("install/sub/d.log", "d");
    m_tree.write("more/e.log", "e");
    const std::string list = m_tree.path("cut.txt");
    CLogListThread thread;
    thread.start(list, "forgedapp", m_tree.path("install") + ";" + m_tree.path("more"), "");
    // The stop comes once the list reads the big file.
    const std::string big = m_tree.path("install/b.huge");
    ASSERT_TRUE(waitUntilOpened(big)) << "the list never opened " << big;
    // A first wait of 0 ms asks for the stop at once; the second number is the time the thread
    // then has to end. True means it did end, so the list is complete when it is read.
    ASSERT_TRUE(thread.waitForEnd(0, 60000));
    const std::string text = readAll(list);
    const struct {
        const char* file;
        const char* sum;
    } expected[] = {
        {"install/a.log", "5D41402ABC4B2A76B9719D911017C592"},
        {"install/b.huge", kPartialMark},
        {"install/c.log", kUnreadMark},
        {"install/sub/d.log", kUnreadMark},
        {"more/e.log", kUnreadMark},
    };
    for (const auto& e : expected)
        EXPECT_TRUE(std::regex_search(text, std::regex(std::string("\\] \\[") + e.sum + "\\] \\[[0-9]+\\]\t" +
                                                       m_tree.path(e.file) + "\r\n")))
            << e.file << "\n"
            << text;
    // The partial file and the unread ones count as well, so the total is 5 though only one sum
    // was finished.
    EXPECT_EQ(text.substr(text.rfind("Total Files: ")), "Total Files: 5");
}

// After the stop the list names a bounded number of files more, then sums
// up the rest without walking on.
TEST_F(DetailTest, ListStoppedInAFullTreeSumsUpWhatItDidNotReach) {
    // Sparse, a terabyte, first in order: the stop comes while it is read.
    m_tree.write("install/a.huge", "");
    ASSERT_EQ(truncate(m_tree.path("install/a.huge").c_str(), off_t{1} << 40), 0);
    constexpr int kFiles = 1000;
    for (int i = 0; i < kFiles; ++i) {
        char name[32];
        // The number is padded to four digits so that the names sort in the order they are made,
        // all of them after "a.huge".
        snprintf(name, sizeof(name), "install/f%04d.log", i);
        m_tree.write(name, "f");
    }
    m_tree.write("install/sub/x.log", "x");
    m_tree.write("more/y.log", "y");
    const std::string list = m_tree.path("cut.txt");
    CLogListThread thread;
    thread.start(list, "forgedapp", m_tree.path("install") + ";" + m_tree.path("more"), "");
    const std::string big = m_tree.path("install/a.huge");
    ASSERT_TRUE(waitUntilOpened(big)) << "the list never opened " << big;
    ASSERT_TRUE(thread.waitForEnd(0, 60000));
    const std::string text = readAll(list);
    size_t unread = 0;
    for (size_t at = text.find(std::string("[") + kUnreadMark + "]"); at != std::string::npos;
         at = text.find(std::string("[") + kUnreadMark + "]", at + 1))
        ++unread;
    // Has to be exactly the bound: fewer would mean that files were dropped without being named,
    // more that the walk went on too long after the stop.
    EXPECT_EQ(unread, static_cast<size_t>(kMaxNamedAfterStop));
    // The folder's 1002 names: the big file, the named ones, then the
    // rest of the files and "sub"; "more" was never entered.
    const size_t rest = kFiles + 2 - 1 - kMaxNamedAfterStop;
    EXPECT_NE(text.find("Not reached: " + std::to_string(rest) + " names, 1 folders\r\n"), std::string::npos)
        << text.substr(text.size() > 400 ? text.size() - 400 : 0);
    EXPECT_EQ(text.find("x.log"), std::string::npos);
    EXPECT_EQ(text.find("y.log"), std::string::npos);
    // Counts the huge file and the files named after the stop. What was only summed up as not
    // reached is not part of the total.
    EXPECT_EQ(text.substr(text.rfind("Total Files: ")),
              "Total Files: " + std::to_string(1 + kMaxNamedAfterStop));
}

TEST_F(DetailTest, LogCallbackModuleIsNeverLoaded) {
    const std::string marker = m_tree.path("marker");
    // Set before the fork, so the child inherits it and the module loaded there finds where to
    // write.
    setenv("CRASHPOST_MARKER", marker.c_str(), 1);
    // The fixture is real: loading the module writes the marker (in a child,
    // so this process never holds it).
    pid_t child = fork();
    // _exit skips the exit handlers and static destructors. A normal exit in the child would also
    // destroy its copy of the log folder's owner and so remove the folder this process still uses.
    if (child == 0) _exit(dlopen(LOG_CALLBACK_MODULE, RTLD_NOW) != nullptr ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(readAll(marker), "loaded");
    // The marker is removed once the fixture has proved itself, so if it exists again further
    // down, the archive code loaded the module.
    m_tree.remove("marker");

    SelfCrash crash;
    // The crash block is filled before parse, which takes its values from there. Path and offset
    // are both set, so the callback looks like one that could be called.
    strcpy(crash.info()->logCallbackModule, LOG_CALLBACK_MODULE);
    crash.info()->logCallbackOffset = 0x1234;
    CCrashPostInfo info;
    ASSERT_TRUE(crash.parse(info, m_tree.root())) << info.failureReason();
    ASSERT_FALSE(info.reportFolder().empty());
    std::ofstream(info.miniDumpPath()) << "mini dump";
    std::ofstream(info.reportTextPath()) << "report";
    const std::string archive = BuildDetailArchive(info, kDumpTypeMini, nullptr);
    EXPECT_EQ(unzipListing(archive), "forgedapp.dmp\nforgedapp.txt\n");
    EXPECT_EQ(access(marker.c_str(), F_OK), -1) << "the module was loaded";
    // RTLD_NOLOAD loads nothing and gives a handle only for a module already in the process, so
    // null shows that it is not there, whatever happened to the marker.
    EXPECT_EQ(dlopen(LOG_CALLBACK_MODULE, RTLD_NOLOAD | RTLD_NOW), nullptr);
    EXPECT_NE(logText().find(std::string("GetLogInfo of ") + LOG_CALLBACK_MODULE + " is not called"),
              std::string::npos);
    unsetenv("CRASHPOST_MARKER");
}

TEST_F(DetailTest, LogFileListHoldsSumsAndCountWithoutExcludedFolders) {
    m_tree.mkdir("install");
    m_tree.mkdir("install/sub");
    m_tree.mkdir("install/Cache");
    m_tree.write("install/a.log", "hello");
    m_tree.write("install/~a.tmp", "skipped");
    m_tree.write("install/sub/b.log", "");
    // The folder is "Cache" and the excluded name given below is "cache": the match does not
    // depend on upper or lower case.
    m_tree.write("install/Cache/c.log", "left out");
    const std::string list = m_tree.path("list.txt");
    // The list also has extra slashes, an entry "/x" and a folder that does not exist. The call
    // still succeeds, and the paths below show that the slashes after "install" were dropped.
    ASSERT_TRUE(LogFilesMd5ToFile(list, "forgedapp", m_tree.path("install") + "//;/x;" + m_tree.path("none"),
                                  "cache"));
    const std::string text = readAll(list);
    EXPECT_EQ(text.compare(0, 3, "\xEF\xBB\xBF"), 0);
    EXPECT_NE(text.find("\r\n" + m_tree.path("install") + "\r\n\r\n["), std::string::npos) << text;
    EXPECT_NE(text.find("] [5D41402ABC4B2A76B9719D911017C592] [5]\t" + m_tree.path("install/a.log") + "\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find("] [D41D8CD98F00B204E9800998ECF8427E] [0]\t" + m_tree.path("install/sub/b.log") + "\r\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("c.log"), std::string::npos) << text;
    EXPECT_EQ(text.find("~a.tmp"), std::string::npos) << text;
    // The text ends right after the number, without a line end. The 2 are a.log and sub/b.log; the
    // "~" file and the excluded folder do not count.
    const std::string end = "\r\n----------------------------------------\r\nTotal Files: 2";
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    // Appending: one BOM only.
    ASSERT_TRUE(LogFilesMd5ToFile(list, "forgedapp", m_tree.path("install"), ""));
    const std::string again = readAll(list);
    // The search starts past the BOM at the top of the file, so a hit would be one written by the
    // second run.
    EXPECT_EQ(again.find("\xEF\xBB\xBF", 3), std::string::npos);
    // rfind picks the total of the run that was appended. It counts that run alone: a.log,
    // sub/b.log and Cache/c.log make 3, and "~a.tmp" is skipped as before.
    EXPECT_EQ(again.substr(again.rfind("Total Files: ")), "Total Files: 3") << "Cache is listed now";
    EXPECT_FALSE(LogFilesMd5ToFile(list, "forgedapp", "", ""));
    // A file that cannot be opened gets the MD5 of empty input, the same sum as the empty b.log
    // above. Only the log line, with errno 2 for a file that does not exist, tells them apart.
    EXPECT_EQ(GetModuleHashStr(m_tree.path("none")), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_NE(logText().find("GetModuleHashStr open file [" + m_tree.path("none") + "] fail errno[2]"),
              std::string::npos);
}

TEST_F(DetailTest, ListingFollowsNoLinksAndStopsAtItsDepth) {
    m_tree.mkdir("loop");
    m_tree.write("loop/real.log", "x");
    m_tree.link("loop/again", m_tree.path("loop"));
    // A link to a file is passed over like one to a folder, so the first case below counts
    // real.log alone.
    m_tree.link("loop/file.log", m_tree.path("loop/real.log"));
    m_tree.link("linked", m_tree.path("loop"));
    std::string deep = "deep";
    m_tree.mkdir(deep);
    // Makes four folders more than the bound, each inside the last and each with one file. The
    // files in the last four lie too deep, so the count expected below equals the bound.
    for (int i = 0; i < kMaxListingDepth + 4; ++i) {
        deep += "/d";
        m_tree.mkdir(deep);
        m_tree.write(deep + "/level" + std::to_string(i + 1) + ".log", "y");
    }
    const struct {
        const char* what;
        std::string folders;
        int files;
    } cases[] = {
        {"a link loop", m_tree.path("loop"), 1},
        {"a top folder that is a link", m_tree.path("linked"), 0},
        {"a deep tree", m_tree.path("deep"), kMaxListingDepth},
    };
    for (const auto& c : cases) {
        // Each case gets a list file of its own, because the function appends and the totals are
        // read from the end of the file.
        const std::string list = m_tree.path(std::string("list ") + c.what);
        LogFilesMd5ToFile(list, "forgedapp", c.folders, "");
        const std::string text = readAll(list);
        EXPECT_EQ(text.substr(text.rfind("Total Files: ")), "Total Files: " + std::to_string(c.files))
            << c.what;
    }
    EXPECT_NE(logText().find("LogFilesMd5ToFile stops 16 folders down"), std::string::npos);
}

TEST(ZipBuilderTest, EmptyBuilderGivesNothingAndNamesUseSlashes) {
    CZipBuilder zip;
    // With no entries the result is an empty string and not an empty ZIP with just an end record.
    // The builder still takes entries afterwards.
    EXPECT_EQ(zip.finish(), "");
    ASSERT_TRUE(zip.addEntry("logs\\a.txt", "text"));
    const std::string archive = zip.finish();
    EXPECT_NE(archive.find("logs/a.txt"), std::string::npos);
    // A ZIP holds each name twice, before the data and in the directory at the end. Searching the
    // whole archive covers both places.
    EXPECT_EQ(archive.find("logs\\a.txt"), std::string::npos);
    EXPECT_EQ(archive.compare(0, 4, "PK\x03\x04"), 0);
    // The end record has 22 bytes when the archive carries no comment, so its signature has to
    // stand exactly that far from the end.
    EXPECT_EQ(archive.compare(archive.size() - 22, 4, "PK\x05\x06"), 0);
}

}  // namespace

namespace {

using namespace crashpost;
using namespace crashpost::testing;

TEST_F(DetailTest, AHeldDumpThreadIsLeftAtTheWaitLimit) {
    SelfCrash crash;
    CCrashPostInfo info;
    ASSERT_TRUE(crash.parse(info, m_tree.root())) << info.failureReason();
    // The mid dump hangs until released; the others return at once.
    auto release = std::make_shared<std::promise<void>>();
    // The shared future is copied into the writer below, so the dump thread has its own hold on
    // the state and does not depend on this test's variables.
    std::shared_future<void> released = release->get_future().share();
    auto step = std::make_unique<CReportStep>(info, [released](CCrashPostInfo&, uint32_t type) {
        if (type == kDumpTypeMid) released.wait();
        return true;
    });
    step->run();
    EXPECT_FALSE(step->waitForDumps(200));
    EXPECT_TRUE(step->dumpsRunning());
    // The step may go while the thread still runs; the thread ends later.
    step.reset();
    release->set_value();
    CReportStep quick(info, [](CCrashPostInfo&, uint32_t) { return true; });
    quick.run();
    EXPECT_TRUE(quick.waitForDumps(60000));
    // The step's log list is given its normal time to end while `info` and the test's folder still
    // exist.
    quick.logList().waitForEnd(kLogListWaitMs, kLogListStopWaitMs);
}

#if MORVA_DCHECK_IS_ON
// The flow's objects belong to the thread that made them; the dump threads
// only run the writer they were given (with a dump writer of their own) and
// report their end through counted state. A call across stops a debug build.
TEST(CrashThreadRuleDeathTest, ACallFromTheWrongThreadStops) {
    // In this style the test program is started anew for each death check instead of only being
    // forked, which suits code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        // Each function builds its objects itself and is called inside EXPECT_DEATH, so they are
        // made and misused only in the child process. The test's own process goes on to the next
        // case.
        std::function<void()> breakRule;
        const char* rule;
    } cases[] = {
        {"the report step asked from a dump thread",
         [] {
             CCrashPostInfo info;
             CReportStep step(info, [](CCrashPostInfo&, uint32_t) { return true; });
             // The step was made on the calling thread and is not run, so the question asked from
             // the new thread is the only thing that can break the rule.
             std::thread([&] { step.dumpsRunning(); }).join();
         },
         "dumpsRunning.*must run on the thread of m_mainThread"},
        {"one dump writer filled by two threads",
         [] {
             CDumpWriter writer;
             // This first call comes from the thread that made the writer and has to pass; the
             // pattern expects the stop to name AddUserStream, the call from the second thread.
             writer.AddMemoryRange(0x1000, 16);
             std::thread([&] { writer.AddUserStream(0x10001, "x"); }).join();
         },
         "AddUserStream.*must run on the thread of m_writerThread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pattern is searched in what the child writes to stderr, so dying for another reason,
        // without this message, fails the test too.
        EXPECT_DEATH(c.breakRule(), c.rule);
    }
}
#endif

}  // namespace
