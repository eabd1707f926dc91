/*
 * Checks how tracking data is made and converted, with no server involved. A Tracker fed by a
 * scripted draw function gives a predictable query id, while TrackingProto and Pipeline::ProtoJSON
 * are checked for both accepted types and the error text of refused ones. The Pipeline is built on
 * a null client, so its cases stop at the JSON text.
 */
#include "client/pipeline.h"

#include <set>

#include <gtest/gtest.h>

#include "ostrel/pipeline/v2/query.pb.h"

namespace ostcli::client {
namespace {

TEST(TrackerTest, IdAndSequence) {
  // A scripted source: index i of the alphabet for the i-th draw.
  uint32_t next = 0;
  std::vector<uint32_t> asked;
  Tracker t([&](uint32_t n) {
    asked.push_back(n);
    // The draws return 0 to 15 in turn, which with n = 36 pick the letters a to p.
    return next++ % n;
  });
  t.set_type(kTrackingClick);
  Tracking first = t.Next();
  EXPECT_EQ(first.query_id, "abcdefghijklmnop");
  EXPECT_EQ(first.sequence, 0);
  EXPECT_EQ(first.type, "CLICK");
  EXPECT_EQ(asked, std::vector<uint32_t>(16, 36));
  Tracking second = t.Next();
  EXPECT_EQ(second.query_id, first.query_id);
  EXPECT_EQ(second.sequence, 1);
  EXPECT_EQ(t.Next().sequence, 2);
  EXPECT_EQ(asked.size(), 16u);  // no new draws after the first
}

TEST(TrackerTest, ProcessGeneratorIds) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    std::string id = Tracker().Next().query_id;
    ASSERT_EQ(id.size(), 16u);
    for (char c : id) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << id;
    }
    ids.insert(id);
  }
  // With 36^16 possible ids, a repeat among 50 would mean that new Trackers start from the same
  // random state.
  EXPECT_EQ(ids.size(), 50u);
  // The last letters of the alphabet are reachable.
  EXPECT_EQ(NewQueryID([](uint32_t n) { return n - 1; }), std::string(16, '9'));
}

// Type names are matched with case, and the empty text is the way to ask for NONE: the name "NONE"
// itself is refused.
TEST(TrackingTest, Types) {
  struct Case {
    std::string type;
    bool ok;
    ::ostrel::pipeline::v2::Tracking::Type want;
  } cases[] = {
      {"", true, ::ostrel::pipeline::v2::Tracking::NONE},
      {"CLICK", true, ::ostrel::pipeline::v2::Tracking::CLICK},
      {"POS_NEG", true, ::ostrel::pipeline::v2::Tracking::POS_NEG},
      {"click", false, {}},
      {"NONE", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ::ostrel::pipeline::v2::Tracking out;
    Tracking t{c.type, "qid", 3, "f", {{"k", "v"}}};
    Status st = TrackingProto(t, &out);
    ASSERT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().Text(), "unknown TrackingType: " + c.type);
      continue;
    }
    EXPECT_EQ(out.type(), c.want);
    EXPECT_EQ(out.query_id(), "qid");
    EXPECT_EQ(out.sequence(), 3);
    EXPECT_EQ(out.field(), "f");
    EXPECT_EQ(out.data().at("k"), "v");
  }
}

TEST(PipelineTest, ProtoJSONNamesPipelineButNotVersion) {
  // The version "v7" must not appear in the expected text below; neither do the empty field and
  // data, which are left out as defaults.
  Pipeline p(nullptr, "search", "v7");
  Result<std::string> j = p.ProtoJSON({{"q", "yogi"}}, Tracking{"CLICK", "abc", 2, "", {}});
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j,
            R"({"pipeline":{"name":"search"},"values":{"q":"yogi"},)"
            R"("tracking":{"type":"CLICK","queryId":"abc","sequence":2}})");
  j = p.ProtoJSON({}, Tracking{"bad", "", 0, "", {}});
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().Text(), "unknown TrackingType: bad");
}

}  // namespace
}  // namespace ostcli::client
