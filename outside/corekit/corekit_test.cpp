/*
 * Exercises corekit helper by helper: Base64, text conversion, logging, JSON, RSA, the singleton,
 * lock and message window templates, and the game folder. Most tests feed a table of inputs to one
 * call and compare the results, with SCOPED_TRACE naming the failing row. The RSA tests share one
 * key pair made for the suite and play the key owner's side with OpenSSL directly. Some tests
 * touch process-wide state: the log test installs a writer that fills g_logLines and takes it out
 * again, and the folder test sets XDG_DATA_HOME.
 */
#include "outside/corekit/base64.h"
#include "outside/corekit/corekit_errors.h"
#include "outside/corekit/crit_sec_lock.h"
#include "outside/corekit/json11.h"
#include "outside/corekit/log.h"
#include "outside/corekit/message_map_utils.h"
#include "outside/corekit/path_helper.h"
#include "outside/corekit/rsa.h"
#include "outside/corekit/singleton.h"
#include "outside/corekit/string_convert.h"
#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/encoder.h>
#include <openssl/rsa.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// --- Base64 ---------------------------------------------------------------

struct Base64Case {
    const char* plain;
    const char* encoded;
};

// RFC 4648, section 10.
const Base64Case kBase64Vectors[] = {
    {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

// Runs each vector both ways. The lengths 1 to 6 pass twice through the three cases of a last
// group: two padding signs, one, and none.
TEST(CorekitBase64, EncodesAndDecodesTheRfcVectors) {
    for (const Base64Case& c : kBase64Vectors) {
        SCOPED_TRACE(c.plain);
        char out[16];
        // Without this fill, a zero that happened to be in the buffer could pass for the
        // terminator checked below.
        std::memset(out, 'x', sizeof(out));
        unsigned int outLength = sizeof(out);
        ASSERT_EQ(corekit::base64_encode(reinterpret_cast<const unsigned char*>(c.plain),
                                         std::strlen(c.plain), out, &outLength),
                  corekit::kBase64Ok);
        EXPECT_EQ(std::string(out, outLength), c.encoded);
        EXPECT_EQ(out[outLength], '\0');

        unsigned char back[16];
        unsigned int backLength = sizeof(back);
        ASSERT_EQ(corekit::base64_decode(c.encoded, std::strlen(c.encoded), back, &backLength),
                  corekit::kBase64Ok);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), backLength), c.plain);
    }
}

TEST(CorekitBase64, RefusesShortBuffersAndBadText) {
    // The remaining 12 bytes are zero. 16 bytes make (16 + 2) / 3 * 4 = 24 characters, so a
    // capacity of 24 succeeds without a terminator and 23 is refused.
    const unsigned char digest[16] = {0xde, 0xad, 0xbe, 0xef};
    char out[24];  // exactly the 24 characters, no room for the zero
    unsigned int outLength = sizeof(out);
    EXPECT_EQ(corekit::base64_encode(digest, 16, out, &outLength), corekit::kBase64Ok);
    EXPECT_EQ(outLength, 24u);
    outLength = 23;
    EXPECT_EQ(corekit::base64_encode(digest, 16, out, &outLength), corekit::kBase64ErrNoSpace);
    EXPECT_EQ(corekit::base64_encode(nullptr, 16, out, &outLength), corekit::kBase64ErrBadArgument);

    // In order: a length that is not a multiple of 4, a character outside the alphabet, three
    // padding signs where at most two count, padding at the front, and padding before the last
    // character.
    const char* const bad[] = {"Zm9", "Zm9v!A==", "Z===", "=Zm9", "Zm=v"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        unsigned char back[16];
        unsigned int backLength = sizeof(back);
        EXPECT_LT(corekit::base64_decode(text, std::strlen(text), back, &backLength), 0);
    }
    unsigned char small[5];
    unsigned int smallLength = sizeof(small);
    // Eight characters without padding decode to 6 bytes, one more than fits.
    EXPECT_EQ(corekit::base64_decode("Zm9vYmFy", 8, small, &smallLength), corekit::kBase64ErrNoSpace);
}

