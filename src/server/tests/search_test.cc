// Searching ostrel-local through the project's client library over TLS: a
// small product catalogue stored through a record pipeline, then searched
// through query pipelines, experiments, the engine query service, and
// interaction tokens sent back.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "client/field.h"
#include "client/interaction.h"
#include "client/pipeline.h"
#include "client/query_builder.h"
#include "client/record.h"
#include "ostrel/int/pipeline/v2/experiment.grpc.pb.h"
#include "ostrel/pipeline/v2/admin.grpc.pb.h"
#include "server/tests/harness.h"

namespace ostcli::server {
namespace {

using client::LocalValue;
namespace pl = ::ostrel::pipeline::v2;
using testing::addStep;
using testing::bind;
using testing::constant;
namespace ex = ::ostrel::int_::pipeline::v2;

// gRPC's status numbers for INVALID_ARGUMENT and NOT_FOUND, held as plain ints to compare with
// what code() gives for a Status or a Result alike.
constexpr int kInvalidArgumentCode = 3, kNotFoundCode = 5;

using testing::code;
using testing::field;

// Each pipeline in these tests starts here with version "v1". The experiment test passes an empty
// name and then clears the version as well.
pl::Pipeline pipelineOf(pl::Type type, const std::string& name) {
  pl::Pipeline p;
  p.mutable_pipeline()->set_type(type);
  p.mutable_pipeline()->mutable_identifier()->set_name(name);
  p.mutable_pipeline()->mutable_identifier()->set_version("v1");
  return p;
}

// The record pipeline of the catalogue: three indexed fields, spelling and
// completion trained from the titles.
pl::Pipeline recordPipeline() {
  // The name is how records reach this pipeline: storeCatalogue and the tests that add records ask
  // for Pipeline("products", "").
  pl::Pipeline p = pipelineOf(pl::RECORD_PIPELINE, "products");
  auto* tags = addStep(&p, pl::PRE_STEP, "convert-field");
  constant(tags, "field", "tags");
  constant(tags, "typeName", "STRING");
  constant(tags, "repeated", "true");
  // These are the same three fields that queryPipeline gives a text step. The list here and the
  // steps there have to be changed together.
  constant(addStep(&p, pl::PRE_STEP, "create-indexes"), "fields", "title,brand,description");
  // The model name "default" links training to use: index-spelling in queryPipeline and the
  // autocomplete step in the completion test read the model of that name. The label "title" comes
  // back in their label weights too.
  auto* spelling = addStep(&p, pl::POST_STEP, "train-spelling");
  constant(spelling, "model", "default");
  constant(spelling, "fields", "title:title,description:description");
  auto* completion = addStep(&p, pl::POST_STEP, "train-autocomplete-v2");
  constant(completion, "model", "default");
  constant(completion, "fields", "title:title");
  return p;
}

// A query pipeline shaped like the standard one, with title weighing more
// than brand and brand more than description, and interactions counting
// from the first one.
pl::Pipeline queryPipeline(const std::string& name = "search") {
  pl::Pipeline p = pipelineOf(pl::QUERY_PIPELINE, name);
  // These three steps get no bindings here, yet the tests steer them with request values called
  // filter, fields, page and resultsPerPage.
  addStep(&p, pl::PRE_STEP, "set-filter");
  addStep(&p, pl::PRE_STEP, "set-fields");
  addStep(&p, pl::PRE_STEP, "pagination");
  // bind ties a step's parameter to a value sent with each search, while constant fixes it when
  // the pipeline is created. With this binding a request value count=brand yields the aggregate
  // "count.brand".
  bind(addStep(&p, pl::PRE_STEP, "count-aggregate-filter"), "fields", "count");
  bind(addStep(&p, pl::PRE_STEP, "min-aggregate-filter"), "fields", "min");
  bind(addStep(&p, pl::PRE_STEP, "max-aggregate-filter"), "fields", "max");
  bind(addStep(&p, pl::PRE_STEP, "sort"), "fields", "sort");
  // Stands ahead of the text steps, which read the same q. A search for "runnign shoe" therefore
  // reports q.used as "running shoe" and finds A1.
  auto* spelling = addStep(&p, pl::PRE_STEP, "index-spelling");
  bind(spelling, "text", "q");
  constant(spelling, "model", "default");
  constant(spelling, "phraseLabelWeights", "query:1.0,title:1.0");
  addStep(&p, pl::PRE_STEP, "synonym");
  constant(addStep(&p, pl::PRE_STEP, "set-score-mode"), "mode", "MAX");
  auto* boost = addStep(&p, pl::PRE_STEP, "index-text-score-instance-boost");
  constant(boost, "minCount", "1");
  constant(boost, "threshold", "0.3");
  // One text step for each searched field, all reading q. A field without a step is not searched,
  // as the experiment test shows with description alone. Only the first element has to spell out
  // std::pair, since it fixes the element type for the braced ones after it.
  for (auto [f, w] : {std::pair{"title", "1.0000"}, {"brand", "0.5000"}, {"description", "0.2500"}}) {
    auto* s = addStep(&p, pl::PRE_STEP, "index-text-index-boost");
    bind(s, "text", "q");
    constant(s, "field", f);
    constant(s, "score", w);
  }
  // Runs after the search and feeds the query text into the completion model under the label
  // "query". SpellingAndCompletion depends on this when it looks for "cotton socks".
  auto* learn = addStep(&p, pl::POST_STEP, "train-autocomplete");
  bind(learn, "text", "q");
  constant(learn, "model", "default");
  constant(learn, "label", "query");
  return p;
}

// Calls the admin stub directly over the client's channel, with the client's own call context
// applied first. A ClientContext serves a single call, so a new one is made each time. The check
// is an EXPECT because ASSERT macros return without a value and cannot be used in a function that
// returns a status.
grpc::Status createPipeline(const client::Client& c, const pl::Pipeline& p) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  EXPECT_TRUE(c.NewContext({}).ApplyTo(ctx.get()).ok());
  pl::CreatePipelineRequest req;
  *req.mutable_pipeline() = p;
  pl::CreatePipelineResponse resp;
  return pl::PipelineAdmin::NewStub(c.ClientConn())->CreatePipeline(ctx.get(), req, &resp);
}

// One catalogue row. Price and created are kept as text and sent that way, so the tests also cover
// their conversion to the schema's DOUBLE and TIMESTAMP. An empty tags list means the record gets
// no tags field at all.
struct Product {
  const char* sku;
  const char* title;
  const char* brand;
  const char* description;
  const char* price;
  const char* created;
  std::vector<std::string> tags;
};

// The expected results throughout the tests follow from these rows, so a changed word or price has
// to be traced through them. For instance "running" matches A1, A4 and A6, while "red" is in the
// titles of A1 and A5 but only in the descriptions of A2 and A3.
const Product kCatalogue[] = {
    {"A1", "Red Running Shoe", "acme", "light shoe for trail running", "25.50", "2024-01-10T00:00:00Z", {"sale", "shoes"}},
    {"A2", "Blue Walking Boot", "acme", "waterproof boot with red laces", "89.99", "2024-03-01T00:00:00Z", {"boots"}},
    {"A3", "Trail Jacket", "zenith", "red and warm", "120", "2023-11-20T00:00:00Z", {"outdoor", "sale"}},
    {"A4", "Running Socks", "acme", "cotton socks", "5", "1714867200", {"socks"}},  // 2024-05-05
    {"A5", "Red Cap", "zenith", "a cap", "12", "2024-02-02T00:00:00Z", {"hats", "sale"}},
    {"A6", "Green Running Shorts", "bolt", "shorts for running", "30", "2022-06-01T00:00:00Z", {"sale"}},
    {"A7", "Leather Wallet", "bolt", "brown", "45", "2024-04-04T00:00:00Z", {}},
};

// The order matters: fields first, then the record pipeline, then the records, which are written
// through that pipeline and keyed by sku. It returns void because it uses ASSERT macros.
void storeCatalogue(const client::Client& c) {
  // The only field declared unique, and the one by which the catalogue's records are replaced,
  // evaluated and deleted through NewKey.
  ASSERT_TRUE(c.Schema().CreateField({}, field("sku", "STRING", schemafield::Mode::kUnique)).ok());
  for (const char* f : {"title", "brand", "description"}) ASSERT_TRUE(c.Schema().CreateField({}, field(f, "STRING")).ok());
  ASSERT_TRUE(c.Schema().CreateField({}, field("price", "DOUBLE")).ok());
  ASSERT_TRUE(c.Schema().CreateField({}, field("created", "TIMESTAMP")).ok());
  ASSERT_TRUE(c.Schema().CreateField({}, field("tags", "STRING", schemafield::Mode::kNullable, true)).ok());
  ASSERT_TRUE(createPipeline(c, recordPipeline()).ok());
  for (const Product& p : kCatalogue) {
    client::Record r;
    r["title"] = LocalValue::Text(p.title);
    r["brand"] = LocalValue::Text(p.brand);
    r["description"] = LocalValue::Text(p.description);
    r["price"] = LocalValue::Text(p.price);
    r["created"] = LocalValue::Text(p.created);
    // A7 has no tags, so the field is left out instead of being stored as an empty list. The
    // filter case tags != 'sale' needs such a record.
    if (!p.tags.empty()) r["tags"] = LocalValue::TextList(p.tags);
    auto out = c.Pipeline("products", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text(p.sku)), r);
    ASSERT_TRUE(out.ok()) << out.error().Text();
  }
}

