/*
 * Builds products and index entries of any number from fixed word lists and a seeded generator.
 * synthetic_catalogue draws a brand list from one stream and the products from a second;
 * synthetic_entries takes those products and adds descriptions, SKUs and option texts from a
 * third. The streams all derive from the one seed. Within a stream, each value depends on the
 * draws before it, so adding, dropping or reordering a draw, or changing the length of a word
 * list, alters what follows.
 */
#include "search_testing/synthetic_catalogue.h"

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/placeholders.h"

namespace vantorell {

namespace {

// splitmix64: fixed output on every platform, unlike the standard distributions.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  // The state advances by a fixed step and the mixing works on a copy, so the n-th result depends
  // only on the seed and n. The arithmetic relies on unsigned 64-bit values wrapping around.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n) for n far below 2^32.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // below(100) gives 0 to 99, so 70 is true for 70 of the 100 values, 0 never and 100 always. One
  // draw is used up whatever the outcome.
  bool chance(unsigned percent) { return below(100) < percent; }

  // Returns a reference into the given array, so the array must outlive the result; the lists here
  // are constants that last for the whole program.
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

struct ProductType {
  std::string_view name;
  std::string_view category;
};

// Rows are picked evenly, so the number of rows in a category sets its share: 12 of the 72 are
// Ethnic Wear, about one product in six.
constexpr std::array<ProductType, 72> kTypes = {{
    {"Kurta", "Ethnic Wear"},
    {"Kurti", "Ethnic Wear"},
    {"Saree", "Ethnic Wear"},
    {"Dupatta", "Ethnic Wear"},
    {"Lehenga", "Ethnic Wear"},
    {"Salwar Suit", "Ethnic Wear"},
    {"Churidar", "Ethnic Wear"},
    {"Sherwani", "Ethnic Wear"},
    {"Nehru Jacket", "Ethnic Wear"},
    {"Dhoti", "Ethnic Wear"},
    {"Anarkali", "Ethnic Wear"},
    {"Palazzo", "Ethnic Wear"},
    {"Chappal", "Footwear"},
    {"Jutti", "Footwear"},
    {"Mojari", "Footwear"},
    {"Kolhapuri Chappal", "Footwear"},
    {"Sneakers", "Footwear"},
    {"Sandals", "Footwear"},
    {"Running Shoes", "Footwear"},
    {"Loafers", "Footwear"},
    {"Jhumka", "Jewellery"},
    {"Bangles", "Jewellery"},
    {"Mangalsutra", "Jewellery"},
    {"Nose Pin", "Jewellery"},
    {"Payal", "Jewellery"},
    {"Maang Tikka", "Jewellery"},
    {"Kada", "Jewellery"},
    {"Earrings", "Jewellery"},
    {"T-Shirt", "Western Wear"},
    {"Shirt", "Western Wear"},
    {"Jeans", "Western Wear"},
    {"Hoodie", "Western Wear"},
    {"Track Pants", "Western Wear"},
    {"Dress", "Western Wear"},
    {"Potli Bag", "Bags & Accessories"},
    {"Backpack", "Bags & Accessories"},
    {"Wallet", "Bags & Accessories"},
    {"Sling Bag", "Bags & Accessories"},
    {"Sunglasses", "Bags & Accessories"},
    {"Watch", "Bags & Accessories"},
    {"Tawa", "Home & Kitchen"},
    {"Kadai", "Home & Kitchen"},
    {"Pressure Cooker", "Home & Kitchen"},
    {"Thali Set", "Home & Kitchen"},
    {"Masala Dabba", "Home & Kitchen"},
    {"Water Bottle", "Home & Kitchen"},
    {"Lunch Box", "Home & Kitchen"},
    {"Chakla Belan", "Home & Kitchen"},
    {"Bedsheet", "Home Furnishing"},
    {"Razai", "Home Furnishing"},
    {"Dohar", "Home Furnishing"},
    {"Cushion Cover", "Home Furnishing"},
    {"Dhurrie", "Home Furnishing"},
    {"Curtains", "Home Furnishing"},
    {"Diya", "Pooja Essentials"},
    {"Agarbatti", "Pooja Essentials"},
    {"Pooja Thali", "Pooja Essentials"},
    {"Kalash", "Pooja Essentials"},
    {"Dhoop Batti", "Pooja Essentials"},
    {"Rangoli Colours", "Pooja Essentials"},
    {"Headphones", "Audio & Electronics"},
    {"Earbuds", "Audio & Electronics"},
    {"Bluetooth Speaker", "Audio & Electronics"},
    {"Power Bank", "Audio & Electronics"},
    {"Charger", "Audio & Electronics"},
    {"Smart Watch", "Audio & Electronics"},
    {"Kajal", "Beauty"},
    {"Mehndi Cone", "Beauty"},
    {"Ubtan", "Beauty"},
    {"Hair Oil", "Beauty"},
    {"Face Wash", "Beauty"},
    {"Bindi", "Beauty"},
}};

// The declared size has to match the list. With fewer words than declared, the remaining elements
// would be empty and a title that drew one would get two spaces in a row.
constexpr std::array<std::string_view, 40> kDescriptors = {
    "Cotton",      "Silk",       "Chanderi",    "Banarasi",    "Khadi",      "Linen",
    "Rayon",       "Georgette",  "Printed",     "Embroidered", "Handloom",   "Block Printed",
    "Bandhani",    "Chikankari", "Zari",        "Floral",      "Festive",    "Casual",
    "Classic",     "Premium",    "Lightweight", "Handmade",    "Brass",      "Copper",
    "Steel",       "Stainless",  "Leather",     "Wireless",    "Waterproof", "Organic",
    "Ayurvedic",   "Herbal",     "Kids",        "Women's",     "Men's",      "Slim Fit",
    "Regular Fit", "Oversized",  "Traditional", "Designer"};

// Some words also occur in other lists, such as the bottle in Bottle Green and Water Bottle, so a
// title word does not tell which list it came from.
constexpr std::array<std::string_view, 24> kColours = {
    "Red",          "Maroon",  "Mustard",  "Navy Blue",  "Peach",     "Rani Pink",
    "Haldi Yellow", "Olive",   "Black",    "White",      "Off White", "Beige",
    "Teal",         "Rust",    "Lavender", "Mint Green", "Gold",      "Silver",
    "Indigo",       "Magenta", "Sky Blue", "Grey",       "Cream",     "Bottle Green"};

constexpr std::array<std::string_view, 12> kSizes = {
    "XS",       "Free Size", "XL", "XXL", "Pack of 2", "Pack of 3",
    "Set of 6", "500ml",     "1L", "2L",  "UK 8",      "28 Inch"};

// Each code point here takes three bytes in UTF-8, so these words are much longer in bytes than in
// characters. handle_of drops them from the handle.
constexpr std::array<std::string_view, 12> kDevanagari = {"कुर्ता", "साड़ी",    "चप्पल", "दुपट्टा",
                                                          "झुमका", "चूड़ियाँ",   "तवा",  "कढ़ाई",
                                                          "दीया", "अगरबत्ती", "बिंदी", "काजल"};

// Brand names are made of syllables, so the vocabulary keeps growing with the catalogue
// the way a marketplace's does.
constexpr std::array<std::string_view, 28> kSyllables = {
    "ka",  "ri", "sha", "vi", "no", "ta", "ran", "mi",  "la", "dhi", "pra", "su", "ve", "ya",
    "kri", "ma", "ni",  "de", "ro", "va", "tri", "jas", "pu", "ra",  "ha",  "an", "zo", "ki"};

std::string brand(Random& random) {
  std::string name;
  const std::size_t syllables = 2 + random.below(3);
  for (std::size_t i = 0; i < syllables; ++i) name += random.pick(kSyllables);
  // Relies on every syllable starting with a lower-case ASCII letter: "ka" and "ri" give "Kari".
  // The 2 to 4 syllables are drawn independently, so the same name can come up more than once.
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// Model codes such as "RX-204" or "KV3120": letters and digits, often a token of their own.
std::string model_code(Random& random) {
  std::string code;
  code += static_cast<char>('A' + random.below(26));
  code += static_cast<char>('A' + random.below(26));
  if (random.chance(50)) code += '-';
  // Two to four digits, each drawn on its own, so leading zeros occur, as in "AB-007".
  const std::size_t digits = 2 + random.below(3);
  for (std::size_t i = 0; i < digits; ++i) code += static_cast<char>('0' + random.below(10));
  return code;
}

// Lower-case ASCII words joined by hyphens; other characters drop out.
std::string handle_of(std::string_view title) {
  std::string handle;
  bool pending_hyphen = false;
  for (const char c : title) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    const bool upper = c >= 'A' && c <= 'Z';
    if (letter || upper) {
      // The hyphen is written only when another kept character follows, so a run of dropped
      // characters gives one hyphen and none stands at either end: "Men's T-Shirt" becomes
      // "men-s-t-shirt".
      if (pending_hyphen && !handle.empty()) handle += '-';
      pending_hyphen = false;
      handle += upper ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      pending_hyphen = true;
    }
  }
  return handle;
}

// brands must not be empty, since below(0) would divide by zero. The number goes only into the id
// and the image path; everything else comes from the draws, in the order written.
Product make_product(std::size_t number, Random& random, const std::vector<std::string>& brands) {
  const ProductType& type = random.pick(kTypes);
  std::string title = brands[random.below(brands.size())];
  if (random.chance(70)) (title += ' ') += random.pick(kDescriptors);
  // A separate draw from the same list, so a title can have no descriptor, one or two, and the two
  // can be equal.
  if (random.chance(30)) (title += ' ') += random.pick(kDescriptors);
  if (random.chance(60)) (title += ' ') += random.pick(kColours);
  (title += ' ') += type.name;
  if (random.chance(5)) (title += ' ') += random.pick(kDevanagari);
  if (random.chance(40)) (title += ' ') += model_code(random);
  if (random.chance(35)) (title += " - ") += random.pick(kSizes);

  char id[32];
  // Padding to six digits makes ids sort as text in indexing order up to 999999. Larger numbers
  // just get longer and still fit the buffer.
  std::snprintf(id, sizeof id, "syn_%06zu", number);
  // Prices run from 99 to 10049 in steps of 50.
  const double price = 99.0 + static_cast<double>(random.below(200)) * 50.0;
  Product product;
  product.id = id;
  // Has to come before the next line, which moves the title away.
  product.handle = handle_of(title);
  product.title = std::move(title);
  product.category = std::string(type.category);
  product.price = price;
  // When present, the compare-at price is 100 to 2000 above the price, so it is never equal to it
  // or lower.
  if (random.chance(60))
    product.compare_at_price = price + 100.0 * static_cast<double>(1 + random.below(20));
  product.in_stock = random.chance(85);
  product.image_url = "https://" + std::string(placeholders::kImageCdnHost) +
                      "/s/files/1/products/" + product.id + ".webp";
  return product;
}

}  // namespace

std::vector<Product> synthetic_catalogue(std::size_t count, std::uint64_t seed) {
  // A fixed brand list per seed, about one brand per 25 products as in a marketplace,
  // drawn from its own stream so that it does not depend on count.
  Random brand_random(seed ^ 0xB5AD4ECEDA1CE2A9ULL);
  std::vector<std::string> brands;
  // All 4000 names are drawn whatever the count. The ratio of 25 products to a brand is reached at
  // 100,000 products; smaller catalogues have fewer products per brand.
  constexpr std::size_t kBrands = 4000;
  brands.reserve(kBrands);
  for (std::size_t i = 0; i < kBrands; ++i) brands.push_back(brand(brand_random));

  Random random(seed);
  std::vector<Product> products;
  products.reserve(count);
  // Products are made one after another from a single stream, which is what makes a short
  // catalogue the beginning of a longer one with the same seed.
  for (std::size_t i = 0; i < count; ++i) products.push_back(make_product(i + 1, random, brands));
  return products;
}

namespace {

// clang-format off
constexpr std::array<std::string_view, 120> kCopyWords = {
    "the", "and", "with", "for", "this", "your", "made", "from", "quality", "premium", "soft",
    "comfortable", "durable", "lightweight", "design", "perfect", "everyday", "use", "easy",
    "care", "wash", "cotton", "fabric", "material", "handcrafted", "traditional", "modern",
    "style", "finish", "colour", "size", "fit", "wear", "home", "office", "travel", "gift",
    "festive", "occasion", "wedding", "party", "casual", "elegant", "classic", "natural",
    "breathable", "stretchable", "water", "resistant", "stainless", "steel", "wooden", "teak",
    "cane", "rattan", "wicker", "aluminium", "leather", "silk", "handloom", "woven", "printed",
    "embroidered", "pattern", "motif", "border", "artisans", "india", "crafted", "sustainably",
    "sourced", "eco", "friendly", "long", "lasting", "warranty", "months", "delivery", "days",
    "return", "policy", "package", "includes", "piece", "set", "pair", "box", "dimensions",
    "weight", "capacity", "battery", "charging", "wireless", "bluetooth", "compatible", "devices",
    "noise", "cancelling", "sound", "display", "screen", "storage", "memory", "processor",
    "kitchen", "dining", "living", "room", "bedroom", "outdoor", "garden", "patio", "balcony",
    "furniture", "decor", "lighting", "cushion", "upholstery", "frame"};
// clang-format on

constexpr std::array<std::string_view, 24> kTailSyllables = {
    "ka",  "ri",  "mo",  "ta",  "ne", "lu",  "sha", "vi", "do",  "pa",  "ren", "gol",
    "tri", "ban", "sel", "kor", "mi", "dha", "zu",  "pe", "lan", "vor", "chi", "nu"};

}  // namespace

std::vector<IndexEntry> synthetic_entries(std::size_t count, std::uint64_t seed) {
  std::vector<Product> products = synthetic_catalogue(count, seed);
  // A stream of its own, so drawing the texts leaves the products the same as those
  // synthetic_catalogue returns for this count and seed.
  Random random(seed ^ 0xD3C0FFEEULL);
  // The long tail: invented words of 3 to 5 syllables, rarer the further down the list.
  std::vector<std::string> tail;
  // The whole list is drawn before the first entry, whatever the count, so the entries' own draws
  // start at the same point of the stream.
  for (std::size_t i = 0; i < 4000; ++i) {
    std::string word;
    for (std::size_t n = 3 + random.below(3); n > 0; --n) word += random.pick(kTailSyllables);
    tail.push_back(std::move(word));
  }
  std::vector<IndexEntry> entries;
  entries.reserve(products.size());
  for (std::size_t i = 0; i < products.size(); ++i) {
    // Moves the product out of the list, which is not read at this index again.
    IndexEntry entry{std::move(products[i]), {}};
    std::string description;
    // 60 plus 0 to 40 gives 60 to 100 words; the number is drawn once, when the loop starts.
    for (std::size_t n = 60 + random.below(41); n > 0; --n) {
      if (!description.empty()) description += ' ';
      // Mostly common copy, skewed to the head of the list; one word in five from the tail.
      if (random.chance(80)) {
        // The inner draw decides how much of the list is open and the outer one picks from that
        // part. The first of the 120 words can come up after any inner draw, the last only when
        // the inner draw is 119.
        description += kCopyWords[random.below(1 + random.below(kCopyWords.size()))];
      } else {
        description += tail[random.below(1 + random.below(tail.size()))];
      }
    }
    char sku[32];
    // Uses the same number as the product's id, so SKU-000042 belongs to syn_000042.
    std::snprintf(sku, sizeof sku, "SKU-%06zu", i + 1);
    // Unlike the description's words, the grouping text and the second option are picked evenly
    // from the whole list.
    entry.texts.push_back({SearchField::grouping, std::string(random.pick(kCopyWords))});
    entry.texts.push_back({SearchField::detail, sku});
    entry.texts.push_back({SearchField::detail, random.chance(50) ? "Small" : "Large"});
    entry.texts.push_back({SearchField::detail, std::string(random.pick(kCopyWords))});
    entry.texts.push_back({SearchField::description, std::move(description)});
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace vantorell
