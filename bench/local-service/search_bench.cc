// Searches per second that ostrel-local sustains from concurrent client
// threads, with their latency and the server's CPU time per search, on a
// generated catalogue shaped like a real shop's.
//
// The catalogue comes from gen_products --shape catalogue (TSV, 100,000
// rows by default: brands, materials, colours, product nouns and model
// codes in the titles, descriptions from a Zipf vocabulary of 24,000
// words) and is stored through a record pipeline that indexes title, brand
// and description and trains spelling and completion from the titles.
// Searches go through a query pipeline of the standard shape for those
// three fields (filter, aggregates, sort, pagination, spelling,
// interaction boost, a filter boost of the title, the three weighted
// fields, completion training from queries).
//
// Queries come from a pool of 5,000 (product nouns alone or with a colour,
// material or adjective, brands, brand and noun, model codes, description
// words, and typos of nouns) drawn with Zipf popularity. Phases:
//   text                 queries alone;
//   text + filter        each with one or two filters;
//   mix                  0-2 filters, about 20% sorted, about 20% with an
//                        aggregate;
//   worst, WORD in P%    the word held by about 40% of the records, then
//                        the most common word, each with a filter, a sort
//                        and an aggregate, the filter's value different in
//                        every search so that no cached result answers;
//   mix, during an import   the mix while records are replaced.
// Each prints `PHASE: N searches/s, p50 X ms, p99 Y ms, server CPU Z ms per
// search`, then how many records the searches matched (p50/p90/max).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cmath>
#include <map>
#include <set>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "bench_server.h"
#include "client/client.h"
#include "client/field.h"
#include "client/pipeline.h"
#include "ostrel/pipeline/v2/admin.grpc.pb.h"
#include "util/flag_set.h"

