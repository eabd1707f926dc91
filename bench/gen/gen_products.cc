// gen_products: writes a seeded, reproducible product catalogue for the
// benchmarks, in any input format the readers take.
//
//   gen_products --format csv|tsv|pipe|json|jsonl|atom --rows N --seed S --out FILE
//
// Fields: id (unique integer), sku (unique text), title (words), brand (~200
// values), price (two decimals), qty (integer), in_stock (true/false),
// rating (about 10% empty), created (mixing '2020-03-05T14:07:09Z' and
// '2020-03-05 14:07:09'), tags (a comma list), ean (13 digits), description
// (free text with commas). In JSON forms id, price, qty and rating are
// numbers, in_stock a boolean and tags an array. The same seed gives the
// same bytes on every machine: the generator maps raw 64-bit outputs itself
// instead of relying on library distributions.
//
// --shape catalogue (formats csv, tsv, pipe, jsonl) writes a catalogue
// shaped like real shops' instead, for search benchmarks: titles made of a
// brand, a material, a colour, an adjective, a product noun and a model
// code; brands (2,000) and words drawn with Zipf popularity; descriptions
// of 15 to 45 words from a Zipf vocabulary of 24,000 words (a few hundred
// common English words first, then generated ones), so that some words are
// in most records and most words in very few. Fields: id, sku, title,
// brand, category, colour, material, model, price, qty, in_stock, rating,
// created, tags, description.

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// splitmix64: small, fast and the same everywhere.
class Rng {
 public:
  // Any seed works, zero included, because the state is stepped before its first use. Equal seeds
  // replay the same sequence of outputs.
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    // The step is odd, so the state passes through all 2^64 values before it repeats. The
    // xor-shifts and multiplications below scramble a copy; the state itself moves by plain
    // addition.
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Takes the remainder, so a raw output of 17 with n = 5 gives 2. n must not be zero. Each call
  // uses up one output, so adding or removing a draw anywhere shifts all the data generated after
  // it.
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t s_;
};

