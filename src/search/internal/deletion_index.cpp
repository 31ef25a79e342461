/*
 * Finds stored words near a query word by matching 64-bit hashes of what is left of each after
 * deletions. insert() gives a token a slot and files its keys in pending_, or in late_ once
 * compact() has run; compact() merges both with the old table into one sorted, bucketed array.
 * within() makes keys from the query the same way, collects slots through for_each_slot(), which
 * does not read pending_, and lets bounded_distance() decide. A hash collision therefore costs a
 * wasted measurement, not a false match.
 */
#include "search/internal/deletion_index.h"

#include <algorithm>
#include <array>

namespace vantorell::search_detail {

namespace {

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The key of `word` with the characters at `skip_a` and `skip_b` left out (an index past
// the end skips nothing).
std::uint64_t key_without(std::u32string_view word, std::size_t skip_a, std::size_t skip_b) {
  std::uint64_t h = 0x243F6A8885A308D3ULL;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (i == skip_a || i == skip_b) continue;
    h = (h ^ static_cast<std::uint64_t>(word[i])) * 0x100000001B3ULL;
  }
  // The last character's multiplication barely reaches the top bits, and those pick the bucket in
  // compact(), so the hash is mixed once more.
  return mix(h);
}

std::size_t ascii_digits(std::u32string_view word) {
  return static_cast<std::size_t>(
      std::count_if(word.begin(), word.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; }));
}

// The Levenshtein distance (with a swap of neighbours as one edit: the optimal string
// alignment distance) when it is at most `bound`, else bound + 1. Both words are at most
// kMaxLength + kMaxBound characters.
std::uint32_t bounded_distance(std::u32string_view a, std::u32string_view b, std::uint32_t bound,
                               bool swap_is_one_edit) {
  const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  // Each edit changes the length by at most one, so a larger gap settles the answer before any row
  // is filled.
  if (gap > bound) return bound + 1;
  constexpr std::size_t kWidth = DeletionIndex::kMaxLength + DeletionIndex::kMaxBound + 2;
  std::array<std::array<std::uint32_t, kWidth>, 3> rows{};
  std::uint32_t* two_back = rows[0].data();
  std::uint32_t* previous = rows[1].data();
  std::uint32_t* current = rows[2].data();
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<std::uint32_t>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = static_cast<std::uint32_t>(i);
    std::uint32_t row_min = current[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::uint32_t d = std::min({previous[j - 1] + (a[i - 1] == b[j - 1] ? 0U : 1U),
                                  previous[j] + 1, current[j - 1] + 1});
      // For "amr" against "arm" this fires at i = 3, j = 3: the cell two rows and two columns back
      // is 0, so d falls from 2 to 1.
      if (swap_is_one_edit && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d = std::min(d, two_back[j - 2] + 1);
      }
      current[j] = d;
      row_min = std::min(row_min, d);
    }
    // No cell of a later row is below the smallest cell of this one: a swap adds one to the
    // cell two rows up, and the diagonal step from that cell already reached this row for
    // no more.
    if (row_min > bound) return bound + 1;
    std::uint32_t* spare = two_back;
    two_back = previous;
    previous = current;
    current = spare;
  }
  // The rotation has left the last filled row in previous; with an empty a it is still the
  // starting row, which gives b.size().
  return std::min(previous[b.size()], bound + 1);
}

}  // namespace

void DeletionIndex::deletion_keys(std::u32string_view word, std::uint32_t max_deletions,
                                  std::vector<std::uint64_t>& keys) {
  keys.clear();
  const std::size_t none = word.size();
  keys.push_back(key_without(word, none, none));
  if (max_deletions >= 1) {
    for (std::size_t i = 0; i < word.size(); ++i) keys.push_back(key_without(word, i, none));
  }
  if (max_deletions >= 2) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      for (std::size_t j = i + 1; j < word.size(); ++j) keys.push_back(key_without(word, i, j));
    }
  }
  // Dropping either "a" of "aab" leaves the same string; removing such repeats files a slot under
  // a key just once.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

