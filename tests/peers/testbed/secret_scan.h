#pragma once

// Looks for secrets in every file under a folder, in the forms a program may
// have written them in: as they are, Base64 (standard and URL alphabets, at
// any of the three alignments inside a longer Base64 text), hex (lower and
// upper case), URL-encoded (the reserved characters escaped, or every byte)
// and UTF-16 (both byte orders). A protected (encrypted) copy is none of
// these, so it is not found.
//
// Files are read in blocks, so a file of any size costs one block of memory;
// links are not followed, and sockets, pipes and devices are skipped (a
// pipe would block the reader). A file that goes away while the folder is
// read is skipped; one that cannot be read is named in the result.
//
// Threads: any; nothing is shared.

#include <string>
#include <vector>

namespace testbed {

struct SecretForm {
    std::string name;   // "plain", "base64", "hex", "URL-encoded", "UTF-16"
    std::string bytes;  // what the file would hold
};

// The forms of `secret` looked for; every form is at least one byte long
// when the secret is.
std::vector<SecretForm> secretForms(const std::string& secret);

struct SecretFinding {
    std::string file;   // relative to the folder scanned
    size_t secret = 0;  // index into the secrets given
    std::string form;   // SecretForm::name
};

struct SecretScanResult {
    std::vector<SecretFinding> findings;  // each (file, secret, form) once
    std::vector<std::string> unread;      // "<file>: <error>" of files that could not be read
    size_t filesRead = 0;
};

// Reads every file under `folder`; empty secrets are skipped.
SecretScanResult findSecrets(const std::string& folder, const std::vector<std::string>& secrets);

}  // namespace testbed
