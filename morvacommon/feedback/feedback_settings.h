#pragma once

// Where the feedback service lives and how its requests are signed, read
// from the configuration storage (ConfigVault) on every use, so a test that
// loads its own storage file takes effect at once. Every value has the
// production default below.
//
// Also the user and machine facts that feedback requests carry, taken from
// the client core (IInfo, UserInternal) at the moment of the request.
//
// Threads: any thread.

#include <cstdint>
#include <functional>
#include <string>

namespace feedback {

// string: base URL of the feedback web API, scheme included, no trailing "/".
constexpr const char* kApiBaseKey = "feedback:api_base";
constexpr const char* kApiBaseDefault = "https://web.morva.norvane.com";
// string: base URL of the product web site that serves the feedback page.
constexpr const char* kPageBaseKey = "feedback:page_base";
constexpr const char* kPageBaseDefault = "https://www.morva.norvane.com";
// string: the 8-character prefix and 1-character suffix around the time
// stamp in the request signature; the service knows the same values.
constexpr const char* kSignPrefixKey = "feedback:sign_prefix";
constexpr const char* kSignPrefixDefault = "OvFbPc20";
constexpr const char* kSignSuffixKey = "feedback:sign_suffix";
constexpr const char* kSignSuffixDefault = "k";
// string: a PEM file holding the feedback page operator's RSA public key;
// empty (the default) selects the key built into the program.
constexpr const char* kPagePublicKeyFileKey = "feedback:page_public_key_file";

struct FeedbackSettings {
    std::string apiBase;
    std::string pageBase;
    std::string signPrefix;
    std::string signSuffix;
    std::string pagePublicKeyFile;
};

// The current values, defaults filled in for missing or empty keys.
FeedbackSettings readFeedbackSettings();

// Lower-case hex MD5 of prefix + ts + suffix; "" for an empty ts. Only the
// time stamp is signed, never the body.
std::string makeFeedbackSign(const std::string& ts);

// "<api base><path>?ts=<ts>&sign=<sign>&platform=windows" with ts the
// client clock's seconds.
std::string signedFeedbackUrl(const std::string& path);

// User and machine facts of a feedback request.
struct FeedbackFacts {
    std::string userId;
    std::string nickname;  // the player stores none: always "" from the client core
    std::string deviceId;
    std::string localIp;
    std::string model;
    std::string osVersion;
    std::string manufacturer;
    int32_t netType = 0;  // 3 wireless
};

// The facts now, from the installed source (the client core by default).
FeedbackFacts currentFeedbackFacts();
// Replaces the source of the facts (tests give their own); an empty
// function restores the client core.
void setFeedbackFactsSource(std::function<FeedbackFacts()> source);

// The first bytes of text, at most maxBytes, never ending inside a UTF-8
// sequence (a cut sequence would make the text invalid UTF-8).
std::string cutUtf8(const std::string& text, size_t maxBytes);

}  // namespace feedback
