// The upload encodings and the three requests against the fake crash server,
// with the test process playing the crashed one.

#include "crashpost/base/text_encoding.h"
#include "crashpost/base/tlg_format.h"
#include "crashpost/base/tool_logger.h"
#include "crashpost/info/self_crash_test_support.h"
#include "crashpost/upload/machine_id.h"
#include "crashpost/upload/net_bar.h"
#include "crashpost/upload/upload_codec.h"
#include "crashpost/upload/upload_session.h"

#include "platform/testing/temp_tree.h"
#include "tests/peers/crash_server/crash_server.h"
#include "tests/support/tls_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using namespace crashpost;
using namespace crashpost::testing;

// The directory is a static of its own so that it outlives this call and stays in place for the
// whole run.
const std::string& logHome() {
    static const std::string home = [] {
        // Removed when the program ends.
        static const morva::platform::testing::TempTree tree;
        setenv("XDG_CONFIG_HOME", tree.root().c_str(), 1);
        return tree.root();
    }();
    return home;
}
// Initialised before main, so the variable points at the temporary directory before the first test
// can write a log.
const bool kLogHomeSet = !logHome().empty();

// Flushes first, since records still held by the logger would be missing from the file. The log is
// shared by the tests of this process, so a search can also hit text from an earlier test.
std::string logText() {
    CToolLogger::instance().flush();
    std::ifstream in(toolLogPath(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<TlgRecord> records;
    std::string error;
    decodeTlgRecords(bytes, &records, &error);
    std::string text;
    for (const auto& r : records) text += r.message + "\n";
    return text;
}

// Turns raw bytes into printable text, which keeps failure messages readable.
std::string base64Of(const std::string& bytes) { return base64Encode(bytes.data(), bytes.size()); }

// Checks each step against fixed values first and as a round trip afterwards, because a round trip
// alone would pass with two matching mistakes.
TEST(UploadCodec, EncodingsFollowTheServiceRules) {
    // RC4's published test vector.
    EXPECT_EQ(base64Of(Rc4("Plaintext", "Key")),
              base64Of(std::string("\xBB\xF3\x16\xE8\xD9\x40\xAF\x0A\xD3", 9)));
    // The lengths cover both kinds of padding and none. The bytes FB FF give the six-bit groups
    // 62, 63 and 60, that is "+", "/" and "8", so the two special characters are covered too.
    const struct {
        std::string bytes;
        std::string base64;
    } base64Cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xFB\xFF", 2), "+/8="}};
    for (const auto& c : base64Cases) {
        EXPECT_EQ(base64Of(c.bytes), c.base64);
        EXPECT_EQ(Base64Decode(c.base64), c.bytes);
    }
    // A blank is "+", strangers are skipped, "=" and NUL end.
    EXPECT_EQ(Base64Decode(" /8="), std::string("\xFB\xFF", 2));
    // The line break is skipped, not taken as the end.
    EXPECT_EQ(Base64Decode("Zm\n9v"), "foo");
    // Decoding stops at the first "=", so the second group, which would give "foo", is not read.
    EXPECT_EQ(Base64Decode("Zg==Zm9v"), "f");
    // The length 20 is given because the text holds a NUL in the middle, where a plain C string
    // would end.
    EXPECT_EQ(urlEncode(std::string("aZ09-_.!~*'() +/=&\0\xFF", 20)), "aZ09-_.!~*'()%20%2B%2F%3D%26%00%FF");
    // "%zz" has no hexadecimal digits and "%4" is cut off by the end of the text, so both are
    // copied as they stand.
    EXPECT_EQ(UrlDecode("%41%4a%zz%4"), "AJ%zz%4");
    const std::string text = "nRet=0&Config=x";
    EXPECT_EQ(DecryptPayload(EncryptPayload(text, kDefaultUploadRc4Key), kDefaultUploadRc4Key), text);
    // The Chinese character takes bytes 3 to 5. A limit of 4 would split it, so it is dropped
    // whole; a limit of 5 keeps it.
    EXPECT_EQ(CutUtf8("ab\xE4\xB8\xADz", 4), "ab");
    EXPECT_EQ(CutUtf8("ab\xE4\xB8\xADz", 5), "ab\xE4\xB8\xAD");
    // "A" is 0x41 and "a" is 0x61, so capitals come first. An empty value keeps its "=".
    EXPECT_EQ(FieldText({{"b", "2"}, {"A", ""}, {"a", "1"}}), "A=&a=1&b=2");
}

// The last case shows that a part is split at its first "=", so a value may contain more of them.
// The outputs are compared on success only, which leaves their content after a failure open.
TEST(UploadCodec, KeyValueParseTakesTwoPairsInEitherOrder) {
    const struct {
        const char* text;
        bool ok;
        const char* key;
        const char* data;
    } cases[] = {
        {"key=1&data=abc", true, "1", "abc"},      {"DATA=abc&Key=1", true, "1", "abc"},
        {"key=1&data=abc&extra=2", false, "", ""}, {"key=1", false, "", ""},
        {"key=1&other=2", false, "", ""},          {"key1&data=abc", false, "", ""},
        {"key=1&data=a=b", true, "1", "a=b"},
    };
    for (const auto& c : cases) {
        std::string key, data;
        EXPECT_EQ(ParseKeyValueA(c.text, "key", "data", key, data), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(key, c.key) << c.text;
            EXPECT_EQ(data, c.data) << c.text;
        }
    }
    crash_server::CrashServer server;
    const std::string& k = kDefaultUploadRc4Key;
    EXPECT_TRUE(ParseCmd3Reply(server.cmd3Reply("nRet=3&Config=x"), k).readable);
    EXPECT_EQ(ParseCmd3Reply(server.cmd3Reply("Config=x&nRet=3", 1, true), k).nRet, 3);
    // The second argument is the reply's key number. Anything but 1 makes the reply unreadable,
    // even with a well-formed pair inside.
    EXPECT_FALSE(ParseCmd3Reply(server.cmd3Reply("nRet=3&Config=x", 2), k).readable);
    EXPECT_FALSE(ParseCmd3Reply(server.cmd3Reply("nRet=3"), k).readable);
    // Empty data decrypts to an empty text, which has no pair to read.
    EXPECT_FALSE(ParseCmd3Reply("key=1&data=", k).readable);
}

class UploadTest : public ::testing::Test {
protected:
    // Stops a test before it runs if the log directory was not set up.
    void SetUp() override { ASSERT_TRUE(kLogHomeSet); }

    // Parses a self crash with `uin`, `flags` and `account`; the session
    // goes to the fake server, its archive maker hands out `m_archives`.
    std::unique_ptr<CUploadSession> session(uint32_t uin, uint32_t flags, const char* account = "") {
        // Replaces the crash and, below, the info that an earlier session refers to. A session
        // from a previous call must not be used after this point.
        m_crash.reset(new SelfCrash());
        // The block is filled before parse() reads it; later changes to it would not reach m_info
        // this way.
        m_crash->info()->uin = uin;
        m_crash->info()->flags = flags;
        strncpy(m_crash->info()->account, account, sizeof(m_crash->info()->account) - 1);
        m_info.reset(new CCrashPostInfo());
        EXPECT_TRUE(m_crash->parse(*m_info, m_tree.root())) << m_info->failureReason();
        // Set after parsing, with a multi-byte character, so that detail1 shows whether UTF-8
        // survives the encodings.
        m_info->reportText = "report text \xE4\xB8\xAD";
        UploadSettings settings;
        settings.reportUrl = m_service->url("/cgi-bin/crashpost");
        settings.cmd5Url = m_service->url("/cgi-bin/faultpostex");
        settings.totalTimeoutMs = 5000;
        // Captures the fixture, so the session must not outlive it. A type with no entry in
        // m_archives yields an empty string, and cmd4Fields() then leaves detail2 out.
        return std::make_unique<CUploadSession>(*m_info, settings, [this](uint32_t type) {
            m_archiveTypes.push_back(type);
            return m_archives[type];
        });
    }

    morva::platform::testing::TempTree m_tree;
    crash_server::CrashServer m_server;
    // Where session() sends.
    const crash_server::CrashServer* m_service = &m_server;
    std::unique_ptr<SelfCrash> m_crash;
    std::unique_ptr<CCrashPostInfo> m_info;
    std::map<uint32_t, std::string> m_archives;
    std::vector<uint32_t> m_archiveTypes;
};

// Follows one summary from the crash block to the server's decoded request, then the reply back
// into nRet().
TEST_F(UploadTest, Cmd3FieldsComeInByteOrderAndTheReplySetsNRet) {
    auto upload = session(5, CRASHPOST_FLAG_NO_UI, "secret-account-7");
    m_server.setReply("3", 200, m_server.cmd3Reply("nRet=4&Config=x"));
    EXPECT_TRUE(upload->SendCMD3(1));
    EXPECT_TRUE(upload->cmd3Done());
    EXPECT_EQ(upload->nRet(), 4);
    const auto sent = m_server.requestsOf("3");
    // Asserted, not just expected, because the next line reads the first element.
    ASSERT_EQ(sent.size(), 1u);
    const crash_server::Request& r = sent[0];
    EXPECT_EQ(r.path, "/cgi-bin/crashpost");
    EXPECT_EQ(r.key, "1");
    // HostName is absent because the session is not in internal mode. Contact is present because
    // of the no-UI flag.
    const std::vector<std::string> names = {
        "Account",  "AppName",  "AppVer",  "Cmd", "Contact",     "CrashInfo",  "ErrAdd",    "Ext1",
        "Ext2",     "Ext3",     "LCID",    "MID", "ModBaseAddr", "ModuleName", "OSBuildNo", "OSID",
        "OSMajVer", "OSMinVer", "ToolVer", "UIN", "UserAction",  "Version"};
    EXPECT_EQ(r.names(), names);
    EXPECT_EQ(r.decodedField("Account"), "secret-account-7");
    EXPECT_EQ(r.decodedField("Contact"), "a999;20");
    EXPECT_EQ(r.decodedField("Ext3"), "--again");
    EXPECT_EQ(r.field("AppName"), "forgedapp");
    EXPECT_EQ(r.field("UIN"), "5");
    // Sent with an empty value, where an empty Account would be left out.
    EXPECT_EQ(r.field("MID"), "");
    EXPECT_EQ(r.field("ToolVer"), "4.2");
    EXPECT_EQ(r.field("ErrAdd"), std::to_string(m_crash->info()->context.gregs[REG_RIP]));
    // The log names fields and sizes, never what they hold.
    const std::string log = logText();
    // The size logged for Account is that of the encoded value. AppName is sent as it is, and
    // "forgedapp" has 9 bytes.
    EXPECT_NE(log.find("cmd3: Account(" + std::to_string(r.field("Account").size()) + ") AppName(9)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("secret-account-7"), std::string::npos) << log;
    // The encoded form must stay out of the log too, since anyone could decode it.
    EXPECT_EQ(log.find(r.field("Account")), std::string::npos) << log;
}

// The result follows the body and not the status: any non-empty body sets the flag, and a readable
// one also sets nRet. An expected 0 is the starting value left untouched.
TEST_F(UploadTest, AnyStatusWithABodyAnswersCmd3) {
    const struct {
        int status;
        std::string body;
        bool done;
        int nRet;
    } cases[] = {
        {500, m_server.cmd3Reply("nRet=4&Config=x"), true, 4},
        {404, "<html>not found</html>", true, 0},  // answered, nothing readable
        {500, "", false, 0},
        {200, "", false, 0},
        {204, "", false, 0},
        {200, m_server.cmd3Reply("nRet=4&Config=x", 2), true, 0},  // unknown key: answered, nRet kept
        {201, m_server.cmd3Reply("Config=x&nRet=9", 1, true), true, 9},
        {200, m_server.cmd3Reply("nRet=4&Config=x") + "&more=1", true, 0},
    };
    for (const auto& c : cases) {
        // A fresh session per case, so a number from the case before cannot carry over.
        auto upload = session(5, 0);
        m_server.setReply("3", c.status, c.body);
        EXPECT_EQ(upload->SendCMD3(1), c.done) << c.status << " " << c.body;
        EXPECT_EQ(upload->nRet(), c.nRet) << c.status << " " << c.body;
    }
}

TEST_F(UploadTest, Cmd4CarriesDetailsWhenTheServiceWantsThem) {
    // The type the session asks for first, the one with the mid dump.
    m_archives[0x860] = "mid archive";
    auto upload = session(5, 0);
    m_server.setReply("3", 200, m_server.cmd3Reply("nRet=0&Config=x"));
    ASSERT_TRUE(upload->SendCMD3(1));
    // The account differs from uin 5 and there is a description, but it is nRet 0 that brings in
    // the two detail fields.
    EXPECT_TRUE(upload->SendCMD4("secret description", "12"));
    const auto sent = m_server.requestsOf("4");
    ASSERT_EQ(sent.size(), 1u);
    // detail1 and detail2 come last because lower-case letters sort after capitals.
    const std::vector<std::string> names = {
        "Account",     "AppName",         "AppVer",    "Cmd",     "CrashInfo", "ErrAdd",   "LCID",    "MID",
        "ModBaseAddr", "ModuleName",      "OSBuildNo", "OSID",    "OSMajVer",  "OSMinVer", "ToolVer", "UIN",
        "UserAction",  "UserDescription", "Version",   "detail1", "detail2"};
    EXPECT_EQ(sent[0].names(), names);
    EXPECT_EQ(sent[0].decodedField("detail1"), "report text \xE4\xB8\xAD");
    EXPECT_EQ(sent[0].decodedField("detail2"), "mid archive");
    EXPECT_EQ(sent[0].decodedField("UserDescription"), "secret description");
    EXPECT_EQ(logText().find("secret description"), std::string::npos);
}

// Tests both sides of the limit: 716800 bytes go out unchanged, 716801 make the session ask for
// the mini archive. No request is sent, as the field map shows the choice.
TEST_F(UploadTest, AMidArchiveOverTheLimitGivesWayToTheMiniOne) {
    const struct {
        size_t midBytes;
        std::string expected;
    } cases[] = {
        {kMaxMidDumpArchiveBytes, std::string(kMaxMidDumpArchiveBytes, 'M')},
        {kMaxMidDumpArchiveBytes + 1, "mini"},
    };
    for (const auto& c : cases) {
        m_archives[0x860] = std::string(c.midBytes, 'M');
        m_archives[0x20] = "mini";
        auto upload = session(5, 0);
        const UploadFields fields = upload->cmd4Fields("", "", true);
        // Uses the fake server's decoders, so the check does not lean on the tool's own.
        EXPECT_EQ(crash_server::base64Decode(crash_server::urlDecode(fields.at("detail2"))), c.expected);
    }
}

// SendCMD3 takes nRet 5 from a reply with status 500. SendCMD4 then finds no description, an empty
// account and no full dump, and returns true without a request.
TEST_F(UploadTest, ASendNoDetailsBehindAServerErrorStillHolds) {
    auto upload = session(18, 0);
    m_server.setReply("3", 500, m_server.cmd3Reply("nRet=5&Config=x"));
    ASSERT_TRUE(upload->SendCMD3(1));
    EXPECT_EQ(upload->nRet(), 5);
    EXPECT_TRUE(upload->SendCMD4("", ""));
    EXPECT_TRUE(m_server.requestsOf("4").empty());
}

TEST_F(UploadTest, Cmd4IsSkippedWithNothingToTellAndFailsOnAServerError) {
    auto upload = session(18, 0);
    m_server.setReply("3", 200, m_server.cmd3Reply("nRet=1&Config=x"));
    ASSERT_TRUE(upload->SendCMD3(1));
    // An account equal to the uin tells the service nothing new, so it counts like an empty one.
    EXPECT_TRUE(upload->SendCMD4("", "18"));
    EXPECT_TRUE(m_server.requestsOf("4").empty());
    EXPECT_NE(logText().find("无有价值信息，无需发送CMD4"), std::string::npos);

    // nRet 1 still sends without details when there is a description.
    m_server.setReply("4", 500, "");
    // The description forces the request although details were declined. Status 500 then makes the
    // result false, unlike in SendCMD3, where the body counts.
    EXPECT_FALSE(upload->SendCMD4("words", ""));
    const auto sent = m_server.requestsOf("4");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].has("detail1"));
    EXPECT_FALSE(sent[0].has("detail2"));
    EXPECT_NE(logText().find("发送CMD4失败"), std::string::npos);
}

// Both calls return true, so the number of requests on the server is what tells the sent one from
// the skipped one.
TEST_F(UploadTest, Cmd5GoesForOneUinInTen) {
    for (uint32_t uin : {17u, 18u}) {
        auto upload = session(uin, 0);
        // Given here so that the test does not depend on the hardware of the machine it runs on.
        upload->setMachineId(123456);
        EXPECT_TRUE(upload->SendCMD5(1));
    }
    const auto sent = m_server.requestsOf("5");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/cgi-bin/faultpostex");
    EXPECT_EQ(sent[0].field("UIN"), "17");
    // CMD5 builds its own short field list, so the OS and module fields of the other requests must
    // be missing.
    EXPECT_EQ(sent[0].names(), (std::vector<std::string>{"AppName", "AppVer", "Cmd", "MID", "ToolVer", "UIN",
                                                         "UserAction1", "Version"}));
    EXPECT_EQ(sent[0].field("MID"), "123456");
    EXPECT_EQ(sent[0].field("UserAction1"), "1");
}

// Sends nothing and reads the addresses alone, so the session can do without an archive maker.
TEST_F(UploadTest, TheDefaultAddressesAreHttpsAndLoseTheTrailingBlank) {
    SelfCrash crash;
    CCrashPostInfo info;
    ASSERT_TRUE(crash.parse(info, m_tree.root()));
    CUploadSession upload(info, UploadSettings(), nullptr);
    EXPECT_EQ(upload.reportUrl(), "https://crashpost.norvane.com/cgi-bin/crashpost");
    EXPECT_EQ(UploadSettings().cmd5Url, "https://crashpost.norvane.com/cgi-bin/faultpostex");
    EXPECT_EQ(std::string(kInternalReportUrl), "https://crashpost.norvane.com/cgi-bin/crashpost");
    // Blanks and a tab around the address check the trimming at both ends.
    setenv("CRASHPOST_REPORT_URL", " http://127.0.0.1:1/cgi-bin/crashpost \t", 1);
    EXPECT_EQ(UploadSettings::fromEnvironment().reportUrl, "http://127.0.0.1:1/cgi-bin/crashpost");
    // Removed again because the environment is shared with the tests that follow.
    unsetenv("CRASHPOST_REPORT_URL");
    EXPECT_EQ(UploadSettings::fromEnvironment().rc4Key, kDefaultUploadRc4Key);
}

// The service over TLS as the tool meets it in production: a certificate
// from an authority the system trusts is taken; one from another
// authority, or for another host, is refused before a byte of the report
// leaves (curl's 60, "peer failed verification").
TEST_F(UploadTest, ReportsGoOverTlsOnlyToAServiceWithAVerifiedCertificate) {
    const test_support::TlsVerificationTable table("crashpost.elsewhere.example");
    for (const auto& c : table.cases()) {
        SCOPED_TRACE(c.name);
        // Each case has its own server, since the certificate belongs to the listener.
        crash_server::CrashServer service(c.identity);
        ASSERT_GT(service.port(), 0);
        ASSERT_EQ(service.url("/").compare(0, 8, "https://"), 0);
        service.setReply("3", 200, service.cmd3Reply("nRet=0&Config=x"));
        m_archives[0x860] = "mid archive";
        m_service = &service;
        auto upload = session(5, 0);
        // Counted beforehand because the log still holds the lines of earlier cases.
        const size_t refusedBefore = test_support::occurrences(logText(), "curl code 60,");
        EXPECT_EQ(upload->SendCMD3(1), c.accepted);
        // After a refused CMD3, nRet is still 0, so CMD4 is attempted with details and has to be
        // refused on its own.
        EXPECT_EQ(upload->SendCMD4("words", ""), c.accepted);
        // Without this a refused case would also pass if the tool had not connected at all.
        EXPECT_GE(service.connections(), 2u);  // the tool reached it each time
        if (c.accepted) {
            ASSERT_EQ(service.requestsOf("4").size(), 1u);
            EXPECT_EQ(service.requestsOf("4")[0].decodedField("detail2"), "mid archive");
        } else {
            EXPECT_TRUE(service.requests().empty());
            // One line for CMD3 and one for CMD4.
            EXPECT_EQ(test_support::occurrences(logText(), "curl code 60,"), refusedBefore + 2);
        }
        upload.reset();
        // `service` ends with this pass of the loop, so the pointer must not keep its address.
        m_service = &m_server;
    }
}

TEST_F(UploadTest, AServerThatNeverAnswersEndsAtTheTimeOut) {
    // Called for its side effect of filling m_info; the requests go through `held`, which has a
    // shorter time-out.
    auto upload = session(5, 0);
    m_server.holdReplies(true);
    UploadSettings settings;
    settings.reportUrl = m_server.url("/cgi-bin/crashpost");
    settings.totalTimeoutMs = 300;
    CUploadSession held(*m_info, settings, nullptr);
    // The total time-out of 300 ms ends the exchange, so it counts as unanswered and the done flag
    // stays false.
    EXPECT_FALSE(held.SendCMD3(1));
    EXPECT_FALSE(held.cmd3Done());
    EXPECT_NE(logText().find("发送CMD3失败"), std::string::npos);
    // Lets the waiting request go before the fixture takes the server down.
    m_server.releaseHeld();
}

}  // namespace

namespace {

// The result lists the items without a separator, then ";" and the summed score. "a2" alone scores
// 10, so "a2j2;30" means that j2 adds 20. With no match the text is empty, not ";0".
TEST(NetBar, ScanGivesItemsAndScore) {
    size_t entries = 0;
    for (char c = 'a'; c <= 'z'; ++c) entries += crashpost::NetBarEntries(c).size();
    EXPECT_EQ(entries, 172u + 1u) << "the table and the m6 entry";
    const struct {
        std::vector<std::string> names;
        const char* text;
    } cases[] = {
        {{"bash", "BarClientView.exe", "adsec.exe"}, "B3;20"},
        {{"ap.exe", "jw.exe"}, "a2j2;30"},
        {{"ap.exe"}, "a2;10"},
        {{"mvgameloader.exe"}, "m6;20"},
        {{"cfgcli.exe", "rzxsvc.exe"}, "c0r14;30"},  // a publisher entry counts 10 only
        {{"9ap.exe", "_ap.exe", "", "ap"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& n : c.names) joined += n + " ";
        EXPECT_EQ(crashpost::ScanNetBarNames(c.names), c.text) << joined;
    }
}

// Pid 31 must come before 200, which an ordering by text would reverse. The " (deleted)" suffix is
// removed from the name, and "self" is passed over because it is not a number.
TEST(NetBar, ProcessNamesComeFromTheExeLinksInPidOrder) {
    morva::platform::testing::TempTree tree;
    const struct {
        const char* pid;
        const char* target;
    } links[] = {{"200", "/opt/cafe/jw.exe"}, {"31", "/opt/cafe/ap.exe (deleted)"}, {"self", "/bin/x"}};
    for (const auto& l : links) {
        tree.mkdir(l.pid);
        // The targets need not exist, as the name is taken from the link's text.
        ASSERT_EQ(symlink(l.target, tree.path(std::string(l.pid) + "/exe").c_str()), 0);
    }
    tree.mkdir("77");  // a process whose link cannot be read
    EXPECT_EQ(crashpost::ProcessExecutableNames(tree.root()), (std::vector<std::string>{"ap.exe", "jw.exe"}));
    EXPECT_EQ(crashpost::ScanNetBarProcesses(tree.root()), "a2j2;30");
    EXPECT_EQ(crashpost::ScanNetBarProcesses(tree.path("missing")), "");
}

}  // namespace

namespace {

// `address` may be shorter than the record's array, and the bytes after it keep their defaults. It
// must not be longer, because std::copy does not check.
crashpost::MacAdapterRecord adapter(const char* description, std::initializer_list<uint8_t> address) {
    crashpost::MacAdapterRecord r;
    r.description = description;
    std::copy(address.begin(), address.end(), r.address);
    return r;
}

// Filtering comes first, then the smallest address wins among what is left. In the first case the
// wireless adapter has the smaller address, 0x01, yet 0x50 is chosen. A list of nothing but
// virtual or loopback adapters still yields one.
TEST(MachineId, TheWiredSmallestAdapterIsChosen) {
    const struct {
        std::vector<crashpost::MacAdapterRecord> records;
        uint8_t firstByte;  // of the chosen address
    } cases[] = {
        {{adapter("iwlwifi wireless", {0x01}), adapter("e1000e", {0x50})}, 0x50},
        {{adapter("e1000e", {0x30}), adapter("igb", {0x20})}, 0x20},
        {{adapter("virtual", {0x42})}, 0x42},
        {{adapter("virtual loopback", {0}), adapter("r8169", {0x70})}, 0x70},
        {{adapter("vmware", {0x10}), adapter("e1000e wireless", {0x60}), adapter("ath wireless", {0x61})},
         0x60},
        {{adapter(" loopback", {0x11}), adapter(" loopback", {0x12})}, 0x11},  // no filter empties the list
        {{adapter("e1000e", {0x30}), adapter("e1000e", {0x30})}, 0x30},
    };
    for (const auto& c : cases) {
        // A copy, since both functions change the list and the failure message below needs the
        // original.
        std::vector<crashpost::MacAdapterRecord> records = c.records;
        crashpost::FilterAdapters(records);
        crashpost::ChooseAdapter(records);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].address[0], c.firstByte) << c.records[0].description;
    }
    // The text covers eight address bytes, so six given bytes end in "0000".
    EXPECT_EQ(crashpost::MacText(adapter("", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E})), "001A2B3C4D5E0000");
}

