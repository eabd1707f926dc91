// ReplaceRecord calls per second that ostrel-local sustains from concurrent
// client threads sharing one client (as `record import` workers do), and
// the server's CPU time per call, read from /proc/<pid>/stat.
//
// The server runs as a child process with a data folder (WAL, the durable
// setup) or in memory, a UNIQUE key field and a record pipeline:
//   -pipeline bare      the steps a generated standard pipeline uses
//                       (convert-field, allow-fields, create-indexes,
//                       train-spelling) over short fixed records; keys cycle
//                       over a fixed set, so the run mixes new records with
//                       replacements;
//   -pipeline standard  the record pipeline `schema generate-pipelines`
//                       writes for a product catalogue (searchable title
//                       and brand, spelling and completion trained), over
//                       generated products shaped like a real catalogue,
//                       every record new.
// With -window the calls come from one thread, -threads of them in flight,
// written as request bytes (the way `record import` makes them), so that
// the client's own CPU leaves more of the machine to the server; the
// records are the generated products, whatever the pipeline.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "client/call_window.h"
#include "client/client.h"
#include "client/field.h"
#include "client/pipeline.h"
#include "client/replace_request.h"
#include "ostrel/pipeline/v2/admin.grpc.pb.h"
#include "pipelinedoc/service_form.h"
#include "pipelinedoc/standard_pipelines.h"
#include "server/tls_material.h"
#include "util/flag_set.h"

namespace {

using namespace ostcli;
namespace pl = ::ostrel::pipeline::v2;
using Clock = std::chrono::steady_clock;

// The key id and the secret joined by a colon, as the server's -key flag takes them. main gives
// the client the same two halves separately through KeyCredentials, so a change here must be made
// there too.
constexpr char kKey[] = "bench:bench-secret";

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  // The whole line is read at once because the command name can itself hold spaces or parentheses.
  // Searching for the last ')' gets past it whatever it contains.
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which is in parentheses).
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // i is the field's number in /proc/<pid>/stat: the first token after the name is field 3, so
  // utime is 14 and stime 15. Both count clock ticks, which the return line turns into seconds: at
  // 100 ticks per second, 250 ticks are 2.5 s.
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void constant(pl::StepConfig* s, const std::string& k, const std::string& v) {
  (*s->mutable_constant_configs())[k].add_configs()->set_set_value(v);
}

pl::Pipeline benchPipeline() {
  pl::Pipeline p;
  p.mutable_pipeline()->set_type(pl::RECORD_PIPELINE);
  p.mutable_pipeline()->mutable_identifier()->set_name("record");
  p.mutable_pipeline()->mutable_identifier()->set_version("v1");
  auto* pre = p.add_steps();
  pre->set_step_type(pl::PRE_STEP);
  auto* conv = pre->add_steps();
  conv->set_identifier("convert-field");
  constant(conv, "field", "created");
  constant(conv, "typeName", "TIMESTAMP");
  constant(conv, "repeated", "false");
  // The bare worker threads send tags as one text, "sale", while this step declares a repeated
  // STRING. In the same way created arrives as the text of a number and is declared a TIMESTAMP
  // above.
  auto* tags = pre->add_steps();
  tags->set_identifier("convert-field");
  constant(tags, "field", "tags");
  constant(tags, "typeName", "STRING");
  constant(tags, "repeated", "true");
  // The list leaves out "internal", which the bare worker threads add to each record so that this
  // step has something to drop. The generated products sent with -window carry "stock", which is
  // not listed either.
  auto* allow = pre->add_steps();
  allow->set_identifier("allow-fields");
  constant(allow, "fields", "sku,title,brand,price,created,tags,description");
  auto* idx = pre->add_steps();
  idx->set_identifier("create-indexes");
  constant(idx, "fields", "title,brand,description");
  auto* post = p.add_steps();
  post->set_step_type(pl::POST_STEP);
  auto* spell = post->add_steps();
  spell->set_identifier("train-spelling");
  constant(spell, "model", "default");
  constant(spell, "fields", "brand:brand");
  return p;
}

