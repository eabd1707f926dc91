// The pipeline group without a service: option checks and their order,
// ages and times, error translation, input decoding, and the two forms of
// search results. The calls themselves are tested end to end
// (tests/e2e/suites/test_pipeline.py).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "client/status.h"
#include "commands/common/test_env.h"
#include "commands/pipeline/internal.h"
#include "commands/pipeline/pipeline_group.h"
#include "commands/pipeline/search_output.h"
#include "gtest/gtest.h"
#include "testutil/temp_dir.h"

namespace ostcli::commands::pipeline {
namespace {

// Nanoseconds, the unit in which Duration and HumanTime count.
constexpr int64_t kSec = 1000000000;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;

// Compared exactly, so adding, renaming or reordering a subcommand means changing this text as
// well as the copy in the replace usage below.
const char kUsage[] =
    "usage: ostcli pipeline <get|create|delete|list|usage|step|steps|get-default|set-default|query|"
    "experiment|replace> [options...]\n";

// A success becomes "<ok>", so a case that expected an error fails with a readable difference and
// error() is not asked of a good status.
std::string errorText(const Status& st) { return st.ok() ? "<ok>" : st.error().Text(); }

// Sets TZ for one test and puts it back.
class ScopedTZ {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. tzset
  // follows because localtime_r is not required to reread TZ by itself.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A TZ that was absent is removed again rather than set to empty text, since the two can select
  // different zones. tzset comes last so that later tests see the restored zone.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> old_;
};

// The limits are tried at the exact value and one nanosecond past it. Two hours is not above the
// hour limit, so it is counted in minutes, 7200 / 60 = 120; one nanosecond more turns it into "2
// hours ago". The largest int64 is a little under 106752 days and is cut to 106751.
TEST(DurationTest, Thresholds) {
  struct Case {
    int64_t d;
    const char* want;
  } cases[] = {
      {0, "0 secs ago"},
      {90 * kSec, "90 secs ago"},
      {120 * kSec, "120 secs ago"},
      {120 * kSec + 1, "2 mins ago"},
      {2 * kHour, "120 mins ago"},
      {2 * kHour + 1, "2 hours ago"},
      {3 * kHour, "3 hours ago"},
      {24 * kHour, "24 hours ago"},
      {24 * kHour + 1, "1 days ago"},
      {47 * kHour, "1 days ago"},
      {48 * kHour - 1, "1 days ago"},
      {48 * kHour, "2 days ago"},
      {-5 * kSec, "-5 secs ago"},
      {-5 * kSec - kSec / 2, "-5 secs ago"},  // toward zero
      {-3 * kHour, "-10800 secs ago"},        // the future is always seconds
      {std::numeric_limits<int64_t>::max(), "106751 days ago"},
  };
  for (const Case& c : cases) EXPECT_EQ(Duration(c.d), c.want) << c.d;
}

TEST(HumanTimeTest, LocalZoneAndAge) {
  // 2021-03-04T05:06:07Z
  const pipelinedoc::Timestamp t{1614834367, 0, 0};
  // The current time is derived from t rather than read from the clock, so the ages are exact and
  // the test gives the same result on any day.
  const int64_t at = t.seconds * kSec;
  {
    // In a TZ rule the sign is reversed: "AEDT-11" lies eleven hours ahead of UTC, so 05:06:07
    // becomes 16:06:07 and the offset prints as +1100.
    ScopedTZ tz("AEDT-11");
    EXPECT_EQ(HumanTime(t, at + 90 * kSec), "2021-03-04 16:06:07 +1100 AEDT (90 secs ago)");
  }
  {
    // A zone behind UTC with a half hour: 05:06:07 less 3:30 is 01:36:07. It shows that the minus
    // is written once, before the hours, and not again before the minutes.
    ScopedTZ tz("NST+3:30");
    EXPECT_EQ(HumanTime(t, at + 3 * kHour), "2021-03-04 01:36:07 -0330 NST (3 hours ago)");
  }
  {
    ScopedTZ tz("UTC0");
    // A clock five seconds behind the creation time gives a negative age, which is printed and not
    // clamped to zero.
    EXPECT_EQ(HumanTime(t, at - 5 * kSec), "2021-03-04 05:06:07 +0000 UTC (-5 secs ago)");
    // Nanoseconds count toward the age: 120 s minus 1 ns is still seconds.
    const pipelinedoc::Timestamp frac{t.seconds, 1, 0};
    EXPECT_EQ(HumanTime(frac, at + 120 * kSec), "2021-03-04 05:06:07 +0000 UTC (119 secs ago)");
    // Year 1: four digits, and an age beyond int64 nanoseconds saturates.
    const pipelinedoc::Timestamp first{-62135596800, 0, 0};
    // The real age is about 6.4e19 nanoseconds, or 737852 days; the clamp to int64 leaves 106751.
    // A wrapped subtraction would give some other count.
    EXPECT_EQ(HumanTime(first, at), "0001-01-01 00:00:00 +0000 UTC (106751 days ago)");
  }
}

// A named zone has to choose offset and abbreviation by date, which the fixed rules above cannot
// show: the same zone is AEDT at +1100 in March and AEST at +1000 in July.
TEST(HumanTimeTest, ZoneFromDatabase) {
  std::ifstream probe("/usr/share/zoneinfo/Australia/Sydney");
  // Without the database the zone name cannot be resolved, so the expected local times could not
  // be met.
  if (!probe) GTEST_SKIP() << "no time zone database";
  ScopedTZ tz("Australia/Sydney");
  const pipelinedoc::Timestamp t{1614834367, 0, 0};
  EXPECT_EQ(HumanTime(t, t.seconds * kSec + 47 * kHour),
            "2021-03-04 16:06:07 +1100 AEDT (1 days ago)");
  const pipelinedoc::Timestamp winter{1625371567, 0, 0};  // 2021-07-04T04:06:07Z
  // The current time equals the creation time here, so the age is exactly zero.
  EXPECT_EQ(HumanTime(winter, winter.seconds * kSec), "2021-07-04 14:06:07 +1000 AEST (0 secs ago)");
}

// The numbers are gRPC status codes: 5 is NotFound, 3 InvalidArgument, 16 Unauthenticated and 2
// Unknown.
TEST(UnwrapCodeErrTest, CodeNameAndMessage) {
  EXPECT_EQ(UnwrapCodeErr(client::StatusError(5, "pipeline \"p\" not found")).Text(),
            "NotFound: pipeline \"p\" not found");
  EXPECT_EQ(UnwrapCodeErr(client::StatusError(3, "name is required")).Text(),
            "InvalidArgument: name is required");
  // An empty message still leaves the colon and blank after the code name.
  EXPECT_EQ(UnwrapCodeErr(client::StatusError(16, "")).Text(), "Unauthenticated: ");
  // Unknown, and errors that are no status at all, pass unchanged.
  EXPECT_EQ(UnwrapCodeErr(client::StatusError(2, "boom")).Text(), "rpc error: code = Unknown desc = boom");
  // An error made without a status has no code, so there is no name to put before its text.
  EXPECT_EQ(UnwrapCodeErr(Error::New("could not convert v2 steps: x")).Text(), "could not convert v2 steps: x");
  // The code stays readable through the new text.
  EXPECT_TRUE(client::HasCode(UnwrapCodeErr(client::StatusError(5, "x")), client::Code::kNotFound));
}

TEST(CheckCreateTimeTest, AbsentAndOutOfRange) {
  EXPECT_EQ(CheckCreateTime(std::nullopt).error().Text(), "proto: invalid nil Timestamp");
  // -62135596800 is the first second of 0001-01-01 and the lowest one allowed; this is one second
  // earlier.
  EXPECT_EQ(CheckCreateTime(client::WireTimestamp{-62135596801, 0}).error().Text(),
            "proto: timestamp (seconds:-62135596801) before 0001-01-01");
  // The seconds are in range here, so the refusal comes from the negative nanoseconds alone.
  EXPECT_EQ(CheckCreateTime(client::WireTimestamp{5, -1}).error().Text(),
            "proto: timestamp (seconds:5 nanos:-1) has out-of-range nanos");
  // A time within range comes back with seconds and nanoseconds unchanged.
  Result<pipelinedoc::Timestamp> ok = CheckCreateTime(client::WireTimestamp{1614834367, 5});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->seconds, 1614834367);
  EXPECT_EQ(ok->nanos, 5);
}

TEST(FlushOrDieTest, AFailedTableEndsTheProcess) {
  // FlushOrDie does not return after a failure, so the statement runs in a child process whose
  // exit status and standard error are examined. The stream is bad from the start, which makes the
  // flush fail. The pattern begins with the date and time that the standard log puts before the
  // message.
  EXPECT_EXIT(
      {
        std::ostringstream out;
        out.setstate(std::ios::badbit);
        std::unique_ptr<util::TabWriter> w = NewTabWriter(&out);
        w->Write("ID\tTITLE\n");
        FlushOrDie(*w);
      },
      ::testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ Could not flush writer: ");
}

// Some texts appear under both scopes to show where they part. Empty text is "unexpected end of
// JSON input" for a whole document but "EOF" when a first value is wanted, and a trailing x is
// refused by the first scope and ignored by the second. A leading byte order mark is skipped, and
// a null member becomes empty text instead of being left out.
TEST(DecodeInputsTest, Cases) {
  struct Case {
    std::string text;
    JsonScope scope;
    client::StringMap want;
    std::string error;  // empty: success
  } cases[] = {
      {R"({"q": "yogi", "n": "1"})", JsonScope::kDocument, {{"n", "1"}, {"q", "yogi"}}, ""},
      {R"({"q": "a", "q": "b"})", JsonScope::kDocument, {{"q", "b"}}, ""},
      {R"({"q": null})", JsonScope::kDocument, {{"q", ""}}, ""},
      {"null", JsonScope::kDocument, {}, ""},
      {"{}", JsonScope::kDocument, {}, ""},
      {"", JsonScope::kDocument, {}, "unexpected end of JSON input"},
      {"", JsonScope::kFirstValue, {}, "EOF"},
      {R"({"q": 1})", JsonScope::kDocument, {}, "json: cannot unmarshal number into Go value of type string"},
      {R"(["q"])", JsonScope::kDocument, {},
       "json: cannot unmarshal array into Go value of type map[string]string"},
      {R"({"q": "a"} x)", JsonScope::kDocument, {}, "invalid character 'x' after top-level value"},
      {R"({"q": "a"} x)", JsonScope::kFirstValue, {{"q", "a"}}, ""},
      {"\xEF\xBB\xBF{\"q\": \"a\"}", JsonScope::kDocument, {{"q", "a"}}, ""},
  };
  for (const Case& c : cases) {
    Result<client::StringMap> got = DecodeInputs(c.text, c.scope);
    // Failing rows leave want empty, and it is not compared for them.
    if (c.error.empty()) {
      // ASSERT leaves the test at once, so *got below is not read from a failed result.
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Text(), c.error) << c.text;
    }
  }
}

// DurationText writes the form of Go's time.Duration. Below one second a single unit is chosen by
// size; from one second up, hours, minutes and seconds are combined, and zero parts after the
// first unit stay, as in "3h0m0s". The last row is the lowest int64, whose magnitude does not fit
// int64, so a plain negation inside the function would overflow.
TEST(DurationTextTest, GoForms) {
  struct Case {
    int64_t d;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {150000, "150µs"},
      {12345000, "12.345ms"},
      {1500 * 1000000LL, "1.5s"},
      {123 * kSec, "2m3s"},
      {3 * kHour, "3h0m0s"},
      {kHour + kSec + 1, "1h0m1.000000001s"},
      {-1500 * 1000000LL, "-1.5s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.d;
}

// Two hits that differ on purpose: the first has several kinds of value, tokens and both scores,
// the second has a field of its own, no tokens and no index score. The JSON and table tests both
// start from it, so a change here changes the expected text of both.
client::SearchOutcome sampleOutcome() {
  client::SearchOutcome o;
  // Reads, total and the number of hits are 3, 7 and 2, all different, so a printer that mixes
  // them up is caught.
  o.results.reads = 3;
  o.results.total_results = 7;
  // In nanoseconds: JSON prints the number as it is, the table prints "1.5ms".
  o.results.time = 1500000;
  client::SearchResult a;
  a.values = {{"brand", client::LocalValue::Text("Acme")},
              {"title", client::LocalValue::Text("a<b & c>")},
              {"tags", client::LocalValue::TextList({"x", "y"})},
              {"raw", client::LocalValue::Bytes("<&>")}};
  a.tokens = client::Tokens{{"click", "t1"}};
  a.score = 2.25;
  a.index_score = 1.5;
  client::SearchResult b;
  b.values = {{"title", client::LocalValue::Text("Desk")}, {"extra", client::LocalValue::Text("x")}};
  // 0.1 has no exact binary form; the expected JSON has the shortest text that reads back as the
  // same double.
  b.score = 0.1;
  o.results.results = {a, b};
  o.outputs = {{"q.used", "chair"}};
  return o;
}

TEST(SearchResultsTest, JSON) {
  client::SearchOutcome o = sampleOutcome();
  client::PercentileResponse pct;
  // Given out of order to show that the keys are written by numeric value: 0.5, 2, 10, 1e+21.
  // Sorted as text, 10 would come before 2. The last key also needs the exponent form.
  pct.percentiles = {{10, 3.5}, {0.5, 1}, {2, 2}, {1e21, 4}};
  client::BucketsResponse buckets;
  buckets.buckets = {{"k", client::BucketResponse{"Name K", 2}}};
  // One aggregate of each of several types: double, float, 32-bit integer, counts, buckets and
  // percentiles. They are listed here out of order and are expected sorted by name.
  o.results.aggregates = client::Aggregates{
      {"pct", pct},
      {"min.price", 1.25},
      {"count.brand", client::CountResponse{{{"Acme", 2}, {"Bolt", 1}}}},
      {"avg", 2.5f},
      {"cardinality", int32_t{4}},
      {"buckets", buckets},
  };
  Result<std::string> got = SearchResultsJSON(o);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The whole text is compared, including indentation and the final newline. Maps are sorted by
  // key, while the fields of a result keep a fixed order that is not alphabetical. Parts that were
  // not set differ in form: missing tokens and aggregate filters are null, an empty CDF is {}.
  EXPECT_EQ(*got, R"({
  "Outputs": {
    "q.used": "chair"
  },
  "Results": {
    "Reads": 3,
    "TotalResults": 7,
    "Time": 1500000,
    "Aggregates": {
      "avg": 2.5,
      "buckets": {
        "k": {
          "Name": "Name K",
          "Count": 2
        }
      },
      "cardinality": 4,
      "count.brand": {
        "Acme": 2,
        "Bolt": 1
      },
      "min.price": 1.25,
      "pct": {
        "Percentiles": {
          "0.5": 1,
          "2": 2,
          "10": 3.5,
          "1e+21": 4
        },
        "CDF": {}
      }
    },
    "AggregateFilters": null,
    "Results": [
      {
        "Values": {
          "brand": "Acme",
          "raw": "PCY+",
          "tags": [
            "x",
            "y"
          ],
          "title": "a\u003cb \u0026 c\u003e"
        },
        "Tokens": {
          "click": "t1"
        },
        "Score": 2.25,
        "IndexScore": 1.5,
        "NeuralScore": 0
      },
      {
        "Values": {
          "extra": "x",
          "title": "Desk"
        },
        "Tokens": null,
        "Score": 0.1,
        "IndexScore": 0,
        "NeuralScore": 0
      }
    ]
  }
}
)");
}

TEST(SearchResultsTest, JSONEmptyAndUnsupported) {
  client::SearchOutcome empty;
  Result<std::string> got = SearchResultsJSON(empty);
  ASSERT_TRUE(got.ok());
  // With nothing set, the outputs and the hits are still written as an empty object and an empty
  // list, while both aggregate fields are null. Scripts that read the output can tell the two
  // forms apart, so neither may turn into the other.
  EXPECT_EQ(*got, R"({
  "Outputs": {},
  "Results": {
    "Reads": 0,
    "TotalResults": 0,
    "Time": 0,
    "Aggregates": null,
    "AggregateFilters": null,
    "Results": []
  }
}
)");
  client::SearchOutcome bad = sampleOutcome();
  // JSON has no form for NaN. It is put in the second hit, so the conversion has to fail as a
  // whole even though the first hit was fine.
  bad.results.results[1].score = std::nan("");
  EXPECT_EQ(SearchResultsJSON(bad).error().Text(), "json: unsupported value: NaN");
}

TEST(SearchResultsTest, Table) {
  client::SearchOutcome o = sampleOutcome();
  // Replaces the values of the first hit, so the title column goes away and brand, raw and tags
  // remain, in sorted order. Bytes are shown as a list of decimal numbers, "hi" as [104 105], and
  // a text list as [x y].
  o.results.results[0].values = {{"brand", client::LocalValue::Text("Acme")},
                                 {"tags", client::LocalValue::TextList({"x", "y"})},
                                 {"raw", client::LocalValue::Bytes("hi")}};
  // Infinity has to appear as "+Inf" among scores otherwise printed with four decimals.
  o.results.results[1].score = std::numeric_limits<double>::infinity();
  // Columns come from the first hit only; the second lacks brand, raw and
  // tags, and its own extra field is not shown.
  EXPECT_EQ(SearchResultsTable(o),
            "\n"
            "index score  |score    | brand  | raw        | tags   |\n"
            "1.5000       | 2.2500  | Acme   | [104 105]  | [x y]  |\n"
            "0.0000       | +Inf    | <nil>  | <nil>      | <nil>  |\n"
            "\n"
            "Outputs:\n"
            "key     | value\n"
            "q.used  | chair\n"
            "\nShowing 2 of 7 total results\nReads: 3\nTime: 1.5ms\n");

  client::SearchOutcome none;
  none.results.total_results = 5;
  // Without hits there is no first one to take columns from, so the heading is missing too, and so
  // is the outputs part. The total is still the 5 that was reported.
  EXPECT_EQ(SearchResultsTable(none), "\n\n\nShowing 0 of 5 total results\nReads: 0\nTime: 0s\n");
}

TEST(SearchResultsTest, FormatRefusedBeforeWriting) {
  std::ostringstream out;
  // The format is refused before any output, which the empty stream below confirms; a half-written
  // answer would otherwise come before the error.
  EXPECT_EQ(errorText(PrintSearchResults(out, "xml", sampleOutcome())),
            "invalid -format value: \"xml\" (expecting json or table)");
  EXPECT_EQ(out.str(), "");
  // The same stream is used again, so the last comparison would also show anything the refused
  // call had left behind.
  EXPECT_TRUE(PrintSearchResults(out, "table", client::SearchOutcome{}).ok());
  EXPECT_EQ(out.str(), "\n\n\nShowing 0 of 0 total results\nReads: 0\nTime: 0s\n");
}

// Run without a client: everything decided before the first call.
TEST(RunTest, UsageAndSharedOptionChecks) {
  // The rows fix the order of the checks. The shared options are checked before the word is looked
  // up, so "foo" with a bad -type reports the type, and "foo" alone gets the usage line. Words and
  // option values are case-sensitive: "Get" is unknown and "POST" is refused. A valid command goes
  // as far as the missing client.
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{}, std::string("\n") + kUsage + "\n"},
      {{"foo"}, kUsage},
      {{"Get"}, kUsage},
      {{"foo", "-type", "bar"}, "invalid -type value: \"bar\""},
      {{"list", "-type", "Query"}, "invalid -type value: \"Query\""},
      {{"steps", "-stepType", "mid"}, "invalid -stepType value: \"mid\""},
      {{"foo", "-type", "record", "-stepType", "POST"}, "invalid -stepType value: \"POST\""},
      {{"list"}, NoClientError().Text()},
      {{"get", "extra", "-type", "bar"}, NoClientError().Text()},  // options stop at "extra"
  };
  for (const Case& c : cases) {
    // A new environment for each row, so output from one cannot hide in the next.
    TestEnv t;
    EXPECT_EQ(errorText(pipeline::Run(t.env, c.args)), c.want) << ::testing::PrintToString(c.args);
    // The usage text is part of the returned error; Run itself must leave standard output empty.
    EXPECT_EQ(t.out.str(), "");
  }
}

