/*
 * Encrypts a file under a passphrase-derived key and opens it again, as a stream of authenticated
 * chunks behind a clear header. VaultKey::derive comes first: sealing copies the key's salt and
 * limits into the header, and opening needs a key derived with the salt that read_sealed_header
 * returns. read_header parses both format versions for the header functions and for
 * open_sealed_file. Sealing and opening work on descriptors the caller owns, and report failure as
 * text. Chunks are written as they pass, so the output is complete only when the result is
 * nothing.
 */
#include "vault/sealed_file.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace vantorell {
namespace {

// Both magics are 8 bytes, which read_header relies on: it steps over kMagic.size() whichever of
// the two matched.
constexpr std::string_view kMagic = "VNTSEAL2";
// Files sealed before snapshots were bound to their receipts: read, never written.
constexpr std::string_view kMagicV1 = "VNTSEAL1";
// The chunk size is not stored in the file: opening reads kChunk plus the tag bytes at a time, so
// another value here would make larger files sealed before fail to open.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kCheckBytes = kSealedKeyCheckBytes;
// 8 + 16 + 8 + 8 + 16 = 56 bytes, the part both versions share. Version 2 adds the binding's
// length at offset 56 and its text at offset 60.
constexpr std::size_t kFixedBytes = kMagic.size() + kVaultSaltBytes + 8 + 8 + kCheckBytes;
// Checked on both sides: seal_file refuses a longer binding, and read_header refuses a longer
// length before allocating for it, as that length is not yet authenticated.
constexpr std::size_t kMaxBindingBytes = 4096;

// The function static runs sodium_init once per process, even with several threads. It returns 1
// when the library was already initialised, so 0 and 1 both count as ready.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Reads until `size` bytes or the end of the file; nothing on a read error.
std::optional<std::size_t> read_full(int fd, unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  // A partial read is continued, so a count below `size` means the end of the file; callers
  // compare the two to tell a cut file from a whole one.
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// write may accept fewer bytes than asked, so `data` and `size` move on by what was taken. On
// false, errno still holds the cause for io_error.
bool write_full(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Least significant byte first, whatever the machine's order: 0x0102 is stored as 02 01 and six
// zero bytes, and get_u64 rebuilds it from the last byte down.
void put_u64(unsigned char* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get_u64(const unsigned char* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// A keyed hash of a fixed text: tells a wrong key from a damaged stream before decrypting.
std::array<unsigned char, kCheckBytes> key_check(const VaultKey& key) {
  // The label is part of the format: with another text, files sealed before would look as if
  // sealed with a wrong key.
  static constexpr std::string_view kLabel = "vantorell vault key check";
  std::array<unsigned char, kCheckBytes> check{};
  crypto_generichash(check.data(), check.size(),
                     reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size(),
                     key.bytes(), 32);
  return check;
}

// Call it right after the failing call, since a later one may overwrite errno.
std::string io_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// The same passphrase with another salt gives an unrelated key, so a key belongs to one salt. The
// salt and limits stay beside it for seal_file to write out.
std::optional<VaultKey> VaultKey::derive(const std::string& passphrase, const VaultSalt& salt) {
  if (!sodium_ready()) return std::nullopt;
  VaultKey key;
  key.salt_ = salt;
  key.ops_limit_ = crypto_pwhash_OPSLIMIT_INTERACTIVE;
  key.mem_limit_ = crypto_pwhash_MEMLIMIT_INTERACTIVE;
  if (crypto_pwhash(key.key_.data(), key.key_.size(), passphrase.data(), passphrase.size(),
                    salt.data(), key.ops_limit_, static_cast<std::size_t>(key.mem_limit_),
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::nullopt;
  }
  return key;
}

// sodium_memzero is not optimised away, as a plain memset just before destruction may be. Each
// copy of a key wipes its own bytes.
VaultKey::~VaultKey() { sodium_memzero(key_.data(), key_.size()); }

VaultSalt random_vault_salt() {
  VaultSalt salt{};
  if (sodium_ready()) randombytes_buf(salt.data(), salt.size());
  return salt;
}

// The header is built whole in memory and written first, then the chunks follow. A failure midway
// leaves a partial file in sealed_fd, which the caller has to discard or truncate.
std::optional<std::string> seal_file(int plain_fd, int sealed_fd, const VaultKey& key,
                                     std::string_view binding) {
  if (!sodium_ready()) return "libsodium could not start";
  if (binding.size() > kMaxBindingBytes) return "its binding is too long";
  if (::lseek(plain_fd, 0, SEEK_SET) < 0) return io_error("cannot read the copy");
  std::vector<unsigned char> header(kFixedBytes + 4 + binding.size() +
                                    crypto_secretstream_xchacha20poly1305_HEADERBYTES);
  unsigned char* at = header.data();
  std::memcpy(at, kMagic.data(), kMagic.size());
  at += kMagic.size();
  std::memcpy(at, key.salt().data(), kVaultSaltBytes);
  at += kVaultSaltBytes;
  put_u64(at, key.ops_limit());
  put_u64(at + 8, key.mem_limit());
  at += 16;
  const auto check = key_check(key);
  std::memcpy(at, check.data(), check.size());
  at += check.size();
  // A binding of 100 bytes makes a header of 56 + 4 + 100 + 24 = 184 bytes, of which the first 160
  // are authenticated with the first chunk.
  const auto length = static_cast<std::uint32_t>(binding.size());
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(length >> (8 * i));
  at += 4;
  std::memcpy(at, binding.data(), binding.size());
  at += binding.size();
  // Everything before the stream header is the first chunk's additional data: the binding,
  // and the salt and limits with it, cannot be changed without that chunk failing.
  const std::size_t ad_size = static_cast<std::size_t>(at - header.data());
  crypto_secretstream_xchacha20poly1305_state state;
  // init_push draws a random stream header and writes it at `at`, so it has to run before the
  // header goes to the file.
  crypto_secretstream_xchacha20poly1305_init_push(&state, at, key.bytes());
  if (!write_full(sealed_fd, header.data(), header.size())) return io_error("cannot write");

  std::vector<unsigned char> plain(kChunk);
  std::vector<unsigned char> sealed(kChunk + crypto_secretstream_xchacha20poly1305_ABYTES);
  // One chunk read ahead, so that the last one is known when it is sealed.
  std::optional<std::size_t> got = read_full(plain_fd, plain.data(), kChunk);
  if (!got) return io_error("cannot read the copy");
  std::vector<unsigned char> next(kChunk);
  // A file of 65536 bytes gives one final chunk, one of 65537 a full chunk and a final one of 1
  // byte. An empty file still gives one final chunk without text, so that it too ends in an
  // authenticated tag.
  for (bool first = true;; first = false) {
    std::optional<std::size_t> next_got = std::size_t{0};
    // A short chunk has already met the end of the file, so next_got stays 0 and the chunk is
    // sealed as final.
    if (*got == kChunk) next_got = read_full(plain_fd, next.data(), kChunk);
    if (!next_got) return io_error("cannot read the copy");
    const bool last = *next_got == 0;
    unsigned long long sealed_size = 0;
    crypto_secretstream_xchacha20poly1305_push(
        &state, sealed.data(), &sealed_size, plain.data(), *got, first ? header.data() : nullptr,
        first ? ad_size : 0, last ? crypto_secretstream_xchacha20poly1305_TAG_FINAL : 0);
    if (!write_full(sealed_fd, sealed.data(), static_cast<std::size_t>(sealed_size))) {
      return io_error("cannot write");
    }
    if (last) break;
    std::swap(plain, next);
    got = next_got;
  }
  sodium_memzero(&state, sizeof state);
  return std::nullopt;
}

namespace {

// The header as read: its parts, the bytes a version 2 file authenticates with its first
// chunk, and the stream header that follows them.
struct ReadHeader {
  SealedHeader parts;
  std::vector<unsigned char> additional;  // empty for version 1
  std::array<unsigned char, crypto_secretstream_xchacha20poly1305_HEADERBYTES> stream{};
};

// Reads the header from the file's start, leaving the file at the first chunk. Nothing when
// the file is not a sealed one or its header is cut.
std::optional<ReadHeader> read_header(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
  std::vector<unsigned char> fixed(kFixedBytes);
  const std::optional<std::size_t> got = read_full(fd, fixed.data(), fixed.size());
  if (!got || *got != fixed.size()) return std::nullopt;
  ReadHeader out;
  if (std::memcmp(fixed.data(), kMagic.data(), kMagic.size()) == 0) {
    out.parts.version = 2;
  } else if (std::memcmp(fixed.data(), kMagicV1.data(), kMagicV1.size()) == 0) {
    out.parts.version = 1;
  } else {
    return std::nullopt;
  }
  // Offsets from here count from the end of the magic: salt at 0, ops limit at 16, memory limit at
  // 24, key check at 32, in the order seal_file wrote them.
  const unsigned char* at = fixed.data() + kMagic.size();
  std::memcpy(out.parts.salt.data(), at, kVaultSaltBytes);
  out.parts.ops_limit = get_u64(at + kVaultSaltBytes);
  out.parts.mem_limit = get_u64(at + kVaultSaltBytes + 8);
  std::memcpy(out.parts.key_check.data(), at + kVaultSaltBytes + 16, kCheckBytes);
  if (out.parts.version == 2) {
    std::array<unsigned char, 4> length_bytes{};
    const std::optional<std::size_t> n = read_full(fd, length_bytes.data(), 4);
    if (!n || *n != 4) return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | length_bytes[i];
    if (length > kMaxBindingBytes) return std::nullopt;
    out.parts.binding.resize(length);
    const std::optional<std::size_t> b =
        read_full(fd, reinterpret_cast<unsigned char*>(out.parts.binding.data()), length);
    if (!b || *b != length) return std::nullopt;
    // Kept exactly as read, since the first chunk authenticates these bytes: put together in any
    // other way, they would make a good file fail.
    out.additional = fixed;
    out.additional.insert(out.additional.end(), length_bytes.begin(), length_bytes.end());
    out.additional.insert(out.additional.end(), out.parts.binding.begin(), out.parts.binding.end());
  }
  const std::optional<std::size_t> s = read_full(fd, out.stream.data(), out.stream.size());
  if (!s || *s != out.stream.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<SealedHeader> read_sealed_header(int sealed_fd) {
  std::optional<ReadHeader> header = read_header(sealed_fd);
  if (!header) return std::nullopt;
  return std::move(header->parts);
}

bool looks_sealed(int fd) { return read_sealed_header(fd).has_value(); }

// The salts are compared first: when they differ the answer is false without computing the key
// check.
bool sealed_with(const SealedHeader& header, const VaultKey& key) {
  return header.salt == key.salt() &&
         sodium_memcmp(header.key_check.data(), key_check(key).data(), kCheckBytes) == 0;
}

std::optional<std::string> open_sealed_file(int sealed_fd, int plain_fd, const VaultKey& key) {
  if (!sodium_ready()) return "libsodium could not start";
  // read_header seeks too, but gives no reason when it fails; seeking here first lets the error
  // carry its errno text.
  if (::lseek(sealed_fd, 0, SEEK_SET) < 0) return io_error("cannot read the snapshot");
  const std::optional<ReadHeader> header = read_header(sealed_fd);
  if (!header) return "it is not an encrypted snapshot (its header is missing or cut)";
  // Tested before any chunk, so that a wrong passphrase is not reported as damage.
  if (sodium_memcmp(header->parts.key_check.data(), key_check(key).data(), kCheckBytes) != 0) {
    return "wrong key: VANTORELL_VAULT_KEY is not the passphrase it was encrypted with";
  }
  crypto_secretstream_xchacha20poly1305_state state;
  if (crypto_secretstream_xchacha20poly1305_init_pull(&state, header->stream.data(), key.bytes()) !=
      0) {
    return "its encryption header is damaged";
  }
  std::vector<unsigned char> sealed(kChunk + crypto_secretstream_xchacha20poly1305_ABYTES);
  std::vector<unsigned char> plain(kChunk);
  for (std::size_t chunk = 0;; ++chunk) {
    const std::optional<std::size_t> n = read_full(sealed_fd, sealed.data(), sealed.size());
    if (!n) return io_error("cannot read the snapshot");
    // No final tag has been seen yet, so the end of the file here means that whole chunks were cut
    // off.
    if (*n == 0) return "it is cut short: its last chunk is missing";
    unsigned long long plain_size = 0;
    unsigned char tag = 0;
    const bool first = chunk == 0 && !header->additional.empty();
    // The stream's state moves on with each chunk, so a swapped, repeated or dropped one fails at
    // its place, and nothing of a failing chunk is written out.
    if (crypto_secretstream_xchacha20poly1305_pull(&state, plain.data(), &plain_size, &tag,
                                                   sealed.data(), *n,
                                                   first ? header->additional.data() : nullptr,
                                                   first ? header->additional.size() : 0) != 0) {
      return "it is damaged: chunk " + std::to_string(chunk) + " fails its authentication";
    }
    if (!write_full(plain_fd, plain.data(), static_cast<std::size_t>(plain_size))) {
      return io_error("cannot write the decrypted copy");
    }
    if (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL) {
      unsigned char extra = 0;
      const std::optional<std::size_t> more = read_full(sealed_fd, &extra, 1);
      if (!more || *more != 0) return "it is damaged: bytes follow its last chunk";
      return std::nullopt;
    }
    // seal_file marks a short chunk as final, so one below 65536 + 17 bytes without that tag has
    // lost its end or what followed it.
    if (*n != sealed.size()) return "it is cut short: its last chunk is missing";
  }
}

}  // namespace vantorell
