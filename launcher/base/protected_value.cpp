#include "launcher/base/protected_value.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "launcher/common/mv_crypto.h"
#include "launcher/common/mv_logger.h"

namespace fs = std::filesystem;

namespace MORVA {
namespace Base {
namespace ProtectedValue {

namespace {

using Common::MVLogger;
using Common::MVLogLevel;

constexpr uint8_t kFormat = 1;
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// A credential is short; anything far longer is no text of ours.
constexpr size_t kMaxStoredBytes = 64 * 1024;

using Key = std::array<uint8_t, kKeyBytes>;

std::mutex g_keyLock;
std::map<fs::path, Key> g_keys;  // guarded by g_keyLock

bool readKey(const fs::path& file, Key& key) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat info {};
    bool ok =
        ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == static_cast<off_t>(kKeyBytes);
    if (ok) ok = ::read(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
    ::close(fd);
    if (!ok) {
        MVLogger(MVLogLevel::Error).Stream() << "The key file " << file << " is no key of ours";
        errno = EINVAL;  // present, so never replaced
    }
    return ok;
}

// Writes a new key to a temporary file and links it into place; false when
// another process linked its key first (or on failure).
bool createKey(const fs::path& file) {
    Key key;
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return false;
    fs::path temp = file;
    temp += ".tmp." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0 &&
              ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::link(temp.c_str(), file.c_str()) != 0) ok = false;
    ::unlink(temp.c_str());
    return ok;
}

void syncFolderOf(const fs::path& file) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool keyFor(const fs::path& file, bool create, Key& key) {
    std::lock_guard<std::mutex> lock(g_keyLock);
    auto found = g_keys.find(file);
    if (found != g_keys.end()) {
        key = found->second;
        return true;
    }
    bool have = readKey(file, key);
    if (!have && errno == ENOENT && create) {
        createKey(file);  // a lost race leaves the winner's key
        have = readKey(file, key);
    }
    if (have) g_keys[file] = key;
    return have;
}

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::string protect(const std::string& name, const std::string& value, const fs::path& keyFile) {
    if (value.empty()) return std::string();
    Key key;
    if (!keyFor(keyFile, true, key)) {
        MVLogger(MVLogLevel::Error).Stream() << "No key for the protected value " << name << "; not stored";
        return std::string();
    }
    std::vector<uint8_t> out(1 + kNonceBytes + value.size() + kTagBytes);
    out[0] = kFormat;
    uint8_t* nonce = out.data() + 1;
    uint8_t* cipher = nonce + kNonceBytes;
    uint8_t* tag = cipher + value.size();
    CipherContext c;
    int length = 0;
    bool ok = c.ctx != nullptr && RAND_bytes(nonce, kNonceBytes) == 1 &&
              EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(c.ctx, nullptr, &length, reinterpret_cast<const uint8_t*>(name.data()),
                                static_cast<int>(name.size())) == 1 &&
              EVP_EncryptUpdate(c.ctx, cipher, &length, reinterpret_cast<const uint8_t*>(value.data()),
                                static_cast<int>(value.size())) == 1 &&
              EVP_EncryptFinal_ex(c.ctx, cipher + length, &length) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
    if (!ok) {
        MVLogger(MVLogLevel::Error).Stream() << "Encrypting the protected value " << name << " failed";
        return std::string();
    }
    return Common::MVCrypto::Base64Encode(std::move(out));
}

bool unprotect(const std::string& name, const std::string& stored, const fs::path& keyFile,
               std::string& value) {
    value.clear();
    if (stored.empty()) return true;
    if (stored.size() > kMaxStoredBytes) return false;
    std::vector<uint8_t> bytes;
    try {
        bytes = Common::MVCrypto::Base64Decode(stored);
    } catch (const std::exception&) {
        return false;
    }
    if (bytes.size() < 1 + kNonceBytes + kTagBytes || bytes[0] != kFormat) return false;
    Key key;
    if (!keyFor(keyFile, false, key)) return false;
    const uint8_t* nonce = bytes.data() + 1;
    const uint8_t* cipher = nonce + kNonceBytes;
    const size_t cipherBytes = bytes.size() - 1 - kNonceBytes - kTagBytes;
    std::vector<uint8_t> tag(cipher + cipherBytes, cipher + cipherBytes + kTagBytes);
    std::string clear(cipherBytes, '\0');
    CipherContext c;
    int length = 0;
    bool ok = c.ctx != nullptr &&
              EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &length, reinterpret_cast<const uint8_t*>(name.data()),
                                static_cast<int>(name.size())) == 1 &&
              EVP_DecryptUpdate(c.ctx, reinterpret_cast<uint8_t*>(&clear[0]), &length, cipher,
                                static_cast<int>(cipherBytes)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1;
    int finalLength = 0;
    ok = ok && EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<uint8_t*>(&clear[0]) + length, &finalLength) == 1;
    if (!ok) return false;
    value = std::move(clear);
    return true;
}

bool renewKey(const fs::path& keyFile) {
    Key key;
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        MVLogger(MVLogLevel::Error).Stream() << "No random bytes for a new key in " << keyFile;
        return false;
    }
    std::string pattern = keyFile.string() + ".tmp.XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    std::lock_guard<std::mutex> lock(g_keyLock);
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    bool ok = fd >= 0;
    int failure = ok ? 0 : errno;
    if (ok) {
        ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
        if (!ok) failure = errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            failure = errno;
        }
        // The new key must be on the device before anything is protected
        // under it; the old one goes with the rename.
        if (ok && ::rename(temp.data(), keyFile.c_str()) != 0) {
            ok = false;
            failure = errno;
        }
        if (!ok) ::unlink(temp.data());
    }
    if (!ok) {
        MVLogger(MVLogLevel::Error).Stream()
            << "Failed to put a new key in " << keyFile << ", error:" << std::strerror(failure);
        return false;
    }
    syncFolderOf(keyFile);
    g_keys[keyFile] = key;
    return true;
}

}  // namespace ProtectedValue
}  // namespace Base
}  // namespace MORVA