namespace {

using namespace ostcli;
namespace pl = ::ostrel::pipeline::v2;
using Clock = std::chrono::steady_clock;

using Row = std::map<std::string, std::string>;

std::vector<Row> readTsv(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> header;
  std::vector<Row> rows;
  while (std::getline(in, line)) {
    std::vector<std::string> cells = absl::StrSplit(line, '\t');
    if (header.empty()) {
      header = std::move(cells);
      continue;
    }
    Row r;
    for (size_t i = 0; i < header.size() && i < cells.size(); ++i) r[header[i]] = cells[i];
    rows.push_back(std::move(r));
  }
  return rows;
}

pl::StepConfig* step(pl::Pipeline* p, pl::StepType group, const std::string& id) {
  pl::StepConfigs* g = nullptr;
  for (auto& existing : *p->mutable_steps()) {
    if (existing.step_type() == group) g = &existing;
  }
  if (!g) {
    g = p->add_steps();
    g->set_step_type(group);
  }
  auto* s = g->add_steps();
  s->set_identifier(id);
  return s;
}
void bind(pl::StepConfig* s, const std::string& k, const std::string& var) {
  (*s->mutable_parameter_configs())[k].add_configs()->set_set_name(var);
}
void constant(pl::StepConfig* s, const std::string& k, const std::string& v) {
  (*s->mutable_constant_configs())[k].add_configs()->set_set_value(v);
}

pl::Pipeline recordPipeline() {
  pl::Pipeline p;
  p.mutable_pipeline()->set_type(pl::RECORD_PIPELINE);
  p.mutable_pipeline()->mutable_identifier()->set_name("record");
  p.mutable_pipeline()->mutable_identifier()->set_version("v1");
  constant(step(&p, pl::PRE_STEP, "create-indexes"), "fields", "title,brand,description");
  auto* spell = step(&p, pl::POST_STEP, "train-spelling");
  constant(spell, "model", "default");
  constant(spell, "fields", "title:title");
  auto* complete = step(&p, pl::POST_STEP, "train-autocomplete-v2");
  constant(complete, "model", "default");
  constant(complete, "fields", "title:title");
  return p;
}

// The standard query pipeline for the searchable fields title, brand and
// description.
pl::Pipeline queryPipeline() {
  pl::Pipeline p;
  p.mutable_pipeline()->set_type(pl::QUERY_PIPELINE);
  p.mutable_pipeline()->mutable_identifier()->set_name("query");
  p.mutable_pipeline()->mutable_identifier()->set_version("v1");
  step(&p, pl::PRE_STEP, "set-filter");
  step(&p, pl::PRE_STEP, "set-fields");
  step(&p, pl::PRE_STEP, "pagination");
  bind(step(&p, pl::PRE_STEP, "count-aggregate-filter"), "fields", "count");
  bind(step(&p, pl::PRE_STEP, "min-aggregate-filter"), "fields", "min");
  bind(step(&p, pl::PRE_STEP, "max-aggregate-filter"), "fields", "max");
  bind(step(&p, pl::PRE_STEP, "sort"), "fields", "sort");
  auto* spelling = step(&p, pl::PRE_STEP, "index-spelling");
  bind(spelling, "text", "q");
  constant(spelling, "model", "default");
  constant(spelling, "phraseLabelWeights", "query:1.0,title:1.0");
  auto* syn = step(&p, pl::PRE_STEP, "synonym");
  bind(syn, "text", "q");
  constant(syn, "model", "products");
  constant(step(&p, pl::PRE_STEP, "set-score-mode"), "mode", "MAX");
  auto* boost = step(&p, pl::PRE_STEP, "index-text-score-instance-boost");
  constant(boost, "minCount", "5");
  constant(boost, "threshold", "0.5");
  constant(step(&p, pl::PRE_STEP, "feature-boost-value"), "value", "0.2");
  auto* fb = step(&p, pl::PRE_STEP, "filter-boost");
  constant(fb, "score", "0.05");
  constant(fb, "filter", "title ~ q");
  fb->set_condition("q != ''");
  for (auto [f, w] : {std::pair{"title", "1.0000"}, {"brand", "0.5000"}, {"description", "0.2500"}}) {
    auto* s = step(&p, pl::PRE_STEP, "index-text-index-boost");
    bind(s, "text", "q");
    constant(s, "field", f);
    constant(s, "score", w);
  }
  bind(step(&p, pl::POST_STEP, "promotions"), "text", "q");
  auto* learn = step(&p, pl::POST_STEP, "train-autocomplete");
  bind(learn, "text", "q");
  constant(learn, "model", "default");
  constant(learn, "label", "query");
  return p;
}

bool createPipeline(const client::Client& c, const pl::Pipeline& p) {
  pl::CreatePipelineRequest req;
  *req.mutable_pipeline() = p;
  pl::CreatePipelineResponse resp;
  grpc::ClientContext call;
  if (!c.NewContext({}).ApplyTo(&call).ok()) return false;
  grpc::Status st = pl::PipelineAdmin::NewStub(c.ClientConn())->CreatePipeline(&call, req, &resp);
  if (!st.ok()) std::fprintf(stderr, "create pipeline: %s\n", st.error_message().c_str());
  return st.ok();
}

bool createField(const client::Client& c, const std::string& name, const std::string& type,
                 schemafield::Mode mode = schemafield::Mode::kNullable) {
  schemafield::Field f;
  f.name = name;
  f.type = type;
  f.mode = mode;
  return c.Schema().CreateField({}, f).ok();
}

const char* const kTextFields[] = {"title", "brand", "category", "colour", "material", "model", "description", "tags",
                                   "created"};
const char* const kStoredFields[] = {"title",  "brand",  "category", "colour",  "material", "model",  "description",
                                     "tags",   "created", "price",   "rating",  "qty",      "in_stock"};

client::Record recordOf(const Row& row, int generation) {
  client::Record r;
  for (const char* f : kStoredFields) {
    auto it = row.find(f);
    if (it == row.end() || it->second.empty()) continue;
    r[f] = client::LocalValue::Text(it->second);
  }
  if (generation > 0) r["qty"] = client::LocalValue::Text(std::to_string(generation));
  return r;
}

// Imports the rows from threads, each taking the next row; cycling
// replaces them over and over until stopped.
struct Importer {
  const client::Pipeline& pipeline;
  const std::vector<Row>& rows;
  std::atomic<size_t> next{0};
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};

