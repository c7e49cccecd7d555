// API keys at rest. The settings file holds each key sealed with AES-256-GCM
// under a 32-byte master key that only this user can read, so the file never
// holds a key in plain text. Sealed form: "vqk1:" + base64(nonce | ciphertext
// | tag), one line without blanks or "#".
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velquarin::core {

inline constexpr std::string_view kProtectedKeyPrefix = "vqk1:";
inline constexpr std::size_t kMasterKeyBytes = 32;

using MasterKey = std::array<unsigned char, kMasterKeyBytes>;

// appDataDir() / "master.key".
std::filesystem::path masterKeyPath();

// Whether a settings value is in the sealed form (not whether it opens).
bool isProtectedKey(std::string_view value);

// The master key in `file`. When there is none, a new random key is written
// to a 0600 temporary file and linked into place, so that of two processes
// starting together one key wins and both use it. nullopt (with the reason in
// `why`) when the file cannot be read or made, or does not hold 32 bytes.
std::optional<MasterKey> loadOrCreateMasterKey(const std::filesystem::path& file, std::string* why = nullptr);

// The master key in `file` without creating one.
std::optional<MasterKey> loadMasterKey(const std::filesystem::path& file, std::string* why = nullptr);

// Seals a key under the master key in `masterKeyFile` (created when missing).
std::optional<std::string> protectKey(std::string_view key, const std::filesystem::path& masterKeyFile,
                                      std::string* why = nullptr);
std::optional<std::string> protectKey(std::string_view key, std::string* why = nullptr);

// Opens a sealed value; nullopt when it is damaged, not sealed, or was sealed
// under another master key.
std::optional<std::string> openProtectedKey(std::string_view stored, const std::filesystem::path& masterKeyFile);
std::optional<std::string> openProtectedKey(std::string_view stored);

}  // namespace velquarin::core