// Keeps the order of the hits, so it serves for ranking, sorting and paging checks. A hit without
// sku, as when the fields value leaves it out, becomes "?" and shows up in the failed comparison
// instead of throwing.
std::vector<std::string> skus(const client::Results& r) {
  std::vector<std::string> out;
  for (const auto& hit : r.results) {
    auto it = hit.values.find("sku");
    out.push_back(it == hit.values.end() ? "?" : it->second.text());
  }
  return out;
}

// For checks where the order of hits is open. A set hides duplicates, which is why the filter test
// compares total_results as well.
std::set<std::string> skuSet(const client::Results& r) {
  auto v = skus(r);
  return {v.begin(), v.end()};
}

// Googletest builds a new fixture for each test, so each one has its own server and a fresh
// catalogue, and records added or clicks counted in one test do not reach another. Members are
// destroyed in reverse order of declaration, so the client goes before the server it is connected
// to.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::StartServer();
    c_ = testing::Connect(server_->address(), "shop", "products");
    storeCatalogue(*c_);
    ASSERT_TRUE(createPipeline(*c_, queryPipeline()).ok());
  }

  // Returns the whole outcome, for tests that expect a refusal or read the pipeline's output
  // values. mustSearch is for searches that have to succeed: it records a failure and hands back
  // empty results, so the test carries on.
  Result<client::SearchOutcome> search(const client::StringMap& values, const client::Tracking& tracking = {}) {
    return c_->Pipeline("search", "").Search({}, values, tracking);
  }
  client::Results mustSearch(const client::StringMap& values, const client::Tracking& tracking = {}) {
    auto out = search(values, tracking);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? out->results : client::Results{};
  }

  std::unique_ptr<LocalServer> server_;
  std::unique_ptr<client::Client> c_;
};

