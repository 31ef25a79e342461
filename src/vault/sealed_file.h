// Snapshot files sealed with a passphrase: Argon2id derives the key from the passphrase and
// the vault's salt; XChaCha20-Poly1305 (libsodium's secretstream) encrypts and authenticates
// the file in 64 KiB chunks, the last one marked final, so a cut, a reordered chunk or a
// flipped byte is found when the file is opened.
//
// Layout: "VNTSEAL1", the salt (16 bytes), Argon2id's ops and memory limits (8 bytes each,
// little-endian), a 16-byte check of the key (so that a wrong key is told apart from a
// damaged file), the secretstream header (24 bytes), then the chunks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vantorell {

inline constexpr std::size_t kVaultSaltBytes = 16;
using VaultSalt = std::array<unsigned char, kVaultSaltBytes>;

// A key derived from a passphrase. Wiped when destroyed; never printed or written.
class VaultKey {
 public:
  // Argon2id at libsodium's interactive limits (64 MiB, about a tenth of a second), once per
  // process and vault. Nothing when libsodium cannot start or memory runs out.
  static std::optional<VaultKey> derive(const std::string& passphrase, const VaultSalt& salt);

  VaultKey(const VaultKey& other) = default;
  VaultKey& operator=(const VaultKey& other) = default;
  ~VaultKey();

  const VaultSalt& salt() const { return salt_; }
  const unsigned char* bytes() const { return key_.data(); }
  std::uint64_t ops_limit() const { return ops_limit_; }
  std::uint64_t mem_limit() const { return mem_limit_; }

 private:
  VaultKey() = default;
  VaultSalt salt_{};
  std::array<unsigned char, 32> key_{};
  std::uint64_t ops_limit_ = 0;
  std::uint64_t mem_limit_ = 0;
};

// A fresh random salt.
VaultSalt random_vault_salt();

// Encrypts the file at `plain_fd` (read from its start) into `sealed_fd` (written from its
// current position). Returns nothing, or the error.
std::optional<std::string> seal_file(int plain_fd, int sealed_fd, const VaultKey& key);

// The salt and limits a sealed file was written with; nothing when it is not a sealed file.
struct SealedHeader {
  VaultSalt salt{};
  std::uint64_t ops_limit = 0;
  std::uint64_t mem_limit = 0;
};
std::optional<SealedHeader> read_sealed_header(int sealed_fd);

// Decrypts the sealed file at `sealed_fd` (read from its start) into `plain_fd` with `key`,
// which must have been derived with the file's salt (read_sealed_header). Returns nothing,
// or the fault: a wrong key, a damaged or cut file.
std::optional<std::string> open_sealed_file(int sealed_fd, int plain_fd, const VaultKey& key);

// True when the bytes at the start of the file are a sealed file's.
bool looks_sealed(int fd);

}  // namespace vantorell
