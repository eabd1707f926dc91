/*
 * Renders a search outcome as indented JSON or as aligned text tables and writes it out.
 * PrintSearchResults checks the format name, then builds the whole text through SearchResultsJSON
 * or SearchResultsTable before writing any of it. The JSON side goes through small helpers that
 * share one JsonWriter and add a value at its current position, so inside an object the key must
 * be written just before a helper is called. The table side uses fixed4 for scores and
 * DurationText for the elapsed time.
 */
#include "commands/pipeline/search_output.h"

#include <cmath>
#include <sstream>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "commands/common/output.h"
#include "util/go_format.h"
#include "util/json_writer.h"
#include "util/tab_writer.h"

namespace ostcli::commands::pipeline {
namespace {

// Go's fraction of v / 10^prec without trailing zeros (".12"), or nothing
// when it is zero; v keeps the whole part.
std::string fraction(uint64_t* v, int prec) {
  // Digits come off the low end, so each is put at the front. Zeros are dropped until the first
  // nonzero digit is met and kept after it. With v = 1050 and prec = 3 the digits seen are 0, 5,
  // 0: the result is ".05" and v becomes 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char d = static_cast<char>('0' + *v % 10);
    print = print || d != '0';
    if (print) digits.insert(digits.begin(), d);
    *v /= 10;
  }
  return print ? "." + digits : "";
}

// %.4f as Go prints it: NaN and infinities as "NaN", "+Inf", "-Inf".
std::string fixed4(double v) {
  // Handled first because printf-style formatting would give nan and inf in lower case, with no
  // plus sign.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return absl::StrFormat("%.4f", v);
}

void writeValue(util::JsonWriter& w, const client::LocalValue& v) {
  switch (v.kind()) {
    case client::LocalValue::Kind::kText: w.String(v.text()); return;
    case client::LocalValue::Kind::kBytes: w.String(absl::Base64Escape(v.text())); return;
    case client::LocalValue::Kind::kTextList:
      w.BeginArray();
      for (const std::string& s : v.text_list()) w.String(s);
      w.EndArray();
      return;
    case client::LocalValue::Kind::kAbsent: w.Null(); return;
    default:
      // Values read back from the service are texts, lists of texts or
      // bytes; anything else is shown in its text form.
      w.String(client::DefaultText(v));
      return;
  }
}

// Entries are visited in sorted key order, so the output does not depend on the order the map
// iterates in. The callback must write exactly one value, since its key is already out.
template <class Map, class WriteOne>
void writeObject(util::JsonWriter& w, const Map& m, WriteOne one) {
  w.BeginObject();
  for (const auto* e : util::SortedEntries(m)) {
    w.Key(e->first);
    one(e->second);
  }
  w.EndObject();
}

// Points are numbers, which JSON keys cannot be: each becomes its shortest
// text, in ascending order of the points.
void writePoints(util::JsonWriter& w, const std::map<double, double>& points) {
  w.BeginObject();
  for (const auto& [point, value] : points) {
    w.Key(util::FormatFloat(point, 64));
    w.Float(value);
  }
  w.EndObject();
}

void writeAggregate(util::JsonWriter& w, const client::AggregateValue& a) {
  // The branch is picked at compile time for each type the variant can hold; a type added to it
  // without a branch here would leave a key with no value.
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          w.Float(v, 64);
        } else if constexpr (std::is_same_v<T, float>) {
          // A float widened to double shows extra digits (0.1f becomes 0.10000000149...), so the
          // width tells the writer which type it started from.
          w.Float(v, 32);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, client::CountResponse>) {
          writeObject(w, v.counts, [&w](int64_t n) { w.Int(n); });
        } else if constexpr (std::is_same_v<T, client::DateResponse>) {
          writeObject(w, v.dates, [&w](int64_t n) { w.Int(n); });
        } else if constexpr (std::is_same_v<T, client::BucketsResponse>) {
          writeObject(w, v.buckets, [&w](const client::BucketResponse& b) {
            w.BeginObject();
            w.Key("Name");
            w.String(b.name);
            w.Key("Count");
            w.Int(b.count);
            w.EndObject();
          });
        } else if constexpr (std::is_same_v<T, client::PercentileResponse>) {
          w.BeginObject();
          w.Key("Percentiles");
          writePoints(w, v.percentiles);
          w.Key("CDF");
          writePoints(w, v.cdf);
          w.EndObject();
        }
      },
      a);
}

void writeAggregates(util::JsonWriter& w, const std::optional<client::Aggregates>& aggs) {
  // Absent aggregates become null, while a present but empty map becomes an empty object.
  if (!aggs.has_value()) {
    w.Null();
    return;
  }
  writeObject(w, *aggs, [&w](const client::AggregateValue& a) { writeAggregate(w, a); });
}

void writeStringMap(util::JsonWriter& w, const client::StringMap& m) {
  writeObject(w, m, [&w](const std::string& s) { w.String(s); });
}

}  // namespace