TEST(MachineId, SysfsFactsGiveAStableIdBelowTwoToTheTwentyEight) {
    morva::platform::testing::TempTree tree;
    tree.mkdir("sys/block/sda/device");
    // The padding and the line break must not reach the id, as the check of ReadDiskModel below
    // shows.
    tree.write("sys/block/sda/device/model", "Samsung SSD 870   \n");
    tree.mkdir("sys/block/loop0/device");
    tree.write("sys/block/loop0/device/model", "loop\n");
    for (const char* nic : {"eth0", "wlan0"}) {
        tree.mkdir(std::string("sys/class/net/") + nic + "/device");
        tree.write(std::string("sys/class/net/") + nic + "/type", "1\n");
    }
    tree.write("sys/class/net/eth0/address", "00:1a:2b:3c:4d:5e\n");
    tree.write("sys/class/net/wlan0/address", "00:00:00:00:00:01\n");
    // This directory marks wlan0 as wireless. It has the smaller address, so eth0 can be chosen
    // only if the filter works.
    tree.mkdir("sys/class/net/wlan0/wireless");
    EXPECT_EQ(crashpost::ReadDiskModel(tree.root()), "Samsung SSD 870");
    std::vector<crashpost::MacAdapterRecord> records = crashpost::ReadAdapters(tree.root(), nullptr);
    ASSERT_EQ(records.size(), 2u);
    crashpost::FilterAdapters(records);
    crashpost::ChooseAdapter(records);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "eth0");
    std::string digest;
    const uint32_t id =
        crashpost::MachineIdOf("Samsung SSD 870", "CPU", crashpost::MacText(records[0]), &digest);
    // 268435456 is two to the power of 28.
    EXPECT_LT(id, 268435456u);
    EXPECT_EQ(id, crashpost::MachineIdOf("Samsung SSD 870", "CPU", "001A2B3C4D5E0000"));
    EXPECT_EQ(digest.size(), 32u);
    // MD5 of nothing folds to a fixed number.
    std::string empty;
    crashpost::MachineIdOf("", "", "", &empty);
    EXPECT_EQ(empty, "D41D8CD98F00B204E9800998ECF8427E");
    // Runs on the real machine, where no value can be expected, only that two calls agree.
    EXPECT_EQ(crashpost::GenerateMachineId(), crashpost::GenerateMachineId());
}

}  // namespace