// The name alone decides the mode: "sku" becomes unique, since main's calls use it as the record
// key, and other names keep the default mode of Field.
schemafield::Field schemaField(const char* name, const char* type, bool repeated = false) {
  schemafield::Field f;
  f.name = name;
  f.type = type;
  f.repeated = repeated;
  if (std::string(name) == "sku") f.mode = schemafield::Mode::kUnique;
  return f;
}

// The catalogue's schema, as detection would give it.
std::vector<schemafield::Field> productSchema() {
  // This list feeds both standardPipeline and the field creation in main, so the pipeline is
  // generated for the same fields that the collection has. A field added to Products::Make belongs
  // here as well.
  return {schemaField("sku", "STRING"),        schemaField("title", "STRING"),
          schemaField("brand", "STRING"),      schemaField("description", "STRING"),
          schemaField("price", "DOUBLE"),      schemaField("created", "TIMESTAMP"),
          schemaField("tags", "STRING", true), schemaField("stock", "INTEGER")};
}

pl::Pipeline standardPipeline() {
  pipelinedoc::StandardRecord record{productSchema(), {"title", "brand"}, {"title"}, true, "en"};
  pl::Pipeline p = pipelinedoc::ToV2(record.Pipeline());
  // The type and the identifier are set on the converted pipeline. The name must stay "record", as
  // in benchPipeline, because main asks the client for the pipeline by that name.
  p.mutable_pipeline()->set_type(pl::RECORD_PIPELINE);
  p.mutable_pipeline()->mutable_identifier()->set_name("record");
  p.mutable_pipeline()->mutable_identifier()->set_version("v1");
  return p;
}

// Products shaped like a real catalogue: titles of a colour, a material
// and a noun with a model code, brands and description words drawn with
// Zipf popularity from a vocabulary of 20,000 words.
class Products {
 public:
  Products() {
    for (int i = 0; i < 20000; ++i) {
      std::string w;
      // Writes i + 1 in base 23, lowest digit first, with the letters a to w. For i = 0 that gives
      // "b" and, with the ending, "ber"; for i = 22 it gives "ab" and then "abon". The digits
      // differ for each i and the endings are all two letters long, so no word occurs twice.
      for (int n = i + 1; n > 0; n /= 23) w += static_cast<char>('a' + n % 23);
      words_.push_back(w + (i % 3 == 0 ? "er" : i % 3 == 1 ? "on" : "ia"));
    }
    zipf(words_.size(), &word_cdf_);
    zipf(std::size(kBrands), &brand_cdf_);
  }
  // Builds product n from n alone: the random state is local and the shared tables are just read,
  // so concurrent workers can use one Products without taking turns.
  client::Record Make(uint64_t n) {
    uint64_t x = n * 0x9E3779B97F4A7C15ull + 12345;
    auto next = [&] {
      x ^= x >> 33;
      x *= 0xff51afd7ed558ccdull;
      x ^= x >> 33;
      return x;
    };
    // Draws a rank from a cumulative table: u lies in [0, 1), and the first entry not below u
    // wins. With the 15 brands the table starts 0.301, 0.452, 0.553, so u = 0.5 picks index 2. The
    // callers cap the index because rounding can leave the last entry slightly under 1, and a
    // larger u would then give the table's size.
    auto pick = [&](const std::vector<double>& cdf) {
      double u = static_cast<double>(next() % 1000000007) / 1000000007.0;
      return static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
    };
    std::string title = std::string(kColours[next() % std::size(kColours)]) + " " +
                        kMaterials[next() % std::size(kMaterials)] + " " + kNouns[next() % std::size(kNouns)] +
                        " " + static_cast<char>('A' + next() % 26) + std::to_string(100 + next() % 900);
    std::string description;
    // Between 12 and 31 words. The length is drawn once, in the loop's initialiser, before the
    // words themselves.
    for (int i = 0, len = 12 + static_cast<int>(next() % 20); i < len; ++i) {
      if (i) description += ' ';
      description += words_[std::min(pick(word_cdf_), words_.size() - 1)];
    }
    // A braced list is evaluated from left to right, so the fields take their draws in this order,
    // and a draw added in the middle changes the values after it. Prices run from 5.10 to 504.99,
    // and the two tags may be the same word.
    return client::Record{
        {"title", client::LocalValue::Text(title)},
        {"brand", client::LocalValue::Text(kBrands[std::min(pick(brand_cdf_), std::size(kBrands) - 1)])},
        {"description", client::LocalValue::Text(description)},
        {"price", client::LocalValue::Text(std::to_string(5 + next() % 500) + "." + std::to_string(10 + next() % 90))},
        {"created", client::LocalValue::Text(std::to_string(1600000000 + next() % 100000000))},
        {"tags", client::LocalValue::TextList({kTags[next() % std::size(kTags)], kTags[next() % std::size(kTags)]})},
        {"stock", client::LocalValue::Text(std::to_string(next() % 1000))},
    };
  }

