// Spelling correction and tokenisation of ostrel-local's searches, on a
// catalogue shaped like the standard pipelines make it: two searchable
// fields (Title, Director) with spelling trained on one of them only
// (Director), so that most title words are not in the trained vocabulary.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/field.h"
#include "client/pipeline.h"
#include "client/record.h"
#include "ostrel/pipeline/v2/admin.grpc.pb.h"
#include "server/tests/harness.h"

namespace ostcli::server {
namespace {

using client::LocalValue;
using testing::addStep;
using testing::bind;
using testing::constant;
using testing::field;
namespace pl = ::ostrel::pipeline::v2;

pl::Pipeline pipelineOf(pl::Type type, const std::string& name) {
  pl::Pipeline p;
  p.mutable_pipeline()->set_type(type);
  p.mutable_pipeline()->mutable_identifier()->set_name(name);
  p.mutable_pipeline()->mutable_identifier()->set_version("v1");
  return p;
}

grpc::Status createPipeline(const client::Client& c, const pl::Pipeline& p) {
  grpc::ClientContext ctx;
  EXPECT_TRUE(c.NewContext({}).ApplyTo(&ctx).ok());
  pl::CreatePipelineRequest req;
  *req.mutable_pipeline() = p;
  pl::CreatePipelineResponse resp;
  return pl::PipelineAdmin::NewStub(c.ClientConn())->CreatePipeline(&ctx, req, &resp);
}

// The standard record pipeline's shape: both fields searchable, spelling
// trained from the directors' names only.
pl::Pipeline recordPipeline() {
  pl::Pipeline p = pipelineOf(pl::RECORD_PIPELINE, "films");
  constant(addStep(&p, pl::PRE_STEP, "create-indexes"), "fields", "Title,Director");
  auto* spelling = addStep(&p, pl::POST_STEP, "train-spelling");
  constant(spelling, "model", "default");
  constant(spelling, "fields", "Director");
  return p;
}

// Filter, spelling, then the text on both fields, Title weighing more.
pl::Pipeline queryPipeline(const std::string& name, const std::string& label_weights) {
  pl::Pipeline p = pipelineOf(pl::QUERY_PIPELINE, name);
  addStep(&p, pl::PRE_STEP, "set-filter");
  addStep(&p, pl::PRE_STEP, "pagination");
  auto* spelling = addStep(&p, pl::PRE_STEP, "index-spelling");
  bind(spelling, "text", "q");
  constant(spelling, "model", "default");
  constant(spelling, "phraseLabelWeights", label_weights);
  for (auto [f, w] : {std::pair{"Title", "1.0"}, {"Director", "0.5"}}) {
    auto* s = addStep(&p, pl::PRE_STEP, "index-text-index-boost");
    bind(s, "text", "q");
    constant(s, "field", f);
    constant(s, "score", w);
  }
  return p;
}

struct Item {
  const char* sku;
  const char* title;
  const char* director;  // "" for none
  const char* price;
};

// Director names hold words one edit away from title words (lars/wars,
// trey/trek, read/dead, jay/day, wise/wase): what a vocabulary trained on
// them alone used to put in place of correctly spelled titles.
const Item kItems[] = {
    {"f1", "Star Wars", "George Lucas", "10"},
    {"f2", "Star Trek", "Robert Wise", "10"},
    {"f3", "The Dead Zone", "David Cronenberg", "10"},
    {"f4", "April Fool's Day", "Fred Walton", "10"},
    {"f5", "Dancer in the Dark", "Lars von Trier", "10"},
    {"f6", "Team America", "Trey Parker", "10"},
    {"f7", "Meet the Parents", "Jay Roach", "10"},
    {"f8", "Reading Room", "Read Morgan", "10"},
    {"p1", "Oak Chair", "", "80"},
    {"p2", "Ergonomic Office Chair", "", "250"},
    {"p3", "Cast Iron Skillet", "", "30"},
    {"p4", "Lamp Base", "", "15"},
    {"p5", "Side Table Base", "", "40"},
    {"p6", "Dining Table", "", "400"},
    {"p7", "Label Maker", "", "20"},
    {"p8", "Crème Brûlée Torch", "", "25"},
};

class SpellingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::StartServer();
    c_ = testing::Connect(server_->address(), "shop", "films");
    ASSERT_TRUE(c_->Schema().CreateField({}, field("sku", "STRING", schemafield::Mode::kUnique)).ok());
    for (const char* f : {"Title", "Director"}) ASSERT_TRUE(c_->Schema().CreateField({}, field(f, "STRING")).ok());
    ASSERT_TRUE(c_->Schema().CreateField({}, field("price", "DOUBLE")).ok());
    ASSERT_TRUE(createPipeline(*c_, recordPipeline()).ok());
    ASSERT_TRUE(createPipeline(*c_, queryPipeline("search", "Director:1.0,query:1.0")).ok());
    for (const Item& it : kItems) {
      client::Record r;
      r["Title"] = LocalValue::Text(it.title);
      if (*it.director) r["Director"] = LocalValue::Text(it.director);
      r["price"] = LocalValue::Text(it.price);
      auto out = c_->Pipeline("films", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text(it.sku)), r);
      ASSERT_TRUE(out.ok()) << out.error().Text();
    }
  }

  struct Found {
    std::string used;
    int64_t total = 0;
    std::vector<std::string> skus;
  };
  Found search(const std::string& q, const std::string& filter = "", const std::string& pipeline = "search") {
    client::StringMap values = {{"q", q}};
    if (!filter.empty()) values["filter"] = filter;
    auto out = c_->Pipeline(pipeline, "").Search({}, values, {});
    EXPECT_TRUE(out.ok()) << out.error().Text();
    Found f;
    if (!out.ok()) return f;
    f.used = out->outputs.at("q.used");
    f.total = out->results.total_results;
    for (const auto& hit : out->results.results) f.skus.push_back(hit.values.at("sku").text());
    return f;
  }

  std::unique_ptr<LocalServer> server_;
  std::unique_ptr<client::Client> c_;
};

