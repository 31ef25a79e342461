// A deterministic, realistic-looking catalogue of any size, for benchmarks and tests of
// the search at merchant scale (10^3 to 10^5 products).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/inverted_index.h"
#include "search/product.h"

namespace vantorell {

// `count` products with ids "syn_000001", "syn_000002", ... (in indexing order). Titles
// combine a brand, descriptive words, a product type (English and transliterated Hindi
// product words, a few in Devanagari) and often a model code or a size; categories come
// from a fixed list. The same count and seed always give the same products, on every
// platform; the first n products do not depend on count.
std::vector<Product> synthetic_catalogue(std::size_t count, std::uint64_t seed);

// The same products as a merchant's export would give them: each with a description of 60 to
// 100 words (80 on average) drawn with a Zipf-like skew from a vocabulary of common product
// copy and a long tail of rarer words, a SKU, two option values and a tag.
std::vector<IndexEntry> synthetic_entries(std::size_t count, std::uint64_t seed);

}  // namespace vantorell
