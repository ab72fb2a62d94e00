#pragma once

// The certificate authorities a libcurl transfer of the suite trusts: the
// system's store, found the way OpenSSL's own clients find it.
//
// Debian's libcurl carries a fixed bundle (/etc/ssl/certs/ca-certificates.crt)
// and reads none of OpenSSL's variables, while the suite's other TLS client
// (cpprest, through OpenSSL's default paths) honours SSL_CERT_FILE and
// SSL_CERT_DIR. A transfer set up here takes those two as OpenSSL does: a
// non-empty SSL_CERT_FILE replaces the bundle, a non-empty SSL_CERT_DIR the
// folder of hashed certificates. Either way the peer's chain and its name
// are verified; the variables only say which authorities are trusted, as
// for every OpenSSL program on the machine.
//
// Threads: any; the environment is read on each call.

#include <curl/curl.h>

namespace morva::platform::truststore {

// Verification of the peer and of its host name on, against the system's
// authorities. False when libcurl refused one of the options (a build
// without TLS); the transfer then still verifies, or fails on https.
bool useSystemTrustStore(CURL* curl);

}  // namespace morva::platform::truststore