// words() draws from this table uniformly, so an entry's share is its number of occurrences:
// "classic" stands here twice and comes up in 2 of 54 draws.
const char* const kWords[] = {
    "classic", "organic", "cotton",  "leather", "wireless", "compact", "premium", "vintage", "smart",
    "steel",   "bamboo",  "linen",   "travel",  "outdoor",  "kids",    "pro",     "mini",    "ultra",
    "soft",    "rugged",  "eco",     "deluxe",  "portable", "classic", "slim",    "heavy",   "light",
    "shoe",    "jacket",  "lamp",    "kettle",  "backpack", "speaker", "watch",   "chair",   "mug",
    "blanket", "bottle",  "charger", "helmet",  "scarf",    "wallet",  "desk",    "pillow",  "knife",
    "red",     "blue",    "green",   "black",   "white",    "grey",    "walnut",  "oak",     "silver"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// makeBrands draws an index below a literal 20, the length of this table. Change both together,
// and keep the entries lower case, since the first letter is capitalised by arithmetic.
const char* const kSyllables[] = {"ka", "lo", "mi", "ter", "van", "zu", "ro", "bel", "tix", "na",
                                  "gor", "pel", "sun", "dar", "vi", "mon", "qua", "rex", "lu", "fa"};

// Both product generators index this table with a literal 14, its length, so entries added without
// changing those calls would not be drawn.
const char* const kTags[] = {"new",     "sale",   "bestseller", "eco",     "gift",   "summer", "winter",
                             "limited", "outlet", "premium",    "handmade", "vegan", "bundle", "clearance"};

// One row of the default shape. The number-like fields price and rating are kept as finished text
// so that every writer prints the same digits; an empty rating means there is none.
struct Product {
  uint64_t id;
  std::string sku, title, brand, price, created, ean, description, rating;
  uint64_t qty;
  bool in_stock;
  // The views point at the string literals in kTags, which live as long as the program, so a
  // Product owns nothing here and can be copied or reused freely.
  std::vector<std::string_view> tags;
};

// Joins two or three random syllables per brand. Names are not checked for duplicates, so there
// may be fewer than 200 distinct ones. It draws from the same generator as the products and
// therefore has to run before them, at a fixed point, for a seed to reproduce its output.
std::vector<std::string> makeBrands(Rng& rng) {
  std::vector<std::string> brands;
  while (brands.size() < 200) {
    std::string b;
    size_t n = 2 + rng.Below(2);
    for (size_t i = 0; i < n; ++i) b += kSyllables[rng.Below(20)];
    // Upper-cases by ASCII offset, which holds only for a first letter from a to z.
    b[0] = static_cast<char>(b[0] - 'a' + 'A');
    brands.push_back(b);
  }
  return brands;
}

// Appends to out without clearing it, so callers empty the string first.
void words(Rng& rng, std::string* out, size_t n, bool commas) {
  for (size_t i = 0; i < n; ++i) {
    // With commas off, the short circuit skips the draw as well. Switching the flag for a field
    // would therefore change every later value, not just the separators. With it on, about one gap
    // in four gets a comma.
    if (i > 0) out->append(commas && rng.Below(4) == 0 ? ", " : " ");
    out->append(kWords[rng.Below(kWordCount)]);
  }
}

// Fills every field of p, which the caller reuses from row to row. Fields built by appending are
// cleared first, or they would carry over the previous row's text.
void makeProduct(Rng& rng, const std::vector<std::string>& brands, uint64_t id, Product* p) {
  char buf[64];
  p->id = id;
  // A bijective scramble of the id keeps skus unique without a set.
  uint64_t scrambled = (id * 0x9E3779B1u) & 0xFFFFFFFFu;
  // The multiplier is odd, so multiplying modulo 2^32 maps different 32-bit ids to different
  // values. Id 1 gives SKU-9E3779B1, and id 2 gives SKU-3C6EF362 once the carry above 32 bits is
  // masked off. Ids that differ by a multiple of 2^32 would share a sku.
  std::snprintf(buf, sizeof buf, "SKU-%08" PRIX64, scrambled);
  p->sku = buf;
  p->title.clear();
  words(rng, &p->title, 3 + rng.Below(4), false);
  p->brand = brands[rng.Below(brands.size())];
  // The whole part runs from 1 to 999 without leading zeros, so the text is also a valid JSON
  // number, as writeJsonObject needs. The %02 keeps two decimals: 7 and 5 give 7.05.
  std::snprintf(buf, sizeof buf, "%" PRIu64 ".%02" PRIu64, 1 + rng.Below(999), rng.Below(100));
  p->price = buf;
  p->qty = rng.Below(5000);
  p->in_stock = rng.Below(5) != 0;
  if (rng.Below(10) == 0) {
    // Clearing matters because p still holds the previous row's rating. Writers take the empty
    // string to mean no rating.
    p->rating.clear();
  } else {
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%" PRIu64, 1 + rng.Below(4), rng.Below(10));
    p->rating = buf;
  }
  // Days stop at 28 so that every month and year drawn gives a real date.
  std::snprintf(buf, sizeof buf, "%04" PRIu64 "-%02" PRIu64 "-%02" PRIu64 "%c%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 "%s",
                2015 + rng.Below(10), 1 + rng.Below(12), 1 + rng.Below(28), rng.Below(2) ? 'T' : ' ',
                rng.Below(24), rng.Below(60), rng.Below(60), "");
  p->created = buf;
  // The date part is ten characters long, so index 10 is the separator. Only the T form gets the Z
  // suffix; the form with a space stays without a zone.
  if (p->created[10] == 'T') p->created += 'Z';
  p->tags.clear();
  size_t ntags = 1 + rng.Below(4);
  // Tags are drawn independently, so one product may carry the same tag twice.
  for (size_t i = 0; i < ntags; ++i) p->tags.push_back(kTags[rng.Below(14)]);
  // The sum lies between 4000000000000 and 4999999999998, so the result has 13 digits whatever is
  // drawn.
  std::snprintf(buf, sizeof buf, "%013" PRIu64, static_cast<uint64_t>(4000000000000ull + rng.Below(999999999999ull)));
  p->ean = buf;
  p->description.clear();
  words(rng, &p->description, 18 + rng.Below(11), true);
  p->description += '.';
}

// --- Writers ---

class Out {
 public:
  explicit Out(FILE* f) : f_(f) { buf_.reserve(1 << 20); }
  ~Out() { Flush(); }
  void Put(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= (1 << 20)) Flush();
  }
  // Does not check the size. The buffer may run a little past the threshold until the next string
  // Put or the destructor flushes it.
  void Put(char c) { buf_.push_back(c); }
  void PutU(uint64_t v) {
    // The largest 64-bit value has 20 digits, so 24 bytes leave room for the terminating zero.
    char b[24];
    int n = std::snprintf(b, sizeof b, "%" PRIu64, v);
    buf_.append(b, static_cast<size_t>(n));
  }
  void Flush() {
    // A short write ends the whole process with status 1, so the writers need no error handling of
    // their own. Success means that stdio took the bytes; errors that show up later are caught at
    // fclose in main.
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) {
      std::perror("gen_products: write");
      std::exit(1);
    }
    buf_.clear();
  }

 private:
  FILE* f_;
  std::string buf_;
};