TEST_F(SearchTest, TextRanksTheHighestWeightedFieldFirst) {
  // "red" is in two titles, one brand-less description with laces and one
  // jacket's description: titles weigh four times as much.
  client::Results r = mustSearch({{"q", "red"}});
  EXPECT_EQ(r.total_results, 4);
  auto got = skus(r);
  // Has to be an ASSERT: the iterator arithmetic below would run past the end of a shorter list.
  ASSERT_EQ(got.size(), 4u);
  // The order within each pair is left open, so the top two and the bottom two are compared as
  // sets.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.begin() + 2), (std::set<std::string>{"A1", "A5"}));
  EXPECT_EQ(std::set<std::string>(got.begin() + 2, got.end()), (std::set<std::string>{"A2", "A3"}));
  for (size_t i = 1; i < r.results.size(); ++i) EXPECT_GE(r.results[i - 1].score, r.results[i].score);
  EXPECT_GT(r.results[0].index_score, 0);

  // Every word must match; words in different fields count.
  EXPECT_EQ(skus(mustSearch({{"q", "red shoe"}})), std::vector<std::string>{"A1"});
  // "acme" is A2's brand and "waterproof" is in its description. A1 and A4 share the brand but
  // lack the second word, so they drop out.
  EXPECT_EQ(skus(mustSearch({{"q", "acme waterproof"}})), std::vector<std::string>{"A2"});
  EXPECT_EQ(mustSearch({{"q", "red unicorn"}}).total_results, 0);
  // All fields come back, with the score.
  // A repeated search sees what was stored in between.
  EXPECT_EQ(mustSearch({{"q", "wallet"}}).total_results, 1);
  client::Record chain;
  // Only the title is set, so this record can be found by its title alone. It takes the count for
  // "wallet" from 1 to 2, and deleting it brings the count back to 1.
  chain["title"] = LocalValue::Text("Wallet Chain");
  ASSERT_TRUE(c_->Pipeline("products", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text("A9")), chain).ok());
  EXPECT_EQ(mustSearch({{"q", "wallet"}}).total_results, 2);
  ASSERT_TRUE(c_->DeleteRecord({}, client::NewKey("sku", LocalValue::Text("A9"))).ok());
  EXPECT_EQ(mustSearch({{"q", "wallet"}}).total_results, 1);

  // A4 has "socks" in both title and description, and still comes back as a single hit.
  auto hit = mustSearch({{"q", "socks"}});
  ASSERT_EQ(hit.results.size(), 1u);
  EXPECT_EQ(hit.results[0].values.at("brand").text(), "acme");
  EXPECT_EQ(hit.results[0].values.at("tags").kind(), LocalValue::Kind::kTextList);
}

