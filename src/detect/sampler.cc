/*
 * Reduces streamed field values to per-field tallies and derives statistics and a schema from
 * them. Each value that is neither null, empty text nor an empty list takes two routes: its
 * canonical text goes to the distinct-value table, and its classification raises a per-candidate
 * counter. SampleMany does both at once, while PackedValues::Add and SamplePacked split the same
 * work in two, so a change to one route must be matched in the other. Sampler owns one
 * FieldSampler per name: fields_ keeps first-seen order and index_ maps a name to its position
 * there.
 */
#include "detect/sampler.h"

#include <algorithm>
#include <utility>

#include <string>

namespace ostcli::detect {
namespace {

using readers::Kind;
using readers::Value;

// Nested text gets no quotes or escapes, so different structures can share one canonical text: a
// list holding "a b" and a list holding "a" and "b" both give [a b].
void appendCanonical(const Value& v, std::string* out) {
  switch (v.kind()) {
    case Kind::kNull:
      out->append("<nil>");
      return;
    case Kind::kText:
    case Kind::kNumber:
      out->append(v.text());
      return;
    case Kind::kBool:
      out->append(v.boolean() ? "true" : "false");
      return;
    case Kind::kList: {
      out->push_back('[');
      bool first = true;
      for (const Value& e : v.list()) {
        if (!first) out->push_back(' ');
        first = false;
        appendCanonical(e, out);
      }
      out->push_back(']');
      return;
    }
    case Kind::kObject: {
      // Sorting pointers copies no member and leaves the object's own order alone; {b: 1, a: null}
      // comes out as map[a:<nil> b:1].
      std::vector<const readers::Member*> members;
      members.reserve(v.object().size());
      for (const readers::Member& m : v.object()) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const readers::Member* a, const readers::Member* b) { return a->name < b->name; });
      out->append("map[");
      bool first = true;
      for (const readers::Member* m : members) {
        if (!first) out->push_back(' ');
        first = false;
        out->append(m->name);
        out->push_back(':');
        appendCanonical(m->value, out);
      }
      out->push_back(']');
      return;
    }
  }
}

}  // namespace

Types::Types(std::vector<Entry> entries) : entries_(std::move(entries)) {}

int64_t Types::Count(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.name == name) return e.count;
  }
  return 0;
}

std::string Types::String() const {
  std::string out;
  for (const Entry& e : entries_) {
    if (!out.empty()) out.append(", ");
    out.append(e.name);
    out.append(": ");
    out.append(std::to_string(e.count));
  }
  return out;
}

FieldSampler::FieldSampler(std::string name) : name_(std::move(name)) {}

void FieldSampler::Sample(const Value& v) {
  const Value* p = &v;
  SampleMany(&p, 1);
}

void FieldSampler::SampleMany(const Value* const* values, size_t n) {
  views_.clear();
  canon_.clear();
  canon_refs_.clear();
  constexpr size_t kAhead = 4;
  for (size_t k = 0; k < n; ++k) {
    // Values of one field lie a row apart: fetch the next ones early, each
    // value twice as far ahead as its text, since finding the text means
    // reading the value (which must be in the cache by then, or the wait
    // is only moved here).
    if (k + 2 * kAhead < n) __builtin_prefetch(values[k + 2 * kAhead]);
    // At k = 4 this asks for the text of value 8, which was itself requested at k = 0.
    if (k + kAhead < n) __builtin_prefetch(values[k + kAhead]->text().data());
    const Value& v = *values[k];
    ++samples_;
    switch (v.kind()) {
      case Kind::kNull:
        ++null_;
        // Leaves the switch and the rest of the loop body: a null counts in samples_ but never
        // reaches the table, which later keeps Field() from reporting kUnique.
        continue;
      case Kind::kText:
        if (v.text().empty()) {
          ++null_;
          continue;
        }
        views_.push_back(v.text());
        break;
      case Kind::kNumber:
        views_.push_back(v.text());
        break;
      case Kind::kList:
        if (v.list().empty()) {
          ++empty_;
          continue;
        }
        [[fallthrough]];
      default: {
        // Only booleans, lists and objects need their canonical text built.
        size_t offset = canon_.size();
        appendCanonical(v, &canon_);
        // The size is read before the placeholder below is added, so it is the placeholder's own
        // index; the placeholder keeps views_ in input order.
        canon_refs_.push_back({views_.size(), offset, canon_.size() - offset});
        views_.emplace_back();
        break;
      }
    }
    if (const detect::Type* t = Classify(v)) ++counts_[t->Id()];
  }
  // Runs after the loop, since a reallocation of canon_ would leave earlier views dangling, and
  // before AddMany, which would otherwise count the placeholders as empty texts.
  for (const CanonRef& r : canon_refs_) views_[r.view] = std::string_view(canon_).substr(r.offset, r.size);
  table_.AddMany(views_.data(), views_.size());
}

void PackedValues::Clear() {
  text_.clear();
  ends_.clear();
  tags_.clear();
}

// Decides what SampleMany would do with the value, except classifying text.
void PackedValues::Add(const Value& v) {
  uint8_t tag;
  switch (v.kind()) {
    case Kind::kNull:
      tag = kNull;
      break;
    case Kind::kText:
      tag = v.text().empty() ? kNull : kClassifyText;
      text_.append(v.text());
      break;
    case Kind::kNumber:
      tag = kNoType;  // number text is never classified
      text_.append(v.text());
      break;
    case Kind::kList:
      if (v.list().empty()) {
        tag = kEmptyList;
        break;
      }
      [[fallthrough]];
    default: {
      appendCanonical(v, &text_);
      const detect::Type* t = Classify(v);
      tag = t != nullptr ? static_cast<uint8_t>(t->Id()) : kNoType;
      break;
    }
  }
  // Every value gets a tag and an end, even one without text, so the two vectors stay parallel.
  // Text "12", a null and number "1e3" give text_ "121e3" and ends 2, 2, 5.
  tags_.push_back(tag);
  ends_.push_back(text_.size());
}

