// RecordView reads a GetRecord answer as RecordFromProto does, without
// building the message.

#include "client/record_view.h"

#include <gtest/gtest.h>

#include <string>

#include "ostrel/engine/v2/record.pb.h"

namespace ostcli::client {
namespace {

namespace enginepb = ::ostrel::engine::v2;

// A Record is keyed by name, so comparing it says nothing about the order of the fields; the test
// checks that separately.
Record viaView(const RecordView& v) {
  Record r;
  for (const RecordView::Field& f : v) r[std::string(f.name)] = v.Value(f);
  return r;
}

TEST(RecordViewTest, ReadsWhatRecordFromProtoReads) {
  enginepb::GetRecordResponse resp;
  auto& values = *resp.mutable_record()->mutable_values();
  values["title"].set_single("Tea <green>");
  values["empty"].set_single("");
  values["tags"].mutable_repeated()->add_values("a");
  values["tags"].mutable_repeated()->add_values("b c");
  // Touching the repeated member is enough to set the oneof, so this is an empty list and not a
  // missing value.
  values["none"].mutable_repeated();
  // The explicit length keeps the leading zero byte. FF is not valid UTF-8, which shows that bytes
  // are not checked as text.
  values["raw"].set_single_bytes(std::string("\x00\xff", 2));
  // A length of 500 needs a two-byte varint.
  values["long"].set_single(std::string(500, 'x'));
  values["\xc3\xa9t\xc3\xa9"].set_single("\xe2\x82\xac");
  std::string bytes = resp.SerializeAsString();

  RecordView view;
  ASSERT_TRUE(view.Decode(bytes).ok());
  Result<Record> want = RecordFromProto(&resp.record());
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(viaView(view), *want);
  // In byte order of the names.
  std::string names;
  for (const RecordView::Field& f : view) names += std::string(f.name) + ",";
  // The name starting with C3 comes last because bytes compare as unsigned, above any ASCII
  // letter.
  EXPECT_EQ(names, "empty,long,none,raw,tags,title,\xc3\xa9t\xc3\xa9,");

  std::string text;
  view.AppendText(*view.Find("tags"), &text);
  view.AppendText(*view.Find("raw"), &text);
  view.AppendText(*view.Find("none"), &text);
  EXPECT_EQ(text, "[a b c][0 255][]");
  EXPECT_EQ(view.Find("missing"), nullptr);

  // A later entry of one name wins, fields the view does not know are
  // passed over, and a second record field adds its entries.
  std::string more = bytes;
  enginepb::GetRecordResponse later;
  (*later.mutable_record()->mutable_values())["title"].set_single("later");
  // Serialized messages laid end to end parse as their merge, so this acts as a second record
  // field.
  more += later.SerializeAsString();
  more += std::string("\x10\x07", 2);  // field 2, a varint
  ASSERT_TRUE(view.Decode(more).ok());
  EXPECT_EQ(view.Find("title")->text, "later");
  // Eight entries were read, but title occurs twice and counts once.
  EXPECT_EQ(view.size(), 7u);

  // No bytes at all are a valid message without a record. The reused view must not keep its
  // earlier fields.
  ASSERT_TRUE(view.Decode("").ok());
  EXPECT_EQ(view.size(), 0u);
}

TEST(RecordViewTest, ValuesAndAnswersItCannotRead) {
  enginepb::GetRecordResponse null_value;
  (*null_value.mutable_record()->mutable_values())["a"].set_null(true);
  // The subscript alone inserts an entry whose value has no oneof member set.
  enginepb::GetRecordResponse empty_value;
  (*empty_value.mutable_record()->mutable_values())["a"];
  // In the byte cases, the first announces a record of 5 bytes where 2 follow, the second has the
  // name FF, which is not UTF-8, and the third is field 1 with wire type 3.
  struct Case {
    std::string bytes;
    const char* error;
  } cases[] = {
      {null_value.SerializeAsString(), "unexpected type: *enginev2.Value_Null"},
      {empty_value.SerializeAsString(), "unexpected type: <nil>"},
      {std::string("\x0a\x05\x0a\x03", 4), "rpc error: code = Internal desc = "},          // cut short
      {std::string("\x0a\x08\x0a\x06\x0a\x01\xff\x12\x01\x00", 10), "rpc error: code = Internal desc = "},
      {std::string("\x0b", 1), "rpc error: code = Internal desc = "},                    // a group
  };
  RecordView view;
  for (const Case& c : cases) {
    Status st = view.Decode(c.bytes);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(view.size(), 0u);
  }
}

}  // namespace
}  // namespace ostcli::client