TEST_F(SearchTest, FiltersMatchByTheFieldsType) {
  struct Case {
    const char* filter;
    std::set<std::string> want;
  };
  // Operators as the cases show them: ~ finds a part of the text whatever its case ('RUN' matches
  // "Running"), !~ is its opposite, ^ matches the start and $ the end. AND and OR work in lower
  // case too. The time 1700000000 is 2023-11-14 22:13:20 UTC, so A3, created six days later, is
  // out and only A6 is left.
  const Case cases[] = {
      {"price >= 10 AND brand = 'acme'", {"A1", "A2"}},
      {"price > 9", {"A1", "A2", "A3", "A5", "A6", "A7"}},  // numbers, not texts ("5" > "9" is false either way; "120" < "9" as text)
      {"price < 100", {"A1", "A2", "A4", "A5", "A6", "A7"}},
      {"created >= '2024-02-01T00:00:00Z'", {"A2", "A4", "A5", "A7"}},
      {"created < 1700000000", {"A6"}},  // a time given as seconds
      {"tags = 'sale'", {"A1", "A3", "A5", "A6"}},
      {"tags = 'sale' AND price < 20", {"A5"}},
      {"tags != 'sale'", {"A2", "A4", "A7"}},  // no value equal; A7 has none at all
      {"(brand = 'bolt' OR brand = 'zenith') AND price > 40", {"A3", "A7"}},
      {"title ~ 'RUN'", {"A1", "A4", "A6"}},
      {"title !~ 'run'", {"A2", "A3", "A5", "A7"}},
      {"title ^ 'Red'", {"A1", "A5"}},
      {"title $ 'Boot'", {"A2"}},
      {"sku = 'A3' or sku = 'A4'", {"A3", "A4"}},
      {"brand = b", {"A6", "A7"}},  // a variable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // The value b is sent with each case, though only brand = b reads it. A page of 100 holds the
    // whole catalogue, so skuSet sees all the matches and not just a first page.
    client::Results r = mustSearch({{"filter", c.filter}, {"b", "bolt"}, {"resultsPerPage", "100"}});
    EXPECT_EQ(skuSet(r), c.want);
    EXPECT_EQ(r.total_results, static_cast<int64_t>(c.want.size()));
  }
  // With text too.
  EXPECT_EQ(skuSet(mustSearch({{"q", "running"}, {"filter", "price >= 10"}})), (std::set<std::string>{"A1", "A6"}));
}

TEST_F(SearchTest, SortPagesAndTotals) {
  // Tells numeric order from text order: as text "12" would come first and "5" would follow "45",
  // but A4 at 5 has to lead.
  EXPECT_EQ(skus(mustSearch({{"sort", "price"}})),
            (std::vector<std::string>{"A4", "A5", "A1", "A6", "A7", "A2", "A3"}));
  EXPECT_EQ(skus(mustSearch({{"sort", "-price"}})),
            (std::vector<std::string>{"A3", "A2", "A7", "A6", "A1", "A5", "A4"}));
  // The second key only decides within equal brands, and the minus applies to that key alone: acme
  // gives 89.99, 25.50, 5, then bolt 45, 30, then zenith 120, 12.
  EXPECT_EQ(skus(mustSearch({{"sort", "brand,-price"}})),
            (std::vector<std::string>{"A2", "A1", "A4", "A7", "A6", "A3", "A5"}));
  EXPECT_EQ(skus(mustSearch({{"sort", "-created"}}))[0], "A4");  // a time given as seconds sorts as a time

  // Pages count from 1. With three to a page the price order splits into A4 A5 A1, then A6 A7 A2,
  // then A3, so page 4 is the first empty one.
  client::StringMap page = {{"sort", "price"}, {"resultsPerPage", "3"}};
  page["page"] = "2";
  client::Results r = mustSearch(page);
  EXPECT_EQ(skus(r), (std::vector<std::string>{"A6", "A7", "A2"}));
  EXPECT_EQ(r.total_results, 7);
  page["page"] = "3";
  EXPECT_EQ(skus(mustSearch(page)), std::vector<std::string>{"A3"});
  page["page"] = "4";
  r = mustSearch(page);
  EXPECT_TRUE(r.results.empty());
  EXPECT_EQ(r.total_results, 7);  // past the end still counts the matches
}