void DeletionIndex::insert(std::u32string_view token, std::uint32_t token_number) {
  if (token.size() > kMaxLength || ascii_digits(token) > kMaxDigits) return;
  const auto slot = static_cast<std::uint32_t>(token_numbers_.size());
  token_numbers_.push_back(token_number);
  chars_.insert(chars_.end(), token.begin(), token.end());
  // The leading 0 in starts_ lets slot s span starts_[s] to starts_[s + 1], with no special case
  // for the first token.
  starts_.push_back(static_cast<std::uint32_t>(chars_.size()));
  thread_local std::vector<std::uint64_t> keys;
  deletion_keys(token, kMaxBound, keys);
  for (const std::uint64_t key : keys) {
    if (compacted_) {
      late_.emplace(key, slot);
    } else {
      pending_.emplace_back(key, slot);
    }
  }
}

void DeletionIndex::compact() {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> entries = std::move(pending_);
  pending_ = {};
  entries.reserve(entries.size() + keys_.size() + late_.size());
  for (std::size_t k = 0; k < keys_.size(); ++k) entries.emplace_back(keys_[k], slots_[k]);
  for (const auto& [key, slot] : late_) entries.emplace_back(key, slot);
  late_.clear();
  std::sort(entries.begin(), entries.end());

  keys_.resize(entries.size());
  slots_.resize(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    keys_[k] = entries[k].first;
    slots_[k] = entries[k].second;
  }
  // About two entries a bucket.
  unsigned bits = 1;
  while (bits < 30 && (std::size_t{1} << (bits + 1)) < entries.size()) ++bits;
  // With 1000 entries bits stops at 9, giving 512 buckets and a shift of 55. Since bits is at
  // least 1, the shift stays below 64, where shifting a 64-bit key would be undefined.
  bucket_shift_ = 64 - bits;
  buckets_.assign((std::size_t{1} << bits) + 1, 0);
  std::size_t k = 0;
  for (std::size_t b = 0; b + 1 < buckets_.size(); ++b) {
    // An empty bucket gets the same start as the next one, so its range holds nothing; the extra
    // last element closes the final bucket.
    buckets_[b] = static_cast<std::uint32_t>(k);
    while (k < keys_.size() && (keys_[k] >> bucket_shift_) == b) ++k;
  }
  buckets_.back() = static_cast<std::uint32_t>(keys_.size());
  compacted_ = true;
}

template <typename Visit>
void DeletionIndex::for_each_slot(std::uint64_t key, Visit visit) const {
  // Before the first compact() buckets_ is empty and bucket_shift_ is 64, so neither may be used
  // yet.
  if (!keys_.empty()) {
    const std::size_t b = key >> bucket_shift_;
    for (std::uint32_t k = buckets_[b]; k < buckets_[b + 1]; ++k) {
      if (keys_[k] == key) visit(slots_[k]);
    }
  }
  if (!late_.empty()) {
    const auto [first, last] = late_.equal_range(key);
    for (auto it = first; it != last; ++it) visit(it->second);
  }
}

void DeletionIndex::within(std::u32string_view query, std::uint32_t bound, Scratch& scratch,
                           std::vector<TokenTrie::Match>& out, bool swap_is_one_edit) const {
  out.clear();
  if (scratch.stamps.size() < token_numbers_.size())
    scratch.stamps.resize(token_numbers_.size(), 0);
  // Stamps of 0 mean never seen, so generation 0 is not used. When the counter wraps, old stamps
  // could match new generations and hide slots, hence the wipe.
  if (++scratch.generation == 0) {
    std::fill(scratch.stamps.begin(), scratch.stamps.end(), 0);
    scratch.generation = 1;
  }
  const std::uint32_t generation = scratch.generation;
  deletion_keys(query, bound, scratch.keys);
  for (const std::uint64_t key : scratch.keys) {
    for_each_slot(key, [&](std::uint32_t slot) {
      // A slot can turn up under several keys: "amr" and "arm" share both "ar" and "am". Stamping
      // before measuring means even a rejected token is measured once per query.
      if (scratch.stamps[slot] == generation) return;
      scratch.stamps[slot] = generation;
      const std::u32string_view token(chars_.data() + starts_[slot],
                                      starts_[slot + 1] - starts_[slot]);
      const std::uint32_t d = bounded_distance(query, token, bound, swap_is_one_edit);
      if (d <= bound) out.push_back({token_numbers_[slot], d});
    });
  }
}

}  // namespace vantorell::search_detail
