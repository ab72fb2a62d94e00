#!/bin/sh
# Makes the throw-away signing certificates of test builds in <out>: a pinned
# test root with three code-signing leaves under it, and a second root with
# one leaf that no build trusts. Keys are made fresh on every build and never
# leave the build tree.
set -eu
out=${1:?output folder}
openssl=${2:-openssl}
mkdir -p "$out"
cd "$out"
cat >ca.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
key() { "$openssl" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
root() {  # name, subject
    key "$1.key"
    "$openssl" req -x509 -new -config ca.cnf -extensions root -key "$1.key" -subj "/CN=$2" \
        -days 3650 -sha256 -out "$1.pem"
}
leaf() {  # name, subject, root name, serial
    key "$1.key"
    "$openssl" req -new -config ca.cnf -key "$1.key" -subj "/CN=$2" -out "$1.csr"
    "$openssl" x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -set_serial "$4" -days 3650 -sha256 \
        -extfile ca.cnf -extensions leaf -out "$1.pem" 2>/dev/null
    rm -f "$1.csr"
}
root test_root "Norvane Test Root"
leaf maker_signer "Norvane Test Code Signing" test_root 2
leaf microsoft_signer "Microsoft Corporation" test_root 3
leaf other_publisher "Elsewhere Tools Ltd" test_root 4
root other_root "Unpinned Test Root"
leaf stranger_signer "Norvane Stranger" other_root 5
