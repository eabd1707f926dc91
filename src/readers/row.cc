/*
 * Holds a row as named values in slots that outlive their content. entries_ may be longer than
 * size_: the slots past size_ are spare and keep their old names and strings, and Append takes the
 * next of them before it grows the vector. Erase and KeepLastOfEachName move unwanted members into
 * that spare part instead of destroying them, so lookups, comparison and printing must stop at
 * size_. Values work alike: the kind decides which storage counts, and the others may hold
 * leftovers. Unique names rest on Set, or on KeepLastOfEachName after plain Append calls.
 */
#include "readers/row.h"

#include <algorithm>
#include <numeric>

#include "util/go_format.h"

namespace ostcli::readers {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kText: return "text";
    case Kind::kNumber: return "number";
    case Kind::kBool: return "boolean";
    case Kind::kList: return "list";
    case Kind::kObject: return "object";
  }
  return "unknown";
}

Value Value::Text(std::string_view text) {
  Value v;
  v.SetText(text);
  return v;
}

Value Value::Number(std::string_view literal) {
  Value v;
  v.SetNumber(literal);
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.SetBool(b);
  return v;
}

Value Value::FromList(List list) {
  Value v;
  v.kind_ = Kind::kList;
  v.list_ = std::move(list);
  return v;
}

Value Value::FromObject(Object object) {
  Value v;
  v.kind_ = Kind::kObject;
  v.object_ = std::move(object);
  return v;
}

// clear() destroys the old elements but keeps the vector's own capacity. text_ and object_ may
// keep old content, because comparison and printing read only the storage of the current kind.
List& Value::SetList() {
  kind_ = Kind::kList;
  list_.clear();
  return list_;
}

Object& Value::SetObject() {
  kind_ = Kind::kObject;
  object_.clear();
  return object_;
}

