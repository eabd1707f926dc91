#pragma once
// The product feed reader (format "gpf"): Atom feeds, whose entry elements
// are the rows, and RSS feeds, whose item elements are. Every child element
// of an entry becomes a field named by its local name (the prefix such as
// "g:" dropped) holding the element's text (nested elements' texts joined,
// white space kept, attributes ignored); a later element with the same local
// name replaces the earlier value. RowFields() names the entry's children in
// document order, repeats included; Fields() is always empty.
//
// The XML is read strictly: well-formed, UTF-8 only, version 1.0, only the
// five predefined entities and character references. Before the first entry
// the reader notes the feed's title and, for Atom, its update time (RFC
// 3339; any other text fails the constructor). Text directly inside an entry
// ends reading with "unexpected chardata: %q".
//
// Thread rule: a reader belongs to one thread at a time (see row_reader.h).

#include <memory>
#include <optional>
#include <string>

#include "readers/byte_source.h"
#include "readers/row_reader.h"
#include "util/result.h"
#include "util/rfc3339.h"

namespace ostcli::readers {

class FeedReader : public RowReader {
 public:
  // The feed's title, if one was read before the first entry.
  virtual std::optional<std::string> Title() const = 0;
  // The Atom feed's update time; never found for RSS.
  virtual std::optional<util::Rfc3339Time> Updated() const = 0;
};

// Reads up to the first entry. Fails with "EOF" (EndOfInput()) when the
// document has no feed or rss element, or an rss element no channel.
// REQUIRES: source outlives the reader.
Result<std::unique_ptr<FeedReader>> NewFeedReader(ByteSource* source);

}  // namespace ostcli::readers