std::string DurationText(int64_t nanos) {
  uint64_t u = static_cast<uint64_t>(nanos);
  const bool neg = nanos < 0;
  // Negating the unsigned copy also works for the lowest int64_t value, whose positive counterpart
  // does not fit in int64_t.
  if (neg) u = -u;
  std::string out;
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    // fraction must run before u is printed, as it divides u down to the whole part: 1500 ns gives
    // ".5" and u = 1, hence 1.5µs.
    std::string frac = fraction(&u, prec);
    out = absl::StrCat(u, frac, unit);
  } else {
    // 3661500000000 ns leaves ".5" and u = 3661, which builds up as 1.5s, then 1m1.5s, then
    // 1h1m1.5s. Zero minutes stay once there are hours (1h0m0s), and hours do not roll over into
    // days.
    std::string frac = fraction(&u, 9);
    out = absl::StrCat(u % 60, frac, "s");
    u /= 60;
    if (u > 0) {
      out = absl::StrCat(u % 60, "m", out);
      u /= 60;
      if (u > 0) out = absl::StrCat(u, "h", out);
    }
  }
  return neg ? "-" + out : out;
}

Status CheckFormat(const std::string& format) {
  if (format == "json" || format == "table") return Ok();
  return Error::New("invalid -format value: " + util::Quote(format) + " (expecting json or table)");
}

Result<std::string> SearchResultsJSON(const client::SearchOutcome& outcome) {
  const client::Results& r = outcome.results;
  util::JsonWriter w(util::JsonWriter::Indent("", "  "));
  // Keys in byte order, as for any map.
  w.BeginObject();
  w.Key("Outputs");
  writeStringMap(w, outcome.outputs);
  w.Key("Results");
  w.BeginObject();
  w.Key("Reads");
  w.Int(r.reads);
  w.Key("TotalResults");
  w.Int(r.total_results);
  w.Key("Time");
  w.Int(r.time);
  w.Key("Aggregates");
  writeAggregates(w, r.aggregates);
  w.Key("AggregateFilters");
  writeAggregates(w, r.aggregate_filters);
  w.Key("Results");
  w.BeginArray();
  for (const client::SearchResult& hit : r.results) {
    w.BeginObject();
    w.Key("Values");
    writeObject(w, hit.values, [&w](const client::LocalValue& v) { writeValue(w, v); });
    w.Key("Tokens");
    if (hit.tokens.has_value()) {
      writeStringMap(w, *hit.tokens);
    } else {
      w.Null();
    }
    w.Key("Score");
    w.Float(hit.score);
    w.Key("IndexScore");
    w.Float(hit.index_score);
    w.Key("NeuralScore");
    w.Float(hit.neural_score);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  // Writer errors are looked at once, after the last write and before the text is taken.
  OSTCLI_RETURN_IF_ERROR(w.status());
  std::string text = w.Take();
  text += '\n';
  return text;
}

std::string SearchResultsTable(const client::SearchOutcome& outcome) {
  const client::Results& r = outcome.results;
  std::ostringstream out;
  {
    util::TabWriter w(&out, 0, 0, 2, ' ', util::TabWriter::kDebug);
    w.Write("\n");
    // Points at the keys inside the first hit's map, which outlives this list because outcome is
    // only read here.
    std::vector<const std::string*> keys;
    if (!r.results.empty()) {
      w.Write("index score\tscore\t");
      // Only the first hit's fields make columns.
      for (const auto& [key, value] : r.results.front().values) {
        keys.push_back(&key);
        w.Write(absl::StrCat(" ", key, "\t"));
      }
      w.Write("\n");
    }
    for (const client::SearchResult& hit : r.results) {
      w.Write(absl::StrCat(fixed4(hit.index_score), "\t ", fixed4(hit.score), "\t"));
      for (const std::string* key : keys) {
        // A hit lacking one of the columns gets a nil marker, so its later cells stay under their
        // own headings.
        auto it = hit.values.find(*key);
        w.Write(absl::StrCat(" ", it == hit.values.end() ? "<nil>" : client::DefaultText(it->second),
                             "\t"));
      }
      w.Write("\n");
    }
    w.Write("\n");
    (void)w.Flush();  // into memory
  }
  if (!outcome.outputs.empty()) {
    util::TabWriter w(&out, 0, 0, 2, ' ', util::TabWriter::kDebug);
    w.Write("Outputs:\nkey\t value\n");
    for (const auto& [key, value] : outcome.outputs) w.Write(absl::StrCat(key, "\t ", value, "\n"));
    (void)w.Flush();
  }
  out << "\nShowing " << r.results.size() << " of " << r.total_results << " total results"
      << "\nReads: " << r.reads << "\nTime: " << DurationText(r.time) << "\n";
  return std::move(out).str();
}

Status PrintSearchResults(std::ostream& out, const std::string& format,
                          const client::SearchOutcome& outcome) {
  // Without this check any name other than json would come out as a table.
  OSTCLI_RETURN_IF_ERROR(CheckFormat(format));
  if (format == "json") {
    OSTCLI_TRY(std::string text, SearchResultsJSON(outcome));
    return WriteAll(out, text, "/dev/stdout");
  }
  return WriteAll(out, SearchResultsTable(outcome), "/dev/stdout");
}

}  // namespace ostcli::commands::pipeline