TEST_F(SearchTest, AggregatesAndFields) {
  client::Results r = mustSearch({{"count", "brand"}, {"min", "price"}, {"max", "price,created"}});
  ASSERT_TRUE(r.aggregates.has_value());
  // Refers into r, so it must not be used after r is assigned again below.
  auto& a = *r.aggregates;
  EXPECT_EQ(std::get<client::CountResponse>(a.at("count.brand")).counts,
            (std::map<std::string, int64_t>{{"acme", 3}, {"bolt", 2}, {"zenith", 2}}));
  EXPECT_EQ(std::get<double>(a.at("min.price")), 5);
  EXPECT_EQ(std::get<double>(a.at("max.price")), 120);
  // A timestamp's maximum comes back as seconds in a double. This is A4's time, the latest in the
  // catalogue.
  EXPECT_EQ(std::get<double>(a.at("max.created")), 1714867200);

  // Over the matches, not the page, and after the filter.
  r = mustSearch({{"count", "brand,tags"}, {"min", "price"}, {"filter", "brand = 'acme'"}, {"resultsPerPage", "1"}});
  EXPECT_EQ(r.results.size(), 1u);
  EXPECT_EQ(std::get<client::CountResponse>(r.aggregates->at("count.brand")).counts,
            (std::map<std::string, int64_t>{{"acme", 3}}));
  // A repeated field counts once for each value: the three acme records give four tags, two of
  // them from A1.
  EXPECT_EQ(std::get<client::CountResponse>(r.aggregates->at("count.tags")).counts,
            (std::map<std::string, int64_t>{{"boots", 1}, {"sale", 1}, {"shoes", 1}, {"socks", 1}}));
  EXPECT_EQ(std::get<double>(r.aggregates->at("min.price")), 5);

  // The limit on fields drops sku too, so the hits are checked by the names of their values and
  // not through skus().
  r = mustSearch({{"q", "red"}, {"fields", "title,price"}});
  ASSERT_FALSE(r.results.empty());
  for (const auto& hit : r.results) {
    std::set<std::string> names;
    for (const auto& [k, v] : hit.values) names.insert(k);
    EXPECT_EQ(names, (std::set<std::string>{"title", "price"}));
  }
}

TEST_F(SearchTest, SpellingAndCompletion) {
  auto out = search({{"q", "runnign shoe"}});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out->outputs.at("q.used"), "running shoe");
  EXPECT_EQ(skus(out->results), std::vector<std::string>{"A1"});
  out = search({{"q", "running"}});
  EXPECT_EQ(out->outputs.at("q.used"), "running");  // known words stay

  pl::Pipeline complete = pipelineOf(pl::QUERY_PIPELINE, "autocomplete");
  auto* s = addStep(&complete, pl::PRE_STEP, "autocomplete");
  // Binding outText to q makes the step overwrite the query with its completion, while the text as
  // typed is kept in q.original. That is why the outputs below show q as "red running shoe" and
  // q.original as "Red R".
  for (auto [param, var] : {std::pair{"text", "q"}, {"outText", "q"}, {"original", "q.original"},
                            {"suggestions", "q.suggestions"}}) {
    bind(s, param, var);
  }
  constant(s, "model", "default");
  constant(s, "labelWeights", "query:1.0,title:1.0");
  addStep(&complete, pl::PRE_STEP, "skip-search");
  ASSERT_TRUE(createPipeline(*c_, complete).ok());
  // Two titles start with "Red", but only "Red Running Shoe" goes on with an r; "Red Cap" does not
  // fit. The completion comes back in lower case.
  auto done = c_->Pipeline("autocomplete", "").Search({}, {{"q", "Red R"}}, {});
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_EQ(done->outputs.at("q.suggestions"), "red running shoe");
  EXPECT_EQ(done->outputs.at("q"), "red running shoe");
  EXPECT_EQ(done->outputs.at("q.original"), "Red R");
  EXPECT_TRUE(done->results.results.empty());  // skip-search

  // Searched queries join the vocabulary (written a moment later).
  ASSERT_TRUE(search({{"q", "Cotton socks "}}).ok());
  std::string suggestions;
  // Waits in steps of 10 ms, about two seconds at most, since the query is learned after its
  // search has returned. "Cotton" is in no title, only in A4's description, which completion is
  // not trained from, so the suggestion can only come from the searched query. It returns in lower
  // case and without the trailing space.
  for (int i = 0; i < 200 && suggestions.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto g = c_->Pipeline("autocomplete", "").Search({}, {{"q", "cot"}}, {});
    ASSERT_TRUE(g.ok());
    suggestions = g->outputs.at("q.suggestions");
  }
  EXPECT_EQ(suggestions, "cotton socks");
}