// --- Text conversion ---------------------------------------------------------

TEST(CorekitText, ChineseAndOtherScriptsRoundTrip) {
    // 65001 is the Windows code page number of UTF-8, so both conversions here run between UTF-8
    // and wide text.
    const std::string texts[] = {
        "", "plain ascii",
        "\xe4\xba\x91\xe6\xb8\xb8\xe6\x88\x8f\xe5\xae\xa2\xe6\x88\xb7\xe7\xab\xaf",    // 云游戏客户端
        "MORVA\xe4\xba\x91\xe6\xb8\xb8\xe6\x88\x8f / caf\xc3\xa9 / \xf0\x9f\x8e\xae",  // mixed, with U+1F3AE
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        std::wstring wide = corekit::ANSIToUnicode(text, 65001);
        EXPECT_EQ(corekit::UnicodeToANSI(wide, 65001), text);
    }
    // The round trip alone would also pass if both directions shared a mistake, so this pins the
    // wide form itself: one unit for each of the two characters, even for U+1F3AE.
    EXPECT_EQ(corekit::ANSIToUnicode("\xe4\xba\x91\xf0\x9f\x8e\xae", 65001),
              std::wstring(L"\u4e91\U0001F3AE"));
}

TEST(CorekitText, SurrogatePairsAndInvalidInput) {
    // A wide text carrying UTF-16 surrogates (as copied from a UTF-16 source).
    std::wstring pair = {static_cast<wchar_t>(0xD83C), static_cast<wchar_t>(0xDFAE)};
    // The two halves join to one character: 0x10000 + (0x3C << 10) + 0x3AE = 0x1F3AE, written as
    // four UTF-8 bytes.
    EXPECT_EQ(corekit::UnicodeToANSI(pair, 65001), "\xf0\x9f\x8e\xae");
    // A low surrogate with no high one before it becomes U+FFFD, which is ef bf bd in UTF-8, and
    // the letters around it survive.
    std::wstring lone = {L'a', static_cast<wchar_t>(0xDC00), L'b'};
    EXPECT_EQ(corekit::UnicodeToANSI(lone, 65001),
              "a\xef\xbf\xbd"
              "b");

    struct Case {
        const char* utf8;
        std::wstring wide;
    };
    // Pins how many U+FFFD come out as well as that they do: a cut, surrogate or out-of-range
    // sequence gives one, the overlong form one per byte. Some literals are split because a hex
    // escape would otherwise take the following a or b as another digit.
    const Case bad[] = {
        {"a\xff"
         "b",
         L"a\uFFFDb"},            // never a UTF-8 byte
        {"\xe4\xba", L"\uFFFD"},  // cut short at the end
        {"\xe4\xba"
         "a",
         L"\uFFFDa"},                     // cut short by an ASCII byte
        {"\xc0\xaf", L"\uFFFD\uFFFD"},    // overlong form of "/"
        {"\xed\xa0\x80", L"\uFFFD"},      // an encoded surrogate
        {"\xf4\x90\x80\x80", L"\uFFFD"},  // above U+10FFFF
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(corekit::ANSIToUnicode(c.utf8, 65001), c.wide);
    }
}

