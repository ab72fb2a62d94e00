// The sign-in service's replies are peer bytes: both steps' readers must
// take any text without crashing, and a reply they accept always carries
// what the account relies on.
#include "signkit/login_api.h"

#include "outside/corekit/json11.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace cg::client::user::login_api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);

    const OauthReply oauth = parseOauthReply(text, size);
    if (oauth.accepted && (oauth.sessionKey.empty() || oauth.code != 0)) std::abort();
    const SessionReply session = parseSessionReply(text, size);
    if (session.status == SessionStatus::kRefused && session.code == 0) std::abort();
    if (session.status == SessionStatus::kOk && session.code != 0) std::abort();

    // What a reply hands on goes back out in a request body, where it must
    // stay one JSON string (checked for ASCII keys; other bytes go out as
    // they came).
    const std::string key = oauth.sessionKey + session.sessionKey;
    bool ascii = true;
    for (const char c : key) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        std::string error;
        const json11::Json parsed = json11::Json::parse(sessionBody("V", "D", kSessionPlatform, key), error);
        if (!error.empty() || parsed["session_key"].string_value() != key) std::abort();
    }
    return 0;
}