TEST_F(SearchTest, ClickTokensAreCountedAndLiftTheirRecord) {
  client::Tracking click;
  click.type = client::kTrackingClick;
  click.query_id = "q1";
  client::Results r = mustSearch({{"q", "running"}}, click);
  ASSERT_EQ(r.results.size(), 3u);
  for (const auto& hit : r.results) {
    ASSERT_TRUE(hit.tokens.has_value());
    EXPECT_EQ(hit.tokens->size(), 1u);
    EXPECT_FALSE(hit.tokens->at("click").empty());
  }
  // The lowest hit is chosen so that a lift is visible, and the check below makes sure it is not
  // already first.
  const std::string last = skus(r).back();
  const std::string token = r.results.back().tokens->at("click");
  EXPECT_NE(skus(r).front(), last);

  auto interaction = c_->Interaction();
  client::InteractionOptions opts{"click", 1, client::StringMap{{"page", "1"}}};
  // The call carries no project or collection: the token names them.
  auto bare = testing::Connect(server_->address(), "", "");
  ASSERT_TRUE(bare->Interaction().ConsumeToken({}, token, opts).ok());
  ASSERT_TRUE(interaction.ConsumeToken({}, token, {"purchase", 5, std::nullopt}).ok());  // again, another kind

  // There is no waiting here, unlike in the completion test: a consumed token has to affect
  // ranking by the time ConsumeToken returns.
  EXPECT_EQ(skus(mustSearch({{"q", "running"}})).front(), last);
  // Another query is not lifted by clicks on this one.
  EXPECT_NE(skus(mustSearch({{"q", "red"}})).front(), last);

  std::string altered = token;
  // Changes one character in the middle and keeps the length. An 'A' becomes 'B' and anything else
  // becomes 'A', so the result differs from the real token whatever was there.
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  // An invented, empty, altered, lengthened or oversized token gets the same answer, NotFound and
  // not InvalidArgument.
  for (const std::string& bad : {std::string("made-up"), std::string(), altered, token + "x", std::string(8192, 'x')}) {
    SCOPED_TRACE(bad.substr(0, 20));
    Status st = interaction.ConsumeToken({}, bad, opts);
    EXPECT_EQ(code(st), kNotFoundCode);
    EXPECT_LT(st.error().Text().size(), 400u);  // an 8 KB token is not echoed whole
  }

  // This kind of tracking gives each hit two tokens, "pos" and "neg", where click tracking gives
  // one. No query_id is set here, and the tokens are accepted all the same.
  client::Tracking posneg;
  posneg.type = client::kTrackingPosNeg;
  r = mustSearch({{"q", "socks"}}, posneg);
  ASSERT_EQ(r.results.size(), 1u);
  ASSERT_TRUE(r.results[0].tokens.has_value());
  EXPECT_TRUE(interaction.ConsumeToken({}, r.results[0].tokens->at("neg"), opts).ok());
  EXPECT_TRUE(interaction.ConsumeToken({}, r.results[0].tokens->at("pos"), opts).ok());
  // Without tracking there are no tokens.
  EXPECT_FALSE(mustSearch({{"q", "socks"}}).results[0].tokens.has_value());
}

TEST_F(SearchTest, ExperimentRunsAnUnstoredPipelineAndEvaluateScoresOneRecord) {
  pl::Pipeline p = pipelineOf(pl::QUERY_PIPELINE, "");
  // pipelineOf has set "v1", so it is cleared to leave the identifier blank. The pipeline travels
  // whole inside the request instead of being looked up by name.
  p.mutable_pipeline()->mutable_identifier()->clear_version();
  auto* s = addStep(&p, pl::PRE_STEP, "index-text-index-boost");
  bind(s, "text", "q");
  constant(s, "field", "description");
  constant(s, "score", "1");
  ex::SearchRequest req;
  *req.mutable_pipeline() = p;
  (*req.mutable_search_request()->mutable_values()->mutable_fields())["q"].set_string_value("red");
  ex::SearchResponse resp;
  auto ctx = std::make_unique<grpc::ClientContext>();
  ASSERT_TRUE(c_->NewContext({}).ApplyTo(ctx.get()).ok());
  grpc::Status st = ex::Experiment::NewStub(c_->ClientConn())->Search(ctx.get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  std::set<std::string> got;
  for (const auto& hit : resp.search_response().query_results().results()) got.insert(hit.values().at("sku").single());
  EXPECT_EQ(got, (std::set<std::string>{"A2", "A3"}));  // description only
  EXPECT_EQ(resp.search_response().values().fields().at("q").string_value(), "red");
  // Not stored.
  EXPECT_EQ(code(c_->Pipeline("", "").Search({}, {}, {})), kInvalidArgumentCode);

  // Evaluate runs the stored pipeline against the one record named by the key. A3 has "red" in its
  // description, which gives it a score above zero.
  auto one = c_->Pipeline("search", "").Evaluate({}, client::NewKey("sku", LocalValue::Text("A3")), {{"q", "red"}});
  ASSERT_TRUE(one.ok()) << one.error().Text();
  ASSERT_EQ(one->results.results.size(), 1u);
  EXPECT_EQ(one->results.results[0].values.at("sku").text(), "A3");
  EXPECT_GT(one->results.results[0].score, 0);
  // A record the text does not match is still scored (zero).
  one = c_->Pipeline("search", "").Evaluate({}, client::NewKey("sku", LocalValue::Text("A7")), {{"q", "red"}});
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->results.results.size(), 1u);
  EXPECT_EQ(one->results.results[0].score, 0);
  // A key with no record is NotFound, unlike A7 above, which exists and merely scores zero.
  EXPECT_EQ(code(c_->Pipeline("search", "").Evaluate({}, client::NewKey("sku", LocalValue::Text("none")), {})),
            kNotFoundCode);
}