// The order must match the order of the fields in writeDelimited, since nothing else ties a column
// to its name. main prints exactly 12 entries.
const char* const kHeader[] = {"id", "sku",     "title",   "brand", "price", "qty",
                               "in_stock", "rating", "created", "tags",  "ean",   "description"};

void joinTags(const Product& p, std::string* out) {
  out->clear();
  for (size_t i = 0; i < p.tags.size(); ++i) {
    if (i > 0) out->push_back(',');
    out->append(p.tags[i]);
  }
}

void writeDelimited(Out& out, const Product& p, char sep, bool quote) {
  // Static so that its memory is reused across rows; joinTags clears it first. This makes the
  // function unfit for calls from several threads at once.
  static std::string tags;
  joinTags(p, &tags);
  auto field = [&](std::string_view v, bool last = false) {
    // Quotes a field only when it holds a comma, quote or line break, in practice descriptions and
    // lists of two or more tags. Inner quotes are not doubled, which works because the generator
    // produces none. Without quoting, as for tsv and pipe, text goes out raw, relying on the
    // generated words holding no tab or bar.
    bool q = quote && v.find_first_of(",\"\n") != std::string_view::npos;
    if (q) out.Put('"');
    out.Put(v);
    if (q) out.Put('"');
    out.Put(last ? '\n' : sep);
  };
  // The id and qty skip field() because digits never need quoting, so their separators are written
  // by hand.
  out.PutU(p.id);
  out.Put(sep);
  field(p.sku);
  field(p.title);
  field(p.brand);
  field(p.price);
  out.PutU(p.qty);
  out.Put(sep);
  field(p.in_stock ? "true" : "false");
  field(p.rating);
  field(p.created);
  field(tags);
  field(p.ean);
  field(p.description, true);
}

// Writes the object without a line end, since the caller decides what follows: a newline for
// jsonl, a comma or nothing for json.
void writeJsonObject(Out& out, const Product& p) {
  // Generated texts hold no characters that JSON must escape.
  out.Put("{\"id\":");
  out.PutU(p.id);
  out.Put(",\"sku\":\"");
  out.Put(p.sku);
  out.Put("\",\"title\":\"");
  out.Put(p.title);
  out.Put("\",\"brand\":\"");
  out.Put(p.brand);
  out.Put("\",\"price\":");
  out.Put(p.price);
  out.Put(",\"qty\":");
  out.PutU(p.qty);
  out.Put(",\"in_stock\":");
  out.Put(p.in_stock ? "true" : "false");
  out.Put(",\"rating\":");
  // An empty rating becomes null, because leaving nothing after the colon would be invalid JSON.
  out.Put(p.rating.empty() ? std::string_view("null") : std::string_view(p.rating));
  out.Put(",\"created\":\"");
  out.Put(p.created);
  out.Put("\",\"tags\":[");
  for (size_t i = 0; i < p.tags.size(); ++i) {
    if (i > 0) out.Put(',');
    out.Put('"');
    out.Put(p.tags[i]);
    out.Put('"');
  }
  out.Put("],\"ean\":\"");
  out.Put(p.ean);
  out.Put("\",\"description\":\"");
  out.Put(p.description);
  out.Put("\"}");
}

void writeAtomEntry(Out& out, const Product& p) {
  std::string tags;
  joinTags(p, &tags);
  // Writes the value without XML escaping, which holds because the generated texts contain no
  // ampersand or angle bracket. An empty rating gives an empty element, not a missing one.
  auto el = [&](std::string_view name, std::string_view v) {
    out.Put("  <");
    out.Put(name);
    out.Put('>');
    out.Put(v);
    out.Put("</");
    out.Put(name);
    out.Put(">\n");
  };
  out.Put(" <entry>\n");
  el("g:id", std::to_string(p.id));
  el("g:mpn", p.sku);
  el("title", p.title);
  el("g:brand", p.brand);
  el("g:price", p.price + " EUR");
  el("g:quantity", std::to_string(p.qty));
  el("g:availability", p.in_stock ? "in stock" : "out of stock");
  el("g:rating", p.rating);
  el("updated", p.created);
  el("g:custom_label_0", tags);
  el("g:gtin", p.ean);
  el("summary", p.description);
  out.Put(" </entry>\n");
}

