/*
 * Checks field statistics, schema output and row feeding on small hand-made input. Most
 * single-field tests turn a column of value pointers into one row per value with sampleColumn, and
 * check compares Stats() and Schema() with a Want; one test drives FieldSampler directly to
 * compare packed with plain sampling. Two in-memory readers feed SampleRows: one stops after a set
 * number of rows, with or without an error, and the other never stops, so that memory runs out in
 * a child process.
 */
#include "detect/sampler.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostcli::detect {
namespace {

using readers::Value;

// Feeds one field's values, one row each (nullptr: the row lacks the field).
Sampler sampleColumn(const std::vector<const Value*>& values) {
  Sampler s;
  for (const Value* v : values) {
    readers::Row row;
    // The row is offered even when it stays empty, so the sampler's row count rises while the
    // field's samples do not; that gap is what turns a unique field into kNullable.
    if (v != nullptr) row.Set("f", *v);
    s.Sample(row);
  }
  return s;
}

std::vector<Value> texts(std::initializer_list<const char*> ts) {
  std::vector<Value> out;
  for (const char* t : ts) out.push_back(Value::Text(t));
  return out;
}

// The pointers refer to the elements of vs, so that vector must outlive the result and must not
// grow while it is in use.
std::vector<const Value*> ptrs(const std::vector<Value>& vs) {
  std::vector<const Value*> out;
  for (const Value& v : vs) out.push_back(&v);
  return out;
}

// The cases fill this by position, so a new or moved member means changing each of them. unique
// counts values that occurred exactly once, not distinct ones. When field_type is empty, repeated
// and mode are not compared, because check returns before reaching them.
struct Want {
  int64_t samples, null, empty, unique;
  std::string types;
  std::string predicted;
  // Expected schema field: empty type means the field is left out.
  std::string field_type;
  bool repeated;
  schemafield::Mode mode;
};

// A failed ASSERT leaves only this helper, not the calling test, so a loop over cases goes on with
// the next one.
void check(const Sampler& s, const Want& w) {
  auto stats = s.Stats();
  ASSERT_EQ(stats.count("f"), 1u);
  const Stat& st = stats.at("f");
  EXPECT_EQ(st.samples, w.samples);
  EXPECT_EQ(st.null, w.null);
  EXPECT_EQ(st.empty, w.empty);
  EXPECT_EQ(st.unique, w.unique);
  EXPECT_EQ(st.types.String(), w.types);
  EXPECT_EQ(st.predicted_type, w.predicted);
  auto schema = s.Schema();
  // Present even when no candidate resolves, since the name f was seen; the vector inside is then
  // empty.
  ASSERT_TRUE(schema.has_value());
  if (w.field_type.empty()) {
    EXPECT_TRUE(schema->empty());
    return;
  }
  ASSERT_EQ(schema->size(), 1u);
  const schemafield::Field& f = (*schema)[0];
  EXPECT_EQ(f.name, "f");
  EXPECT_EQ(f.type, w.field_type);
  EXPECT_EQ(f.repeated, w.repeated);
  EXPECT_EQ(f.mode, w.mode);
  EXPECT_TRUE(f.description.empty());
  EXPECT_TRUE(f.indexes.empty());
}

using schemafield::Mode;

TEST(Sampler, FieldStatistics) {
  struct Case {
    const char* name;
    std::vector<Value> values;
    int missing_rows;  // rows without the field, after the values
    Want want;
  };
  std::vector<Value> many_ints;
  for (int i = 0; i < 97; ++i) many_ints.push_back(Value::Text(std::to_string(i)));
  // The integers 0 to 96 and three floats make 100 distinct samples, so the mode is kUnique
  // although two candidates took part.
  std::vector<Value> ints_floats = many_ints;
  for (const char* f : {"1.5", "2.5", "3.5"}) ints_floats.push_back(Value::Text(f));
  // Adding 97 and 98 gives 99 integers, and "n/a" is the hundredth sample: that one string is
  // enough to move the result from integer to string.
  std::vector<Value> ints_na = many_ints;
  ints_na.push_back(Value::Text("97"));
  ints_na.push_back(Value::Text("98"));
  ints_na.push_back(Value::Text("n/a"));

  // The counts under types need not add up to samples. In "object and text" the object is a sample
  // and a distinct value but has no candidate, so the types total 1 of 2 and the mode is still
  // kUnique. In "text true and boolean true are one value" both are classified, yet they share one
  // canonical text, so unique is 0. In "integers and integer lists" the text "1,2" counts as
  // []int, and together with integer it resolves to the list candidate.
  Case cases[] = {
      {"repeated text", texts({"a", "a", "b"}), 0,
       {3, 0, 0, 1, "string: 3", "string", "STRING", false, Mode::kNullable}},
      {"distinct integers", texts({"1", "2", "3"}), 0,
       {3, 0, 0, 3, "integer: 3", "integer", "INTEGER", false, Mode::kUnique}},
      {"distinct integers, one row without", texts({"1", "2", "3"}), 1,
       {3, 0, 0, 3, "integer: 3", "integer", "INTEGER", false, Mode::kNullable}},
      {"all empty text", texts({"", ""}), 0, {2, 2, 0, 0, "", "", "", false, Mode::kNullable}},
      {"integer and empty text", texts({"5", ""}), 0,
       {2, 1, 0, 1, "integer: 1", "integer", "INTEGER", false, Mode::kNullable}},
      {"97 integers and 3 floats", ints_floats, 0,
       {100, 0, 0, 100, "integer: 97, float: 3", "float", "FLOAT", false, Mode::kUnique}},
      {"99 integers and n/a", ints_na, 0,
       {100, 0, 0, 100, "integer: 99, string: 1", "string", "STRING", false, Mode::kUnique}},
      {"boolean and integer", texts({"true", "7"}), 0,
       {2, 0, 0, 2, "integer: 1, boolean: 1", "", "", false, Mode::kNullable}},
      {"object and text",
       {Value::FromObject({{"b", Value::Text("1")}, {"a", Value::Null()}}), Value::Text("x")}, 0,
       {2, 0, 0, 2, "string: 1", "string", "STRING", false, Mode::kUnique}},
      {"empty list", {Value::FromList({}), Value::Text("x")}, 0,
       {2, 0, 1, 1, "string: 1", "string", "STRING", false, Mode::kNullable}},
      {"null", {Value::Null(), Value::Text("1")}, 0,
       {2, 1, 0, 1, "integer: 1", "integer", "INTEGER", false, Mode::kNullable}},
      {"text true and boolean true are one value", {Value::Text("true"), Value::Bool(true)}, 0,
       {2, 0, 0, 0, "boolean: 2", "boolean", "BOOLEAN", false, Mode::kNullable}},
      {"lists compare by their text",
       {Value::FromList({Value::Text("a b")}), Value::FromList({Value::Text("a"), Value::Text("b")})},
       0, {2, 0, 0, 0, "[]string: 2", "[]string", "STRING", true, Mode::kNullable}},
      {"integers and integer lists", texts({"1", "1,2"}), 0,
       {2, 0, 0, 2, "integer: 1, []int: 1", "[]int", "INTEGER", true, Mode::kUnique}},
      {"number text counts but is not classified", {Value::Number("1.5"), Value::Text("2")}, 0,
       {2, 0, 0, 2, "integer: 1", "integer", "INTEGER", false, Mode::kUnique}},
  };
  for (const Case& c : cases) {
    // Adds the case name to failures reported from inside check, which otherwise show only the
    // helper's own lines.
    SCOPED_TRACE(c.name);
    std::vector<const Value*> col = ptrs(c.values);
    for (int i = 0; i < c.missing_rows; ++i) col.push_back(nullptr);
    check(sampleColumn(col), c.want);
  }
}

TEST(Sampler, CanonicalTextOfNestedValues) {
  // Two objects with the same members in another order, and a list holding
  // a null: equal canonical texts make one value.
  Value a = Value::FromObject({{"b", Value::Number("2")}, {"a", Value::FromList({Value::Null()})}});
  // Differs from a in member order and in holding 2 as text rather than as a number; both give
  // map[a:[<nil>] b:2].
  Value b = Value::FromObject({{"a", Value::FromList({Value::Null()})}, {"b", Value::Text("2")}});
  Sampler s = sampleColumn({&a, &b});
  EXPECT_EQ(s.Stats().at("f").unique, 0);
  EXPECT_EQ(s.Find("f")->distinct(), 1);
}

// The second sampling thread gets values packed by the reading thread: the
// statistics must be those of the values themselves, for every kind.
TEST(Sampler, PackedValuesSampleLikeTheValues) {
  readers::List tags = {Value::Text("a"), Value::Text("b")};
  readers::List numbers = {Value::Number("1.50"), Value::Null()};
  readers::Object object;
  object.push_back({"k", Value::Number("3")});
  // Covers the special tags as well as values classified while packing. Of the 14 values, two are
  // null or empty text and one is an empty list, which leaves 11 for the table. "12" occurs twice
  // and the boolean true meets the text "true", so there are 9 distinct values, 7 of them seen
  // once.
  std::vector<Value> values = {
      Value::Text("12"),         Value::Text(""),
      Value::Null(),             Value::Number("1e3"),
      Value::Bool(true),         Value::Text("true"),
      Value::FromList({}),       Value::FromList(tags),
      Value::FromList(numbers),  Value::FromObject(object),
      Value::Text("2020-03-05"), Value::Text("12"),
      Value::Text("a,b"),        Value::Text("word"),
  };
  FieldSampler direct("f"), packed("f");
  std::vector<const Value*> ps = ptrs(values);
  direct.SampleMany(ps.data(), ps.size());
  PackedValues p;
  for (const Value& v : values) p.Add(v);
  packed.SamplePacked(p);
  Stat a = direct.Stat(), b = packed.Stat();
  EXPECT_EQ(b.samples, a.samples);
  EXPECT_EQ(b.null, a.null);
  EXPECT_EQ(b.empty, a.empty);
  EXPECT_EQ(b.unique, a.unique);
  EXPECT_EQ(packed.distinct(), direct.distinct());
  EXPECT_EQ(b.types.String(), a.types.String());
  EXPECT_EQ(b.predicted_type, a.predicted_type);
  // Fixed numbers guard against both paths being wrong in the same way, which the comparisons
  // above would let through.
  EXPECT_EQ(a.null, 2);
  EXPECT_EQ(a.empty, 1);
}

TEST(Sampler, NoRows) {
  Sampler s;
  // Without any field name the schema is absent, not an empty list.
  EXPECT_FALSE(s.Schema().has_value());
  EXPECT_TRUE(s.Stats().empty());
}

TEST(Sampler, SchemaKeepsFirstSeenOrderAndNames) {
  Sampler s;
  readers::Row r1;
  r1.Set("b", Value::Text("1"));
  r1.Set("a", Value::Text("x"));
  s.Sample(r1);
  readers::Row r2;  // other order, a new field
  // c leads this row but is new, so it still comes last in the schema, after b and a from the
  // first row.
  r2.Set("c", Value::Text("2020-03-05"));
  r2.Set("a", Value::Text("y"));
  r2.Set("b", Value::Text("2"));
  s.Sample(r2);
  auto schema = s.Schema();
  ASSERT_TRUE(schema.has_value());
  ASSERT_EQ(schema->size(), 3u);
  EXPECT_EQ((*schema)[0].name, "b");
  EXPECT_EQ((*schema)[0].mode, Mode::kUnique);
  EXPECT_EQ((*schema)[1].name, "a");
  EXPECT_EQ((*schema)[2].name, "c");
  EXPECT_EQ((*schema)[2].type, "TIMESTAMP");
  EXPECT_EQ((*schema)[2].mode, Mode::kNullable);  // missing from the first row
  EXPECT_EQ(s.count(), 2);
}

// Delivers the given number of rows, with f holding 0, 1, 2 and so on, and then Row returns false.
// That looks the same for a normal end and a failure; only Err() tells them apart.
class FakeReader : public readers::RowReader {
 public:
  FakeReader(int rows, bool fail) : rows_(rows), fail_(fail) {}
  Status Err() const override {
    if (fail_) return Error::New("bad quote");
    return Ok();
  }
  std::vector<std::string> Fields() const override { return {"f"}; }
  bool Row(readers::Row* row) override {
    // Clearing comes before the end check, so the last, failing call also leaves no old value in
    // the row.
    row->Clear();
    if (n_ == rows_) return false;
    row->Set("f", Value::Text(std::to_string(n_++)));
    return true;
  }
  const std::vector<std::string>& RowFields() const override { return fields_; }
  bool Skip() override { return false; }