TEST_F(SearchTest, BadInputIsRefusedNamingIt) {
  struct Case {
    client::StringMap values;
    const char* want;  // part of the message
  };
  // Each message has to repeat the offending input, so a caller can tell which value to correct.
  // The literals 'cheap' and 'yesterday' parse as filters but cannot be turned into the field's
  // type.
  const Case cases[] = {
      {{{"filter", "price >="}}, "price >="},
      {{{"filter", "nosuch = 1"}}, "\"nosuch\""},
      {{{"filter", "price > 'cheap'"}}, "\"cheap\""},
      {{{"filter", "created < 'yesterday'"}}, "\"yesterday\""},
      {{{"sort", "-nosuch"}}, "\"nosuch\""},
      {{{"count", "nosuch"}}, "\"nosuch\""},
      {{{"page", "-1"}}, "page -1"},
      {{{"page", "two"}}, "\"two\""},
      {{{"resultsPerPage", "1001"}}, "resultsPerPage 1001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto out = search(c.values);
    // An ASSERT, because the next line reads error(), which belongs to a failed result.
    ASSERT_EQ(code(out), kInvalidArgumentCode);
    EXPECT_NE(out.error().Text().find(c.want), std::string::npos) << out.error().Text();
  }
  // The other side of the limit: 1001 is refused above and 1000 is accepted, returning the seven
  // records there are.
  EXPECT_EQ(mustSearch({{"resultsPerPage", "1000"}}).results.size(), 7u);
  // An unknown name is NotFound, whereas an empty one is InvalidArgument, as the experiment test
  // checks.
  EXPECT_EQ(code(c_->Pipeline("nosuch", "").Search({}, {}, {})), kNotFoundCode);
}

TEST_F(SearchTest, HostileTextIsSearchedAsWords) {
  const char* queries[] = {
      "\"",           "'",        ";",          "--",          "*",         "red*",   "NEAR(red shoe)",
      "red OR shoe",  "red AND",  "NOT red",    "title:red",   "{f0}: red", "f0:red", "(",
      ")",            "^red",     "-red",       "+red",        "\\",        "%",      "_",
      "'; DROP TABLE records; --", "\" OR 1=1 --", "red\"shoe", "—", "red — shoe", "",
      "a' UNION SELECT data FROM records --",
  };
  // Only success is checked in this loop; what such texts match is checked below for a few of
  // them.
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    auto out = search({{"q", q}});
    ASSERT_TRUE(out.ok()) << out.error().Text();
  }
  // Symbols separate words; operators are words like any other.
  EXPECT_EQ(skus(mustSearch({{"q", "\"red shoe\""}})), std::vector<std::string>{"A1"});
  EXPECT_EQ(skus(mustSearch({{"q", "red*shoe"}})), std::vector<std::string>{"A1"});
  // All three words have to match, "or" included, and no record has both "red" and "wallet".
  EXPECT_EQ(mustSearch({{"q", "red OR wallet"}}).total_results, 0);
  EXPECT_EQ(mustSearch({{"q", "title:red"}}).total_results, 0);  // "title" is no word of a title

  struct FilterCase {
    const char* filter;
    size_t want;  // matches; SIZE_MAX: refused as InvalidArgument
  };
  // A backslash escapes a quote inside a filter text, so 'x\' OR 1=1 --' is one long text that
  // equals no title. A doubled quote is no escape: it ends the text and starts another, which is
  // refused. % and _ stand for themselves and are in no title. Every sku starts with the empty
  // text, hence 7.
  const FilterCase filters[] = {
      {"title ~ '%'", 0},
      {"title ~ '_'", 0},
      {"title = 'x'' OR 1=1 --'", SIZE_MAX},
      {"title = 'x\\' OR 1=1 --'", 0},
      {"title = \"') OR ('1'='1\"", 0},
      {"title ~ '\\\\'", 0},
      {"brand = 'acme'; DELETE FROM records", SIZE_MAX},
      {"price > 1 OR 1=1", SIZE_MAX},
      {"sku ^ ''", 7},
  };
  for (const FilterCase& f : filters) {
    SCOPED_TRACE(f.filter);
    auto out = search({{"filter", f.filter}});
    if (f.want == SIZE_MAX) {
      EXPECT_EQ(code(out), kInvalidArgumentCode);
    } else {
      ASSERT_TRUE(out.ok()) << out.error().Text();
      EXPECT_EQ(static_cast<size_t>(out->results.total_results), f.want);
    }
  }
  // With neither text nor filter, the whole catalogue matches.
  EXPECT_EQ(mustSearch({}).total_results, 7);
}