  void Run(int threads, bool cycle, int generation) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        while (!stop) {
          size_t i = next++;
          if (i >= rows.size()) {
            if (!cycle) return;
            i %= rows.size();
          }
          const Row& row = rows[i];
          auto res = pipeline.ReplaceRecord({}, {}, client::NewKey("sku", client::LocalValue::Text(row.at("sku"))),
                                            recordOf(row, generation));
          if (res.ok()) {
            ++done;
          } else if (failed++ == 0) {
            std::fprintf(stderr, "import: %s\n", res.error().Text().c_str());
          }
        }
      });
    }
    for (auto& w : workers) w.join();
  }
};

// splitmix64, as gen_products: the same searches on every machine.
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

// Ranks 0..n-1 with probability proportional to 1/(rank+1).
class Zipf {
 public:
  explicit Zipf(size_t n) : cum_(n) {
    double total = 0;
    for (size_t i = 0; i < n; ++i) cum_[i] = total += 1.0 / static_cast<double>(i + 1);
  }
  size_t Draw(Rng& rng) const {
    double u = static_cast<double>(rng.Next() >> 11) / 9007199254740992.0 * cum_.back();
    return static_cast<size_t>(std::upper_bound(cum_.begin(), cum_.end(), u) - cum_.begin()) % cum_.size();
  }

 private:
  std::vector<double> cum_;
};