 private:
  int rows_;
  bool fail_;
  int n_ = 0;
  std::vector<std::string> fields_{"f"};
};

TEST(SampleRows, FeedsEveryRowAndReportsTheReaderError) {
  Sampler ok;
  FakeReader good(3, false);
  ASSERT_TRUE(SampleRows(&good, &ok).ok());
  EXPECT_EQ(ok.count(), 3);

  Sampler partial;
  FakeReader bad(2, true);  // fails where the third row would be
  Status st = SampleRows(&bad, &partial);
  ASSERT_FALSE(st.ok());
  // The number equals the rows already sampled: those holding 0 and 1 went in, so the error names
  // row 2, and count() still reports both.
  EXPECT_EQ(st.error().Text(), "failed on row 2: bad quote");
  EXPECT_EQ(partial.count(), 2);
}

// Rows without end, each value of each field new: memory runs out.
class EndlessUniqueReader : public readers::RowReader {
 public:
  Status Err() const override { return Ok(); }
  std::vector<std::string> Fields() const override { return {}; }
  const std::vector<std::string>& RowFields() const override { return none_; }
  bool Row(readers::Row* row) override {
    row->Clear();
    for (int f = 0; f < 16; ++f) {
      // The row number at the end makes each value new for its field. Sixteen fields of just over
      // 1000 bytes add about 16 KB of text per row, so keeping the texts alone fills 256 MiB in
      // under 17,000 rows.
      std::string value(1000, static_cast<char>('a' + f));
      value += std::to_string(n_);
      std::string name = "f";
      name += std::to_string(f);
      row->Append(name).SetText(value);
    }
    ++n_;
    return true;
  }
  bool Skip() override { return true; }

