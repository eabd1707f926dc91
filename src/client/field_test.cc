/*
 * Checks the field conversions in both directions, their error texts, and how status codes are
 * named and found again in errors. It works on messages and errors built in memory, so no client
 * or service is needed.
 */
#include "client/field.h"

#include <gtest/gtest.h>

#include "client/status.h"
#include "ostrel/engine/v2/schema.pb.h"

namespace ostcli::client {
namespace {

namespace enginepb = ::ostrel::engine::v2;

TEST(FieldConversionTest, RoundTrip) {
  Field f;
  f.name = "price";
  f.description = "in cents";
  f.type = "DOUBLE";
  f.mode = Mode::kUnique;
  f.repeated = true;
  f.indexes = {{"spec", "d"}};
  enginepb::Field p;
  ASSERT_TRUE(FieldProto(f, &p).ok());
  EXPECT_EQ(p.type(), enginepb::Field::DOUBLE);
  EXPECT_EQ(p.mode(), enginepb::Field::UNIQUE);
  EXPECT_TRUE(p.repeated());
  EXPECT_EQ(p.indexes_size(), 0);  // never sent
  EXPECT_EQ(p.repeated_len(), 0);

  // Set by hand, since FieldProto left both out. The single index read back must then be "s1", not
  // the "spec" of the original field.
  p.add_indexes()->set_spec("s1");
  p.set_repeated_len(9);
  Result<Field> back = FieldFromProto(p);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->name, "price");
  EXPECT_EQ(back->type, "DOUBLE");
  EXPECT_EQ(back->mode, Mode::kUnique);
  ASSERT_EQ(back->indexes.size(), 1u);
  EXPECT_EQ(back->indexes[0].spec, "s1");
}

TEST(FieldConversionTest, Refused) {
  Field lower;
  lower.type = "integer";
  enginepb::Field p;
  Status st = FieldProto(lower, &p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "unknown type: 'integer'");

  Field bad_mode;
  // The type has to be a valid one here: FieldProto checks it before the mode and would otherwise
  // report the type instead.
  bad_mode.type = "STRING";
  bad_mode.mode = static_cast<Mode>(5);
  st = FieldProto(bad_mode, &p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "unknown mode: <unknown mode: 5>");

  enginepb::Field t9;
  t9.set_type(static_cast<enginepb::Field::Type>(9));
  Result<Field> r = FieldFromProto(t9);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unknown type: '9'");

  // The type is left at its default, which has to convert for the mode error to be reached.
  enginepb::Field m7;
  m7.set_mode(static_cast<enginepb::Field::Mode>(7));
  r = FieldFromProto(m7);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unknown mode: '7'");
}

// Code 17 has no name, so its number is shown. Wrapping must not hide a code: HasCode and StatusOf
// still find NotFound inside the wrapped error.
TEST(StatusTest, NamesAndParts) {
  struct Case {
    int code;
    std::string name;
  } cases[] = {{0, "OK"},          {1, "Canceled"},         {3, "InvalidArgument"},
               {5, "NotFound"},    {6, "AlreadyExists"},    {14, "Unavailable"},
               {16, "Unauthenticated"}, {17, "Code(17)"}};
  for (const auto& c : cases) EXPECT_EQ(CodeName(c.code), c.name);

  Error e = StatusError(5, "no such record");
  EXPECT_EQ(e.Text(), "rpc error: code = NotFound desc = no such record");
  Error wrapped = Error::Wrap("could not mutate record", e);
  EXPECT_TRUE(HasCode(wrapped, Code::kNotFound));
  EXPECT_FALSE(HasCode(wrapped, Code::kUnavailable));

  StatusParts direct = StatusOf(e);
  // For a bare status error the message is the description alone, without the "rpc error" prefix
  // that Text() adds.
  EXPECT_EQ(direct.code_name, "NotFound");
  EXPECT_EQ(direct.message, "no such record");
  StatusParts through = StatusOf(wrapped);
  EXPECT_EQ(through.code_name, "NotFound");
  // Once wrapped, the message is the whole text, so the context added by the wrapping is kept.
  EXPECT_EQ(through.message, wrapped.Text());
  // An error that carries no status is reported as Unknown, with its text unchanged.
  StatusParts plain = StatusOf(Error::New("unsupported value: <nil>"));
  EXPECT_EQ(plain.code_name, "Unknown");
  EXPECT_EQ(plain.message, "unsupported value: <nil>");
}

}  // namespace
}  // namespace ostcli::client
