#include "tests/peers/relay_proxy/proxy_request.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The proxy must wait for a request split across reads and drop a
// connection whose first bytes are not a request.
TEST(ProxyRequestReader, WaitsForMissingBytesAndRefusesForeignOnes) {
    // Code 1 to 10.1.2.3, text "hi", payload "k=v" (checksum 4B 7A).
    const std::vector<uint8_t> req = {0xFC, 0xCF, 0x01, 0x00, 0x30, 0x02, 0x00, 0x03, 0x00, 0x01, 0x4B, 0x7A,
                                      0x0A, 0x01, 0x02, 0x03, 0x68, 0x69, 0x00, 0x03, 0x6B, 0x3D, 0x76};
    relay_proxy::ProxyRequest r;
    size_t used = 0;
    for (size_t n = 0; n < req.size(); ++n)
        ASSERT_EQ(relay_proxy::readProxyRequest(req.data(), n, r, &used),
                  relay_proxy::RequestParse::kNeedMore)
            << n;
    std::vector<uint8_t> more = req;
    more.push_back(0x99);
    ASSERT_EQ(relay_proxy::readProxyRequest(more.data(), more.size(), r, &used),
              relay_proxy::RequestParse::kComplete);
    EXPECT_EQ(used, req.size());
    EXPECT_TRUE(r.checksumOk);
    EXPECT_EQ(r.text, "hi");

    std::vector<uint8_t> badSum = req;
    badSum[11] ^= 1;
    ASSERT_EQ(relay_proxy::readProxyRequest(badSum.data(), badSum.size(), r, &used),
              relay_proxy::RequestParse::kComplete);
    EXPECT_FALSE(r.checksumOk);

    const std::vector<std::vector<uint8_t>> foreign = {
        {'G', 'E', 'T'}, {0xFC, 0xCF, 0x02}, {0xFC, 0xCF, 0x01, 0x01}, {0xFC, 0xCF, 0x01, 0x00, 0x31}};
    for (const auto& f : foreign)
        EXPECT_EQ(relay_proxy::readProxyRequest(f.data(), f.size(), r, &used),
                  relay_proxy::RequestParse::kMalformed);
    // Payload length given twice must agree.
    std::vector<uint8_t> mismatch = req;
    mismatch[19] = 0x04;
    EXPECT_EQ(relay_proxy::readProxyRequest(mismatch.data(), mismatch.size(), r, &used),
              relay_proxy::RequestParse::kMalformed);
}

}  // namespace
