// ReplaceRequest writes, from views, the very request Pipeline::ReplaceRecord
// builds from local values, and refuses what it refuses with the same error.

#include "client/replace_request.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <string>
#include <vector>

#include "client/pipeline.h"
#include "client/record.h"
#include "ostrel/pipeline/v2/record.pb.h"

namespace ostcli::client {
namespace {

namespace pipelinepb = ::ostrel::pipeline::v2;

// The element callback of a list view. It casts the untyped pointer back, so the list passed with
// it must be a vector of ValueView.
ValueView element(const void* list, size_t i) {
  return (*static_cast<const std::vector<ValueView>*>(list))[i];
}

// Hands over the vector's address and not a copy, so the vectors are declared before the cases and
// outlive them.
ValueView listOf(const std::vector<ValueView>* items) { return ValueView::List(items, items->size(), &element); }

// The local value a view stands for, as a row becomes a record.
LocalValue local(const ValueView& v) {
  switch (v.kind()) {
    case ValueView::Kind::kAbsent: return LocalValue();
    case ValueView::Kind::kText: return LocalValue::Text(std::string(v.text()));
    case ValueView::Kind::kNumberText: return LocalValue::NumberText(std::string(v.text()));
    case ValueView::Kind::kBool: return LocalValue::Bool(v.boolean());
    // Elements are converted by the same function, so a map or an absent value inside a list
    // reaches the message path as such and is refused there.
    case ValueView::Kind::kList: {
      ValueList items;
      for (size_t i = 0; i < v.size(); ++i) items.push_back(local(v.at(i)));
      return LocalValue::List(std::move(items));
    }
    // An empty map will do for any map: both paths refuse the kind and name only its type.
    case ValueView::Kind::kMap: return LocalValue::Map({});
  }
  return LocalValue();
}

// What the message-building path sends, or its error.
Result<std::string> viaMessages(const Pipeline& p, const StringMap& inputs, const std::optional<FieldView>& key,
                                const std::vector<FieldView>& fields) {
  pipelinepb::ReplaceRecordRequest req;
  // The key is converted before the record because the errors are compared: in "number key" both
  // the key and a field are bad, and the key's error has to come out.
  if (key) {
    bool present;
    OSTCLI_RETURN_IF_ERROR(KeyProto(NewKey(std::string(key->name), local(key->value)), req.mutable_key(), &present));
  }
  Record record;
  for (const FieldView& f : fields) record[std::string(f.name)] = local(f.value);
  OSTCLI_RETURN_IF_ERROR(RecordProto(record, req.mutable_record()));
  // The pipeline and inputs are set after the record here, though Write puts them first. The order
  // of the calls does not matter, as the messages are compared by content.
  req.mutable_pipeline()->set_name(p.name());
  req.mutable_pipeline()->set_version(p.version());
  *req.mutable_values() = protoutil::Struct(inputs);
  return req.SerializeAsString();
}

// Runs each case through Write and through the message path, and expects the same request or the
// same error text from both.
TEST(ReplaceRequestTest, SameRequestAndErrorsAsTheMessagePath) {
  // A number and a boolean among the elements show that they are sent as texts, the number with
  // its trailing zero.
  const std::vector<ValueView> texts = {ValueView::Text("a"), ValueView::NumberText("1.50"), ValueView::Bool(false)};
  const std::vector<ValueView> nested = {ValueView::Text("a"), ValueView::Map()};
  // Used in two ways: as a whole list, its absent element is refused; with size 0 in "bad text in
  // list" it must pass, which holds only if the element is never read.
  const std::vector<ValueView> holey = {ValueView()};
  const std::vector<ValueView> empty;
  // 300 is encoded as AC 02, and the entry around this text needs two-byte lengths as well, so a
  // wrong size at either level breaks parsing.
  const std::string long_text(300, 'x');  // lengths past one varint byte
  struct Case {
    const char* name;
    std::optional<FieldView> key;
    std::vector<FieldView> fields;
    const char* error;  // nullptr: both succeed
  } cases[] = {
      {"kinds", FieldView{"sku", ValueView::Text("s1")},
       {{"title", ValueView::Text("Tea \"green\"")},
        {"price", ValueView::NumberText("1.50")},
        {"in_stock", ValueView::Bool(true)},
        {"tags", listOf(&texts)},
        {"none", listOf(&empty)},
        {"empty", ValueView::Text("")},
        {"long", ValueView::Text(long_text)},
        {"ünï", ValueView::Text("ça va")}},
       nullptr},
      {"no key", std::nullopt, {{"a", ValueView::Text("x")}}, nullptr},
      {"boolean key", FieldView{"flag", ValueView::Bool(true)}, {}, nullptr},
      {"number key", FieldView{"id", ValueView::NumberText("7")}, {{"a", ValueView::Map()}},
       "error marshalling key value: expected single value, got json.Number"},
      {"absent key", FieldView{"id", ValueView()}, {}, "error marshalling key value: expected single value, got <nil>"},
      {"map", FieldView{"sku", ValueView::Text("s")}, {{"a", ValueView::Text("ok")}, {"o", ValueView::Map()}},
       "unsupported value: map[string]interface {}"},
      {"null", FieldView{"sku", ValueView::Text("s")}, {{"gone", ValueView()}}, "unsupported value: <nil>"},
      {"list holding a map", FieldView{"sku", ValueView::Text("s")}, {{"l", listOf(&nested)}},
       "unsupported value: map[string]interface {}"},
      {"list holding null", FieldView{"sku", ValueView::Text("s")}, {{"l", listOf(&holey)}},
       "unsupported value: <nil>"},
      // Of several failures, the first field by name, whatever the row order.
      {"first by name", FieldView{"sku", ValueView::Text("s")},
       {{"z", ValueView::Map()}, {"b", ValueView::Text("bad \xff")}, {"c", ValueView()}},
       "invalid UTF-8 in field \"b\""},
      {"bad text in list", FieldView{"sku", ValueView::Text("s")},
       {{"l", listOf(&texts)}, {"m", ValueView::List(&holey, 0, &element)}, {"t", ValueView::Text("\xc3")}},
       "invalid UTF-8 in field \"t\""},
      {"bad name", FieldView{"sku", ValueView::Text("s")}, {{"n\xe9", ValueView::Text("x")}},
       "invalid UTF-8 in field name \"n\\xe9\""},
      {"bad key", FieldView{"sku", ValueView::Text("\xed\xa0\x80")}, {}, "error marshalling key value: invalid UTF-8 in field \"sku\""},
  };
  // Only the name and version are read from this pipeline, so it needs no client.
  const Pipeline p(nullptr, "rec", "v2");
  // The input with an empty value must survive in the prefix too.
  const StringMap inputs = {{"lang", "en"}, {"x", ""}};
  Result<ReplaceRequest> req = ReplaceRequest::New(p, inputs);
  ASSERT_TRUE(req.ok()) << req.error().Text();
  // One buffer serves all cases, so bytes left over from the long first request would show up in
  // the short ones after it.
  std::string got;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = req->Write(c.key, c.fields, &got);
    Result<std::string> want = viaMessages(p, inputs, c.key, c.fields);
    // Both texts are compared with the fixed expectation and not just with each other, so the two
    // paths cannot drift together unnoticed.
    if (c.error != nullptr) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.error);
      ASSERT_FALSE(want.ok());
      EXPECT_EQ(want.error().Text(), c.error);
      // After a refusal got holds no request for this case, so there is nothing to parse.
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().Text();
    ASSERT_TRUE(want.ok()) << want.error().Text();
    // The bytes themselves are not compared: record fields and inputs are maps, and protobuf
    // promises no order for map entries. Parsing also proves that every hand-written length fits.
    pipelinepb::ReplaceRecordRequest a, b;
    ASSERT_TRUE(a.ParseFromString(got));
    ASSERT_TRUE(b.ParseFromString(*want));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(a, b)) << a.DebugString() << "\nvs\n"
                                                                         << b.DebugString();
  }
}

