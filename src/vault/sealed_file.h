// Snapshot files sealed with a passphrase: Argon2id derives the key from the passphrase and
// the vault's salt; XChaCha20-Poly1305 (libsodium's secretstream) encrypts and authenticates
// the file in 64 KiB chunks, the last one marked final, so a cut, a reordered chunk or a
// flipped byte is found when the file is opened.
//
// Layout: "VNTSEAL2", the salt (16 bytes), Argon2id's ops and memory limits (8 bytes each,
// little-endian), a 16-byte check of the key (so that a wrong key is told apart from a
// damaged file), the binding's length (4 bytes, little-endian, at most 4096) and the binding
// (a text naming what the file is: vault_folder.h says which), the secretstream header (24
// bytes), then the chunks. Every byte before the secretstream header is the additional data
// of the first chunk, so the binding cannot be changed without the file failing to open.
// Version 1 ("VNTSEAL1") had no binding and no additional data: it is still read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

inline constexpr std::size_t kSealedKeyCheckBytes = 16;

// Encrypts the file at `plain_fd` (read from its start) into `sealed_fd` (written from its
// current position), in version 2 with `binding` (at most 4096 bytes) in its header. Returns
// nothing, or the error.
std::optional<std::string> seal_file(int plain_fd, int sealed_fd, const VaultKey& key,
                                     std::string_view binding);

// What a sealed file's header says; nothing when it is not a sealed file or its header is
// cut. The binding is as written in clear: it is proven only when the file opens.
struct SealedHeader {
  int version = 2;
  VaultSalt salt{};
  std::uint64_t ops_limit = 0;
  std::uint64_t mem_limit = 0;
  std::array<unsigned char, kSealedKeyCheckBytes> key_check{};
  std::string binding;  // empty in version 1
};
std::optional<SealedHeader> read_sealed_header(int sealed_fd);

// True when the file of `header` was sealed with `key`: its salt and its key check agree.
bool sealed_with(const SealedHeader& header, const VaultKey& key);

// Decrypts the sealed file at `sealed_fd` (read from its start) into `plain_fd` with `key`,
// which must have been derived with the file's salt (read_sealed_header). Returns nothing,
// or the fault: a wrong key, a damaged or cut file.
std::optional<std::string> open_sealed_file(int sealed_fd, int plain_fd, const VaultKey& key);

// True when the bytes at the start of the file are a sealed file's.
bool looks_sealed(int fd);

}  // namespace vantorell
