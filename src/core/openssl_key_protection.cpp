// AES-256-GCM through OpenSSL EVP, under a master key file in the
// application-data folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/codecs.h"
#include "core/key_protection.h"
#include "core/private_files.h"
#include "core/user_folders.h"
#include "files/regular_file.h"

namespace velquarin::core {
namespace {

// A sealed value is laid out as a 12-byte nonce, the ciphertext and a 16-byte tag. GCM adds no
// padding, so the ciphertext is as long as the key, and a 40-byte key becomes 68 bytes before
// base64.
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Wipes the master key copy when it goes out of scope.
struct KeyGuard {
  // A reference, so the guard wipes the caller's own array, whether the function returns early or
  // not.
  MasterKey& key;
  ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

void setWhy(std::string* why, std::string text) {
  if (why != nullptr) {
    *why = std::move(text);
  }
}

// Reads errno at the call, so it must come before any other system call that could change it.
std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Far above the 32 bytes of a key, far below anything that takes long to read.
constexpr std::size_t kMaxMasterKeyFileBytes = 4096;

// nullopt with errno ENOENT when there is no file. A named pipe, a device or
// a huge file is refused without being read.
std::optional<MasterKey> readKeyFile(const std::filesystem::path& file, std::string* why) {
  std::string bytes, error;
  const files::FileRead found =
      files::readRegularFile(file, kMaxMasterKeyFileBytes, bytes, error, files::EmptyFile::read);
  if (found != files::FileRead::read) {
    setWhy(why, found == files::FileRead::missing ? "cannot open the master key: " + std::string(std::strerror(ENOENT))
                                                  : error);
    // errno carries the outcome to loadOrCreateMasterKey: ENOENT only when the file is missing,
    // EINVAL for every other failure, so a file that is there but unreadable is never replaced by
    // a new key.
    errno = found == files::FileRead::missing ? ENOENT : EINVAL;
    return std::nullopt;
  }
  MasterKey key{};
  const bool whole = bytes.size() == key.size();
  // The read buffer is wiped whether or not the size was right, so no key bytes linger in it.
  if (whole) std::memcpy(key.data(), bytes.data(), key.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!whole) {
    setWhy(why, "the master key file is damaged (it must hold exactly 32 bytes)");
    // EINVAL, not ENOENT, so a damaged key file is reported instead of overwritten.
    errno = EINVAL;
    return std::nullopt;
  }
  return key;
}

}  // namespace

std::filesystem::path masterKeyPath() { return appDataDir() / "master.key"; }

bool isProtectedKey(std::string_view value) { return value.starts_with(kProtectedKeyPrefix); }

std::optional<MasterKey> loadMasterKey(const std::filesystem::path& file, std::string* why) {
  return readKeyFile(file, why);
}

std::optional<MasterKey> loadOrCreateMasterKey(const std::filesystem::path& file, std::string* why) {
  // A loaded key, or any failure other than a missing file, goes straight back; only ENOENT goes
  // on to create a key.
  if (auto key = readKeyFile(file, why); key || errno != ENOENT) {
    return key;
  }
  MasterKey fresh{};
  // The returned optional is built from fresh before the guard's destructor runs, so the caller
  // still gets the key and the local array is wiped.
  KeyGuard guard{fresh};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
    setWhy(why, "no random bytes for a new master key");
    return std::nullopt;
  }
  // Written whole under a private temporary name, then linked into place:
  // the master key file is never seen half written, and link() refuses to
  // replace a key that another process put there first.
  std::string temp = file.string() + ".XXXXXX";
  // mkostemp replaces the XXXXXX inside temp in place, which is why temp is later used by name for
  // link and unlink.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    setWhy(why, systemError("cannot create the master key"));
    return std::nullopt;
  }
  bool ok = ::fchmod(fd, 0600) == 0 &&
            writeAllBytes(fd, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size())) &&
            ::fsync(fd) == 0;
  // close runs even after an earlier failure, so the descriptor is not leaked; its failure alone
  // also counts as a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    setWhy(why, systemError("cannot write the master key"));
    ::unlink(temp.c_str());
    return std::nullopt;
  }
  const bool linked = ::link(temp.c_str(), file.c_str()) == 0;
  // Saved at once because the unlink below may change errno.
  const int linkError = errno;
  ::unlink(temp.c_str());
  if (linked) {
    return fresh;
  }
  // EEXIST means another process linked its key first; reading that file makes both use the same
  // key.
  if (linkError == EEXIST) {
    return readKeyFile(file, why);
  }
  errno = linkError;
  setWhy(why, systemError("cannot store the master key"));
  return std::nullopt;
}

