/*
 * Writes and reads the text that proves a key to be a vault's. make_vault_check lists the earlier
 * snapshots and closes them with a keyed hash; read_vault_check recomputes that hash over the same
 * bytes and parses the lines only once it agrees. libsodium has already started here, since a
 * VaultKey comes from VaultKey::derive.
 */
#include "vault/vault_check.h"

#include <sodium.h>

#include <array>

#include "base/hex.h"

namespace vantorell {
namespace {

constexpr std::string_view kFirstLine = "vantorell vault check 1\n";
constexpr std::string_view kEarlier = "earlier ";
constexpr std::string_view kMac = "mac ";
constexpr std::size_t kMacBytes = 32;

std::string mac_hex(const VaultKey& key, std::string_view lines) {
  std::array<unsigned char, kMacBytes> mac{};
  crypto_generichash(mac.data(), mac.size(), reinterpret_cast<const unsigned char*>(lines.data()),
                     lines.size(), key.bytes(), 32);
  return lower_hex(mac);
}

bool plain_word(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

std::string make_vault_check(const VaultKey& key, const std::vector<EarlierSnapshot>& earlier) {
  std::string lines(kFirstLine);
  for (const EarlierSnapshot& one : earlier) {
    lines += std::string(kEarlier) + one.snapshot_id + " " + one.sha256_hash + "\n";
  }
  return lines + std::string(kMac) + mac_hex(key, lines) + "\n";
}

Fallible<std::vector<EarlierSnapshot>> read_vault_check(std::string_view text,
                                                        const VaultKey& key) {
  using Result = Fallible<std::vector<EarlierSnapshot>>;
  const Result unreadable = Result::fault("vault.check does not read");
  // The search includes the newline before "mac ", so that mac_at + 1 keeps it in the hashed part,
  // as make_vault_check did. With nothing listed, mac_at is 23 and `lines` is the 24 bytes of
  // kFirstLine.
  const std::size_t mac_at = text.rfind(std::string("\n") + std::string(kMac));
  if (!text.starts_with(kFirstLine) || mac_at == std::string_view::npos) return unreadable;
  const std::string_view lines = text.substr(0, mac_at + 1);
  std::string_view mac = text.substr(mac_at + 1 + kMac.size());
  if (!mac.ends_with('\n')) return unreadable;
  mac.remove_suffix(1);
  const std::string expected = mac_hex(key, lines);
  // sodium_memcmp compares equal lengths only, hence the size test before it.
  if (mac.size() != expected.size() ||
      sodium_memcmp(mac.data(), expected.data(), expected.size()) != 0) {
    return Result::fault("it does not match vault.check");
  }
  std::vector<EarlierSnapshot> earlier;
  std::string_view rest = lines.substr(kFirstLine.size());
  while (!rest.empty()) {
    // `lines` ends with a newline, so each turn finds one.
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (!line.starts_with(kEarlier)) return unreadable;
    line.remove_prefix(kEarlier.size());
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return unreadable;
    EarlierSnapshot one{std::string(line.substr(0, space)), std::string(line.substr(space + 1))};
    // A second space in a line ends up in the hash, which plain_word then refuses.
    if (!plain_word(one.snapshot_id) || !plain_word(one.sha256_hash)) return unreadable;
    earlier.push_back(std::move(one));
  }
  return earlier;
}

}  // namespace vantorell