namespace {

// Equal sizes plus a match in b for each member of a are enough only because names are unique: {x:
// 1, x: 1} would pass against {x: 1, y: 2}.
bool objectsEqual(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (const Member& m : a) {
    const Value* other = FindMember(b, m.name);
    if (other == nullptr || !(*other == m.value)) return false;
  }
  return true;
}

// Equality for the short texts field names are, without a library call.
inline bool sameShortText(const std::string& a, std::string_view b) {
  // The sizes must agree first, or the loop could read past the end of a.
  if (a.size() != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  for (size_t i = 0; i < b.size(); ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// Recurses into lists and objects, so the call depth follows the nesting of the value.
void appendDebug(std::string* out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: out->append("null"); break;
    case Kind::kText: util::AppendQuote(out, v.text()); break;
    case Kind::kNumber: out->push_back('#'); out->append(v.text()); break;
    case Kind::kBool: out->append(v.boolean() ? "true" : "false"); break;
    case Kind::kList: {
      out->push_back('[');
      bool first = true;
      for (const Value& e : v.list()) {
        if (!first) out->append(", ");
        first = false;
        appendDebug(out, e);
      }
      out->push_back(']');
      break;
    }
    case Kind::kObject: {
      out->push_back('{');
      bool first = true;
      for (const Member& m : v.object()) {
        if (!first) out->append(", ");
        first = false;
        util::AppendQuote(out, m.name);
        out->append(": ");
        appendDebug(out, m.value);
      }
      out->push_back('}');
      break;
    }
  }
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNull: return true;
    case Kind::kText:
    case Kind::kNumber: return a.text_ == b.text_;
    case Kind::kBool: return a.bool_ == b.bool_;
    case Kind::kList: return a.list_ == b.list_;
    case Kind::kObject: return objectsEqual(a.object_, b.object_);
  }
  return false;
}

const Value* FindMember(const Object& object, std::string_view name) {
  for (const Member& m : object) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

Row::Row(const Row& other) : entries_(other.begin(), other.end()), size_(other.size_) {}

Row& Row::operator=(const Row& other) {
  // Without this check, Clear would empty the source before the loop copies from it.
  if (this != &other) {
    Clear();
    for (const Member& m : other) Append(m.name) = m.value;
  }
  return *this;
}

// Moving the vector does not reset size_, so other is emptied by hand; a leftover size_ would make
// its end() point past its storage.
Row::Row(Row&& other) noexcept : entries_(std::move(other.entries_)), size_(other.size_) {
  other.entries_.clear();
  other.size_ = 0;
}

Row& Row::operator=(Row&& other) noexcept {
  if (this != &other) {
    entries_ = std::move(other.entries_);
    size_ = other.size_;
    other.entries_.clear();
    other.size_ = 0;
  }
  return *this;
}

const Value* Row::Find(std::string_view name) const {
  for (size_t i = 0; i < size_; ++i) {
    if (entries_[i].name == name) return &entries_[i].value;
  }
  return nullptr;
}

Value* Row::Find(std::string_view name) {
  return const_cast<Value*>(static_cast<const Row*>(this)->Find(name));
}

Value& Row::Set(std::string_view name) {
  // An existing value comes back unchanged, not reset to null; only a new one starts as null.
  if (Value* v = Find(name)) return *v;
  return Append(name);
}

bool Row::Erase(std::string_view name) {
  // Erasing a from [a, b, c] rotates the slots to [b, c, a] and cuts size_ to 2; the next Append
  // takes over the slot of a.
  for (size_t i = 0; i < size_; ++i) {
    if (entries_[i].name == name) {
      // Rotate the erased member past the end so its storage is reused.
      std::rotate(entries_.begin() + i, entries_.begin() + i + 1, entries_.begin() + size_);
      --size_;
      return true;
    }
  }
  return false;
}

Value& Row::Append(std::string_view name) {
  // Growing may reallocate, which invalidates pointers and references from earlier Find, Set or
  // Append calls.
  if (size_ == entries_.size()) entries_.emplace_back();
  Member& m = entries_[size_++];
  // Rows of one file repeat their names: the slot usually holds it already.
  if (!sameShortText(m.name, name)) m.name.assign(name.data(), name.size());
  // SetNull changes only the kind, so the old text's buffer is still there for a following
  // SetText.
  m.value.SetNull();
  return m.value;
}

void Row::KeepLastOfEachName() {
  if (size_ < 2) return;
  std::vector<bool> drop(size_, false);
  bool any = false;
  // Up to 32 members, comparing all pairs costs at most 496 name comparisons and needs no order
  // vector. For names a, b, a, position 0 meets its own name at position 2 and is marked, which
  // leaves b, a.
  if (size_ <= 32) {
    for (size_t i = 0; i < size_; ++i) {
      for (size_t j = i + 1; j < size_; ++j) {
        if (entries_[i].name == entries_[j].name) {
          drop[i] = true;
          any = true;
          break;
        }
      }
    }
  } else {
    // Wide rows: sort positions by name, then by position; in each run of
    // equal names every position but the last is dropped.
    std::vector<size_t> order(size_);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      int c = entries_[a].name.compare(entries_[b].name);
      return c != 0 ? c < 0 : a < b;
    });
    for (size_t k = 0; k + 1 < order.size(); ++k) {
      if (entries_[order[k]].name == entries_[order[k + 1]].name) {
        drop[order[k]] = true;
        any = true;
      }
    }
  }
  if (!any) return;
  size_t i = 0;
  // RemoveIf calls the predicate once per member in position order, so i++ walks drop in step with
  // it.
  RemoveIf([&](const Member&) { return drop[i++]; });
}

bool operator==(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (const Member& m : a) {
    const Value* other = b.Find(m.name);
    if (other == nullptr || !(*other == m.value)) return false;
  }
  return true;
}

std::string DebugString(const Value& value) {
  std::string out;
  appendDebug(&out, value);
  return out;
}

std::string DebugString(const Row& row) {
  std::string out = "{";
  bool first = true;
  for (const Member& m : row) {
    if (!first) out.append(", ");
    first = false;
    util::AppendQuote(&out, m.name);
    out.append(": ");
    appendDebug(&out, m.value);
  }
  out.push_back('}');
  return out;
}

}  // namespace ostcli::readers