std::optional<std::string> protectKey(std::string_view key, const std::filesystem::path& masterKeyFile,
                                      std::string* why) {
  auto master = loadOrCreateMasterKey(masterKeyFile, why);
  if (!master) {
    return std::nullopt;
  }
  KeyGuard guard{*master};
  std::string sealed(static_cast<std::size_t>(kNonceBytes) + key.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (RAND_bytes(out, kNonceBytes) != 1) {
    setWhy(why, "no random bytes for a nonce");
    return std::nullopt;
  }
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int finalLength = 0;
  // Each step runs only if the previous one succeeded: cipher, IV length, then key and nonce (the
  // first 12 bytes of sealed), then the data after the nonce, then the tag after the ciphertext.
  const bool ok =
      context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, master->data(), out) == 1 &&
      EVP_EncryptUpdate(context.get(), out + kNonceBytes, &length, reinterpret_cast<const unsigned char*>(key.data()),
                        static_cast<int>(key.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), out + kNonceBytes + length, &finalLength) == 1 &&
      static_cast<std::size_t>(length + finalLength) == key.size() &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + kNonceBytes + key.size()) == 1;
  if (!ok) {
    setWhy(why, "encryption failed");
    return std::nullopt;
  }
  return std::string(kProtectedKeyPrefix) + base64Encode(sealed);
}

std::optional<std::string> protectKey(std::string_view key, std::string* why) {
  return protectKey(key, masterKeyPath(), why);
}

std::optional<std::string> openProtectedKey(std::string_view stored, const std::filesystem::path& masterKeyFile) {
  if (!isProtectedKey(stored)) {
    return std::nullopt;
  }
  const auto sealed = base64Decode(stored.substr(kProtectedKeyPrefix.size()));
  // Anything shorter than nonce plus tag cannot be a sealed value; exactly 28 bytes opens to an
  // empty key.
  if (!sealed || sealed->size() < static_cast<std::size_t>(kNonceBytes + kTagBytes)) {
    return std::nullopt;
  }
  // Only loads: opening never creates a master key, since a new key could open nothing sealed
  // before.
  auto master = loadMasterKey(masterKeyFile);
  if (!master) {
    return std::nullopt;
  }
  KeyGuard guard{*master};
  const auto* in = reinterpret_cast<const unsigned char*>(sealed->data());
  // For example, 68 sealed bytes give 68 - 12 - 16 = 40 bytes of key.
  const std::size_t cipherBytes = sealed->size() - kNonceBytes - kTagBytes;
  std::string key(cipherBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(key.data());
  unsigned char tag[kTagBytes];
  std::memcpy(tag, in + kNonceBytes + cipherBytes, kTagBytes);
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int finalLength = 0;
  const bool ok =
      context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, master->data(), in) == 1 &&
      EVP_DecryptUpdate(context.get(), out, &length, in + kNonceBytes, static_cast<int>(cipherBytes)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
      // Final fails when the tag does not match: a damaged value or another user's key.
      EVP_DecryptFinal_ex(context.get(), out + length, &finalLength) == 1;
  if (!ok) {
    // The unauthenticated plaintext is wiped before it is dropped.
    OPENSSL_cleanse(key.data(), key.size());
    return std::nullopt;
  }
  return key;
}

std::optional<std::string> openProtectedKey(std::string_view stored) {
  return openProtectedKey(stored, masterKeyPath());
}

}  // namespace velquarin::core
