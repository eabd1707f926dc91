/*
 * Stacks readers on top of a RowReader to drop fields, rename fields or cap the number of rows.
 * Each wrapper owns the reader beneath it: a Row call travels inward first, and the filled row is
 * edited in place on the way out. Errors come from the inner reader, as the wrappers add none.
 * Option texts are split into pieces and become Opts, whose order matters: when drop is applied
 * before rename, it sees the old names.
 */
#include "readers/transforms.h"

#include <unordered_set>

#include "util/go_format.h"

namespace ostcli::readers {

namespace {

// Gives one piece more than there are separators: "a,,b" yields a, an empty piece and b, and an
// empty text yields one empty piece. The pieces are views into text and must not outlive it.
std::vector<std::string_view> splitAll(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

class DropFieldsReader : public RowReader {
 public:
  // set_ is filled from names_, not from the moved-from parameter, so names_ must stay declared
  // before set_.
  DropFieldsReader(std::unique_ptr<RowReader> inner, std::vector<std::string> names)
      : inner_(std::move(inner)), names_(std::move(names)), set_(names_.begin(), names_.end()) {}

  Status Err() const override { return inner_->Err(); }
  std::vector<std::string> Fields() const override { return without(inner_->Fields()); }
  // Each call rewrites the same member, so a reference from an earlier call shows the new content.
  // The member is mutable because this method is const.
  const std::vector<std::string>& RowFields() const override {
    // Built when asked: most callers never look at a row's field list.
    row_fields_ = without(inner_->RowFields());
    return row_fields_;
  }
  bool Row(readers::Row* row) override {
    if (!inner_->Row(row)) return false;
    for (const std::string& n : names_) row->Erase(n);
    return true;
  }
  bool Skip() override { return inner_->Skip(); }

 private:
  std::vector<std::string> without(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const std::string& n : names) {
      if (set_.count(n) == 0) out.push_back(n);
    }
    return out;
  }

  std::unique_ptr<RowReader> inner_;
  std::vector<std::string> names_;
  std::unordered_set<std::string> set_;
  mutable std::vector<std::string> row_fields_;
};

class RenameFieldsReader : public RowReader {
 public:
  RenameFieldsReader(std::unique_ptr<RowReader> inner, RenameMap renames)
      : inner_(std::move(inner)), renames_(std::move(renames)) {}

  Status Err() const override { return inner_->Err(); }
  std::vector<std::string> Fields() const override { return renamed(inner_->Fields()); }
  const std::vector<std::string>& RowFields() const override {
    row_fields_ = renamed(inner_->RowFields());
    return row_fields_;
  }
  bool Row(readers::Row* row) override {
    if (!inner_->Row(row)) return false;
    for (const auto& [from, to] : renames_) {
      Value* old = row->Find(from);
      // The value is moved out before Set runs, because Set may append a member and reallocate the
      // entries, leaving old dangling.
      Value moved = old != nullptr ? std::move(*old) : Value::Null();
      // If the new name exists, its value is overwritten in place; otherwise it goes to the end.
      // Renaming a to b turns {a: 1, b: 2} into {b: 1}, and {a: 1, c: 3} into {c: 3, b: 1}.
      row->Set(to) = std::move(moved);
      // With from == to this removes the field: the value was set, then the
      // old name (the same one) goes.
      row->Erase(from);
    }
    return true;
  }
  bool Skip() override { return inner_->Skip(); }

 private:
  // Names keep their positions, and repeats are each changed: a, b, a with a renamed to x gives x,
  // b, x.
  std::vector<std::string> renamed(const std::vector<std::string>& names) const {
    std::vector<std::string> out = names;
    for (std::string& n : out) {
      for (const auto& [from, to] : renames_) {
        if (n == from) {
          n = to;
          break;
        }
      }
    }
    return out;
  }

  std::unique_ptr<RowReader> inner_;
  RenameMap renames_;
  mutable std::vector<std::string> row_fields_;
};

class LimitRowsReader : public RowReader {
 public:
  LimitRowsReader(std::unique_ptr<RowReader> inner, int64_t n) : inner_(std::move(inner)), n_(n) {}