TEST_F(SpellingTest, NeverMakesAQueryWorse) {
  struct Case {
    const char* q;
    const char* filter;
    const char* used;
    std::vector<std::string> first;  // the leading results, in order (sorted by sku when they tie)
    int64_t total;
  };
  const Case cases[] = {
      // Words of the searched text are kept, although a trained word is one
      // edit away (each of these used to be corrected and find nothing).
      {"star wars", "", "star wars", {"f1"}, 1},
      {"star trek", "", "star trek", {"f2"}, 1},
      {"the dead zone", "", "the dead zone", {"f3"}, 1},
      {"april fool's day", "", "april fool s day", {"f4"}, 1},
      {"Star Wars", "", "star wars", {"f1"}, 1},
      // Typos of indexed words the trained vocabulary lacks are corrected
      // from the searchable text.
      {"chiar", "", "chair", {}, 2},
      {"cast iron skilet", "", "cast iron skillet", {"p3"}, 1},
      {"ergonomc", "", "ergonomic", {"p2"}, 1},
      {"ergonomc chiar", "", "ergonomic chair", {"p2"}, 1},
      // ... by how many records hold the word: table (2) over label (1).
      {"tabel", "", "table", {}, 2},
      // The trained vocabulary comes first: wise (one record, trained) over
      // base (two records).
      {"wase", "", "wise", {"f2"}, 1},
      {"george lukas", "", "george lucas", {"f1"}, 1},
      // A correction whose query has no matches is dropped: the original
      // words are what was searched.
      {"oak skilet", "", "oak skilet", {}, 0},
      {"skilet", "price > 100", "skilet", {}, 0},
      {"skilet", "price < 100", "skillet", {"p3"}, 1},
      // Words with no neighbour in the text stay as they are.
      {"xqzv", "", "xqzv", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.q) + " / " + c.filter);
    Found f = search(c.q, c.filter);
    EXPECT_EQ(f.used, c.used);
    EXPECT_EQ(f.total, c.total);
    ASSERT_GE(f.skus.size(), c.first.size());
    EXPECT_EQ(std::vector<std::string>(f.skus.begin(), f.skus.begin() + static_cast<std::ptrdiff_t>(c.first.size())),
              c.first);
  }
}

TEST_F(SpellingTest, LabelWeightsRankTrainedWords) {
  // With the directors' label weighing nothing, their words no longer win
  // over the searchable text's: wase is read as base.
  ASSERT_TRUE(createPipeline(*c_, queryPipeline("unweighted", "Director:0,query:1.0")).ok());
  Found f = search("wase", "", "unweighted");
  EXPECT_EQ(f.used, "base");
  EXPECT_EQ(f.total, 2);
  EXPECT_EQ(search("wase").used, "wise");
}

TEST_F(SpellingTest, ApostrophesAndAccentsMatchAsIndexed) {
  const std::pair<const char*, const char*> cases[] = {
      {"fool's", "f4"},        {"fool", "f4"},           {"FOOL'S DAY", "f4"},   {"april fool’s", "f4"},
      {"crème brûlée", "p8"}, {"creme brulee", "p8"},  {"CRÈME", "p8"},       {"Brûlée torch", "p8"},
  };
  for (auto [q, sku] : cases) {
    SCOPED_TRACE(q);
    Found f = search(q);
    EXPECT_EQ(f.total, 1);
    EXPECT_EQ(f.skus, std::vector<std::string>{sku});
  }
  // Accented words are kept as written, never "corrected".
  EXPECT_EQ(search("crème").used, "crème");
  EXPECT_EQ(search("creme").used, "creme");
}

}  // namespace
}  // namespace ostcli::server
