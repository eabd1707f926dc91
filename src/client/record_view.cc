/*
 * Parses a GetRecord answer straight from its wire bytes into a sorted table of fields whose names
 * and texts are views into those bytes, and builds the matching request. Decode walks the nested
 * messages with a small reader, a new one for each level, and collects list elements in items_,
 * which a list field addresses by index range. It then sorts the fields and drops duplicate names;
 * the binary search in Find depends on that. Value, AppendText and Find read what the last Decode
 * left, so the answer's bytes must stay alive and unchanged until they are done.
 */
#include "client/record_view.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "client/status.h"
#include "client/value_view.h"
#include "ostrel/engine/v2/record.pb.h"

namespace ostcli::client {

namespace enginepb = ::ostrel::engine::v2;

const std::string kGetRecordMethod = "/ostrel.engine.v2.Store/GetRecord";

Status GetRecordRequestBytes(const std::optional<Key>& key, std::string* out) {
  enginepb::GetRecordRequest req;
  bool present;
  OSTCLI_RETURN_IF_ERROR(KeyProto(key, req.mutable_key(), &present));
  // mutable_key has already created the submessage, so without this an absent key would go out as
  // a present, empty one.
  if (!present) req.clear_key();
  // AppendToString adds to what is there, so a reused buffer must be emptied first. A key that
  // fails to convert returns earlier and leaves *out as it was.
  out->clear();
  req.AppendToString(out);
  return Ok();
}

namespace {

// A reader of protocol buffer wire format over a view.
class Wire {
 public:
  // A read that fails may leave p_ in the middle of a field, so a caller has to give up on the
  // message at the first false.
  explicit Wire(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}
  bool done() const { return p_ == end_; }