  Status Err() const override { return inner_->Err(); }
  std::vector<std::string> Fields() const override { return inner_->Fields(); }
  // The inner list counts only while the last call was a Row that succeeded; before the first row,
  // after a Skip and after the end, the empty list is returned.
  const std::vector<std::string>& RowFields() const override {
    return passed_ ? inner_->RowFields() : none_;
  }
  bool Row(readers::Row* row) override {
    passed_ = false;
    // At the limit the inner reader is not called at all, so with a limit of 2 the third call
    // reads nothing. The row is cleared here because no inner reader does it.
    if (n_ == 0) {
      row->Clear();
      return false;
    }
    passed_ = inner_->Row(row);
    if (passed_) --n_;
    return passed_;
  }
  bool Skip() override {
    passed_ = false;
    if (n_ == 0) return false;
    // Skipped rows use up the limit too: with a limit of 2, one Skip leaves one Row.
    --n_;
    return inner_->Skip();
  }

 private:
  std::unique_ptr<RowReader> inner_;
  int64_t n_;  // rows still to hand out; a negative count never reaches 0
  bool passed_ = false;
  std::vector<std::string> none_;
};

}  // namespace

std::unique_ptr<RowReader> DropFields(std::unique_ptr<RowReader> inner, std::vector<std::string> names) {
  if (names.empty()) return inner;
  return std::make_unique<DropFieldsReader>(std::move(inner), std::move(names));
}

std::unique_ptr<RowReader> RenameFields(std::unique_ptr<RowReader> inner, RenameMap renames) {
  if (renames.empty()) return inner;
  return std::make_unique<RenameFieldsReader>(std::move(inner), std::move(renames));
}

std::unique_ptr<RowReader> LimitRows(std::unique_ptr<RowReader> inner, int64_t n) {
  if (n == 0) return inner;
  return std::make_unique<LimitRowsReader>(std::move(inner), n);
}

Opt DropFieldsOpt(std::vector<std::string> names) {
  // The lambda keeps its names and passes a copy on, so the same option can be applied to more
  // than one reader.
  return [names = std::move(names)](std::unique_ptr<RowReader> r) { return DropFields(std::move(r), names); };
}

Opt RenameFieldsOpt(RenameMap renames) {
  return [renames = std::move(renames)](std::unique_ptr<RowReader> r) {
    return RenameFields(std::move(r), renames);
  };
}

Opt LimitRowsOpt(int64_t n) {
  return [n](std::unique_ptr<RowReader> r) { return LimitRows(std::move(r), n); };
}

std::vector<std::string> ParseDropList(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : splitAll(text, ',')) out.emplace_back(piece);
  return out;
}

Result<RenameMap> ParseRenameList(std::string_view text) {
  RenameMap out;
  for (std::string_view piece : splitAll(text, ',')) {
    // A piece needs two parts: "a" gives one and "a:b:c" gives three, so both fail, as does the
    // empty piece after a trailing comma. ":" passes as a pair of empty names.
    std::vector<std::string_view> parts = splitAll(piece, ':');
    if (parts.size() != 2) {
      return Error::New("-rename-fields: invalid from:to pairing " + util::Quote(piece));
    }
    bool replaced = false;
    // A repeated old name takes the new target but keeps its earlier place: "a:b,c:d,a:e" becomes
    // a to e, then c to d.
    for (auto& [from, to] : out) {
      if (from == parts[0]) {
        to = std::string(parts[1]);
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(std::string(parts[0]), std::string(parts[1]));
  }
  return out;
}

Result<std::vector<Opt>> TransformOpts(std::string_view drop_text, std::string_view rename_text, int64_t limit) {
  std::vector<Opt> opts;
  // Empty text must be caught here, since splitting it would still yield one empty piece: a field
  // name for drop, an invalid pair for rename.
  if (!drop_text.empty()) opts.push_back(DropFieldsOpt(ParseDropList(drop_text)));
  if (!rename_text.empty()) {
    OSTCLI_TRY(RenameMap renames, ParseRenameList(rename_text));
    opts.push_back(RenameFieldsOpt(std::move(renames)));
  }
  if (limit > 0) opts.push_back(LimitRowsOpt(limit));
  return opts;
}

}  // namespace ostcli::readers
