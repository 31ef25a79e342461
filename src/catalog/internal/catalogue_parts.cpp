/*
 * Holds the small rules that turn raw catalogue values into record fields, so that each format
 * applies them alike. The parsers return nothing for a value they refuse and leave the wording of
 * the error to the caller, who can quote the value through shown(). The text helpers share one
 * trimming rule, and the tally gathers a product's variants one at a time before writing the
 * result onto the product.
 */
#include "catalog/internal/catalogue_parts.h"

#include <algorithm>
#include <charconv>

namespace vantorell::catalog_internal {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_price(std::string_view text) {
  // The form is checked by hand first because from_chars alone would also take a minus sign, an
  // exponent or `inf`. `1499.` and `.5` are refused too.
  std::size_t i = 0;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i == 0) return std::nullopt;
  if (i < text.size()) {
    if (text[i] != '.' || i + 1 == text.size()) return std::nullopt;
    for (std::size_t j = i + 1; j < text.size(); ++j) {
      if (!is_digit(text[j])) return std::nullopt;
    }
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits enough to overflow a double are not a price anyone means.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ProductStatus> parse_status(std::string_view text) {
  // Matching is exact, so `Active` with a capital is an unknown status.
  if (text.empty() || text == "active") return ProductStatus::kActive;
  if (text == "draft") return ProductStatus::kDraft;
  if (text == "archived") return ProductStatus::kArchived;
  return std::nullopt;
}

std::string trim_spaces(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

std::string category_of(std::string_view taxonomy_path, std::string_view product_type) {
  std::string segment = trim_spaces(taxonomy_path);
  // In "Apparel > Clothing > Shirts" the last separator is at offset 18, so the segment starts at
  // 21.
  const std::size_t cut = segment.rfind(" > ");
  if (cut != std::string::npos) segment = trim_spaces(std::string_view(segment).substr(cut + 3));
  return segment.empty() ? trim_spaces(product_type) : segment;
}

std::vector<std::string> category_levels(std::string_view taxonomy_path) {
  std::vector<std::string> levels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = taxonomy_path.find('>', start);
    // At the last segment `cut` is npos; the length is then huge and substr stops at the end of
    // the text.
    std::string level = trim_spaces(taxonomy_path.substr(start, cut - start));
    if (!level.empty()) levels.push_back(std::move(level));
    if (cut == std::string_view::npos) return levels;
    start = cut + 1;
  }
}

void append_distinct(std::string_view value, std::vector<std::string>& values) {
  std::string trimmed = trim_spaces(value);
  if (trimmed.empty() || trimmed == "Default Title") return;
  // Comparison is by exact bytes, and the first occurrence keeps its place.
  if (std::find(values.begin(), values.end(), trimmed) != values.end()) return;
  values.push_back(std::move(trimmed));
}

void append_tags(std::string_view comma_separated, std::vector<std::string>& tags) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = comma_separated.find(',', start);
    std::string tag = trim_spaces(comma_separated.substr(start, comma - start));
    if (!tag.empty()) tags.push_back(std::move(tag));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

std::string shown(std::string_view value) {
  constexpr std::size_t kMaxShown = 40;
  if (value.size() <= kMaxShown) return "`" + std::string(value) + "`";
  // Steps back while the first byte left out is a continuation byte. A three-byte character at 39
  // to 41 moves the cut from 40 to 39.
  std::size_t cut = kMaxShown;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return "`" + std::string(value.substr(0, cut)) + "...`";
}

std::size_t line_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  // A newline belongs to the line it ends, and CR LF counts once.
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

void VariantTally::add(double price, std::optional<double> compare_at_price, bool in_stock) {
  // The compare-at price travels with the price it belongs to. Variants of 20, then 15 (was 18),
  // then 15 (was 25) give 15 and 18.
  if (count_ == 0 || price < price_) {
    price_ = price;
    compare_at_price_ = compare_at_price;
  }
  ++count_;
  in_stock_ = in_stock_ || in_stock;
}

// An empty tally would write a price of 0 and out of stock, so check empty() first.
void VariantTally::apply(Product& product) const {
  product.price = price_;
  product.compare_at_price = compare_at_price_;
  product.in_stock = in_stock_;
}

std::string describe_byte_limit(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // 1572864 bytes is one and a half units, so it is named in bytes rather than rounded.
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace vantorell::catalog_internal
