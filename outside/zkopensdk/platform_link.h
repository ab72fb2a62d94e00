#pragma once

// The stand-in SDK's line to the ZK platform it simulates: every SDK
// request is one HTTP POST to the platform, and the notifications come from
// a long poll. The platform's address is the environment setting
// ZKOPENSDK_PLATFORM_URL ("http://127.0.0.1:<port>"); without it every call
// fails with E_FAIL.
//
// Wire form (JSON):
//   POST <base>/sdk/<Operation>, body: the request's values
//       {"<name>": <value>, ...}
//   answer {"hr": <int>, "result": {<values>}}; "result" is optional.
//   GET <base>/sdk/events?after=<seq>
//   answer {"events": [{"seq": <int>, "type": <int>, "data": {<values>} | null}, ...]}
// A value is {"i": <int>}, {"s": "<UTF-8 text>"}, {"b": "<hex bytes>"} or
// {"a": [{<values>} | null, ...]}.
//
// An answer nested deeper than 512 levels is no answer (as text that is not
// JSON). Everything the platform sends is checked before use: values per object,
// items per array, nesting, buffer and text sizes and events per answer are
// bounded below; a value outside them, of an unknown form or a wrong type is
// left out, so the SDK hands the account exactly what a damaged SDK would.
//
// Threads: any thread; calls run on the caller's thread. cancel() from any
// thread ends calls in flight and refuses later ones.

#include "outside/zkopensdk/sdk_data.h"

#include "outside/corekit/http.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zkopensdk {

constexpr const char* kPlatformUrlVariable = "ZKOPENSDK_PLATFORM_URL";
constexpr size_t kMaxValuesPerObject = 64;
constexpr size_t kMaxArrayItems = 256;
constexpr int kMaxNesting = 4;
constexpr size_t kMaxBufferBytes = size_t{1} << 20;
constexpr size_t kMaxTextBytes = size_t{64} << 10;
constexpr size_t kMaxEventsPerPoll = 64;

struct PlatformEvent {
    int64_t seq = 0;
    long type = 0;
    SdkData* data = nullptr;  // one reference owned by the receiver; may be null
};

class PlatformLink {
public:
    PlatformLink();
    ~PlatformLink();
    PlatformLink(const PlatformLink&) = delete;
    PlatformLink& operator=(const PlatformLink&) = delete;

    bool configured() const { return !m_base.empty(); }

    // The platform's answer to one request; E_FAIL when it cannot be
    // reached or answers no JSON object. result (when not null) receives a
    // new data object of the answer's "result" values, or null.
    HRESULT call(const std::string& operation, SdkData* request, SdkData** result);

    // The events after `after`; false when the platform cannot be reached.
    bool poll(int64_t after, std::vector<PlatformEvent>& events);

    void cancel() { m_cancel.cancel(); }
    // Takes calls again after cancel().
    void reset() { m_cancel.reset(); }

private:
    std::string m_base;
    corekit::HttpCancel m_cancel;
};

}  // namespace zkopensdk
