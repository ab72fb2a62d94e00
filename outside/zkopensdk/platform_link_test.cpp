/*
 * Checks the nesting limit on platform answers by running call() and poll() against a local HTTP
 * peer. Each case serves both endpoints a well-formed answer padded to a chosen depth, then
 * expects either the full values or a clean refusal from both.
 */
#include "outside/zkopensdk/platform_link.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/peers/http/http_peer.h"

namespace zkopensdk {
namespace {

// Answers whose object reaches the nesting bound through a member the link
// does not read, or goes one level (or far) past it.
TEST(PlatformLinkTest, AnswersNestedPastTheBoundAreNoAnswers) {
    http_peer::HttpPeer platform;
    ASSERT_TRUE(platform.start());
    ::setenv(kPlatformUrlVariable, platform.baseUrl().c_str(), 1);
    // The link must be made after setenv, because its constructor is where the address is read.
    PlatformLink link;
    ASSERT_TRUE(link.configured());

    auto pad = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        const char* name;
        // 511 arrays inside the answer object make 512 levels, the deepest accepted; 512 arrays
        // make 513 and the whole answer is refused, although hr and result themselves are shallow.
        int padDepth;  // the answer object is one level more
        bool answered;
    } cases[] = {
        {"at the bound", 511, true},
        {"one past", 512, false},
        {"100,000 levels", 100000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform.setReply("/sdk/Op", http_peer::Reply(200, R"({"hr":0,"result":{"n":{"i":5}},"pad":)" +
                                                               pad(c.padDepth) + "}"));
        platform.setReply("/sdk/events",
                          http_peer::Reply(200, R"({"events":[{"seq":1,"type":7,"data":null}],"pad":)" +
                                                    pad(c.padDepth) + "}"));
        SdkData* result = nullptr;
        const HRESULT hr = link.call("Op", nullptr, &result);
        std::vector<PlatformEvent> events;
        const bool polled = link.poll(0, events);
        if (c.answered) {
            EXPECT_EQ(hr, S_OK);
            ASSERT_NE(result, nullptr);
            int32_t n = 0;
            EXPECT_EQ(result->GetInt(u"n", &n), S_OK);
            EXPECT_EQ(n, 5);
            EXPECT_TRUE(polled);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].type, 7);
        } else {
            EXPECT_EQ(hr, E_FAIL);
            // A refused answer must leave no partial output, even though its readable members come
            // before or beside the padding.
            EXPECT_EQ(result, nullptr);
            EXPECT_FALSE(polled);
            EXPECT_TRUE(events.empty());
        }
        // The test owns the references that call() and poll() hand out.
        if (result != nullptr) result->Release();
        for (PlatformEvent& event : events)
            if (event.data != nullptr) event.data->Release();
    }
    ::unsetenv(kPlatformUrlVariable);
}

}  // namespace
}  // namespace zkopensdk