// The bad input is refused by New, before any Write, and the error names the input and not its
// bytes. The empty version is valid and plays no part.
TEST(ReplaceRequestTest, RefusesInputsThatAreNotUTF8) {
  const Pipeline p(nullptr, "rec", "");
  Result<ReplaceRequest> req = ReplaceRequest::New(p, {{"lang", "\xff"}});
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error().Text(), "invalid UTF-8 in pipeline input \"lang\"");
}

// Both the view decoder and the request writer rely on this check to accept exactly well-formed
// UTF-8.
TEST(ValidUTF8Test, WellFormedOnly) {
  // The bad sequences sit at the edges of the rules. C0 AF and E0 80 AF both spell the slash, 2F,
  // in too many bytes; ED A0 80 works out to U+D800, the first surrogate; F4 90 80 80 is U+110000,
  // one past the highest code point. In E2 28 A1 the second byte is no continuation.
  struct Case {
    std::string s;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text, long enough for the word-at-a-time path", true},
      {"\xc3\xa9t\xc3\xa9", true},
      {"\xe2\x82\xac and \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},    // U+10FFFF
      {"\x80", false},               // stray continuation
      {"abcdefgh\xc3", false},       // truncated after the fast path
      {"\xc0\xaf", false},           // overlong
      {"\xe0\x80\xaf", false},       // overlong
      {"\xed\xa0\x80", false},       // surrogate
      {"\xf4\x90\x80\x80", false},   // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xe2\x82", false},
      {"\xe2\x28\xa1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidUTF8(c.s), c.valid) << c.s;
}

}  // namespace
}  // namespace ostcli::client
