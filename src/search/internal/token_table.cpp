/*
 * Looks tokens up by linear probing. Token bytes lie end to end in text_, while slots_ holds just
 * a hash tag and an entry index, so grow() can rebuild slots_ from the stored text without moving
 * any token.
 */
#include "search/internal/token_table.h"

namespace vantorell::search_detail {

std::uint64_t TokenTable::hash(std::string_view token) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (const char c : token) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
  // The low bits choose the first slot and the high half becomes the tag, so both halves are
  // stirred together.
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  return h ^ (h >> 32);
}

std::uint32_t TokenTable::find(std::string_view token) const {
  if (slots_.empty()) return kNone;
  const std::uint64_t h = hash(token);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  const std::size_t mask = slots_.size() - 1;
  // The probe ends because at least half the slots are empty.
  for (std::size_t s = h & mask;; s = (s + 1) & mask) {
    const Slot& slot = slots_[s];
    if (slot.entry == 0) return kNone;
    if (slot.tag == tag && text(slot.entry - 1) == token) return numbers_[slot.entry - 1];
  }
}

void TokenTable::add(std::string_view token, std::uint32_t number) {
  // The check counts the new token: the 33rd would need 66 slots, so 64 grow to 128 first.
  if ((numbers_.size() + 1) * 2 > slots_.size()) grow(slots_.empty() ? 64 : slots_.size() * 2);
  numbers_.push_back(number);
  text_.insert(text_.end(), token.begin(), token.end());
  starts_.push_back(static_cast<std::uint32_t>(text_.size()));
  const std::uint64_t h = hash(token);
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = h & mask;
  while (slots_[s].entry != 0) s = (s + 1) & mask;
  // The number is already pushed, so size() is this entry's index plus one.
  slots_[s] = {static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(numbers_.size())};
}

void TokenTable::reserve(std::size_t tokens) {
  std::size_t slot_count = 64;
  while (slot_count < tokens * 2) slot_count *= 2;
  if (slot_count > slots_.size()) grow(slot_count);
  numbers_.reserve(tokens);
  starts_.reserve(tokens + 1);
}

void TokenTable::grow(std::size_t slot_count) {
  slots_.assign(slot_count, Slot{});
  const std::size_t mask = slot_count - 1;
  for (std::size_t e = 0; e < numbers_.size(); ++e) {
    const std::uint64_t h = hash(text(e));
    std::size_t s = h & mask;
    while (slots_[s].entry != 0) s = (s + 1) & mask;
    slots_[s] = {static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(e + 1)};
  }
}

}  // namespace vantorell::search_detail
