#pragma once

// The crash-report service's encodings: RC4 with the tool's key, the
// request payload in Base64 and URL encoding (the tool's one encoder of
// each, crashpost/base/text_encoding.h), the decoding of its replies, the
// ordered field text and the key=value reply parse.
//
// Threads: pure functions.

#include <cstddef>
#include <map>
#include <string>

namespace crashpost {

// The service decodes with this key; a setting can replace it.
extern const char kDefaultUploadRc4Key[];

// Standard RC4 with a fresh state; an empty key leaves the bytes unchanged.
std::string Rc4(const std::string& bytes, const std::string& key);
// A blank counts as "+", bytes outside the alphabet are skipped; ends at
// "=", at a NUL or at the end.
std::string Base64Decode(const std::string& text);
// "%" and two hexadecimal digits inside the text give a byte; any other
// byte is copied.
std::string UrlDecode(const std::string& text);

// RC4, Base64, URL encoding.
std::string EncryptPayload(const std::string& text, const std::string& key);
// URL decoding, Base64, RC4.
std::string DecryptPayload(const std::string& encoded, const std::string& key);
// Base64 and URL encoding (the "encoded" field values).
std::string EncodeValue(const std::string& bytes);

// UTF-8 `text` cut to whole characters within `maxBytes`.
std::string CutUtf8(const std::string& text, size_t maxBytes);

// Fields ordered by name in byte order, "name=value" joined by "&".
using UploadFields = std::map<std::string, std::string>;
std::string FieldText(const UploadFields& fields);
// "name(bytes) ..." for the log: never the values.
std::string FieldSizes(const UploadFields& fields);

// Exactly two "name=value" parts named `name1` and `name2` (either order,
// names without regard to case). A part without "=", an unknown name or a
// third part fails.
bool ParseKeyValueA(const std::string& text, const char* name1, const char* name2, std::string& value1,
                    std::string& value2);

// Outcome of a CMD3 reply: `readable` when key 1 and the decrypted
// nRet/Config pair were read; `nRet` is then its value.
struct Cmd3Reply {
    bool readable = false;
    int nRet = 0;
};
Cmd3Reply ParseCmd3Reply(const std::string& body, const std::string& key);

}  // namespace crashpost
