#include "crashpost/base/publisher_check.h"

#include "platform/codesign/cms_signing_test_support.h"
#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using morva::platform::codesign::testing::signDetached;

class PublisherCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!CODESIGN_PINS_TEST_CA) GTEST_SKIP() << "a release root is pinned";
    }
    // A module file, signed by `leaf` of the test CA unless it is empty.
    std::string module(const std::string& name, const std::string& leaf) {
        const std::string content =
            "\x7f"
            "ELF module " +
            name;
        m_tree.write(name, content);
        if (!leaf.empty()) m_tree.write(name + ".p7s", signDetached(CODESIGN_TEST_CA, leaf, content));
        return m_tree.path(name);
    }
    morva::platform::testing::TempTree m_tree;
};

TEST_F(PublisherCheckTest, KnownPublishersPassAndOthersAreNamed) {
    struct Case {
        const char* leaf;  // "" unsigned
        bool trusted;      // getTrustedSigner
        bool known;        // isTrustedPublisherModule
        const char* name;  // the signer name afterwards
    };
    const Case cases[] = {
        {"maker_signer", true, true, "Norvane Test Code Signing"},
        {"microsoft_signer", true, true, "Microsoft Corporation"},  // any case passes
        {"other_publisher", true, false, "Elsewhere Tools Ltd"},    // trusted, unknown: the name is filled
        {"stranger_signer", false, false, "unchanged"},             // a root nobody pinned
        {"", false, false, "unchanged"},                            // no signature
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = module("lib" + std::to_string(n++) + ".so", c.leaf);
        std::string name = "unchanged";
        EXPECT_EQ(crashpost::getTrustedSigner(path, name), c.trusted) << c.leaf;
        name = "unchanged";
        EXPECT_EQ(crashpost::isTrustedPublisherModule(path, name), c.known) << c.leaf;
        EXPECT_EQ(name, c.name) << c.leaf;
    }
    // A module changed after signing is no longer trusted.
    const std::string path = module("changed.so", "maker_signer");
    m_tree.write("changed.so",
                 "\x7f"
                 "ELF module changed.sO");
    std::string name = "unchanged";
    EXPECT_FALSE(crashpost::isTrustedPublisherModule(path, name));
    EXPECT_EQ(name, "unchanged");
}

}  // namespace
