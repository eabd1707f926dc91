// How often an exact-name query finds the named record among the first 3
// results of ostrel-local's engine, on a real catalogue given as TSV
// (name, description, and any more columns; the first line names them).
//
//   local_service_name_recall -file F.tsv [-queries 1000] [-lower]
//
// Records are stored as the standard record pipeline stores them (name and
// description made searchable) and searched as the standard query pipeline
// searches them (name weighing 1, description 0.5), with names typed as
// they are or in lower case. For example, the Debian package list that apt
// keeps on the machine:
//
//   apt-cache dumpavail | awk -F': ' '/^Package:/{p=$2} /^Description:/{print p "\t" $2}' |
//     sort -u -t$'\t' -k1,1 | (echo "name\tdescription"; cat) > packages.tsv
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_split.h"
#include "server/engine/search.h"
#include "server/steps/record_steps.h"
#include "server/store/store.h"
#include "util/flag_set.h"

namespace {

using namespace ostcli;
using namespace ostcli::server;
namespace engine = ::ostrel::engine::v2;

}  // namespace

int main(int argc, char** argv) {
  util::FlagSet fs("local_service_name_recall");
  std::string* file = fs.String("file", "", "the catalogue, a TSV `file` with a header line");
  int64_t* queries = fs.Int("queries", 1000, "names searched, drawn at random");
  bool* lower = fs.Bool("lower", false, "type the names in lower case");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  std::ifstream in(*file);
  std::string line;
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  while (std::getline(in, line)) {
    std::vector<std::string> cells = absl::StrSplit(line, '\t');
    if (header.empty()) {
      header = std::move(cells);
    } else if (cells.size() >= 2 && !cells[0].empty()) {
      rows.push_back(std::move(cells));
    }
  }
  if (header.size() < 2 || rows.empty()) {
    std::fprintf(stderr, "want a TSV file with a header and rows of a name and a description\n");
    return 2;
  }
  auto opened = store::Store::Open("");
  if (!opened.ok()) return 1;
  store::Store& st = **opened;
  int64_t coll = 0;
  std::vector<int64_t> rids;
  auto t0 = std::chrono::steady_clock::now();
  Status stored = st.Run([&](store::Tx& tx) -> Status {
    OSTCLI_TRY(coll, tx.Collection("p", "names"));
    OSTCLI_RETURN_IF_ERROR(tx.AddTextField(coll, header[0]));
    OSTCLI_RETURN_IF_ERROR(tx.AddTextField(coll, header[1]));
    for (const auto& row : rows) {
      engine::Record r;
      for (size_t i = 0; i < header.size() && i < row.size(); ++i) (*r.mutable_values())[header[i]].set_single(row[i]);
      OSTCLI_TRY(int64_t rid, tx.PutRecord(coll, 0, r));
      rids.push_back(rid);
    }
    return Ok();
  });
  if (!stored.ok()) {
    std::fprintf(stderr, "store: %s\n", stored.error().Text().c_str());
    return 1;
  }
  std::printf("%zu records stored in %.1f s\n", rows.size(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  std::mt19937_64 rng(1);
  int64_t first = 0, top3 = 0, n = 0;
  std::vector<std::string> misses;
  for (int64_t q = 0; q < *queries; ++q) {
    const size_t i = rng() % rows.size();
    std::string name = *lower ? absl::AsciiStrToLower(rows[i][0]) : rows[i][0];
    search::Plan plan;
    std::vector<std::vector<std::string>> terms;
    for (std::string& w : Words(name)) terms.push_back({std::move(w)});
    if (terms.empty()) continue;
    plan.texts.push_back({header[0], terms, 1.0});
    plan.texts.push_back({header[1], terms, 0.5});
    plan.limit = 3;
    Status searched = st.Read([&](store::Tx& tx) -> Status {
      OSTCLI_TRY(auto out, search::Run(tx, coll, plan));
      ++n;
      for (size_t k = 0; k < out.hits.size(); ++k) {
        if (out.hits[k].rid != rids[i]) continue;
        ++top3;
        if (k == 0) ++first;
        return Ok();
      }
      if (misses.size() < 10) misses.push_back(name);
      return Ok();
    });
    if (!searched.ok()) {
      std::fprintf(stderr, "search: %s\n", searched.error().Text().c_str());
      return 1;
    }
  }
  std::printf("%lld names searched%s: the named record first for %.1f%%, among the first 3 for %.1f%%\n",
              static_cast<long long>(n), *lower ? " in lower case" : "", 100.0 * static_cast<double>(first) / n,
              100.0 * static_cast<double>(top3) / n);
  for (const std::string& m : misses) std::printf("  missed: %s\n", m.c_str());
  return 0;
}
