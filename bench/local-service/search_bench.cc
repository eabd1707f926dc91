// Searches per second that ostrel-local sustains from concurrent client
// threads, with their latency, on a generated product catalogue: first
// alone, then while an import replaces records.
//
// The catalogue comes from gen_products (TSV, 100,000 rows by default) and
// is stored through a record pipeline that indexes title, brand and
// description and trains spelling and completion from the titles. Searches
// go through a query pipeline of the standard shape for those three fields
// (filter, pagination, spelling, interaction boost, a filter boost of the
// title, the three weighted fields, completion training from queries).
// Queries are 1 to 3 words drawn from the stored titles, in turn; the
// filtered runs add `price < 250`.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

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

client::Record recordOf(const Row& row, int generation) {
  client::Record r;
  for (const char* f : {"title", "brand", "description", "price", "qty", "in_stock", "rating", "tags", "created"}) {
    auto it = row.find(f);
    if (it == row.end() || it->second.empty()) continue;
    r[f] = client::LocalValue::Text(it->second);
  }
  if (generation > 0) r["qty"] = client::LocalValue::Text(std::to_string(generation));
  return r;
}

// Imports rows [from, to) from threads, each taking the next row.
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

struct Sample {
  double ms;
  size_t query;
};

// Searches from threads for `seconds`, cycling over the queries.
void searchPhase(const char* name, const client::Pipeline& pipeline, const std::vector<std::string>& queries,
                 const std::string& filter, int threads, int64_t seconds, pid_t server) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> next{0};
  std::atomic<long> failed{0};
  std::vector<std::vector<Sample>> samples(threads);
  std::vector<std::thread> workers;
  double cpu0 = bench::CpuSeconds(server);
  auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!stop) {
        size_t i = next++ % queries.size();
        client::StringMap values = {{"q", queries[i]}};
        if (!filter.empty()) values["filter"] = filter;
        auto s0 = Clock::now();
        auto res = pipeline.Search({}, values, {});
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
        if (!res.ok()) {
          if (failed++ == 0) std::fprintf(stderr, "search: %s\n", res.error().Text().c_str());
          continue;
        }
        samples[t].push_back({ms, i});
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
  std::sort(all.begin(), all.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
  auto pct = [&](const std::vector<Sample>& v, double p) {
    return v.empty() ? 0.0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))].ms;
  };
  std::printf("%s: %zu searches in %.1f s, %ld failed: %.0f searches/s, p50 %.2f ms, p99 %.2f ms, server CPU %.2f ms "
              "per search\n",
              name, all.size(), wall, failed.load(), static_cast<double>(all.size()) / wall, pct(all, 0.5),
              pct(all, 0.99), all.empty() ? 0.0 : cpu / static_cast<double>(all.size()) * 1000);
  if (!all.empty()) std::printf("  slowest: %.2f ms for %s\n", all.back().ms, queries[all.back().query].c_str());
  for (size_t words = 1; words <= 3; ++words) {
    std::vector<Sample> part;
    for (const Sample& s : all) {
      if (std::count(queries[s.query].begin(), queries[s.query].end(), ' ') + 1 == static_cast<long>(words)) {
        part.push_back(s);
      }
    }
    std::printf("  %zu word%s: %zu searches, p50 %.2f ms, p99 %.2f ms\n", words, words == 1 ? " " : "s", part.size(),
                pct(part, 0.5), pct(part, 0.99));
  }
}

}  // namespace

int main(int argc, char** argv) {
  util::FlagSet fs("local_service_search_bench");
  int64_t* rows_flag = fs.Int("rows", 100000, "generated `products`");
  int64_t* threads = fs.Int("threads", 10, "concurrent search `threads`");
  int64_t* import_threads = fs.Int("import-threads", 4, "`threads` of the import that runs beside searches");
  int64_t* seconds = fs.Int("seconds", 10, "measured `seconds` of each phase");
  std::string* file = fs.String("file", "", "a TSV `file` from gen_products instead of generating one");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));

  bench::ServerProcess server;
  if (!server.Start(false)) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  std::string tsv = *file;
  if (tsv.empty()) {
    tsv = server.dir() + "/products.tsv";
    std::string cmd = std::string(GEN_PRODUCTS_BINARY) + " --format tsv --seed 1 --rows " +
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
  for (const char* f : {"title", "brand", "description", "tags", "created"}) ok = ok && createField(cl, f, "STRING");
  ok = ok && createField(cl, "price", "DOUBLE") && createField(cl, "rating", "DOUBLE") &&
       createField(cl, "qty", "INTEGER") && createField(cl, "in_stock", "BOOLEAN");
  ok = ok && createPipeline(cl, recordPipeline()) && createPipeline(cl, queryPipeline());
  if (!ok) return 1;
  client::Pipeline record = cl.Pipeline("record", "");
  client::Pipeline query = cl.Pipeline("query", "");

  {
    Importer imp{record, rows};
    auto t0 = Clock::now();
    imp.Run(10, false, 0);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("imported %ld products (%ld failed) in %.1f s: %.0f records/s\n", imp.done.load(), imp.failed.load(),
                s, static_cast<double>(imp.done.load()) / s);
  }

  // 1 to 3 words of a title, in turn; each drawn from another product.
  std::mt19937_64 rng(7);
  std::vector<std::string> queries;
  for (size_t i = 0; i < 20000; ++i) {
    std::vector<std::string> words = absl::StrSplit(rows[rng() % rows.size()].at("title"), ' ', absl::SkipEmpty());
    std::shuffle(words.begin(), words.end(), rng);
    words.resize(std::min<size_t>(words.size(), 1 + i % 3));
    std::string q;
    for (const auto& w : words) q += (q.empty() ? "" : " ") + w;
    queries.push_back(q);
  }

  const std::string filter = "price < 250";
  std::printf("%lld search threads; queries of 1-3 title words; filter %s\n", static_cast<long long>(*threads),
              filter.c_str());
  searchPhase("text", query, queries, "", static_cast<int>(*threads), *seconds, server.pid());
  searchPhase("text + filter", query, queries, filter, static_cast<int>(*threads), *seconds, server.pid());

  Importer background{record, rows};
  std::thread import([&] { background.Run(static_cast<int>(*import_threads), true, 1); });
  auto i0 = Clock::now();
  searchPhase("text, during an import", query, queries, "", static_cast<int>(*threads), *seconds, server.pid());
  searchPhase("text + filter, during an import", query, queries, filter, static_cast<int>(*threads), *seconds,
              server.pid());
  background.stop = true;
  import.join();
  double is = std::chrono::duration<double>(Clock::now() - i0).count();
  std::printf("import beside the searches: %ld records in %.1f s: %.0f records/s (%ld failed)\n",
              background.done.load(), is, static_cast<double>(background.done.load()) / is,
              background.failed.load());
  (void)(*c)->Close();
  return 0;
}