// The inputs are decoded first, so broken JSON is reported even when -name is missing as well.
// Then come the blank name, the blank inputs, the format or the profile, and the client last. Both
// {} and null decode well and are then refused as blank. Here text after the object is an error,
// while experiment ignores it.
TEST(RunTest, QueryChecksInOrder) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"-name", "p"}, "error unmarshalling JSON inputs: unexpected end of JSON input"},
      {{"-name", "p", "-inputs", R"({"q": 1})"},
       "error unmarshalling JSON inputs: json: cannot unmarshal number into Go value of type string"},
      {{"-name", "p", "-inputs", R"({"q": "a"} x)"},
       "error unmarshalling JSON inputs: invalid character 'x' after top-level value"},
      {{"-inputs", "{]"}, "error unmarshalling JSON inputs: invalid character ']' looking for beginning of object key string"},
      {{"-inputs", R"({"q": "a"})"}, "-name is blank, you must specify a pipeline `name`"},
      {{"-name", "p", "-inputs", "{}"}, "-inputs is blank, expecting a JSON object. e.g. {'q':'yogi'}"},
      {{"-name", "p", "-inputs", "null"}, "-inputs is blank, expecting a JSON object. e.g. {'q':'yogi'}"},
      {{"-name", "p", "-inputs", R"({"q": "a"})", "-format", "xml"},
       "invalid -format value: \"xml\" (expecting json or table)"},
      {{"-name", "p", "-inputs", R"({"q": "a"})", "-profile", "nope"}, "config profile \"nope\" not found"},
      {{"-name", "p", "-inputs", R"({"q": "a"})"}, NoClientError().Text()},
  };
  for (const Case& c : cases) {
    TestEnv t;
    // The rows hold only the options; the subcommand word is put before them here.
    Args args = {"query"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(errorText(pipeline::Run(t.env, args)), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(RunTest, QueryAndExperimentWithoutArgumentsPrintOptions) {
  TestEnv t;
  // The text goes two ways: the option list is written to env.err, and the usage line comes back
  // as the error.
  EXPECT_EQ(errorText(pipeline::Run(t.env, {"query"})), "\nusage: ostcli pipeline query [options...]\n\n");
  // The first backquoted word of a description becomes the placeholder after the option name and
  // loses its quotes, which is why -format is followed by json while `table` keeps its quotes. An
  // option without such a word shows its type, as -profile does.
  EXPECT_EQ(t.err.str(),
            "Usage of query:\n"
            "  -format json\n"
            "    \toutput format. Supports json, `table` (default) (default \"table\")\n"
            "  -inputs inputs\n"
            "    \tpipeline inputs object as a JSON string\n"
            "  -name name\n"
            "    \tpipeline name to run\n"
            "  -profile string\n"
            "    \tuse specified config profile. Defaults to active profile\n"
            "  -version version\n"
            "    \tpipeline version to run (optional, blank will use the default version)\n");
  TestEnv e;
  EXPECT_EQ(errorText(pipeline::Run(e.env, {"experiment"})), "\nusage: ostcli pipeline experiment [options...]\n\n");
  // One entry is enough here, as the layout of the list is pinned by the query text above.
  EXPECT_NE(e.err.str().find("  -inputs-path inputs\n    \tpath to pipeline inputs JSON\n"), std::string::npos)
      << e.err.str();
  TestEnv r;
  // Unlike query and experiment, replace lists the words of the whole group in its usage line.
  EXPECT_EQ(errorText(pipeline::Run(r.env, {"replace"})),
            std::string("\nusage: ostcli pipeline replace <get|create|delete|list|usage|step|steps|get-default|"
                        "set-default|query|experiment|replace> [options...]\n\n"));
  // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
  EXPECT_EQ(r.err.str().rfind("Usage of replace:\n", 0), 0u) << r.err.str();
}

TEST(RunTest, ExperimentChecksInOrder) {
  testutil::TempDir dir;
  // Writes one file and returns its full path. The temporary stream is destroyed at the end of its
  // statement, so the content is flushed and closed before the path is used.
  auto write = [&dir](const std::string& name, const std::string& text) {
    std::ofstream(dir.Join(name)) << text;
    return dir.Join(name);
  };
  const std::string empty_yaml = write("empty.yaml", "");
  // Valid YAML of the wrong type, to get an error from decoding and not from parsing.
  const std::string bad_yaml = write("bad.yaml", "preSteps: 3\n");
  const std::string null_json = write("null.json", "null");
  const std::string num_json = write("num.json", R"({"n": 1})");
  // Two JSON values in one file: experiment takes the first and ignores the second, so the row
  // using this file gets past the inputs and fails on its pipeline.
  const std::string two_json = write("two.json", R"({"q": "a"} {"q": "b"})");
  const std::string pipeline = write("p.yaml", "type: record\nname: p\n");
  // Never created, so that opening it fails.
  const std::string missing = dir.Join("missing");
  // The rows follow the order of the checks: -path, the presence of inputs, the inputs file, the
  // inputs text, an empty result, the pipeline file, the format and the client. A missing inputs
  // file "could not open", while a directory opens and fails on reading, which is reported as
  // "could not parse". The row with null.json and -inputs shows that the text can fill what the
  // file left empty. A pipeline file without a document is an error here, though create accepts
  // one.
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"-inputs", R"({"q":"a"})"}, "-path is empty"},
      {{"-path", pipeline}, "must specify -inputs or -inputs-path"},
      {{"-path", pipeline, "-inputs-path", missing},
       "could not open file: open " + missing + ": no such file or directory"},
      {{"-path", pipeline, "-inputs-path", dir.path()},
       "could not parse -inputs-path: read " + dir.path() + ": is a directory"},
      {{"-path", pipeline, "-inputs-path", num_json},
       "could not parse -inputs-path: json: cannot unmarshal number into Go value of type string"},
      {{"-path", pipeline, "-inputs", "{"}, "could not parse -inputs: unexpected EOF"},
      {{"-path", pipeline, "-inputs", "{}"},
       "-inputs and -inputs-path is empty, expecting a JSON object. e.g. {'q':'yogi'}"},
      {{"-path", pipeline, "-inputs-path", null_json},
       "-inputs and -inputs-path is empty, expecting a JSON object. e.g. {'q':'yogi'}"},
      {{"-path", missing, "-inputs", R"({"q": "a"} x)"},
       "could not read pipeline: open " + missing + ": no such file or directory"},
      {{"-path", empty_yaml, "-inputs-path", null_json, "-inputs", R"({"q":"a"})"},
       "could not read pipeline: could not decode pipeline: EOF"},
      {{"-path", bad_yaml, "-inputs-path", two_json},
       "could not read pipeline: could not decode pipeline: yaml: unmarshal errors:\n  line 1: cannot "
       "unmarshal !!int `3` into []Step"},
      {{"-path", pipeline, "-inputs", R"({"q":"a"})", "-format", "csv"},
       "invalid -format value: \"csv\" (expecting json or table)"},
      {{"-path", pipeline, "-inputs", R"({"q":"a"})"}, NoClientError().Text()},
  };
  for (const Case& c : cases) {
    TestEnv t;
    Args args = {"experiment"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(errorText(pipeline::Run(t.env, args)), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(RunTest, ReplaceChecksInOrder) {
  const Args ok = {"-name", "p", "-inputs", R"({"a":"b"})", "-record", R"({"id": 7})"};
  // Both JSON texts are decoded before anything else is judged, the inputs before the record. The
  // blank checks follow in the order name, inputs, record, so the row with two empty objects
  // reports the inputs. A record of null counts as blank, like {}. -field and -value have to come
  // together, and giving either one alone is refused before a client is needed.
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"-name", "p"}, "error unmarshalling JSON inputs: unexpected end of JSON input"},
      {{"-inputs", R"({"a":"b"})"}, "error unmarshalling JSON record: unexpected end of JSON input"},
      {{"-inputs", R"({"a":"b"})", "-record", "[1]"},
       "error unmarshalling JSON record: json: cannot unmarshal array into Go value of type sdk.Record"},
      {{"-inputs", R"({"a":"b"})", "-record", "{}"}, "-name is blank, you must specify a pipeline `name`"},
      {{"-name", "p", "-inputs", "{}", "-record", "{}"},
       "-inputs is blank, expecting a JSON object. e.g. {'q':'yogi'}"},
      {{"-name", "p", "-inputs", R"({"a":"b"})", "-record", "{}"},
       "-record is blank, expecting a record as a JSON object. e.g. {'name':'yogi', 'location': 'Jellystone'}"},
      {{"-name", "p", "-inputs", R"({"a":"b"})", "-record", "null"},
       "-record is blank, expecting a record as a JSON object. e.g. {'name':'yogi', 'location': 'Jellystone'}"},
      {{"-name", "p", "-inputs", R"({"a":"b"})", "-record", R"({"id": 7})", "-field", "id"},
       "`field` and `value` must both be specified to create a valid record key"},
      {{"-name", "p", "-inputs", R"({"a":"b"})", "-record", R"({"id": 7})", "-value", "7"},
       "`field` and `value` must both be specified to create a valid record key"},
      {{"-name", "p", "-inputs", R"({"a":"b"})", "-record", R"({"id": 7})", "-field", "id", "-value", "7"},
       NoClientError().Text()},
  };
  for (const Case& c : cases) {
    TestEnv t;
    Args args = {"replace"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(errorText(pipeline::Run(t.env, args)), c.want) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace ostcli::commands::pipeline
