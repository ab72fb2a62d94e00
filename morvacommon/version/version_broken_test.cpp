// Linked with a resource whose root element is not "client".

#include "morvacommon/version/version.h"

#include "gamelink/base/version.h"

#include <gtest/gtest.h>

namespace {

TEST(VersionRecord, BrokenResourceFailsNowAndLater) {
    EXPECT_EQ(readVersionXml(), nullptr);
    EXPECT_EQ(readVersionXml(), nullptr);
    EXPECT_STREQ(version_number_get(), "");
    EXPECT_STREQ(version_name_get(), "");
}

}  // namespace