 private:
  std::vector<std::string> none_;
  long n_ = 0;
};

// Memory running out while the second sampling thread works must reach the
// caller as std::bad_alloc (which the front end reports, exit status 1),
// not end the process from that thread. Run in a child process with a
// small address-space limit.
TEST(SampleRowsDeathTest, MemoryRunningOutOnEitherThreadReachesTheCaller) {
  // The child's exit status tells the outcomes apart: 0 when the calling thread caught
  // std::bad_alloc, 2 when SampleRows returned, 3 when the limit could not be set. An exception
  // escaping from the second thread would call std::terminate, which by default aborts the child,
  // so that fails the test too.
  EXPECT_EXIT(
      {
        long pages = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
          // The first number is the address space already in use, in pages. The limit is set 256
          // MiB above it, so the room to grow does not depend on what the test binary has mapped.
          // A failed read leaves 0, which ends the child with status 3.
          if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
          std::fclose(f);
        }
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * 4096 + (rlim_t{256} << 20);
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        EndlessUniqueReader reader;
        Sampler sampler;
        try {
          (void)SampleRows(&reader, &sampler, {.threads = 2});
        } catch (const std::bad_alloc&) {
          // Ends the child at once, without destructors or exit handlers that might need memory
          // while the limit is in force.
          std::_Exit(0);
        }
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostcli::detect