// --- The catalogue shape ---

// Draws ranks 0..n-1 with probability proportional to 1/(rank+1)^s, by
// binary search in the cumulative weights.
class Zipf {
 public:
  // Stores running totals, not single weights. With n = 3 and s = 1 the table is 1, 1.5, 1.833. n
  // must be at least 1, because Draw reads the last entry.
  Zipf(size_t n, double s) : cum_(n) {
    double total = 0;
    for (size_t i = 0; i < n; ++i) cum_[i] = total += 1.0 / std::pow(static_cast<double>(i + 1), s);
  }
  size_t Draw(Rng& rng) const {
    // 53 random bits as a fraction of the total.
    double u = static_cast<double>(rng.Next() >> 11) / 9007199254740992.0 * cum_.back();
    // Finds the first total above u. With totals 1, 1.5, 1.833 and a fraction of 0.6, u is 1.1 and
    // the rank is 1. Should rounding put u on the last total, the search returns n, and the
    // remainder turns that into rank 0 instead of an index past the end.
    return static_cast<size_t>(std::upper_bound(cum_.begin(), cum_.end(), u) - cum_.begin()) % cum_.size();
  }

 private:
  std::vector<double> cum_;
};

// Product nouns with their category.
const std::pair<const char*, const char*> kNouns[] = {
    {"chair", "furniture"},     {"table", "furniture"},      {"sofa", "furniture"},       {"desk", "furniture"},
    {"stool", "furniture"},     {"bench", "furniture"},      {"bookcase", "furniture"},   {"wardrobe", "furniture"},
    {"dresser", "furniture"},   {"nightstand", "furniture"}, {"cabinet", "furniture"},    {"shelf", "furniture"},
    {"bed", "furniture"},       {"mattress", "furniture"},   {"ottoman", "furniture"},    {"recliner", "furniture"},
    {"lamp", "lighting"},       {"chandelier", "lighting"},  {"lantern", "lighting"},     {"sconce", "lighting"},
    {"pendant", "lighting"},    {"bulb", "lighting"},        {"skillet", "kitchen"},      {"saucepan", "kitchen"},
    {"kettle", "kitchen"},      {"teapot", "kitchen"},       {"mug", "kitchen"},          {"bowl", "kitchen"},
    {"plate", "kitchen"},       {"knife", "kitchen"},        {"blender", "kitchen"},      {"toaster", "kitchen"},
    {"grinder", "kitchen"},     {"colander", "kitchen"},     {"whisk", "kitchen"},        {"spatula", "kitchen"},
    {"wok", "kitchen"},         {"casserole", "kitchen"},    {"jar", "kitchen"},          {"tray", "kitchen"},
    {"jacket", "clothing"},     {"coat", "clothing"},        {"shirt", "clothing"},       {"sweater", "clothing"},
    {"hoodie", "clothing"},     {"dress", "clothing"},       {"skirt", "clothing"},       {"trousers", "clothing"},
    {"jeans", "clothing"},      {"shorts", "clothing"},      {"scarf", "clothing"},       {"gloves", "clothing"},
    {"hat", "clothing"},        {"cap", "clothing"},         {"socks", "clothing"},       {"belt", "clothing"},
    {"sneaker", "shoes"},       {"boot", "shoes"},           {"sandal", "shoes"},         {"loafer", "shoes"},
    {"slipper", "shoes"},       {"heel", "shoes"},           {"backpack", "bags"},        {"wallet", "bags"},
    {"handbag", "bags"},        {"suitcase", "bags"},        {"tote", "bags"},            {"duffel", "bags"},
    {"headphones", "audio"},    {"speaker", "audio"},        {"earbuds", "audio"},        {"soundbar", "audio"},
    {"turntable", "audio"},     {"microphone", "audio"},     {"charger", "electronics"},  {"cable", "electronics"},
    {"keyboard", "electronics"}, {"mouse", "electronics"},   {"monitor", "electronics"},  {"webcam", "electronics"},
    {"router", "electronics"},  {"tablet", "electronics"},   {"laptop", "electronics"},   {"smartwatch", "electronics"},
    {"camera", "electronics"},  {"tripod", "electronics"},   {"drone", "electronics"},    {"printer", "electronics"},
    {"tent", "outdoor"},        {"sleeping bag", "outdoor"}, {"hammock", "outdoor"},      {"grill", "outdoor"},
    {"cooler", "outdoor"},      {"umbrella", "outdoor"},     {"bicycle", "outdoor"},      {"helmet", "outdoor"},
    {"kayak", "outdoor"},       {"fishing rod", "outdoor"},  {"rug", "home"},             {"curtain", "home"},
    {"pillow", "home"},         {"blanket", "home"},         {"duvet", "home"},           {"towel", "home"},
    {"mirror", "home"},         {"vase", "home"},            {"clock", "home"},           {"frame", "home"},
    {"candle", "home"},         {"basket", "home"},          {"planter", "garden"},       {"hose", "garden"},
    {"shovel", "garden"},       {"rake", "garden"},          {"pruner", "garden"},        {"wheelbarrow", "garden"},
    {"drill", "tools"},         {"hammer", "tools"},         {"wrench", "tools"},         {"screwdriver", "tools"},
    {"saw", "tools"},           {"ladder", "tools"},         {"toolbox", "tools"},        {"sander", "tools"},
    {"watch", "accessories"},   {"sunglasses", "accessories"}, {"necklace", "accessories"}, {"bracelet", "accessories"},
    {"ring", "accessories"},    {"earrings", "accessories"}, {"bottle", "sports"},        {"yoga mat", "sports"},
    {"dumbbell", "sports"},     {"treadmill", "sports"},     {"racket", "sports"},        {"ball", "sports"},
};
// The order of this table and the two below sets popularity, because a Zipf rank is used directly
// as the index. With the exponent 0.9, "white" is drawn about 0.54 times as often as "black".
const char* const kColours[] = {"black", "white", "grey", "red", "blue", "navy", "green", "olive", "yellow",
                                "orange", "pink", "purple", "brown", "beige", "cream", "silver", "gold",
                                "teal", "burgundy", "charcoal", "ivory", "turquoise", "coral", "mint"};