 private:
  // Rank i weighs 1/i. The first pass finds the total, the second appends running shares of it: n
  // = 3 gives about 0.545, 0.818 and 1. Values are appended, so the table must be empty at the
  // call.
  static void zipf(size_t n, std::vector<double>* cdf) {
    double sum = 0;
    for (size_t i = 1; i <= n; ++i) sum += 1.0 / static_cast<double>(i);
    double acc = 0;
    for (size_t i = 1; i <= n; ++i) cdf->push_back(acc += 1.0 / static_cast<double>(i) / sum);
  }
  static constexpr const char* kColours[] = {"red", "blue", "green", "black", "white", "grey", "navy", "olive",
                                             "amber", "ivory", "teal", "crimson"};
  static constexpr const char* kMaterials[] = {"oak", "steel", "cotton", "leather", "glass", "bamboo", "wool",
                                               "linen", "brass", "ceramic"};
  static constexpr const char* kNouns[] = {"chair", "table", "lamp", "skillet", "jacket", "boot", "kettle",
                                           "blanket", "shelf", "mug", "backpack", "sofa", "desk", "rug"};
  static constexpr const char* kBrands[] = {"Northwind", "Acme Outdoor", "Contoso", "Fabrikam", "Tailspin",
                                            "Litware", "Adatum", "Proseware", "Woodgrove", "Lucerne",
                                            "Wingtip", "Fourth Coffee", "Alpine Ski", "Coho", "Margie"};
  static constexpr const char* kTags[] = {"sale", "new", "eco", "gift", "clearance", "bestseller"};
  std::vector<std::string> words_;
  std::vector<double> word_cdf_, brand_cdf_;
};

}  // namespace

