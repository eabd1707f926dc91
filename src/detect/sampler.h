#pragma once
// Sampler: the per-field statistics of schema detection. Rows from a
// RowReader are offered one at a time; for every field name the sampler
// counts the values offered, the null or empty-text ones, the empty lists,
// how often each distinct value occurred, and which detection candidate
// (matchers.h) classified each value. At the end it gives the detected
// schema (field type, list flag, mode per field) and a statistics record per
// field.
//
//   detect::Sampler sampler;
//   OSTCLI_RETURN_IF_ERROR(detect::SampleRows(reader.get(), &sampler));
//   auto fields = sampler.Schema();   // absent if no field was ever seen
//   auto stats = sampler.Stats();     // name -> Stat
//
// Two values count as the same value when their canonical texts are equal:
// text and number text as themselves, booleans as "true"/"false", lists as
// "[a b]" (a null element as "<nil>"), objects as "map[k:v ...]" with keys in
// byte order. So the text "true" and the boolean true are one value.
//
// Memory grows with the number of distinct values per field; nothing is
// bounded.
//
// Thread rule: one thread at a time per sampler.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detect/distinct_table.h"
#include "detect/matchers.h"
#include "readers/row.h"
#include "readers/row_reader.h"
#include "schemafield/field.h"
#include "util/result.h"

namespace ostcli::detect {

// How many values each candidate classified, keyed by the candidate's
// Name(). Entries are kept sorted by count, highest first (equal counts in
// trial order).
class Types {
 public:
  struct Entry {
    std::string_view name;
    int64_t count;
  };
  Types() = default;
  explicit Types(std::vector<Entry> entries);

  const std::vector<Entry>& entries() const { return entries_; }
  // The count under a candidate name, 0 if none.
  int64_t Count(std::string_view name) const;
  bool empty() const { return entries_.empty(); }
  // "integer: 97, float: 3"; empty text for no entries.
  std::string String() const;

 private:
  std::vector<Entry> entries_;
};

// Statistics of one field.
struct Stat {
  int64_t samples = 0;  // values offered
  int64_t null = 0;     // null values and empty texts
  int64_t empty = 0;    // empty lists
  int64_t unique = 0;   // distinct values that occurred exactly once
  detect::Types types;
  std::string predicted_type;  // Name() of the resolved candidate, or empty
};

// One field's values packed for sampling on another thread: their texts
// back to back and a tag per value, nothing pointing into the rows. The
// reading thread packs them while the rows are in its cache, so that the
// sampling thread never reads the rows the reading thread then rewrites
// (each such cache line would cross between the cores twice per batch).
// Sampling packed values gives the same result as sampling the values.
class PackedValues {
 public:
  void Clear();
  void Add(const readers::Value& value);
  size_t size() const { return tags_.size(); }

 private:
  friend class FieldSampler;
  // Tags below kTypeCount are the Id() of the candidate that classified the
  // value (booleans, lists and objects are classified when packed).
  static constexpr uint8_t kClassifyText = kTypeCount;  // text, classified when sampled
  static constexpr uint8_t kNoType = kTypeCount + 1;    // counted, no candidate
  static constexpr uint8_t kNull = kTypeCount + 2;      // null or empty text
  static constexpr uint8_t kEmptyList = kTypeCount + 3;
  std::string text_;            // canonical texts, back to back
  std::vector<size_t> ends_;  // where each value's text ends in text_
  std::vector<uint8_t> tags_;
};

class FieldSampler {
 public:
  explicit FieldSampler(std::string name);

  const std::string& name() const { return name_; }
  int64_t samples() const { return samples_; }
  // Number of distinct values seen.
  int64_t distinct() const { return table_.distinct(); }

  // Offers one value: tallied, and classified unless null, empty text or an
  // empty list.
  void Sample(const readers::Value& value);
  // Offers n values in order; the same result as n calls of Sample, with
  // the distinct-value lookups overlapped.
  void SampleMany(const readers::Value* const* values, size_t n);
  // Offers packed values in order; the same result as SampleMany on them.
  void SamplePacked(const PackedValues& values);

  // The candidate that promoteTypes gives for the set of candidates that
  // classified at least one value (no threshold: one value of another kind
  // changes the result), or nullptr.
  const detect::Type* ResolvedType() const;
  // The detected field: name, field type and list flag of the resolved
  // candidate, UNIQUE when every offered value was classifiable and no two
  // were the same, else NULLABLE. None when no candidate resolves.
  std::optional<schemafield::Field> Field() const;
  detect::Stat Stat() const;
  detect::Types Types() const;

 private:
  std::string name_;
  std::array<int64_t, kTypeCount> counts_{};
  int64_t samples_ = 0;
  int64_t null_ = 0;
  int64_t empty_ = 0;
  DistinctTable table_;
  // Per call of SampleMany: the canonical texts to count, and the canonical
  // text of booleans, lists and objects (referred to by offset until the
  // buffer stops growing).
  std::vector<std::string_view> views_;
  std::string canon_;
  struct CanonRef {
    size_t view, offset, size;
  };
  std::vector<CanonRef> canon_refs_;
};

class Sampler {
 public:
  Sampler();
  ~Sampler();
  Sampler(Sampler&&) noexcept;
  Sampler& operator=(Sampler&&) noexcept;

  // Offers one row: every member's value goes to the field sampler of its
  // name, created on first sight. Fields the row lacks get nothing.
  void Sample(const readers::Row& row);
  // Offers n rows in order; the same result as n calls of Sample.
  void SampleBatch(const readers::Row* rows, size_t n);

  // Number of rows offered.
  int64_t count() const { return count_; }

  // The detected fields, in the order the names were first seen; a field
  // missing from some rows is NULLABLE. Absent when no name was ever seen;
  // fields without a resolved candidate are left out.
  std::optional<std::vector<schemafield::Field>> Schema() const;
  // One record per field name seen, resolved or not.
  std::map<std::string, detect::Stat> Stats() const;

  // The field sampler of a name, or nullptr.
  const FieldSampler* Find(std::string_view name) const;
  // Field samplers in the order their names were first seen.
  const std::vector<std::unique_ptr<FieldSampler>>& fields() const { return fields_; }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return DistinctTable::Hash(s); }
  };
  struct NameEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  friend class BatchSampling;
  FieldSampler* lookup(std::string_view name, size_t* cursor);

  std::vector<std::unique_ptr<FieldSampler>> fields_;
  std::unordered_map<std::string, size_t, NameHash, NameEq> index_;  // -> fields_
  std::vector<size_t> batch_slot_;  // field position -> column of the batch
  int64_t count_ = 0;
};

struct SampleOptions {
  // Threads that sample while the reader reads: 1 samples on the calling
  // thread only; 2 lets a second thread sample some fields (those that even
  // out the two threads' work) while the caller reads and samples the
  // rest. The results are the same either way: each field sees its values
  // in input order.
  int threads = 1;
};

// Feeds every row of reader to sampler. A reader error is returned as
// "failed on row N: <error>", N being the number of rows sampled before it;
// those rows stay in the sampler.
Status SampleRows(readers::RowReader* reader, Sampler* sampler, SampleOptions options = {});

}  // namespace ostcli::detect