const char* const kMaterials[] = {"oak", "walnut", "pine", "bamboo", "teak", "steel", "stainless steel",
                                  "cast iron", "aluminium", "copper", "brass", "glass", "ceramic", "porcelain",
                                  "leather", "suede", "cotton", "linen", "wool", "cashmere", "silk", "denim",
                                  "nylon", "polyester", "rattan", "marble", "concrete", "plastic", "rubber"};
const char* const kAdjectives[] = {"classic", "modern", "vintage", "compact", "portable", "wireless", "ergonomic",
                                   "foldable", "adjustable", "waterproof", "lightweight", "heavy duty", "premium",
                                   "deluxe", "slim", "rustic", "minimalist", "industrial", "scandinavian",
                                   "handmade", "organic", "rechargeable", "smart", "outdoor", "kids", "mini",
                                   "extra large", "professional", "travel", "eco"};
// The most common words of English product texts, most frequent first:
// the head of the description vocabulary.
const char* const kCommon[] = {
    "the", "and", "with", "for", "a", "of", "to", "in", "is", "this", "your", "it", "on", "from", "that", "made",
    "design", "quality", "easy", "use", "perfect", "can", "be", "are", "high", "all", "size", "our", "you", "as",
    "or", "durable", "home", "great", "will", "comfortable", "any", "one", "each", "by", "style", "features",
    "soft", "strong", "clean", "an", "daily", "gift", "fits", "long", "space", "room", "new", "its", "more",
    "natural", "finish", "colour", "light", "warm", "weight", "care", "built", "handle", "every", "without",
    "which", "stable", "keeps", "simple", "set", "includes", "ideal", "both", "just", "well", "up", "into",
    "most", "also", "hand", "wash", "dry", "storage", "surface", "design", "secure", "smooth", "sturdy",
    "elegant", "extra", "inside", "outside", "top", "base", "frame", "cover", "edge", "grip", "fit", "body",
    "water", "heat", "air", "sound", "power", "battery", "hours", "year", "warranty", "free", "friendly",
    "safe", "tested", "certified", "sustainable", "recycled", "responsibly", "sourced", "crafted", "finished",
    "detail", "details", "pocket", "pockets", "zip", "strap", "straps", "wheels", "legs", "seat", "back",
    "cushion", "padding", "layer", "layers", "fabric", "material", "materials", "texture", "pattern", "print",
};

