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

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// splitmix64: small, fast and the same everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t s_;
};

const char* const kWords[] = {
    "classic", "organic", "cotton",  "leather", "wireless", "compact", "premium", "vintage", "smart",
    "steel",   "bamboo",  "linen",   "travel",  "outdoor",  "kids",    "pro",     "mini",    "ultra",
    "soft",    "rugged",  "eco",     "deluxe",  "portable", "classic", "slim",    "heavy",   "light",
    "shoe",    "jacket",  "lamp",    "kettle",  "backpack", "speaker", "watch",   "chair",   "mug",
    "blanket", "bottle",  "charger", "helmet",  "scarf",    "wallet",  "desk",    "pillow",  "knife",
    "red",     "blue",    "green",   "black",   "white",    "grey",    "walnut",  "oak",     "silver"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

const char* const kSyllables[] = {"ka", "lo", "mi", "ter", "van", "zu", "ro", "bel", "tix", "na",
                                  "gor", "pel", "sun", "dar", "vi", "mon", "qua", "rex", "lu", "fa"};

const char* const kTags[] = {"new",     "sale",   "bestseller", "eco",     "gift",   "summer", "winter",
                             "limited", "outlet", "premium",    "handmade", "vegan", "bundle", "clearance"};

struct Product {
  uint64_t id;
  std::string sku, title, brand, price, created, ean, description, rating;
  uint64_t qty;
  bool in_stock;
  std::vector<std::string_view> tags;
};

std::vector<std::string> makeBrands(Rng& rng) {
  std::vector<std::string> brands;
  while (brands.size() < 200) {
    std::string b;
    size_t n = 2 + rng.Below(2);
    for (size_t i = 0; i < n; ++i) b += kSyllables[rng.Below(20)];
    b[0] = static_cast<char>(b[0] - 'a' + 'A');
    brands.push_back(b);
  }
  return brands;
}

void words(Rng& rng, std::string* out, size_t n, bool commas) {
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out->append(commas && rng.Below(4) == 0 ? ", " : " ");
    out->append(kWords[rng.Below(kWordCount)]);
  }
}

void makeProduct(Rng& rng, const std::vector<std::string>& brands, uint64_t id, Product* p) {
  char buf[64];
  p->id = id;
  // A bijective scramble of the id keeps skus unique without a set.
  uint64_t scrambled = (id * 0x9E3779B1u) & 0xFFFFFFFFu;
  std::snprintf(buf, sizeof buf, "SKU-%08" PRIX64, scrambled);
  p->sku = buf;
  p->title.clear();
  words(rng, &p->title, 3 + rng.Below(4), false);
  p->brand = brands[rng.Below(brands.size())];
  std::snprintf(buf, sizeof buf, "%" PRIu64 ".%02" PRIu64, 1 + rng.Below(999), rng.Below(100));
  p->price = buf;
  p->qty = rng.Below(5000);
  p->in_stock = rng.Below(5) != 0;
  if (rng.Below(10) == 0) {
    p->rating.clear();
  } else {
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%" PRIu64, 1 + rng.Below(4), rng.Below(10));
    p->rating = buf;
  }
  std::snprintf(buf, sizeof buf, "%04" PRIu64 "-%02" PRIu64 "-%02" PRIu64 "%c%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 "%s",
                2015 + rng.Below(10), 1 + rng.Below(12), 1 + rng.Below(28), rng.Below(2) ? 'T' : ' ',
                rng.Below(24), rng.Below(60), rng.Below(60), "");
  p->created = buf;
  if (p->created[10] == 'T') p->created += 'Z';
  p->tags.clear();
  size_t ntags = 1 + rng.Below(4);
  for (size_t i = 0; i < ntags; ++i) p->tags.push_back(kTags[rng.Below(14)]);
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
  void Put(char c) { buf_.push_back(c); }
  void PutU(uint64_t v) {
    char b[24];
    int n = std::snprintf(b, sizeof b, "%" PRIu64, v);
    buf_.append(b, static_cast<size_t>(n));
  }
  void Flush() {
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
  static std::string tags;
  joinTags(p, &tags);
  auto field = [&](std::string_view v, bool last = false) {
    bool q = quote && v.find_first_of(",\"\n") != std::string_view::npos;
    if (q) out.Put('"');
    out.Put(v);
    if (q) out.Put('"');
    out.Put(last ? '\n' : sep);
  };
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

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: gen_products --format csv|tsv|pipe|json|jsonl|atom --rows N [--seed S] --out FILE\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string format, out_path;
  uint64_t rows = 0, seed = 1;
  bool have_rows = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) usage();
    if (a == "--format") {
      format = argv[++i];
    } else if (a == "--rows") {
      rows = std::strtoull(argv[++i], nullptr, 10);
      have_rows = true;
    } else if (a == "--seed") {
      seed = std::strtoull(argv[++i], nullptr, 10);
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
  FILE* f = out_path == "-" ? stdout : std::fopen(out_path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(out_path.c_str());
    return 1;
  }
  {
    Out out(f);
    Rng rng(seed);
    std::vector<std::string> brands = makeBrands(rng);
    char sep = format == "tsv" ? '\t' : format == "pipe" ? '|' : ',';
    if (format == "csv" || format == "tsv" || format == "pipe") {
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
        out.Put(i == rows ? "\n" : ",\n");
      } else {
        writeAtomEntry(out, p);
      }
    }
    if (format == "json") out.Put("]\n");
    if (format == "atom") out.Put("</feed>\n");
  }
  if (f != stdout && std::fclose(f) != 0) {
    std::perror(out_path.c_str());
    return 1;
  }
  return 0;
}