// The words of a text as the index splits them: runs of ASCII letters and
// digits, in lower case.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text) {
    if (absl::ascii_isalnum(static_cast<unsigned char>(ch))) {
      cur += absl::ascii_tolower(static_cast<unsigned char>(ch));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// What the catalogue holds, for composing searches.
struct Facts {
  std::vector<std::string> brands;     // by how many records hold them, most first
  std::vector<std::string> nouns;      // the last title word before the model code, most first
  std::vector<std::string> colours, materials, adjectives, models;
  std::vector<std::string> description_words;  // most frequent first
  std::vector<std::pair<std::string, double>> shares;  // share of records holding each searchable word
};

std::vector<std::string> byCount(const std::map<std::string, long>& counts) {
  std::vector<std::pair<long, std::string>> v;
  for (const auto& [k, n] : counts) v.emplace_back(-n, k);
  std::sort(v.begin(), v.end());
  std::vector<std::string> out;
  for (auto& [n, k] : v) out.push_back(std::move(k));
  return out;
}

Facts factsOf(const std::vector<Row>& rows) {
  std::map<std::string, long> brands, nouns, colours, materials, models, words, records;
  for (const Row& r : rows) {
    ++brands[r.at("brand")];
    ++colours[r.at("colour")];
    ++materials[r.at("material")];
    ++models[r.at("model")];
    // The description starts with the adjective, the material and the noun.
    std::vector<std::string> title = wordsOf(r.at("title"));
    std::vector<std::string> model = wordsOf(r.at("model"));
    size_t end = title.size();
    if (end >= model.size() && std::equal(model.begin(), model.end(), title.end() - static_cast<long>(model.size()))) {
      end -= model.size();
    }
    if (end > 0) ++nouns[title[end - 1]];
    for (const std::string& w : wordsOf(r.at("description"))) ++words[w];
    std::set<std::string> held;
    for (const char* f : {"title", "brand", "description"}) {
      for (std::string& w : wordsOf(r.at(f))) held.insert(std::move(w));
    }
    for (const std::string& w : held) ++records[w];
  }
  Facts f;
  f.brands = byCount(brands);
  f.nouns = byCount(nouns);
  f.colours = byCount(colours);
  f.materials = byCount(materials);
  f.models = byCount(models);
  f.description_words = byCount(words);
  f.adjectives = {"classic", "modern", "vintage", "compact", "portable", "wireless", "ergonomic", "foldable",
                  "adjustable", "waterproof", "lightweight", "premium", "rustic", "handmade", "smart"};
  for (const auto& [w, n] : records) {
    f.shares.emplace_back(w, static_cast<double>(n) / static_cast<double>(rows.size()));
  }
  return f;
}

// A word with one letter changed, dropped or swapped with the next.
std::string typo(std::string w, Rng& rng) {
  if (w.size() < 4) return w;
  size_t i = 1 + rng.Below(w.size() - 2);
  switch (rng.Below(3)) {
    case 0:
      w[i] = static_cast<char>('a' + rng.Below(26));
      break;
    case 1:
      w.erase(i, 1);
      break;
    default:
      std::swap(w[i], w[i + 1]);
  }
  return w;
}

// The pool of distinct query texts, in popularity order.
std::vector<std::string> queryPool(const Facts& f, Rng& rng) {
  Zipf brand(f.brands.size()), noun(f.nouns.size()), colour(f.colours.size()), material(f.materials.size()),
      word(std::min<size_t>(f.description_words.size(), 20000));
  std::set<std::string> seen;
  std::vector<std::string> pool;
  while (pool.size() < 5000) {
    std::string q;
    const std::string& n = f.nouns[noun.Draw(rng)];
    switch (rng.Below(20)) {
      case 0: case 1: case 2: case 3: q = n; break;
      case 4: case 5: case 6: q = f.colours[colour.Draw(rng)] + " " + n; break;
      case 7: case 8: q = f.materials[material.Draw(rng)] + " " + n; break;
      case 9: case 10: q = f.adjectives[rng.Below(f.adjectives.size())] + " " + n; break;
      case 11: case 12: q = absl::AsciiStrToLower(f.brands[brand.Draw(rng)]); break;
      case 13: case 14: q = absl::AsciiStrToLower(f.brands[brand.Draw(rng)]) + " " + n; break;
      case 15: q = f.models[rng.Below(f.models.size())]; break;
      case 16: case 17:
        q = f.description_words[word.Draw(rng)] + " " + f.description_words[word.Draw(rng)];
        break;
      default: q = typo(n, rng) + (rng.Below(2) ? " " + f.colours[colour.Draw(rng)] : ""); break;
    }
    if (seen.insert(q).second) pool.push_back(std::move(q));
  }
  // Popularity independent of the kind of query.
  for (size_t i = pool.size() - 1; i > 0; --i) std::swap(pool[i], pool[rng.Below(i + 1)]);
  return pool;
}

struct Search {
  client::StringMap values;
};

std::string filterOf(const Facts& f, Rng& rng, Zipf& brand) {
  static const char* const kPrices[] = {"25", "50", "100", "250", "500", "1000"};
  switch (rng.Below(6)) {
    case 0: return absl::StrCat("price < ", kPrices[rng.Below(6)]);
    case 1: return absl::StrCat("brand = '", f.brands[brand.Draw(rng)], "'");
    case 2: return "in_stock = true";
    case 3: return "rating >= 4";
    case 4: return absl::StrCat("colour = '", f.colours[rng.Below(f.colours.size())], "'");
    default: return absl::StrCat("price >= ", kPrices[rng.Below(6)]);
  }
}

// Searches of a phase: `filters` 0, 1 or 2 (-1: 0-2 at random), with the
// given shares sorted and with an aggregate.
std::vector<Search> searches(const Facts& f, const std::vector<std::string>& pool, int filters, double sorted,
                             double aggregated, Rng& rng) {
  Zipf popular(pool.size()), brand(f.brands.size());
  std::vector<Search> out;
  for (int i = 0; i < 20000; ++i) {
    Search s;
    s.values["q"] = pool[popular.Draw(rng)];
    int n = filters;
    if (n < 0) {
      uint64_t d = rng.Below(20);
      n = d < 10 ? 0 : d < 17 ? 1 : 2;
    } else if (n > 0) {
      n = 1 + static_cast<int>(rng.Below(2));
    }
    std::string filter;
    for (int k = 0; k < n; ++k) absl::StrAppend(&filter, k ? " AND " : "", filterOf(f, rng, brand));
    if (!filter.empty()) s.values["filter"] = filter;
    if (static_cast<double>(rng.Below(1000)) < sorted * 1000) {
      static const char* const kSorts[] = {"price", "-price", "-rating"};
      s.values["sort"] = kSorts[rng.Below(3)];
    }
    if (static_cast<double>(rng.Below(1000)) < aggregated * 1000) {
      switch (rng.Below(3)) {
        case 0: s.values["count"] = "brand"; break;
        case 1: s.values["count"] = "colour"; break;
        default:
          s.values["min"] = "price";
          s.values["max"] = "price";
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Searches for one word with a filter whose value differs in every search,
// a sort and an aggregate.
std::vector<Search> worstSearches(const std::string& word, Rng& rng) {
  std::vector<Search> out;
  for (int i = 0; i < 20000; ++i) {
    Search s;
    s.values["q"] = word;
    s.values["filter"] = absl::StrFormat("price < %d.%02d", 20 + rng.Below(2000), rng.Below(100));
    s.values["sort"] = i % 2 ? "-price" : "-rating";
    s.values["count"] = "brand";
    out.push_back(std::move(s));
  }
  return out;
}

struct Sample {
  double ms;
  int64_t matches;
  size_t search;
  double at;  // seconds into the phase when the search began
};

// Resident memory of a process, in bytes (0 when unknown): all of it
// (VmRSS), or only what is not mapped from files (RssAnon; the database's
// pages read through SQLite's memory map count in VmRSS only).
int64_t residentBytes(pid_t pid, const std::string& key = "VmRSS:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size())) * 1024;
  }
  return 0;
}

double pct(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? 0.0 : sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))];
}

// Runs the searches from threads for `seconds`, each thread taking the
// next one, and prints the phase's line.
void phase(const std::string& name, const client::Pipeline& pipeline, const std::vector<Search>& list, int threads,
           int64_t seconds, pid_t server) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> next{0};
  std::atomic<long> failed{0};
  std::vector<std::vector<Sample>> samples(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  double cpu0 = bench::CpuSeconds(server);
  auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!stop) {
        size_t i = next++ % list.size();
        auto s0 = Clock::now();
        auto res = pipeline.Search({}, list[i].values, {});
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
        if (!res.ok()) {
          if (failed++ == 0) std::fprintf(stderr, "search: %s\n", res.error().Text().c_str());
          continue;
        }
        samples[static_cast<size_t>(t)].push_back(
            {ms, res->results.total_results, i, std::chrono::duration<double>(s0 - t0).count()});
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = bench::CpuSeconds(server) - cpu0;

  std::vector<Sample> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::vector<double> ms, matches;
  for (const Sample& s : all) {
    ms.push_back(s.ms);
    matches.push_back(static_cast<double>(s.matches));
  }
  std::sort(ms.begin(), ms.end());
  std::sort(matches.begin(), matches.end());
  const double n = static_cast<double>(all.size());
  std::printf("%s: %.0f searches/s, p50 %.2f ms, p99 %.2f ms, server CPU %.2f ms per search\n", name.c_str(),
              n / wall, pct(ms, 0.5), pct(ms, 0.99), all.empty() ? 0.0 : cpu / n * 1000);
  std::printf("  %zu searches in %.1f s, %ld failed; matches p50 %.0f, p90 %.0f, max %.0f\n", all.size(), wall,
              failed.load(), pct(matches, 0.5), pct(matches, 0.9), matches.empty() ? 0.0 : matches.back());
  if (!all.empty()) {
    const Sample& slow = *std::max_element(all.begin(), all.end(), [](const Sample& a, const Sample& b) {
      return a.ms < b.ms;
    });
    std::string what;
    for (const auto& [k, v] : list[slow.search].values) absl::StrAppend(&what, what.empty() ? "" : ", ", k, "=", v);
    std::printf("  slowest: %.2f ms (%lld matches, %.2f s into the phase) for %s\n", slow.ms,
                static_cast<long long>(slow.matches), slow.at, what.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  util::FlagSet fs("local_service_search_bench");
  int64_t* rows_flag = fs.Int("rows", 100000, "generated `products`");
  int64_t* threads = fs.Int("threads", 10, "concurrent search `threads`");
  int64_t* import_threads = fs.Int("import-threads", 4, "`threads` of the import that runs beside searches");
  int64_t* seconds = fs.Int("seconds", 10, "measured `seconds` of each phase");
  std::string* file = fs.String("file", "", "a TSV `file` from gen_products --shape catalogue instead of generating one");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));

  bench::ServerProcess server;
  if (!server.Start(false)) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  std::string tsv = *file;
  if (tsv.empty()) {
    tsv = server.dir() + "/products.tsv";
    std::string cmd = std::string(GEN_PRODUCTS_BINARY) + " --format tsv --shape catalogue --seed 1 --rows " +
                      std::to_string(*rows_flag) + " --out " + tsv;
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  std::vector<Row> rows = readTsv(tsv);
  if (rows.empty()) return 1;

  auto c = client::Client::New("bench", "products",
                               {client::WithEndpoint(server.address()),
                                client::WithCredentials(client::KeyCredentials(bench::kKeyId, bench::kSecret))});
  if (!c.ok()) return 1;
  const client::Client& cl = **c;
  bool ok = createField(cl, "sku", "STRING", schemafield::Mode::kUnique);
  for (const char* f : kTextFields) ok = ok && createField(cl, f, "STRING");
  ok = ok && createField(cl, "price", "DOUBLE") && createField(cl, "rating", "DOUBLE") &&
       createField(cl, "qty", "INTEGER") && createField(cl, "in_stock", "BOOLEAN");
  ok = ok && createPipeline(cl, recordPipeline()) && createPipeline(cl, queryPipeline());
  if (!ok) return 1;
  client::Pipeline record = cl.Pipeline("record", "");
  client::Pipeline query = cl.Pipeline("query", "");

  {
    Importer imp{record, rows};
    auto t0 = Clock::now();
    double cpu0 = bench::CpuSeconds(server.pid());
    imp.Run(10, false, 0);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = bench::CpuSeconds(server.pid()) - cpu0;
    std::printf("imported %ld products (%ld failed) in %.1f s: %.0f records/s, server CPU %.2f ms per record\n",
                imp.done.load(), imp.failed.load(), s, static_cast<double>(imp.done.load()) / s,
                cpu / static_cast<double>(std::max<long>(imp.done.load(), 1)) * 1000);
  }

  {
    // The first search of the collection builds the server's in-memory
    // index from the database: its time and what it adds to the server's
    // resident memory.
    const int64_t rss0 = residentBytes(server.pid()), anon0 = residentBytes(server.pid(), "RssAnon:");
    auto t0 = Clock::now();
    auto first = query.Search({}, {{"q", "zzzz"}}, {});
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const int64_t grown = residentBytes(server.pid()) - rss0;
    const int64_t anon = residentBytes(server.pid(), "RssAnon:") - anon0;
    std::printf("first search (builds the index): %.2f s%s; server memory %+.1f MB (%.0f bytes per record), "
                "not mapped from files %+.1f MB (%.0f bytes per record)\n",
                s, first.ok() ? "" : " (failed)", static_cast<double>(grown) / 1e6,
                static_cast<double>(grown) / static_cast<double>(rows.size()), static_cast<double>(anon) / 1e6,
                static_cast<double>(anon) / static_cast<double>(rows.size()));
  }

  const Facts facts = factsOf(rows);
  Rng rng(7);
  const std::vector<std::string> pool = queryPool(facts, rng);
  // The word nearest to 40% of the records, and the most common one.
  std::pair<std::string, double> forty{"", 2}, most{"", 0};
  for (const auto& [w, share] : facts.shares) {
    if (std::abs(share - 0.4) < std::abs(forty.second - 0.4)) forty = {w, share};
    if (share > most.second) most = {w, share};
  }
  std::printf("%lld search threads; %zu distinct queries drawn with Zipf popularity\n",
              static_cast<long long>(*threads), pool.size());
  const int t = static_cast<int>(*threads);
  phase("text", query, searches(facts, pool, 0, 0, 0, rng), t, *seconds, server.pid());
  phase("text + filter", query, searches(facts, pool, 1, 0, 0, rng), t, *seconds, server.pid());
  const std::vector<Search> mix = searches(facts, pool, -1, 0.2, 0.2, rng);
  phase("mix", query, mix, t, *seconds, server.pid());
  for (const auto& [w, share] : {forty, most}) {
    phase(absl::StrFormat("worst, '%s' in %.0f%%", w, share * 100), query, worstSearches(w, rng), t, *seconds,
          server.pid());
  }

  Importer background{record, rows};
  std::thread import([&] { background.Run(static_cast<int>(*import_threads), true, 1); });
  auto i0 = Clock::now();
  phase("mix, during an import", query, mix, t, *seconds, server.pid());
  background.stop = true;
  import.join();
  double is = std::chrono::duration<double>(Clock::now() - i0).count();
  std::printf("import beside the searches: %ld records in %.1f s: %.0f records/s (%ld failed)\n",
              background.done.load(), is, static_cast<double>(background.done.load()) / is,
              background.failed.load());
  (void)(*c)->Close();
  return 0;
}
