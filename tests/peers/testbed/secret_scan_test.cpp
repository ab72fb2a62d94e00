#include "tests/peers/testbed/secret_scan.h"

#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using morva::platform::testing::TempTree;

std::string utf16le(const std::string& text) {
    std::string out;
    for (char c : text) out += std::string(1, c) + '\0';
    return out;
}

// Each file holds one secret in one form, inside other bytes; the scan names
// each with its form, and nothing else. The encoded texts are written out
// here rather than made with the scanner's own encoders.
TEST(SecretScan, FindsEachFormAnywhereInAnyFile) {
    const std::string key = "5f0c1e9a7b3d42c8a6e1f0b9d27c4e13";
    const std::string token = "tok/en+with spaces&=";
    // Base64 of "a" + key and of "ab" + key: the key one and two bytes into
    // a longer text.
    const std::string keyBase64Shift1 = "YTVmMGMxZTlhN2IzZDQyYzhhNmUxZjBiOWQyN2M0ZTEz";
    const std::string keyBase64Shift2 = "YWI1ZjBjMWU5YTdiM2Q0MmM4YTZlMWYwYjlkMjdjNGUxMw==";
    const std::string keyHex = "3566306331653961376233643432633861366531663062396432376334653133";
    std::string keyHexUpper = keyHex;
    for (char& c : keyHexUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    TempTree tree;
    struct Case {
        const char* file;
        std::string content;
        size_t secret;  // index into {key, token}
        const char* form;
    } cases[] = {
        {"cache/Cache/0a1b_0", "HTTP/1.1 200\r\n\r\n{\"session_key\":\"" + key + "\"}", 0, "plain"},
        {"storage/a.json", "{\"blob\":\"" + keyBase64Shift1 + "\"}", 0, "base64"},
        {"storage/b64", keyBase64Shift2, 0, "base64"},
        {"hex.txt", "id=" + keyHex + "...", 0, "hex"},
        {"upper.hex", "KEY:" + keyHexUpper, 0, "hex"},
        {"deep/er/folder/token.url", "GET /?t=tok%2Fen%2Bwith%20spaces%26%3D HTTP/1.1", 1, "URL-encoded"},
        {"utf16.db", "\xff\xfe" + utf16le("token=" + token), 1, "UTF-16"},
    };
    std::set<std::tuple<std::string, size_t, std::string>> expected;
    for (const Case& c : cases) {
        tree.write(c.file, c.content);
        if (c.form) expected.insert({c.file, c.secret, c.form});
    }
    // Across the edge of a read block: the first half in one block, the
    // rest in the next.
    std::string big(1 << 20, 'z');
    big.replace(big.size() - 10, std::string::npos, key.substr(0, 10));
    big += key.substr(10) + std::string(5000, 'z');
    tree.write("cache/big_1", big);
    expected.insert({"cache/big_1", 0, "plain"});

    // Not found: an encrypted copy, a link to a file that holds the key,
    // a pipe (which would block a reader) and the key cut short.
    std::string sealed = key;
    for (char& c : sealed) c = static_cast<char>(c ^ 0x5a);
    tree.write("data.db", "{\"sesssionKey\":\"" + sealed + "\"}");
    TempTree outside;
    outside.write("secret.txt", key);
    tree.link("linked.txt", outside.path("secret.txt"));
    tree.mkdir("runtime");
    ASSERT_EQ(mkfifo(tree.path("runtime/pipe").c_str(), 0600), 0);
    tree.write("short.txt", key.substr(0, key.size() - 1));

    const testbed::SecretScanResult scan = testbed::findSecrets(tree.root(), {key, token, ""});
    EXPECT_TRUE(scan.unread.empty()) << scan.unread.front();
    std::set<std::tuple<std::string, size_t, std::string>> got;
    for (const auto& f : scan.findings) got.insert({f.file, f.secret, f.form});
    EXPECT_EQ(got, expected);
    // The regular files: the cases, the big one, data.db and short.txt.
    EXPECT_EQ(scan.filesRead, std::size(cases) + 3);
}

// The forms themselves: every form differs from the others, and a secret
// whose URL-encoded form is itself has that form once.
TEST(SecretScan, FormsAreDistinctAndNeverEmpty) {
    for (const std::string secret : {"a", "ab", "abc", "0123456789abcdef", "a b/c"}) {
        SCOPED_TRACE(secret);
        const auto forms = testbed::secretForms(secret);
        std::set<std::string> bytes;
        for (const auto& f : forms) {
            EXPECT_FALSE(f.bytes.empty()) << f.name;
            EXPECT_TRUE(bytes.insert(f.bytes).second) << f.name;
        }
        EXPECT_EQ(forms.front().name, "plain");
    }
    EXPECT_TRUE(testbed::secretForms("").empty());
}

}  // namespace