// Builds one to three syllables of onset, vowel and coda, in lower case. Results vary in length
// and can repeat, so the callers reject words that are too short or already seen.
std::string syllableWord(Rng& rng) {
  static const char* const kOnsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s",
                                        "t", "v", "w", "z", "br", "ch", "cl", "dr", "fl", "gr", "pl", "pr",
                                        "sh", "st", "th", "tr", ""};
  static const char* const kVowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "io", "ou", "y"};
  static const char* const kCodas[] = {"", "", "", "n", "r", "s", "l", "m", "t", "nd", "rt", "st", "x"};
  std::string w;
  size_t n = 1 + rng.Below(3);
  for (size_t i = 0; i < n; ++i) {
    w += kOnsets[rng.Below(sizeof kOnsets / sizeof kOnsets[0])];
    w += kVowels[rng.Below(sizeof kVowels / sizeof kVowels[0])];
    w += kCodas[rng.Below(sizeof kCodas / sizeof kCodas[0])];
  }
  return w;
}

// The fixed background of a catalogue run: word lists plus one Zipf table per list. A drawn rank
// indexes its list directly, so the sizes given to brand_rank and word_rank must equal the 2000
// and 24000 the constructor fills up to. The constructor draws from the caller's generator, so the
// lists depend on the seed too.
struct Catalogue {
  std::vector<std::string> brands;  // most popular first
  std::vector<std::string> vocabulary;  // most frequent first
  Zipf brand_rank, word_rank, noun_rank, colour_rank, material_rank, adjective_rank;

  explicit Catalogue(Rng& rng)
      : brand_rank(2000, 1.0), word_rank(24000, 1.0), noun_rank(std::size(kNouns), 0.8),
        colour_rank(std::size(kColours), 0.9), material_rank(std::size(kMaterials), 0.9),
        adjective_rank(std::size(kAdjectives), 0.9) {
    std::unordered_set<std::string> seen;
    while (brands.size() < 2000) {
      std::string b = syllableWord(rng);
      // Too short a word is dropped before it reaches the set. The set holds the lower-case form,
      // as capitalising comes afterwards.
      if (b.size() < 4 || !seen.insert(b).second) continue;
      b[0] = static_cast<char>(b[0] - 'a' + 'A');
      brands.push_back(b);
    }
    // Forgets the brands, so a description word may equal a brand apart from its capital.
    seen.clear();
    for (const char* w : kCommon) {
      // Skips repeats in the table, such as "design", which is listed twice; the first occurrence
      // sets its rank.
      if (seen.insert(w).second) vocabulary.push_back(w);
    }
    // Reserves the nouns so that no generated word can equal one and produce accidental matches.
    // They are not added to the vocabulary here; those also in kCommon, such as "frame", are in it
    // already.
    for (const auto& [noun, cat] : kNouns) seen.insert(noun);
    while (vocabulary.size() < 24000) {
      std::string w = syllableWord(rng);
      if (w.size() < 3 || !seen.insert(w).second) continue;
      vocabulary.push_back(std::move(w));
    }
  }
};

// One product of the catalogue shape, as its cells in header order.
const char* const kCatalogueHeader[] = {"id",    "sku", "title",    "brand",  "category", "colour", "material", "model",
                                        "price", "qty", "in_stock", "rating", "created",  "tags",   "description"};