// Sets up the server, the schema and the pipeline in that order, then lets the workers run through
// a warm-up and the measured time. They are joined before their latencies are merged, and the
// server is stopped last.
int main(int argc, char** argv) {
  util::FlagSet fs("local_service_bench");
  int64_t* threads = fs.Int("threads", 10, "concurrent client `threads`");
  int64_t* seconds = fs.Int("seconds", 10, "measured `seconds`");
  int64_t* keys = fs.Int("keys", 20000, "distinct record `keys` cycled over");
  bool* memory = fs.Bool("memory", false, "run the server without -data (in-memory database)");
  bool* window = fs.Bool("window", false,
                         "make the calls from one thread, -threads of them in flight (as record import does), "
                         "rather than from -threads threads");
  std::string* which = fs.String("pipeline", "bare", "record `pipeline`: bare or standard");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  const bool standard = *which == "standard";
  if (!standard && *which != "bare") {
    std::fprintf(stderr, "-pipeline: want bare or standard\n");
    return 2;
  }

  // mkdtemp replaces the X's inside this string, so from then on dir holds the real folder name.
  std::string dir = (std::filesystem::temp_directory_path() / "ostrel-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 1;
  // The files are made before the fork, so that the server finds them through -tls-dir. The CA
  // path is put in the environment before this process opens its first gRPC channel, whose TLS
  // check depends on it.
  auto tls = server::LoadOrCreateTlsMaterial(dir + "/tls");
  if (!tls.ok()) return 1;
  ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (dir + "/tls/ca.pem").c_str(), 1);

  // The server listens on port 0, so the system picks a free port. Its standard output goes to
  // this file, from which the parent learns the address.
  std::string out_path = dir + "/stdout";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The redirection survives execl. The child leaves with _exit, also when execl returns because
    // it failed, so that it doesn't run the parent's exit handlers or flush its copied buffers.
    if (!std::freopen(out_path.c_str(), "w", stdout)) ::_exit(127);
    std::string data = dir + "/data", tls_dir = dir + "/tls";
    if (*memory) {
      ::execl(OSTREL_LOCAL_BINARY, OSTREL_LOCAL_BINARY, "-listen", "127.0.0.1:0", "-tls-dir", tls_dir.c_str(),
              "-key", kKey, static_cast<char*>(nullptr));
    } else {
      ::execl(OSTREL_LOCAL_BINARY, OSTREL_LOCAL_BINARY, "-listen", "127.0.0.1:0", "-data", data.c_str(),
              "-tls-dir", tls_dir.c_str(), "-key", kKey, static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  std::string address;
  // Tries 500 times, 20 ms apart, so for about 10 s. Each try reads the file from the start, and a
  // file that doesn't exist yet just yields no lines. 13 is the length of "listening on ".
  for (int i = 0; i < 500 && address.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(out_path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("listening on ", 0) == 0) address = line.substr(13);
    }
  }
  if (address.empty()) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }

  auto c = client::Client::New("bench", "products",
                               {client::WithEndpoint(address),
                                client::WithCredentials(client::KeyCredentials("bench", "bench-secret"))});
  if (!c.ok()) return 1;
  // The bare setup declares just the key field up front, while the standard one declares the whole
  // product schema. Fields come before the pipeline, and both before the first call.
  for (const schemafield::Field& f : standard ? productSchema() : std::vector{schemaField("sku", "STRING")}) {
    if (!(*c)->Schema().CreateField({}, f).ok()) return 1;
  }
  {
    pl::CreatePipelineRequest req;
    *req.mutable_pipeline() = standard ? standardPipeline() : benchPipeline();
    pl::CreatePipelineResponse resp;
    grpc::ClientContext call;
    if (!(*c)->NewContext({}).ApplyTo(&call).ok()) return 1;
    if (!pl::PipelineAdmin::NewStub((*c)->ClientConn())->CreatePipeline(&call, req, &resp).ok()) return 1;
  }
  client::Pipeline pipeline = (*c)->Pipeline("record", "");

  // Workers run from the start until stop, but record results only while measuring is set, which
  // keeps the warm-up and the tail out of the figures.
  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<long> calls{0}, failures{0};
  std::atomic<long> next_key{0};
  // One list per thread, so that workers append without a lock. The -window thread uses the first
  // list alone.
  std::vector<std::vector<double>> latencies(*threads);
  std::vector<std::thread> workers;
  Products products;
  const int thread_count = *window ? 0 : static_cast<int>(*threads);
  if (*window) {
    // One thread, as `record import` makes its calls: requests written as
    // bytes, answers taken back through one completion queue.
    workers.emplace_back([&] {
      auto req = client::ReplaceRequest::New(pipeline, {});
      auto w = client::CallWindow::New(**c, static_cast<size_t>(*threads));
      if (!req.ok() || !w.ok()) {
        std::fprintf(stderr, "window: %s\n", (!req.ok() ? req.error() : w.error()).Text().c_str());
        std::exit(1);
      }
      // Start times by call id modulo the size. With -threads 10 there are 40 slots, so call 45
      // takes the slot that call 5 had.
      std::vector<Clock::time_point> started(static_cast<size_t>(*threads) * 4);
      std::string buf;
      std::vector<client::FieldView> fields;
      // Takes one finished call and works out its latency before the checks. A failed call is
      // counted as a failure but adds no latency.
      auto take = [&] {
        client::CallWindow::Done d = (*w)->Next();
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - started[d.id % started.size()]).count();
        if (!measuring) return;
        if (!d.status.ok()) {
          ++failures;
          return;
        }
        ++calls;
        latencies[0].push_back(ms);
      };
      for (uint64_t n = 0; !stop; ++n) {
        // Once the window is full, one call must finish before the next starts, which holds the
        // number in flight at -threads. After stop, the loop below collects the calls still in
        // flight before the window goes away.
        if ((*w)->Full()) take();
        // With the bare pipeline and 20000 keys, call 20005 writes SKU-5 again, a replacement. The
        // product is still made from n, so the replaced record gets new contents.
        const std::string k = "SKU-" + std::to_string(standard ? n : n % *keys);
        client::Record r = products.Make(n);
        fields.clear();
        for (const auto& [name, value] : r) {
          // The list view holds a pointer to the strings in r and a function that fetches item i,
          // so r has to outlive the Write below.
          if (value.kind() == client::LocalValue::Kind::kTextList) {
            const auto& items = value.text_list();
            fields.push_back({name, client::ValueView::List(&items, items.size(), [](const void* l, size_t i) {
                                return client::ValueView::Text((*static_cast<const std::vector<std::string>*>(l))[i]);
                              })});
          } else {
            fields.push_back({name, client::ValueView::Text(value.text())});
          }
        }
        const client::FieldView key{"sku", client::ValueView::Text(k)};
        if (Status st = (*req).Write(key, fields, &buf); !st.ok()) {
          std::fprintf(stderr, "window: %s\n", st.error().Text().c_str());
          std::exit(1);
        }
        // Noted before the call starts, so that the latency includes sending it.
        started[n % started.size()] = Clock::now();
        (*w)->StartRaw(n, client::ReplaceRequest::kMethod, buf);
      }
      while ((*w)->InFlight() > 0) take();
    });
  }
  for (int t = 0; t < thread_count; ++t) {
    workers.emplace_back([&, t] {
      while (!stop) {
        // The shared counter gives each number to one thread, so with the standard pipeline no two
        // calls write the same key.
        long n = next_key++;
        std::string k = "SKU-" + std::to_string(standard ? n : n % *keys);
        client::Record r = standard ? products.Make(static_cast<uint64_t>(n)) : client::Record{
            {"title", client::LocalValue::Text("Trail running shoe " + std::to_string(n))},
            {"brand", client::LocalValue::Text(n % 2 ? "Acme Outdoor" : "Northwind")},
            {"price", client::LocalValue::Text(std::to_string(20 + n % 80) + ".99")},
            {"created", client::LocalValue::Text(std::to_string(1700000000 + n))},
            {"tags", client::LocalValue::Text("sale")},
            {"description", client::LocalValue::Text(std::string(300, 'x'))},
        };
        if (!standard) r["internal"] = client::LocalValue::Text("dropped by allow-fields");
        auto t0 = Clock::now();
        auto res = pipeline.ReplaceRecord({}, {}, client::NewKey("sku", client::LocalValue::Text(k)), r);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // Tested when the call returns: one begun in the warm-up and finished in the measured time
        // counts, with its full latency.
        if (!measuring) continue;
        if (!res.ok()) {
          ++failures;
          continue;
        }
        ++calls;
        latencies[t].push_back(ms);
      }
    });
  }

  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  // The CPU readings enclose the measured time: this one comes before measuring is set, the second
  // after it is cleared.
  double cpu0 = cpuSeconds(pid);
  auto t0 = Clock::now();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::seconds(*seconds));
  measuring = false;
  // The elapsed time is measured, not taken from -seconds, because a sleep can last longer than
  // asked.
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu1 = cpuSeconds(pid);
  long done = calls.load();
  stop = true;
  for (auto& w : workers) w.join();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Picks the sample at p * (size - 1), rounded down: with 1000 samples, p99 is index 989. The
  // empty case is handled first because size() - 1 would wrap around.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))]; };

  std::printf("%s database, %s pipeline, threads %lld, %.1f s, %ld calls, %ld failed\n",
              *memory ? "in-memory" : "file (WAL)", which->c_str(), static_cast<long long>(*threads), wall, done,
              failures.load());
  std::printf("stored records per second: %.0f\n", done / wall);
  // For example, 8 s of CPU over 40000 calls is 200 us per call and, in a 10 s run, 80% of one
  // core. A server busy on several cores goes above 100%. With no counted call the time per call
  // prints as 0.
  std::printf("server CPU per stored record: %.1f us (server CPU %.2f s, %.0f%% of one core)\n",
              done ? (cpu1 - cpu0) / done * 1e6 : 0.0, cpu1 - cpu0, (cpu1 - cpu0) / wall * 100);
  std::printf("latency ms: p50 %.2f, p99 %.2f\n", pct(0.5), pct(0.99));

  (void)(*c)->Close();
  ::kill(pid, SIGTERM);
  // Waiting for the server to end comes before deleting the folder, so that it is no longer
  // writing its data there.
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