void FieldSampler::SamplePacked(const PackedValues& p) {
  views_.clear();
  std::string_view text(p.text_);
  size_t start = 0;
  for (size_t k = 0; k < p.tags_.size(); ++k) {
    size_t end = p.ends_[k];
    std::string_view s = text.substr(start, end - start);
    start = end;
    uint8_t tag = p.tags_[k];
    ++samples_;
    if (tag == PackedValues::kNull) {
      ++null_;
      continue;
    }
    if (tag == PackedValues::kEmptyList) {
      ++empty_;
      continue;
    }
    views_.push_back(s);
    // Indexing by tag relies on DefaultTypes holding each candidate at the position of its Id().
    const detect::Type* t = tag == PackedValues::kClassifyText ? ClassifyText(s)
                            : tag == PackedValues::kNoType     ? nullptr
                                                               : DefaultTypes[tag];
    if (t != nullptr) ++counts_[t->Id()];
  }
  table_.AddMany(views_.data(), views_.size());
}

const detect::Type* FieldSampler::ResolvedType() const {
  TypeSet observed;
  for (const detect::Type* t : DefaultTypes) {
    if (counts_[t->Id()] > 0) observed.Add(t);
  }
  // Only membership counts, not frequency: 97 integers and 3 floats resolve to float, and one
  // integer with one boolean resolves to nothing.
  return PromoteTypes().Resolve(observed);
}

std::optional<schemafield::Field> FieldSampler::Field() const {
  const detect::Type* t = ResolvedType();
  if (t == nullptr) return std::nullopt;
  schemafield::Field f;
  f.name = name_;
  f.type = std::string(t->FieldType());
  f.repeated = t->Repeated();
  // Nulls, empty texts and empty lists are in samples_ but not in the table, so a single one rules
  // out kUnique: "5" and "" give 1 against 2. A value no candidate claimed is in both and does
  // not.
  f.mode = table_.distinct() == samples_ ? schemafield::Mode::kUnique
                                         : schemafield::Mode::kNullable;
  return f;
}

detect::Types FieldSampler::Types() const {
  std::vector<detect::Types::Entry> entries;
  for (const detect::Type* t : DefaultTypes) {
    if (counts_[t->Id()] > 0) entries.push_back({t->Name(), counts_[t->Id()]});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.count > b.count; });
  return detect::Types(std::move(entries));
}

detect::Stat FieldSampler::Stat() const {
  detect::Stat s;
  s.samples = samples_;
  s.null = null_;
  s.empty = empty_;
  // Differs from distinct(): for a, a, b this is 1, while two distinct values were seen.
  s.unique = table_.once();
  // Inside the class the plain name means the member function, which hides the class
  // detect::Types.
  s.types = Types();
  if (const detect::Type* t = ResolvedType()) s.predicted_type = std::string(t->Name());
  return s;
}

Sampler::Sampler() = default;
Sampler::~Sampler() = default;
Sampler::Sampler(Sampler&&) noexcept = default;
Sampler& Sampler::operator=(Sampler&&) noexcept = default;

// Rows of one file name their fields in much the same order every time, so
// the next field sampler is looked for just after the previous one before
// the name is hashed.
FieldSampler* Sampler::lookup(std::string_view name, size_t* cursor) {
  // Tries at most four fields from the cursor, so a row may leave out up to three known fields
  // without a hash lookup. A cursor at the end makes the loop empty.
  size_t end = std::min(fields_.size(), *cursor + 4);
  for (size_t k = *cursor; k < end; ++k) {
    if (fields_[k]->name() == name) {
      *cursor = k + 1;
      return fields_[k].get();
    }
  }
  auto it = index_.find(name);
  if (it != index_.end()) {
    *cursor = it->second + 1;
    return fields_[it->second].get();
  }
  // Each FieldSampler has its own allocation, so pointers returned earlier stay valid when fields_
  // grows.
  fields_.push_back(std::make_unique<FieldSampler>(std::string(name)));
  index_.emplace(fields_.back()->name(), fields_.size() - 1);
  *cursor = fields_.size();
  return fields_.back().get();
}

void Sampler::Sample(const readers::Row& row) { SampleBatch(&row, 1); }

std::optional<std::vector<schemafield::Field>> Sampler::Schema() const {
  if (fields_.empty()) return std::nullopt;
  std::vector<schemafield::Field> out;
  for (const auto& fs : fields_) {
    std::optional<schemafield::Field> f = fs->Field();
    // A field without a candidate is skipped, so the result can be an empty vector, which unlike
    // nullopt means that names were seen.
    if (!f) continue;
    // Field() knows only the values offered to it: three distinct values in four rows look unique
    // there and become kNullable here, as 3 < 4.
    if (fs->samples() < count_) f->mode = schemafield::Mode::kNullable;
    out.push_back(std::move(*f));
  }
  return out;
}

std::map<std::string, Stat> Sampler::Stats() const {
  std::map<std::string, Stat> out;
  for (const auto& fs : fields_) out.emplace(fs->name(), fs->Stat());
  return out;
}

const FieldSampler* Sampler::Find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : fields_[it->second].get();
}

}  // namespace ostcli::detect