TEST_F(SearchTest, EngineQueryAndScoreServices) {
  client::Request req;
  // Field and operator share one string and the value is given as text, but the comparison is
  // numeric: as text "5" would be above "10" and A4 would wrongly be among the hits.
  req.filter = client::FieldFilter("price >=", LocalValue::Text("10"));
  client::Body body;
  body.spec = "title";
  body.terms = {{"running", {}}};
  body.weight = 1;
  req.index_query.body.push_back(body);
  req.limit = 10;
  auto out = c_->InternalQuery().Search({}, req);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  std::set<std::string> got;
  for (const auto& hit : out->results()) got.insert(hit.values().at("sku").single());
  EXPECT_EQ(got, (std::set<std::string>{"A1", "A6"}));
  EXPECT_EQ(out->total_results(), 2);

  // Analyse takes the same request and one record's key, and returns the request's terms found in
  // that record: here "running", from A1's title.
  auto terms = c_->InternalQuery().Analyse({}, client::NewKey("sku", LocalValue::Text("A1")), req);
  ASSERT_TRUE(terms.ok()) << terms.error().Text();
  EXPECT_EQ(*terms, std::vector<std::string>{"running"});

  auto key = client::NewKey("sku", LocalValue::Text("A1"));
  // Only the success of these two calls is checked, not the scores that result. For a record that
  // does not exist the call is NotFound.
  EXPECT_TRUE(c_->SetScores({}, key, {"running"}, {2}, {0.5f}).ok());
  EXPECT_TRUE(c_->IncrementScores({}, key, {"running"}, {1}, {0.25f}).ok());
  EXPECT_EQ(code(c_->SetScores({}, client::NewKey("sku", LocalValue::Text("none")), {"x"}, {1}, {1.f})),
            kNotFoundCode);

  client::Request bad;
  bad.filter = client::FieldFilter("nosuch =", LocalValue::Text("1"));
  EXPECT_EQ(code(c_->InternalQuery().Search({}, bad)), kInvalidArgumentCode);
}

TEST(SearchData, SurvivesARestart) {
  // Declared before the servers, so the directory outlives both of them. This test does without
  // the fixture because it needs two servers in turn on the same data.
  testing::TempDir dir;
  ServerOptions opts;
  opts.data_dir = dir.path();
  {
    // The enclosing block ends the first client and server before the second server opens the same
    // directory.
    auto server = testing::StartServer(opts);
    auto c = testing::Connect(server->address(), "shop", "products");
    storeCatalogue(*c);
    ASSERT_TRUE(createPipeline(*c, queryPipeline()).ok());
  }
  auto server = testing::StartServer(opts);
  auto c = testing::Connect(server->address(), "shop", "products");
  // Nothing is created again after the restart, so this one search needs the stored fields,
  // pipelines, text index and spelling model. "running" matches A1, A4 and A6, and only A4 costs
  // less than 10.
  auto out = c->Pipeline("search", "").Search({}, {{"q", "runnign"}, {"filter", "price < 10"}}, {});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out->outputs.at("q.used"), "running");
  EXPECT_EQ(skus(out->results), std::vector<std::string>{"A4"});
  // Records stored after the restart are indexed too.
  client::Record r;
  r["title"] = LocalValue::Text("Running Cap");
  ASSERT_TRUE(c->Pipeline("products", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text("A8")), r).ok());
  // A1, A4 and A6 from before the restart, plus the new A8. Deleting A1 below leaves three.
  EXPECT_EQ(c->Pipeline("search", "").Search({}, {{"q", "running"}}, {})->results.total_results, 4);
  // And a deleted one leaves the index.
  ASSERT_TRUE(c->DeleteRecord({}, client::NewKey("sku", LocalValue::Text("A1"))).ok());
  EXPECT_EQ(c->Pipeline("search", "").Search({}, {{"q", "running"}}, {})->results.total_results, 3);
}

TEST(RecordSize, RecordsOver4MBAreRefused) {
  auto server = testing::StartServer();
  auto c = testing::Connect(server->address(), "p", "c");
  // A pipeline without steps and no schema fields are enough here, as the record is keyed by
  // "_id".
  ASSERT_TRUE(createPipeline(*c, pipelineOf(pl::RECORD_PIPELINE, "rp")).ok());
  auto key = client::NewKey("_id", LocalValue::Text("big"));
  client::Record r;
  r["blob"] = LocalValue::Text(std::string(3'000'000, 'x'));
  ASSERT_TRUE(c->Pipeline("rp", "").ReplaceRecord({}, {}, key, r).ok());
  // Growing it by mutation past the limit is refused and changes nothing.
  auto grown = c->MutateRecord({}, key, {client::SetField("more", LocalValue::Text(std::string(1'500'000, 'y')))});
  EXPECT_EQ(code(grown), kInvalidArgumentCode);
  EXPECT_NE(grown.error().Text().find("limit"), std::string::npos);
  auto got = c->GetRecord({}, key);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->count("more"), 0u);

  // A NotFound for a huge key quotes only its start.
  auto missing = c->GetRecord({}, client::NewKey("_id", LocalValue::Text(std::string(8192, 'k'))));
  EXPECT_EQ(code(missing), kNotFoundCode);
  EXPECT_LT(missing.error().Text().size(), 400u);
}

}  // namespace
}  // namespace ostcli::server
