#pragma once

// Opens the service's feedback page in the user's browser. With a signed-in
// user the address carries who they are and what they run:
//
//   <page>?data=<D>&custom=%7B%7D
//   D = percent-encoded Base64 of the RSA (PKCS#1 v1.5) encryption, under the
//       feedback service's public key, of the percent-encoded text
//       "userid=<id>&nickname=<nickname or unknown>&version=<program version>
//        &os=<system version>&net=0&parentId=1000"
//
// Without a user id, or when the text cannot be encrypted (the key takes at
// most 245 bytes: a long nickname), the bare page opens and the launcher
// goes on (the second case logged). The Base64 text is percent-encoded so
// its "+", "/" and "=" arrive as they were sent.
//
// The page address and the public key are settings whose defaults are the
// service's; the opener is QDesktopServices::openUrl unless replaced.
//
// Threads: the GUI thread (the error alert's callback).

#include <functional>
#include <string>

#include "launcher/base/mvbase_export.h"
#include "launcher/common/mv_singleton_base.h"

namespace MORVA {
namespace Base {

class MVBASE_API MVFeedbackManager {
public:
    static constexpr const char* kDefaultPageUrl = "https://www.morva.net/page/feedback/win.html";
    static const char* const kDefaultPublicKey;  // PEM, 2048 bits

    using UrlOpener = std::function<void(const std::string& url)>;

    void navigateToFeedbackPage();
    // The address navigateToFeedbackPage opens.
    std::string feedbackPageUrl();

    void setPageUrl(const std::string& url);
    void setPublicKey(const std::string& pem);
    // Null restores the default opener.
    void setUrlOpener(UrlOpener opener);

protected:
    // Throws what MVCrypto::RSAEncrypt throws.
    std::string encodeCommonData(const std::string& text);
    std::string encodeCustomData(const std::string& text);

private:
    friend class Common::MVSingletonBase<MVFeedbackManager>;
    MVFeedbackManager();
    ~MVFeedbackManager() = default;

    std::string m_pageUrl;
    std::string m_publicKey;
    UrlOpener m_opener;
};

}  // namespace Base
}  // namespace MORVA

MV_DECLARE_SINGLETON(MVBASE_API, MORVA::Base::MVFeedbackManager);
