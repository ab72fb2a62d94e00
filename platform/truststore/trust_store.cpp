#include "platform/truststore/trust_store.h"

#include <openssl/x509.h>

#include <cstdlib>

namespace morva::platform::truststore {
namespace {

// The variable's value when it is set and not empty, else null.
const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

bool useSystemTrustStore(CURL* curl) {
    bool ok = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK && ok;
    // OpenSSL's own names for the two variables, so both kinds of client
    // read the same ones.
    if (const char* file = variable(X509_get_default_cert_file_env()))
        ok = curl_easy_setopt(curl, CURLOPT_CAINFO, file) == CURLE_OK && ok;
    if (const char* dir = variable(X509_get_default_cert_dir_env()))
        ok = curl_easy_setopt(curl, CURLOPT_CAPATH, dir) == CURLE_OK && ok;
    return ok;
}

}  // namespace morva::platform::truststore