TEST(CorekitText, UrlEncodingAndSplitting) {
    // A blank becomes %20 rather than '+', the slash is escaped too, and a character outside ASCII
    // is escaped byte by byte. The marks ~ - . _ stay as they are.
    EXPECT_EQ(corekit::UrlEncodeString("a b&c=d/\xe4\xba\x91~-._"), "a%20b%26c%3Dd%2F%E4%BA%91~-._");
    struct Case {
        const char* text;
        const char* separator;
        std::vector<std::string> parts;
    };
    // Empty parts at either end are kept, so "x1080" still gives two parts and a caller can tell
    // which side is missing. An empty text gives no part at all, and an empty separator gives the
    // text whole.
    const Case cases[] = {
        {"1920x1080", "x", {"1920", "1080"}},
        {"x1080", "x", {"", "1080"}},
        {"1920x", "x", {"1920", ""}},
        {"1920", "x", {"1920"}},
        {"a--b--c", "--", {"a", "b", "c"}},
        {"", "x", {}},
        {"abc", "", {"abc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(corekit::string_util::splitStringA(c.text, c.separator), c.parts);
    }
}

// --- JSON ---------------------------------------------------------------

// --- Log ------------------------------------------------------------------

std::vector<std::pair<int, std::string>> g_logLines;
// The writer is handed only a level and a line, so the lines have to be gathered in a global. The
// text is copied into a std::string, so nothing here depends on how long the pointer stays valid.
void keepLogLine(int level, const char* line) { g_logLines.emplace_back(level, line); }

// Expects three kept lines out of four calls: the last one comes after the writer is removed.
TEST(CorekitLog, WideLinesReachTheWriterAsUtf8InfoLines) {
    g_logLines.clear();
    corekit::SetLogWriter(keepLogLine);
    corekit::CG_LOG_INFOW(L"download speed. Current= %dbps, Max= %dbps,Min=%dbps", 8000, 16000, -1);
    corekit::CG_LOG_INFOW(L"host %ls", L"\u6d4b\u901f.example");
    // Far beyond the bound: cut, never lost, never past the buffer.
    const std::wstring longText(3 * corekit::kMaxLogLineUnits, L'x');
    corekit::CG_LOG_INFOW(L"%ls", longText.c_str());
    corekit::SetLogWriter(nullptr);
    corekit::CG_LOG_INFOW(L"to stderr %d", 1);  // no writer: not kept

    ASSERT_EQ(g_logLines.size(), 3u);
    EXPECT_EQ(g_logLines[0],
              std::make_pair(corekit::kLogLevelInfo,
                             std::string("download speed. Current= 8000bps, Max= 16000bps,Min=-1bps")));
    EXPECT_EQ(g_logLines[1].second, "host \xe6\xb5\x8b\xe9\x80\x9f.example");
    // The text is plain ASCII, one byte per character, so the byte count can be compared with a
    // bound given in units.
    EXPECT_LT(g_logLines[2].second.size(), corekit::kMaxLogLineUnits);
    // Nothing but x may be left, so a cut line carries no stray bytes and no added mark.
    EXPECT_EQ(g_logLines[2].second.find_first_not_of('x'), std::string::npos);
}

TEST(CorekitJson, ReadsMembersAndAnswersForMissingOnes) {
    // Preset to show that a successful parse clears the text, since callers tell success from
    // failure by err being empty.
    std::string err = "stale";
    json11::Json json = json11::Json::parse(
        R"({"code":0,"big":3000000000,"neg":-3000000000,"ratio":3.9,"text":"\u4e91","list":[1,{"a":true}],"nil":null})",
        err);
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_TRUE(json.is_object());
    EXPECT_TRUE(json["code"].is_number());
    EXPECT_EQ(json["code"].int_value(), 0);
    // int_value holds numbers beyond the int range at its limits instead of wrapping, and cuts 3.9
    // to 3. number_value still gives 3000000000 in full.
    EXPECT_EQ(json["big"].int_value(), INT_MAX);
    EXPECT_EQ(json["neg"].int_value(), INT_MIN);
    EXPECT_DOUBLE_EQ(json["big"].number_value(), 3000000000.0);
    EXPECT_EQ(json["ratio"].int_value(), 3);
    // The literal is raw, so the parser itself sees the backslash escape and has to turn it into
    // UTF-8.
    EXPECT_EQ(json["text"].string_value(), "\xe4\xba\x91");
    EXPECT_TRUE(json["list"][1]["a"].bool_value());
    EXPECT_TRUE(json["nil"].is_null());

    // Missing members, wrong types and indexes out of range read as null.
    EXPECT_TRUE(json["absent"].is_null());
    // Indexing a number gives null instead of failing, so a chain of lookups needs no check at
    // each step.
    EXPECT_TRUE(json["code"]["inner"].is_null());
    EXPECT_TRUE(json["list"][7].is_null());
    EXPECT_EQ(json["text"].int_value(), 0);
    EXPECT_EQ(json["code"].string_value(), "");
    EXPECT_TRUE(json11::Json()["x"].is_null());

    // A value read out stays valid after the document's Json is gone.
    json11::Json inner = json11::Json::parse(R"({"a":{"b":"c"}})", err)["a"];
    EXPECT_EQ(inner["b"].string_value(), "c");
}

TEST(CorekitJson, ParseFailuresSetTheError) {
    // Covers an empty text, an unclosed object, a member without a value, a bare word, and a
    // complete document followed by more text.
    const char* const bad[] = {"", "{", "{\"a\":}", "not json", "{\"a\":1} trailing"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        std::string err;
        json11::Json json = json11::Json::parse(text, err);
        EXPECT_FALSE(err.empty());
        EXPECT_TRUE(json.is_null());
    }
    std::string err;
    EXPECT_TRUE(json11::Json::parse("{/* c */\"a\":1}", err).is_null());
    EXPECT_FALSE(err.empty());
    // The same text parses once COMMENTS is passed. err still holds the failure from the call
    // above, so finding it empty shows that parse resets it.
    EXPECT_EQ(json11::Json::parse("{/* c */\"a\":1}", err, json11::COMMENTS)["a"].int_value(), 1);
    EXPECT_TRUE(err.empty());
}

// Checks the limit from both sides. The object around the arrays counts as a level: 511 arrays
// make 512 levels and pass, 512 make 513 and fail.
TEST(CorekitJson, TextNestedPastTheBoundIsAParseFailure) {
    auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        const char* name;
        // The brackets are balanced in each row, so depth is the only reason a parse can fail.
        std::string text;
        bool parses;
    } cases[] = {
        {"at the bound", "{\"a\":" + arrays(511) + "}", true},
        {"one past", "{\"a\":" + arrays(512) + "}", false},
        {"100,000 levels", arrays(100000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        const json11::Json json = json11::Json::parse(c.text, err);
        if (c.parses) {
            EXPECT_TRUE(err.empty()) << err;
            // The text has no blanks, so this also expects dump to add none.
            EXPECT_EQ(json.dump(), c.text);
            EXPECT_TRUE(json["a"].is_array());
        } else {
            // Asks for the message of the bound, so a failure for some other reason does not
            // count.
            EXPECT_NE(err.find("nesting deeper than 512 levels"), std::string::npos) << err;
            EXPECT_TRUE(json.is_null());
        }
    }
}

// --- RSA ---------------------------------------------------------------

class CorekitRsa : public ::testing::Test {
protected:
    // One pair serves all the tests of the suite, as generating an RSA key is slow. 2048 bits make
    // each encrypted block 256 bytes, the size the buffers below are built on.
    static void SetUpTestSuite() { s_key = EVP_RSA_gen(2048); }
    static void TearDownTestSuite() { EVP_PKEY_free(s_key); }

    static std::string publicPem(bool pkcs1) {
        // "type-specific" is the PKCS #1 form, "SubjectPublicKeyInfo" the other.
        OSSL_ENCODER_CTX* encoder = OSSL_ENCODER_CTX_new_for_pkey(
            s_key, EVP_PKEY_PUBLIC_KEY, "PEM", pkcs1 ? "type-specific" : "SubjectPublicKeyInfo", nullptr);
        // A null data pointer makes the encoder allocate the buffer; it is copied into pem before
        // being freed.
        unsigned char* data = nullptr;
        size_t length = 0;
        OSSL_ENCODER_to_data(encoder, &data, &length);
        OSSL_ENCODER_CTX_free(encoder);
        std::string pem(reinterpret_cast<char*>(data), length);
        OPENSSL_free(data);
        return pem;
    }

    // What the key's owner does with what CGRsa sends it.
    static std::string privateDecrypt(const unsigned char* in, size_t length) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(s_key, nullptr);
        EVP_PKEY_decrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        std::vector<unsigned char> out(256);
        // Goes in as the capacity and comes back as the length of the plain text.
        size_t outLength = out.size();
        int ok = EVP_PKEY_decrypt(ctx, out.data(), &outLength, in, length);
        EVP_PKEY_CTX_free(ctx);
        // The marker differs from the texts the tests encrypt, so a failed decryption shows up as
        // a mismatch in the caller.
        return ok == 1 ? std::string(reinterpret_cast<char*>(out.data()), outLength)
                       : std::string("<failed>");
    }

    // What the key's owner sends: data encrypted with its private key.
    static std::vector<unsigned char> privateEncrypt(const std::string& plain) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(s_key, nullptr);
        // With no digest set on the context, signing pads the bytes as given and applies the
        // private key to them, which is the operation that PublicDecrypt undoes.
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        std::vector<unsigned char> out(256);
        size_t outLength = out.size();
        EVP_PKEY_sign(ctx, out.data(), &outLength, reinterpret_cast<const unsigned char*>(plain.data()),
                      plain.size());
        EVP_PKEY_CTX_free(ctx);
        out.resize(outLength);
        return out;
    }

    // Owned by the suite: set before its first test and freed after its last.
    static EVP_PKEY* s_key;
};

EVP_PKEY* CorekitRsa::s_key = nullptr;

// Encrypts with CGRsa and decrypts with the private key, once for each way of writing the public
// key in PEM. The owner's side does not go through CGRsa, so a mistake there cannot cancel itself
// out.
TEST_F(CorekitRsa, EncryptsForTheKeyOwnerWithEitherPemForm) {
    const std::string plain = "0123456789ABCDEF0123456789ABCDEF0123456789abcdef0123456789abcdef";  // 64 bytes
    for (bool pkcs1 : {false, true}) {
        SCOPED_TRACE(pkcs1 ? "RSA PUBLIC KEY" : "PUBLIC KEY");
        corekit::CGRsa rsa;
        ASSERT_TRUE(rsa.Init(publicPem(pkcs1).c_str()));
        unsigned char out[256];
        unsigned int outLength = sizeof(out);
        ASSERT_TRUE(rsa.PublicEncrypt(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out,
                                      outLength));
        // The result has the size of the key however short the input is; here 64 bytes become 256.
        EXPECT_EQ(outLength, 256u);
        EXPECT_EQ(privateDecrypt(out, outLength), plain);
    }
}

TEST_F(CorekitRsa, RecoversWhatTheOwnerEncrypted) {
    corekit::CGRsa rsa;
    ASSERT_TRUE(rsa.Init(publicPem(false).c_str()));
    std::vector<unsigned char> cipher = privateEncrypt("server half of the key");
    unsigned char out[64];
    // Fills the buffer with a nonzero byte, so the string comparison below holds only if
    // PublicDecrypt leaves a zero after the 22 characters.
    std::memset(out, 0x55, sizeof(out));
    ASSERT_TRUE(rsa.PublicDecrypt(cipher.data(), cipher.size(), out, sizeof(out)));
    EXPECT_STREQ(reinterpret_cast<char*>(out), "server half of the key");

    // Less than the 22 bytes of the text, so the call has to refuse rather than cut it.
    unsigned char small[10];
    EXPECT_FALSE(rsa.PublicDecrypt(cipher.data(), cipher.size(), small, sizeof(small)));
    // One flipped bit changes the whole recovered block, so its padding no longer fits and the
    // call fails.
    cipher[5] ^= 1;
    EXPECT_FALSE(rsa.PublicDecrypt(cipher.data(), cipher.size(), out, sizeof(out)));
}

// Goes through the refusals on one object, whose state changes on the way: no key, two failed Init
// calls, a good key, and no key again after UnInit. The failed calls must not keep the later Init
// from working.
TEST_F(CorekitRsa, RefusesWhatItCannotDoSafely) {
    corekit::CGRsa rsa;
    unsigned char out[256];
    unsigned int outLength = sizeof(out);
    const unsigned char in[4] = {1, 2, 3, 4};
    EXPECT_FALSE(rsa.PublicEncrypt(in, 4, out, outLength));  // no key yet
    EXPECT_FALSE(rsa.Init(nullptr));
    // The PEM frame is right but its content is no key, so finding the header line is not enough
    // for Init.
    EXPECT_FALSE(rsa.Init("-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n"));
    ASSERT_TRUE(rsa.Init(publicPem(false).c_str()));

    outLength = 255;  // below the key size
    EXPECT_FALSE(rsa.PublicEncrypt(in, 4, out, outLength));
    // Restored so that the calls below cannot fail merely for lack of room.
    outLength = sizeof(out);
    // Only a public key was loaded, so there is no private key to use.
    EXPECT_FALSE(rsa.PublicEncrypt(in, 4, out, outLength, /*usePrivateKey=*/true));
    // This padding takes at least 11 bytes, so 256 - 11 = 245 is the most a block can carry; 246
    // is one too many.
    std::vector<unsigned char> tooLong(256 - 10, 'a');  // over the key size minus 11
    EXPECT_FALSE(rsa.PublicEncrypt(tooLong.data(), tooLong.size(), out, outLength));
    rsa.UnInit();
    EXPECT_FALSE(rsa.PublicEncrypt(in, 4, out, outLength));
}

// --- Header templates ---------------------------------------------------------

class Counted : public corekit::CSingleton<Counted> {
    // The constructor is protected, so the base template needs this to build the object.
    friend class corekit::CSingleton<Counted>;

public:
    // Counts constructor runs. It is atomic so that a faulty singleton, built by several threads
    // at once, would still be counted right.
    static std::atomic<int> built;

protected:
    Counted() {
        ++built;
        std::this_thread::yield();  // widen the window in which others arrive
    }
};
std::atomic<int> Counted::built{0};

// Starts 16 threads that spin until go is set, so that their first calls of instance() fall close
// together, then checks that one object was built and that all of them got it.
TEST(CorekitTemplates, SingletonIsBuiltOnceForRacingThreads) {
    std::vector<std::thread> threads;
    // Sized before the threads start: each one writes its own element, so no lock is needed and
    // nothing moves meanwhile.
    std::vector<Counted*> seen(16, nullptr);
    std::atomic<bool> go{false};
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[i] = Counted::instance();
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(Counted::built.load(), 1);
    for (Counted* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(Counted::GetInstance(), seen[0]);
}

// Destructors that end the process with their own code show whether exit
// ran them.
template <corekit::SingletonLifetime kLifetime>
class ExitProbe : public corekit::CSingleton<ExitProbe<kLifetime>, kLifetime> {
    friend class corekit::CSingleton<ExitProbe<kLifetime>, kLifetime>;

public:
    // _Exit ends the process at once with code 3, in place of the 0 that std::exit was given. The
    // exit code thus tells whether the destructor ran.
    ~ExitProbe() override { std::_Exit(3); }

protected:
    ExitProbe() = default;
};

// Each EXPECT_EXIT block runs in a child process, so the exit calls and the singletons built there
// do not touch the test process. Code 0 means the object was left alone at exit, 3 that it was
// destroyed.
TEST(CorekitTemplates, LeakedSingletonOutlivesExitWhileTheDefaultOneIsDestroyed) {
    using Leaked = ExitProbe<corekit::SingletonLifetime::kLeaked>;
    using Destroyed = ExitProbe<corekit::SingletonLifetime::kDestroyedAtExit>;
    EXPECT_EXIT(
        {
            Leaked::instance();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            Destroyed::instance();
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST(CorekitTemplates, CriticalSectionIsRecursiveAndUnlockLeavesEarly) {
    corekit::CCGAutoCriticalSection section;
    std::atomic<bool> entered{false};
    std::thread other;
    {
        // Both guards stay in scope until after the join, so it is the Unlock calls and not the
        // destructors that let the other thread in.
        corekit::CCGCritSecLock<> outer(section);
        corekit::CCGCritSecLock<> inner(section);  // the same thread enters again
        // The section was entered twice, so it takes both calls to free it for another thread.
        inner.Unlock();
        outer.Unlock();
        other = std::thread([&] {
            corekit::CCGCritSecLock<> lock(section);
            entered = true;
        });
        other.join();  // would hang if either lock were still held
    }
    EXPECT_TRUE(entered.load());
}

class Window : public corekit::CMessageMapUtils<Window> {
public:
    // Has to happen here: the mutex, the condition and the vectors are gone before the base
    // class's destructor runs, which would be too late for a handler still using them.
    ~Window() { DestroyMessageWindow(); }
    long OnWindowMessage(unsigned int message, uintptr_t wParam, intptr_t lParam) {
        std::lock_guard<std::mutex> lock(mutex);
        // Packs the message and its arguments into one number. The test keeps wParam below 1000,
        // so it cannot spill into the message part: message 2026 with wParam 10 gives 2026010.
        seen.push_back(message * 1000 + static_cast<unsigned>(wParam) + static_cast<unsigned>(lParam));
        threads.push_back(std::this_thread::get_id());
        cond.notify_all();
        return 1;
    }
    std::mutex mutex;
    std::condition_variable cond;
    // Written on the window's thread and read by the test, so both vectors are touched only with
    // mutex held.
    std::vector<unsigned> seen;
    std::vector<std::thread::id> threads;
};

// Posts 50 messages from the test thread and checks that they arrive in that order, all on one
// thread that is not the poster's. Posting has to fail both before the window is made and after it
// is destroyed.
TEST(CorekitTemplates, MessageWindowDeliversInOrderOnItsThread) {
    Window window;
    EXPECT_FALSE(window.PostWindowMessage(1));  // no window yet
    ASSERT_TRUE(window.CreateMessageWindow());
    std::vector<std::thread> posters;
    for (unsigned i = 0; i < 50; ++i) ASSERT_TRUE(window.PostWindowMessage(2024 + i % 8, i, 0));
    {
        std::unique_lock<std::mutex> lock(window.mutex);
        // The size is tested before the first wait, so messages that were handled earlier are not
        // missed. The limit of 20 seconds turns a lost message into a failure instead of a hang.
        ASSERT_TRUE(
            window.cond.wait_for(lock, std::chrono::seconds(20), [&] { return window.seen.size() == 50; }));
        for (unsigned i = 0; i < 50; ++i) EXPECT_EQ(window.seen[i], (2024 + i % 8) * 1000 + i);
        for (auto id : window.threads) EXPECT_EQ(id, window.threads[0]);
        EXPECT_NE(window.threads[0], std::this_thread::get_id());
    }
    // The destructor of Window calls this again at the end of the test, so it has to cope with a
    // window that is already gone.
    window.DestroyMessageWindow();
    EXPECT_FALSE(window.PostWindowMessage(3));
    EXPECT_FALSE(window.HasMessageWindow());
}

// --- Folders ---------------------------------------------------------------

TEST(CorekitPaths, GameFolderIsMadeForPlainIdsOnly) {
    const morva::platform::testing::TempTree tree;
    const std::string& root = tree.root();
    // Set before the first lookup so that the folder is made inside the temporary tree and not in
    // the user's own data folder. The variable stays set after the test.
    setenv("XDG_DATA_HOME", root.c_str(), 1);

    std::wstring folder = corekit::path_helper::GetMorvaGameFolder("game-42_v1.0");
    std::string expected = std::string(root) + "/norvane/morva/games/game-42_v1.0/";
    EXPECT_EQ(corekit::UnicodeToANSI(folder, 65001), expected);
    struct stat st {};
    // The call has to make the folder, with its missing parents, and not just compose the path.
    EXPECT_EQ(stat(expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // Each of these has to be refused with an empty path: names that are empty or mean a folder
    // itself, separators of either kind, a blank, a line end, and 129 letters, which fail by
    // length alone.
    const std::string unsafe[] = {"", ".", "..", "../x", "a/b", "a\\b", "a b", "id\n", std::string(129, 'a')};
    for (const std::string& id : unsafe) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(corekit::path_helper::GetMorvaGameFolder(id).empty());
    }
}

}  // namespace
