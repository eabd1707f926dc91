/*
 * Checks error identity, codes and text through wrapping, and the early return of OSTCLI_TRY,
 * using small helpers that halve integers.
 */
#include "util/result.h"

#include <gtest/gtest.h>

namespace ostcli {
namespace {

const Error& Sentinel() {
  // Static, so each call yields the same node for Is to match.
  static const Error e = Error::New("done");
  return e;
}

Result<int> Half(int x) {
  if (x % 2 != 0) return Error::New("odd");
  return x / 2;
}

Result<int> Quarter(int x) {
  // The macro names its temporary after __LINE__, so two uses need separate lines. Quarter(6)
  // passes here with h = 3, then fails on the second Half.
  OSTCLI_TRY(int h, Half(x));
  OSTCLI_TRY(int q, Half(h));
  return q;
}

TEST(ErrorTest, WrapKeepsIdentityAndCode) {
  Error wrapped = Error::Wrap("could not run key iterator", Error::Wrap("page", Sentinel()));
  EXPECT_EQ(wrapped.Text(), "could not run key iterator: page: done");
  EXPECT_TRUE(wrapped.Is(Sentinel()));
  EXPECT_FALSE(Error::New("done").Is(Sentinel())) << "same text is not the same error";

  Error rpc = Error::WithCode(5, "rpc error: code = NotFound desc = x");
  EXPECT_EQ(Error::Wrap("ctx", rpc).Code(), 5);
  EXPECT_EQ(Error::New("plain").Code(), std::nullopt);
}

TEST(ResultTest, TryPassesErrorsUp) {
  EXPECT_EQ(*Quarter(8), 2);
  Result<int> r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "odd");
  Status s;
  EXPECT_TRUE(s.ok());
  s = Error::New("x");
  EXPECT_FALSE(s.ok());
}

}  // namespace
}  // namespace ostcli