  // Each byte carries seven bits, lowest group first, and its high bit says that more follow: AC
  // 02 gives 0x2C + (2 << 7) = 300. Fails when the bytes run out or when ten bytes bring no end.
  bool Varint(uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64 && p_ < end_; shift += 7) {
      uint8_t b = static_cast<uint8_t>(*p_++);
      *v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  // The next field's number and wire type.
  bool Tag(uint32_t* field, uint32_t* type) {
    uint64_t t;
    // A tag is the field number shifted left by three, plus the wire type: 0x0A is field 1, type
    // 2. Numbers outside 1 to 2^29 - 1 are refused.
    if (!Varint(&t) || (t >> 3) == 0 || (t >> 3) > 0x1FFFFFFF) return false;
    *field = static_cast<uint32_t>(t >> 3);
    *type = static_cast<uint32_t>(t & 7);
    return true;
  }
  bool Bytes(std::string_view* out) {
    uint64_t n;
    // The length is compared with the bytes left before p_ moves, so a huge length can neither
    // wrap the pointer nor give a view past the end.
    if (!Varint(&n) || n > static_cast<uint64_t>(end_ - p_)) return false;
    *out = std::string_view(p_, n);
    p_ += n;
    return true;
  }
  // Steps over a field of this wire type.
  bool Skip(uint32_t type) {
    uint64_t v;
    std::string_view s;
    switch (type) {
      case 0: return Varint(&v);
      case 1: return advance(8);
      case 2: return Bytes(&s);
      case 5: return advance(4);
      default: return false;  // groups are not used by the protocol
    }
  }

 private:
  bool advance(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }
  const char* p_;
  const char* end_;
};

// The member of the Value oneof seen last in an entry. kNone (no member at all) and kNull (an
// explicit null) both fail, but with different texts.
enum class Member : uint8_t { kNone, kNull, kSingle, kRepeated, kBytes };

}  // namespace

Status RecordView::Decode(std::string_view response) {
  fields_.clear();
  items_.clear();
  // What gRPC reports for an answer it cannot parse.
  const Error malformed = StatusError(static_cast<int>(Code::kInternal), "");
  // A null or empty value is only noted here and the walk goes on, because malformed bytes further
  // on take precedence over it. Of several such values the first in wire order is reported.
  std::optional<Error> failure;

  Wire top(response);
  while (!top.done()) {
    uint32_t field, type;
    if (!top.Tag(&field, &type)) return malformed;
    std::string_view record;
    if (field != 1 || type != 2) {
      if (!top.Skip(type)) return malformed;
      continue;
    }
    if (!top.Bytes(&record)) return malformed;
    // A message field seen twice is merged: its entries add up.
    Wire rec(record);
    while (!rec.done()) {
      std::string_view entry;
      if (!rec.Tag(&field, &type)) return malformed;
      if (field != 1 || type != 2) {
        if (!rec.Skip(type)) return malformed;
        continue;
      }
      if (!rec.Bytes(&entry)) return malformed;
      Field f;
      Member member = Member::kNone;
      // Where this entry's list elements begin in items_. Shrinking items_ back to it drops the
      // elements of a list that a later oneof member replaces.
      const uint32_t first = static_cast<uint32_t>(items_.size());
      Wire e(entry);
      // f, member and first live outside this loop, so a value that occurs twice in one entry is
      // merged, and of two names the later stays.
      while (!e.done()) {
        if (!e.Tag(&field, &type)) return malformed;
        if (field == 1 && type == 2) {
          if (!e.Bytes(&f.name) || !ValidUTF8(f.name)) return malformed;
          continue;
        }
        if (field != 2 || type != 2) {
          if (!e.Skip(type)) return malformed;
          continue;
        }
        std::string_view value;
        if (!e.Bytes(&value)) return malformed;
        Wire v(value);
        while (!v.done()) {
          if (!v.Tag(&field, &type)) return malformed;
          std::string_view s;
          if (field == 1 && type == 0) {
            uint64_t b;
            if (!v.Varint(&b)) return malformed;
            member = Member::kNull;
            items_.resize(first);
          } else if (field == 2 && type == 2) {
            if (!v.Bytes(&s) || !ValidUTF8(s)) return malformed;
            member = Member::kSingle;
            f.text = s;
            items_.resize(first);
          } else if (field == 3 && type == 2) {
            // The oneof's repeated member: a second one is merged into the first.
            if (member != Member::kRepeated) items_.resize(first);
            member = Member::kRepeated;
            if (!v.Bytes(&s)) return malformed;
            Wire list(s);
            while (!list.done()) {
              std::string_view item;
              if (!list.Tag(&field, &type)) return malformed;
              if (field != 1 || type != 2) {
                if (!list.Skip(type)) return malformed;
                continue;
              }
              if (!list.Bytes(&item) || !ValidUTF8(item)) return malformed;
              items_.push_back(item);
            }
          } else if (field == 4 && type == 2) {
            // Bytes are taken as they are; only names, single texts and list elements have to be
            // valid UTF-8.
            if (!v.Bytes(&s)) return malformed;
            member = Member::kBytes;
            f.text = s;
            items_.resize(first);
          } else if (!v.Skip(type)) {
            return malformed;
          }
        }
      }
      // f.text may still hold a text that a later list replaced, so readers must go by kind. With
      // 3 elements already in items_, a list of 2 gets first = 3 and count = 2.
      switch (member) {
        case Member::kSingle: f.kind = Kind::kText; break;
        case Member::kBytes: f.kind = Kind::kBytes; break;
        case Member::kRepeated:
          f.kind = Kind::kTextList;
          f.first = first;
          f.count = static_cast<uint32_t>(items_.size() - first);
          break;
        case Member::kNull:
          if (!failure) failure = Error::New("unexpected type: *enginev2.Value_Null");
          break;
        case Member::kNone:
          if (!failure) failure = Error::New("unexpected type: <nil>");
          break;
      }
      fields_.push_back(f);
    }
  }
  if (failure) {
    fields_.clear();
    items_.clear();
    return *failure;
  }
  // Byte order of the names; of two entries with one name, the later wins,
  // as for a map.
  std::stable_sort(fields_.begin(), fields_.end(), [](const Field& a, const Field& b) { return a.name < b.name; });
  size_t out = 0;
  for (size_t i = 0; i < fields_.size(); ++i) {
    // Skips an entry while the next has the same name: a, b1, b2, c becomes a, b2, c. out never
    // passes i, so nothing unread is overwritten. Elements of dropped lists stay in items_, which
    // keeps the other index ranges right.
    if (i + 1 < fields_.size() && fields_[i + 1].name == fields_[i].name) continue;
    fields_[out++] = fields_[i];
  }
  fields_.resize(out);
  return Ok();
}

// The pointer goes into fields_ and is good only until the next Decode.
const RecordView::Field* RecordView::Find(std::string_view name) const {
  auto it = std::lower_bound(fields_.begin(), fields_.end(), name,
                             [](const Field& f, std::string_view n) { return f.name < n; });
  return it != fields_.end() && it->name == name ? &*it : nullptr;
}

LocalValue RecordView::Value(const Field& f) const {
  switch (f.kind) {
    case Kind::kText: return LocalValue::Text(std::string(f.text));
    case Kind::kBytes: return LocalValue::Bytes(std::string(f.text));
    case Kind::kTextList: {
      std::vector<std::string> list;
      list.reserve(f.count);
      for (uint32_t i = 0; i < f.count; ++i) list.emplace_back(item(f, i));
      return LocalValue::TextList(std::move(list));
    }
  }
  return LocalValue();
}

void RecordView::AppendText(const Field& f, std::string* out) const {
  switch (f.kind) {
    case Kind::kText:
      out->append(f.text);
      return;
    case Kind::kTextList:
      out->push_back('[');
      for (uint32_t i = 0; i < f.count; ++i) {
        if (i > 0) out->push_back(' ');
        out->append(item(f, i));
      }
      out->push_back(']');
      return;
    case Kind::kBytes:
      out->push_back('[');
      for (size_t i = 0; i < f.text.size(); ++i) {
        if (i > 0) out->push_back(' ');
        // Unsigned, so the byte FF is written as 255.
        absl::StrAppend(out, static_cast<uint8_t>(f.text[i]));
      }
      out->push_back(']');
      return;
  }
}

}  // namespace ostcli::client