// Draws one brand, noun, colour, material and adjective, then uses them in the title, the columns
// and the description, so that a row agrees with itself. Cell positions follow kCatalogueHeader.
void catalogueProduct(Rng& rng, const Catalogue& c, uint64_t id, std::vector<std::string>* cells) {
  char buf[64];
  // Resets all cells to empty. The tags and description below are appended to, and a skipped
  // rating is left as it is, so old contents would otherwise leak into the next row.
  cells->assign(std::size(kCatalogueHeader), std::string());
  std::vector<std::string>& v = *cells;
  v[0] = std::to_string(id);
  uint64_t scrambled = (id * 0x9E3779B1u) & 0xFFFFFFFFu;
  std::snprintf(buf, sizeof buf, "SKU-%08" PRIX64, scrambled);
  v[1] = buf;
  const std::string& brand = c.brands[c.brand_rank.Draw(rng)];
  const auto& [noun, category] = kNouns[c.noun_rank.Draw(rng)];
  const char* colour = kColours[c.colour_rank.Draw(rng)];
  const char* material = kMaterials[c.material_rank.Draw(rng)];
  const char* adjective = kAdjectives[c.adjective_rank.Draw(rng)];
  // Model codes: two or three letters, a dash, three or four digits.
  std::string model;
  // The length is drawn once, in the loop's initialiser. Drawn in the condition, it would change
  // on every pass.
  for (size_t i = 0, n = 2 + rng.Below(2); i < n; ++i) model += static_cast<char>('A' + rng.Below(26));
  std::snprintf(buf, sizeof buf, "-%" PRIu64, rng.Below(2) ? 100 + rng.Below(900) : 1000 + rng.Below(9000));
  model += buf;
  std::string& title = v[2];
  title = brand;
  // The title keeps the adjective and the colour half of the time, and the material and model two
  // times in three; brand and noun are always there. The columns are filled regardless, so a
  // product's colour may be missing from its title.
  if (rng.Below(2)) title.append(" ").append(adjective);
  if (rng.Below(3)) title.append(" ").append(material);
  if (rng.Below(2)) title.append(" ").append(colour);
  std::string n = noun;
  // Works on a copy because the table is constant. Only the first letter changes: "sleeping bag"
  // becomes "Sleeping bag".
  n[0] = static_cast<char>(n[0] - 'a' + 'A');
  title.append(" ").append(n);
  if (rng.Below(3)) title.append(" ").append(model);
  v[3] = brand;
  v[4] = category;
  v[5] = colour;
  v[6] = material;
  v[7] = model;
  // Prices mostly low, a long tail up to a few thousand.
  double price = std::exp(1.5 + static_cast<double>(rng.Below(1000000)) / 1000000.0 * 6.5);
  // The exponent is uniform from 1.5 to just under 8, so prices run from 4.48 to about 2981. The
  // midpoint, 4.75, gives about 115.58, hence half of the products cost less than that.
  std::snprintf(buf, sizeof buf, "%.2f", price);
  v[8] = buf;
  v[9] = std::to_string(rng.Below(5000));
  v[10] = rng.Below(5) != 0 ? "true" : "false";
  // One product in ten keeps the empty cell left by the reset above.
  if (rng.Below(10) != 0) {
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%" PRIu64, 1 + rng.Below(4), rng.Below(10));
    v[11] = buf;
  }
  std::snprintf(buf, sizeof buf, "%04" PRIu64 "-%02" PRIu64 "-%02" PRIu64 "T%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 "Z",
                2015 + rng.Below(10), 1 + rng.Below(12), 1 + rng.Below(28), rng.Below(24), rng.Below(60),
                rng.Below(60));
  v[12] = buf;
  for (size_t i = 0, k = 1 + rng.Below(3); i < k; ++i) v[13].append(i ? "," : "").append(kTags[rng.Below(14)]);
  std::string& d = v[14];
  // Starts with the drawn adjective, material and noun, so they can be found in the description
  // even when the title left them out.
  d.append(adjective).append(" ").append(material).append(" ").append(noun);
  for (size_t i = 0, k = 15 + rng.Below(31); i < k; ++i) {
    // Word ranks follow Zipf with exponent 1 over 24000 words, so the top word, "the", makes up
    // about 9% of draws. One gap in twelve gets a comma, which is why csv has to quote many
    // descriptions.
    d.append(rng.Below(12) == 0 ? ", " : " ").append(c.vocabulary[c.word_rank.Draw(rng)]);
  }
  d += '.';
}

void writeCatalogue(Out& out, const std::string& format, uint64_t rows, Rng& rng) {
  // Must come before the first row, since building the lists uses up draws from the same
  // generator.
  Catalogue c(rng);
  const char sep = format == "tsv" ? '\t' : format == "pipe" ? '|' : ',';
  const size_t n = std::size(kCatalogueHeader);
  // In jsonl every record carries its own names, so there is no header line.
  if (format != "jsonl") {
    for (size_t i = 0; i < n; ++i) {
      out.Put(kCatalogueHeader[i]);
      out.Put(i + 1 == n ? '\n' : sep);
    }
  }
  std::vector<std::string> cells;
  for (uint64_t id = 1; id <= rows; ++id) {
    catalogueProduct(rng, c, id, &cells);
    if (format == "jsonl") {
      // Generated texts hold no characters that JSON must escape.
      out.Put('{');
      // Every cell goes out as a JSON string, numbers and booleans included, and a missing rating
      // as an empty string. This differs from writeJsonObject, which writes typed values and null.
      for (size_t i = 0; i < n; ++i) {
        if (i) out.Put(',');
        out.Put('"');
        out.Put(kCatalogueHeader[i]);
        out.Put("\":\"");
        out.Put(cells[i]);
        out.Put('"');
      }
      out.Put("}\n");
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      // Quotes under the same conditions as writeDelimited, and for csv alone. The cells contain
      // no quotes, tabs or bars, so nothing needs escaping.
      const bool q = format == "csv" && cells[i].find_first_of(",\"\n") != std::string::npos;
      if (q) out.Put('"');
      out.Put(cells[i]);
      if (q) out.Put('"');
      out.Put(i + 1 == n ? '\n' : sep);
    }
  }
}

