// The index's distinct tokens and their numbers in one open-addressing table over a single
// text buffer: a lookup is a hash, a probe or two and one comparison, with no allocation
// and no node to chase. Internal to the search library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantorell::search_detail {

class TokenTable {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // The number `token` was added under, or kNone.
  std::uint32_t find(std::string_view token) const;
  // Adds a token not in the table under `number`.
  void add(std::string_view token, std::uint32_t number);
  // Room for this many tokens without growing.
  void reserve(std::size_t tokens);

  std::size_t size() const { return numbers_.size(); }
  // Calls visit(token, number) for every token, in the order they were added.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t e = 0; e < numbers_.size(); ++e) visit(text(e), numbers_[e]);
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;    // the hash's high half
    std::uint32_t entry = 0;  // entry index + 1; 0 for an empty slot
  };

  static std::uint64_t hash(std::string_view token);
  std::string_view text(std::size_t entry) const {
    return {text_.data() + starts_[entry], starts_[entry + 1] - starts_[entry]};
  }
  void grow(std::size_t slot_count);

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::vector<char> text_;
  std::vector<std::uint32_t> starts_ = {0};
  std::vector<std::uint32_t> numbers_;
};

}  // namespace vantorell::search_detail