// Never returns, and main depends on that: it calls this in the middle of parsing and carries on
// without a return of its own.
[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: gen_products --format csv|tsv|pipe|json|jsonl|atom --rows N [--seed S] [--shape catalogue] "
               "--out FILE\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string format, out_path, shape;
  uint64_t rows = 0, seed = 1;
  bool have_rows = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Every option takes a value, so a name in last place is an error. Checking here keeps each
    // argv[++i] below within the array.
    if (i + 1 >= argc) usage();
    if (a == "--format") {
      format = argv[++i];
    } else if (a == "--rows") {
      rows = std::strtoull(argv[++i], nullptr, 10);
      // Tells a missing --rows apart from --rows 0, which is valid and gives a file without
      // products.
      have_rows = true;
    } else if (a == "--seed") {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--shape") {
      shape = argv[++i];
    } else if (a == "--out") {
      out_path = argv[++i];
    } else {
      usage();
    }
  }
  if (format.empty() || out_path.empty() || !have_rows) usage();
  if (format != "csv" && format != "tsv" && format != "pipe" && format != "json" && format != "jsonl" &&
      format != "atom") {
    usage();
  }
  // The catalogue shape has no json or atom writer, so those pairs are refused. This comes before
  // the file is opened, so wrong arguments do not truncate an existing one.
  if (!shape.empty() && (shape != "catalogue" || format == "json" || format == "atom")) usage();
  // A path of "-" means standard output. Binary mode keeps line ends as written on platforms that
  // would translate them.
  FILE* f = out_path == "-" ? stdout : std::fopen(out_path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(out_path.c_str());
    return 1;
  }
  if (!shape.empty()) {
    // The Out lives inside the branch so that its destructor flushes the buffer before fclose
    // below. Moved out to function scope, it would write to a closed file.
    Out out(f);
    Rng rng(seed);
    writeCatalogue(out, format, rows, rng);
  } else {
    Out out(f);
    Rng rng(seed);
    std::vector<std::string> brands = makeBrands(rng);
    char sep = format == "tsv" ? '\t' : format == "pipe" ? '|' : ',';
    if (format == "csv" || format == "tsv" || format == "pipe") {
      // The 12 and the 11 below are tied to the length of kHeader; a new column means changing
      // them together with writeDelimited.
      for (size_t i = 0; i < 12; ++i) {
        out.Put(kHeader[i]);
        out.Put(i == 11 ? '\n' : sep);
      }
    } else if (format == "json") {
      out.Put("[\n");
    } else if (format == "atom") {
      out.Put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:g=\"http://base.google.com/ns/1.0\">\n"
              " <title>Generated products</title>\n <updated>2024-01-02T03:04:05Z</updated>\n");
    }
    Product p;
    for (uint64_t i = 1; i <= rows; ++i) {
      makeProduct(rng, brands, i, &p);
      if (format == "csv") {
        writeDelimited(out, p, ',', true);
      } else if (format == "tsv" || format == "pipe") {
        writeDelimited(out, p, sep, false);
      } else if (format == "jsonl") {
        writeJsonObject(out, p);
        out.Put('\n');
      } else if (format == "json") {
        writeJsonObject(out, p);
        // JSON allows no comma after the last element, so the final row gets a bare newline. With
        // zero rows the loop is skipped and the file is an empty array.
        out.Put(i == rows ? "\n" : ",\n");
      } else {
        writeAtomEntry(out, p);
      }
    }
    if (format == "json") out.Put("]\n");
    if (format == "atom") out.Put("</feed>\n");
  }
  // Closing writes out what stdio still holds, so a full disk may show up only here; the check
  // turns that into a failing exit status. Standard output is left for the runtime to flush at
  // exit.
  if (f != stdout && std::fclose(f) != 0) {
    std::perror(out_path.c_str());
    return 1;
  }
  return 0;
}
