// ostrel-local's services driven through the project's client library (and
// the generated stubs where the commands use them) over TLS.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "client/field.h"
#include "client/pipeline.h"
#include "client/record.h"
#include "ostrel/engine/v2/record.grpc.pb.h"
#include "ostrel/pipeline/v2/admin.grpc.pb.h"
#include "ostrel/pipeline/v2/documentation.grpc.pb.h"
#include "server/tests/harness.h"

namespace ostcli::server {
namespace {

using client::LocalValue;
using testing::Connect;
using testing::StartServer;
namespace pl = ::ostrel::pipeline::v2;
using testing::addStep;
using testing::bind;
using testing::constant;
namespace eng = ::ostrel::engine::v2;

// These are gRPC's own status numbers. They are needed as plain ints because the client library's
// results are compared through code(), where 0 stands for success, while raw stub calls are
// compared with the grpc:: enum.
constexpr int kInvalidArgumentCode = 3, kNotFoundCode = 5, kAlreadyExistsCode = 6, kUnauthenticatedCode = 16;

// Every value goes in as text, also for INTEGER or TIMESTAMP fields, so the server has to parse it
// against the schema. If a field name is given twice, the later value wins, since each pair is
// assigned into the map.
client::Record rec(std::initializer_list<std::pair<const std::string, std::string>> texts) {
  client::Record r;
  for (const auto& [k, v] : texts) r[k] = LocalValue::Text(v);
  return r;
}

// Turns a field into one comparable string, so a test can check absent, single and list values
// with the same EXPECT_EQ. The marker "<absent>" keeps a missing field apart from one that holds
// empty text.
std::string text(const client::Record& r, const std::string& field) {
  auto it = r.find(field);
  if (it == r.end()) return "<absent>";
  if (it->second.kind() == LocalValue::Kind::kTextList) {
    std::string out = "[";
    // A space goes in only once something follows the opening bracket: for p and q, out is "["
    // before p, so no space, then "[p" before q, which gives "[p q]".
    for (const auto& s : it->second.text_list()) out += (out.size() > 1 ? " " : "") + s;
    return out + "]";
  }
  // Numbers and times read back from the server are compared as text too, which is why the tests
  // expect strings such as "-2" or "2023-11-14T22:13:20Z".
  return it->second.text();
}

using testing::code;
using testing::field;

// A call through a generated stub, as the pipeline commands make them.
class Raw {
 public:
  // Only a reference is kept, so the client must outlive this object. The tests pass the fixture's
  // client or one held in the same scope.
  explicit Raw(const client::Client& c) : c_(c) {}
  // gRPC allows a ClientContext to serve one call only, so each call asks for a new one. Callers
  // write ctx().get() inside the call expression: the temporary then lives until the blocking call
  // has returned. A failure of ApplyTo marks the test as failed but still hands back the context.
  std::unique_ptr<grpc::ClientContext> ctx() const {
    auto call = std::make_unique<grpc::ClientContext>();
    EXPECT_TRUE(c_.NewContext({}).ApplyTo(call.get()).ok());
    return call;
  }
  // Each use makes a new stub on the client's existing connection. Stubs are cheap and hold no
  // call state, so none is cached here.
  std::unique_ptr<pl::PipelineAdmin::Stub> admin() const { return pl::PipelineAdmin::NewStub(c_.ClientConn()); }
  std::unique_ptr<pl::Documentation::Stub> docs() const { return pl::Documentation::NewStub(c_.ClientConn()); }
  std::unique_ptr<eng::Store::Stub> store() const { return eng::Store::NewStub(c_.ClientConn()); }

  // Only the status is returned and the response is dropped; tests that need what was stored ask
  // for it with a separate Get call.
  grpc::Status Create(const pl::Pipeline& p) const {
    pl::CreatePipelineRequest req;
    *req.mutable_pipeline() = p;
    pl::CreatePipelineResponse resp;
    return admin()->CreatePipeline(ctx().get(), req, &resp);
  }

 private:
  const client::Client& c_;
};

// Name and version are copied in unchecked, so tests can pass empty strings or TYPE_UNSPECIFIED on
// purpose and watch the server refuse them.
pl::Pipeline pipelineOf(pl::Type type, const std::string& name, const std::string& version) {
  pl::Pipeline p;
  p.mutable_pipeline()->set_type(type);
  p.mutable_pipeline()->mutable_identifier()->set_name(name);
  p.mutable_pipeline()->mutable_identifier()->set_version(version);
  return p;
}
// A record pipeline without steps.
grpc::Status createPlain(const client::Client& c, const std::string& name, const std::string& version = "v1") {
  // Records are written through a pipeline, so most tests call this before their first record. The
  // pipeline belongs to the project and collection of the client passed in.
  return Raw(c).Create(pipelineOf(pl::RECORD_PIPELINE, name, version));
}

// Each test gets its own server and client, which is why so many tests can create a pipeline named
// "rp" without a clash. The client is declared after the server and is therefore destroyed first,
// while the server still exists.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartServer();
    c_ = Connect(server_->address(), "proj", "coll");
  }
  std::unique_ptr<LocalServer> server_;
  std::unique_ptr<client::Client> c_;
};

// Each case connects with its own credentials and then calls two different services, one through
// the client library and one through a generated stub. Connecting itself is not expected to fail:
// the refusal shows up on the first call.
TEST_F(ServicesTest, CredentialsAreChecked) {
  struct Case {
    const char* name;
    std::string id, secret;
    int want;
  };
  // The refused cases include a secret that is too short, so a comparison that looks only at the
  // characters supplied would be caught. All of them expect the same code and the same message, so
  // a caller cannot tell an unknown id from a wrong secret.
  const Case cases[] = {
      {"accepted", testing::kKeyId, testing::kSecret, 0},
      {"wrong secret", testing::kKeyId, "t0p-s3cret-valuX", kUnauthenticatedCode},
      {"secret prefix", testing::kKeyId, "t0p-s3cret", kUnauthenticatedCode},
      {"unknown id", "nobody", testing::kSecret, kUnauthenticatedCode},
      {"no credentials", "", "", kUnauthenticatedCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = Connect(server_->address(), "proj", "coll", c.id, c.secret);
    auto fields = cl->Schema().Fields({});
    EXPECT_EQ(code(fields), c.want);
    // The error is read only in the cases that expect one, because an accepted call has no error
    // to show.
    if (c.want) {
      EXPECT_NE(fields.error().Text().find("invalid credentials"), std::string::npos) << fields.error().Text();
    }
    // Every service checks, the pipeline ones too.
    EXPECT_EQ(createPlain(*cl, "p").error_code(), c.want ? grpc::UNAUTHENTICATED : grpc::OK);
  }
}

TEST_F(ServicesTest, ProjectAndCollectionAreRequiredAndSeparate) {
  // One of the two names is left empty in each round. The server must answer InvalidArgument and
  // mention metadata, rather than fall back to some default project or collection.
  for (auto [project, collection] : {std::pair{"", "coll"}, std::pair{"proj", ""}}) {
    auto cl = Connect(server_->address(), project, collection);
    auto got = cl->Schema().Fields({});
    EXPECT_EQ(code(got), kInvalidArgumentCode);
    EXPECT_NE(got.error().Text().find("metadata"), std::string::npos);
  }
  auto p = c_->Pipeline("", "");
  ASSERT_TRUE(createPlain(*c_, "rp").ok());
  // The empty version means the pipeline's default, here v1 as the only one. No record r1 exists
  // yet, so this replace creates it and takes its _id from the key.
  auto stored = c_->Pipeline("rp", "").ReplaceRecord({}, {}, client::NewKey("_id", LocalValue::Text("r1")),
                                                     rec({{"title", "one"}}));
  ASSERT_TRUE(stored.ok()) << stored.error().Text();

  // Each of these clients differs from c_ in just one of the two names, so the project and the
  // collection are each shown to separate records on their own.
  auto other = Connect(server_->address(), "proj", "coll2");
  EXPECT_EQ(code(other->GetRecord({}, client::NewKey("_id", LocalValue::Text("r1")))), kNotFoundCode);
  auto other_project = Connect(server_->address(), "proj2", "coll");
  EXPECT_EQ(code(other_project->GetRecord({}, client::NewKey("_id", LocalValue::Text("r1")))), kNotFoundCode);
  // Pipelines are separated in the same way: "rp" exists in coll but not in coll2, so the write
  // fails before any record is involved.
  EXPECT_EQ(code(other->Pipeline("rp", "").ReplaceRecord({}, {}, std::nullopt, rec({}))), kNotFoundCode);
  // The record is still found from its own collection, so the NotFound answers above come from the
  // separation and not from a lost record.
  EXPECT_TRUE(c_->GetRecord({}, client::NewKey("_id", LocalValue::Text("r1"))).ok());
}

TEST_F(ServicesTest, CreateRecordAssignsIds) {
  ASSERT_TRUE(createPlain(*c_, "rp").ok());
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // No key and no _id are given, so the server has to assign one and report it in the returned
    // key.
    auto out = c_->Pipeline("rp", "").CreateRecord({}, {}, rec({{"title", "t"}}));
    ASSERT_TRUE(out.ok()) << out.error().Text();
    ASSERT_TRUE(out->key.has_value());
    EXPECT_EQ(out->key->Field(), "_id");
    const std::string id = out->key->Value().text();
    EXPECT_EQ(id.size(), 20u);
    ids.insert(id);
    // The returned key is passed back unchanged, which checks that it is usable for a lookup as it
    // stands.
    auto got = c_->GetRecord({}, out->key);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(text(*got, "_id"), id);
    EXPECT_EQ(text(*got, "title"), "t");
  }
  // The set drops duplicates, so a size of 3 after three calls means that every assigned id was
  // different.
  EXPECT_EQ(ids.size(), 3u);
  // A record that brings its own _id keeps it.
  auto own = c_->Pipeline("rp", "v1").CreateRecord({}, {}, rec({{"_id", "mine"}}));
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->key->Value().text(), "mine");
}

TEST_F(ServicesTest, UniqueFieldsFindAndReplaceRecords) {
  ASSERT_TRUE(c_->Schema().CreateField({}, field("sku", "STRING", schemafield::Mode::kUnique)).ok());
  ASSERT_TRUE(c_->Schema().CreateField({}, field("title", "STRING")).ok());
  ASSERT_TRUE(createPlain(*c_, "rp").ok());
  auto p = c_->Pipeline("rp", "");
  // The same key is used for every replace, lookup and delete below, so they all have to resolve
  // to one record.
  auto key = client::NewKey("sku", LocalValue::Text("A-1"));

  // Neither sku nor _id is among the fields sent: sku has to come from the key and _id from the
  // server. The colour field is not in the schema and is there only to show later whether a
  // replace merges.
  auto first = p.ReplaceRecord({}, {}, key, rec({{"title", "first"}, {"colour", "red"}}));
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->key, key);  // the request's key field, not _id
  auto got = c_->GetRecord({}, key);
  ASSERT_TRUE(got.ok());
  // Kept so that later steps can tell a replaced record from one that was deleted and created
  // again with a new id.
  const std::string id = text(*got, "_id");
  EXPECT_EQ(text(*got, "sku"), "A-1");  // the key's value is part of the record

  ASSERT_TRUE(p.ReplaceRecord({}, {}, key, rec({{"title", "second"}})).ok());
  got = c_->GetRecord({}, key);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(text(*got, "title"), "second");
  EXPECT_EQ(text(*got, "colour"), "<absent>");  // replaced whole, not merged
  EXPECT_EQ(text(*got, "_id"), id);              // same record

  // Without a key, a record holding another's UNIQUE value is refused:
  // only a key names the record a call replaces.
  auto taken = p.CreateRecord({}, {}, rec({{"sku", "A-1"}, {"title", "third"}}));
  ASSERT_EQ(code(taken), kAlreadyExistsCode);
  EXPECT_NE(taken.error().Text().find("another record holds sku \"A-1\""), std::string::npos) << taken.error().Text();
  ASSERT_TRUE(p.ReplaceRecord({}, {}, key, rec({{"title", "third"}})).ok());
  std::vector<std::string> keys;
  auto it = c_->Keys({}, "_id");
  // Next reports the end of the keys as a result that is not ok, so a real failure would also end
  // the loop. The comparison with the expected list below catches a listing that stopped early.
  for (;;) {
    auto k = it.Next();
    if (!k.ok()) break;
    keys.push_back((*k)->Value().text());
  }
  // A single id is left after three replaces and one refused create: the replaces reused the
  // record, and the refused call stored nothing.
  EXPECT_EQ(keys, std::vector<std::string>{id});
  EXPECT_EQ(text(*c_->GetRecord({}, key), "title"), "third");

  // Lookups: NotFound for a missing value, InvalidArgument for a field
  // that is not UNIQUE.
  EXPECT_EQ(code(c_->GetRecord({}, client::NewKey("sku", LocalValue::Text("B")))), kNotFoundCode);
  // title exists in the schema and a record holds "third", yet the lookup is refused because
  // several records could share that value.
  auto not_unique = c_->GetRecord({}, client::NewKey("title", LocalValue::Text("third")));
  EXPECT_EQ(code(not_unique), kInvalidArgumentCode);
  EXPECT_NE(not_unique.error().Text().find("\"title\""), std::string::npos);
  // A field that was never defined is a mistake in the request, so the answer is InvalidArgument
  // and not NotFound.
  EXPECT_EQ(code(c_->DeleteRecord({}, client::NewKey("nosuch", LocalValue::Text("x")))), kInvalidArgumentCode);

  ASSERT_TRUE(c_->DeleteRecord({}, key).ok());
  EXPECT_EQ(code(c_->GetRecord({}, key)), kNotFoundCode);
  // Deleting is not repeatable: the second call for the same key reports that the record is gone.
  EXPECT_EQ(code(c_->DeleteRecord({}, key)), kNotFoundCode);
}

TEST_F(ServicesTest, MutateRecord) {
  ASSERT_TRUE(c_->Schema().CreateField({}, field("sku", "STRING", schemafield::Mode::kUnique)).ok());
  ASSERT_TRUE(c_->Schema().CreateField({}, field("count", "INTEGER")).ok());
  ASSERT_TRUE(createPlain(*c_, "rp").ok());
  auto p = c_->Pipeline("rp", "");
  auto a = client::NewKey("sku", LocalValue::Text("a"));
  // Two records are set up because the UNIQUE check further down needs a second one whose value
  // can be claimed.
  ASSERT_TRUE(p.ReplaceRecord({}, {}, a, rec({{"count", "1"}, {"note", "x"}})).ok());
  ASSERT_TRUE(p.ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text("b")), rec({})).ok());

  // Both mutations travel in one call. The first overwrites a schema field, the second adds a list
  // under a name the schema does not know, and note is not mentioned and so must keep its value.
  ASSERT_TRUE(c_->MutateRecord({}, a, {client::SetField("count", LocalValue::Int(5)),
                                       client::SetField("extra", LocalValue::TextList({"p", "q"}))})
                  .ok());
  auto got = c_->GetRecord({}, a);
  EXPECT_EQ(text(*got, "count"), "5");
  EXPECT_EQ(text(*got, "extra"), "[p q]");
  EXPECT_EQ(text(*got, "note"), "x");

  // The mutated value is checked against the INTEGER type like a stored one. The refused call must
  // leave count at 5, since the increment below starts from it.
  EXPECT_EQ(code(c_->MutateRecord({}, a, {client::SetField("count", LocalValue::Text("many"))})), kInvalidArgumentCode);
  // Taking another record's UNIQUE value would make two records one key.
  EXPECT_EQ(code(c_->MutateRecord({}, a, {client::SetField("sku", LocalValue::Text("b"))})), kAlreadyExistsCode);
  // Unlike ReplaceRecord, a mutation does not create the record when the key matches nothing.
  EXPECT_EQ(code(c_->MutateRecord({}, client::NewKey("sku", LocalValue::Text("zz")),
                                  {client::SetField("count", LocalValue::Int(1))})),
            kNotFoundCode);

  // increment, append and null (removal) through the raw protocol: the
  // client library only sends set.
  eng::MutateRecordRequest req;
  req.mutable_key()->set_field("sku");
  req.mutable_key()->mutable_value()->set_single("a");
  // The three mutations are applied in one request, one for each operation. The increment is sent
  // as text with a sign, and count goes from 5 to 5 - 7 = -2.
  auto* inc = req.add_field_mutations();
  inc->set_field("count");
  inc->mutable_increment()->set_single("-7");
  auto* app = req.add_field_mutations();
  // Append adds to the end of the list stored earlier, so [p q] becomes [p q r].
  app->set_field("extra");
  app->mutable_append()->set_single("r");
  auto* del = req.add_field_mutations();
  del->set_field("note");
  // Setting a field to null removes it from the record, so it reads back as absent and not as
  // empty text.
  del->mutable_set()->set_null(true);
  eng::MutateRecordResponse resp;
  Raw raw(*c_);
  ASSERT_TRUE(raw.store()->MutateRecord(raw.ctx().get(), req, &resp).ok());
  got = c_->GetRecord({}, a);
  EXPECT_EQ(text(*got, "count"), "-2");
  EXPECT_EQ(text(*got, "extra"), "[p q r]");
  EXPECT_EQ(text(*got, "note"), "<absent>");
}

TEST_F(ServicesTest, ValuesAreCheckedAgainstTheSchema) {
  const std::pair<const char*, const char*> fields[] = {
      {"n", "INTEGER"}, {"d", "DOUBLE"}, {"f", "FLOAT"}, {"b", "BOOLEAN"}, {"t", "TIMESTAMP"}};
  for (auto [name, type] : fields) ASSERT_TRUE(c_->Schema().CreateField({}, field(name, type)).ok());
  // The last argument makes the field repeated, so it accepts a list whose elements are each
  // checked as INTEGER. One bad element, as in 1 and x, refuses the whole record.
  ASSERT_TRUE(c_->Schema().CreateField({}, field("tags", "INTEGER", schemafield::Mode::kNullable, true)).ok());
  ASSERT_TRUE(createPlain(*c_, "rp").ok());
  auto p = c_->Pipeline("rp", "");

  struct Case {
    const char* field;
    LocalValue value;
    bool ok;
  };
  // The numeric cases sit at the limits of their types. Twenty nines exceed the largest 64-bit
  // integer, about 9.2e18. 1e999 overflows a double, whose limit is about 1.8e308. 1e39 would fit
  // a double but not a FLOAT, whose limit is about 3.4e38.
  const Case cases[] = {
      {"n", LocalValue::Text("-12"), true},
      {"n", LocalValue::Text("1.5"), false},
      {"n", LocalValue::Text("99999999999999999999"), false},
      {"d", LocalValue::Text("1e300"), true},
      {"d", LocalValue::Text("1e999"), false},
      {"f", LocalValue::Text("1e39"), false},
      {"b", LocalValue::Text("True"), true},
      {"b", LocalValue::Text("yes"), false},
      {"t", LocalValue::Text("1700000000"), true},
      {"t", LocalValue::Text("2024-02-29T10:00:00Z"), true},
      {"t", LocalValue::Text("yesterday"), false},
      {"n", LocalValue::TextList({"1", "2"}), false},  // not a repeated field
      {"tags", LocalValue::TextList({"1", "2"}), true},
      {"tags", LocalValue::TextList({"1", "x"}), false},
      {"free", LocalValue::Text("anything"), true},  // not in the schema
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + client::DefaultText(c.value));
    client::Record r;
    r[c.field] = c.value;
    // Each case is a record of its own with a server-assigned id, so the result of one case cannot
    // affect the next.
    auto out = p.CreateRecord({}, {}, r);
    EXPECT_EQ(out.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(code(out), kInvalidArgumentCode);
      // The message has to name the offending field in quotes, so that a caller sending many
      // fields can find the bad one.
      EXPECT_NE(out.error().Text().find(std::string("\"") + c.field + "\""), std::string::npos) << out.error().Text();
    }
  }
}

TEST_F(ServicesTest, SchemaFields) {
  auto s = c_->Schema();
  ASSERT_TRUE(s.CreateField({}, field("title", "STRING")).ok());
  ASSERT_TRUE(s.CreateField({}, field("price", "DOUBLE")).ok());
  // The name alone decides the clash: a second title is refused even though it asks for another
  // type.
  auto again = s.CreateField({}, field("title", "INTEGER"));
  EXPECT_EQ(code(again), kAlreadyExistsCode);
  // _id is built in, so it counts as existing before any field has been created.
  EXPECT_EQ(code(s.CreateField({}, field("_id", "STRING"))), kAlreadyExistsCode);
  EXPECT_EQ(code(s.CreateField({}, field("", "STRING"))), kInvalidArgumentCode);

  auto fields = s.Fields({});
  ASSERT_TRUE(fields.ok());
  // The three fields are _id and the two created above, so none of the refused calls added
  // anything. _id comes first and the others follow in the order of their creation.
  ASSERT_EQ(fields->size(), 3u);
  EXPECT_EQ((*fields)[0].name, "_id");
  EXPECT_EQ((*fields)[0].mode, schemafield::Mode::kUnique);
  EXPECT_EQ((*fields)[1].name, "title");
  EXPECT_EQ((*fields)[2].name, "price");
  EXPECT_EQ((*fields)[2].type, "DOUBLE");
}

TEST(Paging, ServerDefaultPagesEndWithAnEmptyToken) {
  ServerOptions opts;
  // A small page lets a handful of records span several pages. This needs its own server, because
  // the fixture starts one with default options.
  opts.page_size = 3;
  auto server = StartServer(opts);
  auto c = Connect(server->address(), "proj", "coll");
  ASSERT_TRUE(createPlain(*c, "rp").ok());
  // Six fills its last page exactly and must not be followed by an empty page; seven leaves a last
  // page with one record. Each count gets its own collection, so the listings do not mix.
  for (int n : {6, 7}) {
    SCOPED_TRACE(n);
    auto cl = Connect(server->address(), "proj", "paging" + std::to_string(n));
    ASSERT_TRUE(createPlain(*cl, "rp").ok());
    std::vector<std::string> want;
    for (int i = 0; i < n; ++i) {
      // For n = 6 the ids are stored as r6, r5 and so on down to r1. A listing sorted by text
      // would come back reversed and fail the comparison.
      std::string id = "r" + std::to_string(n - i);  // insertion order, not text order
      want.push_back(id);
      ASSERT_TRUE(cl->Pipeline("rp", "").CreateRecord({}, {}, rec({{"_id", id}})).ok());
    }
    std::vector<std::string> got;
    client::Cursor cursor;
    int pages = 0;
    do {
      // A page size of 0 leaves the choice to the server, which was started with 3. The first
      // round sends an empty cursor, meaning the start.
      auto page = cl->ListKeys({}, "_id", 0, cursor);
      ASSERT_TRUE(page.ok());
      ++pages;
      EXPECT_FALSE(page->keys.empty()) << "empty page before the end";
      EXPECT_LE(page->keys.size(), 3u);
      for (const auto& k : page->keys) got.push_back(k->Value().text());
      // An empty next cursor marks the last page. The limit of 10 pages in the loop condition
      // keeps the test from running forever if the token never becomes empty.
      cursor = page->next;
    } while (!cursor.Empty() && pages < 10);
    EXPECT_EQ(got, want);
    // This is n / 3 rounded up: (6 + 2) / 3 gives 2 pages and (7 + 2) / 3 gives 3, for 3 + 3 + 1
    // keys.
    EXPECT_EQ(pages, (n + 2) / 3);
  }
  // A bad token is refused, not read as the start.
  auto bad = c->ListKeys({}, "_id", 0, client::Cursor("x'; --"));
  EXPECT_EQ(code(bad), kInvalidArgumentCode);
}

TEST(Paging, PageSizeIsCappedAt1000) {
  auto server = StartServer();
  auto c = Connect(server->address(), "proj", "coll");
  ASSERT_TRUE(createPlain(*c, "rp").ok());
  // Five records more than the cap, so the first page is full and the second has a remainder that
  // is easy to count.
  for (int i = 0; i < 1005; ++i) {
    ASSERT_TRUE(c->Pipeline("rp", "").CreateRecord({}, {}, rec({{"i", std::to_string(i)}})).ok());
  }
  // Asking for more than the cap is not an error: 5000 is cut to 1000, and the cursor leads to the
  // other five.
  auto page = c->ListKeys({}, "_id", 5000, {});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->keys.size(), 1000u);
  EXPECT_FALSE(page->next.Empty());
  auto rest = c->ListKeys({}, "_id", 5000, page->next);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->keys.size(), 5u);
  EXPECT_TRUE(rest->next.Empty());
  // A size of 0 gives the default of 100 and not the cap, while a negative size is refused.
  auto dflt = c->ListKeys({}, "_id", 0, {});
  EXPECT_EQ(dflt->keys.size(), 100u);
  EXPECT_EQ(code(c->ListKeys({}, "_id", -1, {})), kInvalidArgumentCode);
}

TEST_F(ServicesTest, PipelineVersionsAndDefaults) {
  Raw raw(*c_);
  ASSERT_TRUE(raw.Create(pipelineOf(pl::QUERY_PIPELINE, "search", "v1")).ok());
  ASSERT_TRUE(raw.Create(pipelineOf(pl::QUERY_PIPELINE, "search", "v2")).ok());
  ASSERT_TRUE(raw.Create(pipelineOf(pl::RECORD_PIPELINE, "search", "r1")).ok());  // another type, another name space
  // A pipeline is identified by type, name and version together. Only this call repeats all three,
  // so only it is a duplicate; an empty name or version or an unspecified type is refused as
  // invalid.
  EXPECT_EQ(raw.Create(pipelineOf(pl::QUERY_PIPELINE, "search", "v1")).error_code(), grpc::ALREADY_EXISTS);
  EXPECT_EQ(raw.Create(pipelineOf(pl::QUERY_PIPELINE, "", "v1")).error_code(), grpc::INVALID_ARGUMENT);
  EXPECT_EQ(raw.Create(pipelineOf(pl::QUERY_PIPELINE, "search", "")).error_code(), grpc::INVALID_ARGUMENT);
  EXPECT_EQ(raw.Create(pipelineOf(pl::TYPE_UNSPECIFIED, "x", "v1")).error_code(), grpc::INVALID_ARGUMENT);

  // The checks inside are EXPECT and not ASSERT because the lambda returns a value, and a fatal
  // assertion can only leave a function that returns void.
  auto getDefault = [&](const std::string& version) {
    pl::GetDefaultPipelineRequest req;
    req.mutable_pipeline()->set_type(pl::QUERY_PIPELINE);
    req.mutable_pipeline()->mutable_identifier()->set_name("search");
    req.mutable_pipeline()->mutable_identifier()->set_version(version);
    pl::GetDefaultPipelineResponse resp;
    grpc::Status st = raw.admin()->GetDefaultPipeline(raw.ctx().get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(resp.has_create_time());
    return resp.pipeline().identifier().version();
  };
  EXPECT_EQ(getDefault(""), "v1");  // the first version

  pl::SetDefaultPipelineRequest set;
  set.mutable_pipeline()->set_type(pl::QUERY_PIPELINE);
  set.mutable_pipeline()->mutable_identifier()->set_name("search");
  set.mutable_pipeline()->mutable_identifier()->set_version("v2");
  pl::SetDefaultPipelineResponse set_resp;
  ASSERT_TRUE(raw.admin()->SetDefaultPipeline(raw.ctx().get(), set, &set_resp).ok());
  EXPECT_EQ(getDefault(""), "v2");
  // The request is reused with a version that does not exist. The refusal must leave the default
  // at v2, which the GetPipeline call below confirms.
  set.mutable_pipeline()->mutable_identifier()->set_version("v9");
  EXPECT_EQ(raw.admin()->SetDefaultPipeline(raw.ctx().get(), set, &set_resp).error_code(), grpc::NOT_FOUND);

  // No version is set, so the server resolves it to the current default and must return the
  // version it chose.
  pl::GetPipelineRequest get;
  get.mutable_pipeline()->set_type(pl::QUERY_PIPELINE);
  get.mutable_pipeline()->mutable_identifier()->set_name("search");
  pl::GetPipelineResponse got;
  ASSERT_TRUE(raw.admin()->GetPipeline(raw.ctx().get(), get, &got).ok());
  EXPECT_EQ(got.pipeline().pipeline().identifier().version(), "v2");
  // The bound only rules out a create time that is unset or zero.
  EXPECT_GT(got.pipeline().create_time().seconds(), 1600000000);

  // An empty request filters nothing and lists pipelines of both types. The fields set on it
  // further down act as filters: the type together with version v2 leaves one of the three.
  pl::ListPipelinesRequest list;
  pl::ListPipelinesResponse listed;
  ASSERT_TRUE(raw.admin()->ListPipelines(raw.ctx().get(), list, &listed).ok());
  std::vector<std::string> order;
  for (const auto& p : listed.pipelines()) {
    order.push_back(pl::Type_Name(p.pipeline().type()) + "/" + p.pipeline().identifier().version());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"QUERY_PIPELINE/v1", "QUERY_PIPELINE/v2", "RECORD_PIPELINE/r1"}));
  EXPECT_TRUE(listed.next_page_token().empty());
  list.mutable_pipeline()->set_type(pl::QUERY_PIPELINE);
  list.mutable_pipeline()->mutable_identifier()->set_version("v2");
  listed.Clear();
  ASSERT_TRUE(raw.admin()->ListPipelines(raw.ctx().get(), list, &listed).ok());
  ASSERT_EQ(listed.pipelines_size(), 1);

  // Deleting the default version hands the default to the remaining one.
  pl::DeletePipelineRequest del;
  // The type sits directly on this request and the identifier is not nested in another message,
  // unlike in the Set and Get requests above.
  del.set_type(pl::QUERY_PIPELINE);
  del.mutable_pipeline()->set_name("search");
  del.mutable_pipeline()->set_version("v2");
  pl::DeletePipelineResponse del_resp;
  ASSERT_TRUE(raw.admin()->DeletePipeline(raw.ctx().get(), del, &del_resp).ok());
  EXPECT_EQ(raw.admin()->DeletePipeline(raw.ctx().get(), del, &del_resp).error_code(), grpc::NOT_FOUND);
  EXPECT_EQ(getDefault(""), "v1");

  // The collection's default pipeline of a type.
  pl::SetCollectionDefaultPipelineRequest cset;
  cset.mutable_pipeline()->set_type(pl::RECORD_PIPELINE);
  // Only the name is given, so the version is resolved on the server: r1, the sole version of the
  // record pipeline "search".
  cset.mutable_pipeline()->mutable_identifier()->set_name("search");
  pl::SetCollectionDefaultPipelineResponse cset_resp;
  ASSERT_TRUE(raw.admin()->SetCollectionDefaultPipeline(raw.ctx().get(), cset, &cset_resp).ok());
  pl::GetCollectionDefaultPipelineRequest cget;
  cget.set_type(pl::RECORD_PIPELINE);
  pl::GetCollectionDefaultPipelineResponse cget_resp;
  ASSERT_TRUE(raw.admin()->GetCollectionDefaultPipeline(raw.ctx().get(), cget, &cget_resp).ok());
  EXPECT_EQ(cget_resp.pipeline().identifier().version(), "r1");
  // The collection default is kept for each type separately. Query pipelines exist, but none was
  // ever made the default, so the answer is NotFound and not some guess.
  cget.set_type(pl::QUERY_PIPELINE);
  EXPECT_EQ(raw.admin()->GetCollectionDefaultPipeline(raw.ctx().get(), cget, &cget_resp).error_code(),
            grpc::NOT_FOUND);
}

TEST_F(ServicesTest, StepsMustComeFromTheCatalogue) {
  Raw raw(*c_);
  struct Case {
    const char* name;
    pl::Type type;
    // Lambdas without captures convert to plain function pointers, so each case can carry the code
    // that adds its steps. The loop passes in a pipeline that already has its type and name.
    void (*build)(pl::Pipeline*);
    const char* want;  // part of the message; nullptr: accepted
  };
  const Case cases[] = {
      {"unknown template", pl::RECORD_PIPELINE,
       [](pl::Pipeline* p) { addStep(p, pl::PRE_STEP, "no-such-step"); }, "unknown step template \"no-such-step\""},
      {"query template in a record pipeline", pl::RECORD_PIPELINE,
       [](pl::Pipeline* p) { addStep(p, pl::PRE_STEP, "set-filter"); }, "unknown step template \"set-filter\""},
      {"pre-step template as a post-step", pl::RECORD_PIPELINE,
       [](pl::Pipeline* p) { addStep(p, pl::POST_STEP, "convert-field"); }, "is not a post-step"},
      {"unknown parameter", pl::RECORD_PIPELINE,
       [](pl::Pipeline* p) { bind(addStep(p, pl::PRE_STEP, "allow-fields"), "filedz", "x"); },
       "unknown parameter \"filedz\""},
      {"unknown constant", pl::QUERY_PIPELINE,
       [](pl::Pipeline* p) { constant(addStep(p, pl::PRE_STEP, "sort"), "order", "x"); },
       "unknown parameter or constant \"order\""},
      {"bad condition", pl::QUERY_PIPELINE,
       [](pl::Pipeline* p) { addStep(p, pl::PRE_STEP, "pagination")->set_condition("q =="); }, "invalid condition"},
      {"unspecified group", pl::QUERY_PIPELINE,
       [](pl::Pipeline* p) { addStep(p, pl::STEP_TYPE_UNSPECIFIED, "pagination"); }, "unknown step type"},
      {"standard language step", pl::QUERY_PIPELINE,
       [](pl::Pipeline* p) {
         auto* s = addStep(p, pl::PRE_STEP, "set-param-value");
         bind(s, "param", "lang");
         constant(s, "value", "en");
         s->set_condition("!lang");
       },
       nullptr},
      {"standard autocomplete step", pl::QUERY_PIPELINE,
       [](pl::Pipeline* p) {
         auto* s = addStep(p, pl::PRE_STEP, "autocomplete");
         // The variable q is bound to both text and outText, so a step must be allowed to read and
         // write the same variable.
         for (auto [param, var] : {std::pair{"text", "q"}, {"outText", "q"}, {"original", "q.original"},
                                   {"suggestions", "q.suggestions"}, {"override", "q.override"},
                                   {"overrideSuggestions", "q.overrideSuggestions"}}) {
           bind(s, param, var);
         }
         constant(s, "model", "default");
         constant(s, "labelWeights", "query:1.0");
         addStep(p, pl::PRE_STEP, "skip-search");
       },
       nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own name, p0, p1 and so on, so an accepted pipeline cannot make a later
    // one fail as a duplicate.
    pl::Pipeline p = pipelineOf(c.type, "p" + std::to_string(n++), "v1");
    c.build(&p);
    // The steps are checked when the pipeline is created, without any record or query being sent
    // through it.
    grpc::Status st = raw.Create(p);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error_message();
    } else {
      EXPECT_EQ(st.error_code(), grpc::INVALID_ARGUMENT);
      EXPECT_NE(st.error_message().find(c.want), std::string::npos) << st.error_message();
    }
  }
}

// The record pipeline of a product import: a language default, a
// timestamp and a list conversion, an allow list, an index and spelling.
pl::Pipeline productPipeline() {
  pl::Pipeline p = pipelineOf(pl::RECORD_PIPELINE, "products", "v1");
  auto* lang = addStep(&p, pl::PRE_STEP, "set-param-value");
  bind(lang, "param", "lang");
  constant(lang, "value", "en");
  // The step runs only when the caller passed no lang, so "en" is a default and does not overwrite
  // a given value.
  lang->set_condition("!lang");
  auto* created = addStep(&p, pl::PRE_STEP, "convert-field");
  constant(created, "field", "created");
  constant(created, "typeName", "TIMESTAMP");
  constant(created, "repeated", "false");
  auto* tags = addStep(&p, pl::PRE_STEP, "convert-field");
  constant(tags, "field", "tags");
  constant(tags, "typeName", "STRING");
  // With repeated set to true a single value is turned into a list, so "sale" is stored as [sale].
  constant(tags, "repeated", "true");
  auto* allow = addStep(&p, pl::PRE_STEP, "allow-fields");
  // Fields not named here are dropped before the record is stored, which removes junk in the test
  // below. The _id survives without being listed.
  constant(allow, "fields", "sku,title,created,tags");
  auto* index = addStep(&p, pl::PRE_STEP, "create-indexes");
  constant(index, "fields", "title");
  // The only post-step, so it belongs to the second step group in the pipeline's documentation.
  auto* spelling = addStep(&p, pl::POST_STEP, "train-spelling");
  constant(spelling, "model", "default");
  constant(spelling, "fields", "title:title");
  return p;
}

TEST_F(ServicesTest, RecordStepsRunAroundTheStore) {
  ASSERT_TRUE(c_->Schema().CreateField({}, field("sku", "STRING", schemafield::Mode::kUnique)).ok());
  ASSERT_TRUE(c_->Schema().CreateField({}, field("created", "TIMESTAMP")).ok());
  ASSERT_TRUE(c_->Schema().CreateField({}, field("tags", "STRING", schemafield::Mode::kNullable, true)).ok());
  ASSERT_TRUE(Raw(*c_).Create(productPipeline()).ok());
  auto p = c_->Pipeline("products", "");
  auto key = client::NewKey("sku", LocalValue::Text("S1"));

  // One field for each step to act on: created is text holding Unix seconds, tags is a single
  // value for a repeated field, and junk is not in the allow list. No lang is passed, so its
  // default has to be filled in.
  auto out = p.ReplaceRecord({}, {}, key,
                             rec({{"title", "Red Shoe"}, {"created", "1700000000"}, {"tags", "sale"}, {"junk", "x"}}));
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out->outputs.at("lang"), "en");  // set because the caller gave none
  auto got = c_->GetRecord({}, key);
  ASSERT_TRUE(got.ok());
  // 1700000000 seconds after the Unix epoch is this UTC time, so the value was really converted
  // and not just kept as text.
  EXPECT_EQ(text(*got, "created"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(text(*got, "tags"), "[sale]");
  EXPECT_EQ(text(*got, "junk"), "<absent>");
  EXPECT_NE(text(*got, "_id"), "<absent>");  // allow-fields keeps _id

  // The condition skips the step when the caller sets lang.
  out = p.ReplaceRecord({}, {{"lang", "de"}}, key, rec({{"title", "Roter Schuh"}}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->outputs.at("lang"), "de");

  // A value convert-field cannot convert refuses the record, and nothing
  // of the call is stored.
  auto bad = p.ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text("S2")), rec({{"created", "someday"}}));
  EXPECT_EQ(code(bad), kInvalidArgumentCode);
  EXPECT_NE(bad.error().Text().find("someday"), std::string::npos);
  // The failing conversion is a pre-step, so the call ends before the store and the key stays
  // unknown.
  EXPECT_EQ(code(c_->GetRecord({}, client::NewKey("sku", LocalValue::Text("S2")))), kNotFoundCode);

  // The pipeline's documentation: inputs and outputs from its bindings.
  Raw raw(*c_);
  pl::GetPipelineDocumentationRequest req;
  req.mutable_pipeline()->set_type(pl::RECORD_PIPELINE);
  req.mutable_pipeline()->mutable_identifier()->set_name("products");
  pl::GetPipelineDocumentationResponse doc;
  ASSERT_TRUE(raw.docs()->GetPipelineDocumentation(raw.ctx().get(), req, &doc).ok());
  EXPECT_EQ(doc.pipeline().identifier().version(), "v1");
  // One group for the pre-steps and one for the post-step. The first holds five: the language
  // default, two conversions, the allow list and the index.
  ASSERT_EQ(doc.steps_size(), 2);
  EXPECT_EQ(doc.steps(0).steps_size(), 5);
  EXPECT_EQ(doc.steps(0).steps(0).condition(), "!lang");
  EXPECT_EQ(doc.steps(0).steps(0).title(), "Set a parameter value");
  // lang is the only bound variable. It counts as an output because set-param-value writes it.
  ASSERT_EQ(doc.outputs_size(), 1);
  EXPECT_EQ(doc.outputs(0).name(), "lang");
  EXPECT_EQ(doc.inputs_size(), 0);  // every other parameter is a constant
}

TEST_F(ServicesTest, StepTemplateDocumentation) {
  Raw raw(*c_);
  // Collects the identifiers over all pages, sending the same request again with only the token
  // changed. The guard of 50 rounds ends the loop even if the server never returns an empty token.
  auto list = [&](pl::Type type, pl::StepType step_type, int page_size) {
    std::vector<std::string> ids;
    pl::ListStepTemplatesRequest req;
    req.set_type(type);
    req.set_step_type(step_type);
    req.set_page_size(page_size);
    for (int guard = 0; guard < 50; ++guard) {
      pl::ListStepTemplatesResponse resp;
      EXPECT_TRUE(raw.docs()->ListStepTemplates(raw.ctx().get(), req, &resp).ok());
      for (const auto& s : resp.step_templates()) {
        EXPECT_FALSE(s.title().empty());
        ids.push_back(s.identifier());
      }
      if (resp.next_page_token().empty()) break;
      req.set_page_token(resp.next_page_token());
    }
    return ids;
  };
  EXPECT_EQ(list(pl::RECORD_PIPELINE, pl::POST_STEP, 0),
            (std::vector<std::string>{"set-param-value", "train-spelling", "train-autocomplete-v2"}));
  auto query_pre = list(pl::QUERY_PIPELINE, pl::PRE_STEP, 0);
  // A page size of 4 has to give the same identifiers in the same order as the default size, so
  // nothing is lost or repeated at a page boundary.
  EXPECT_EQ(list(pl::QUERY_PIPELINE, pl::PRE_STEP, 4), query_pre);  // the same over several pages
  for (const char* id : {"set-filter", "pagination", "index-text-index-boost", "autocomplete", "skip-search"}) {
    EXPECT_NE(std::find(query_pre.begin(), query_pre.end(), id), query_pre.end()) << id;
  }

  pl::GetStepTemplateDocumentationRequest req;
  req.set_type(pl::RECORD_PIPELINE);
  req.set_identifier("convert-field");
  pl::GetStepTemplateDocumentationResponse resp;
  ASSERT_TRUE(raw.docs()->GetStepTemplateDocumentation(raw.ctx().get(), req, &resp).ok());
  // This refers into resp, so it has to be read before the calls below use resp again.
  const auto& s = resp.step_template();
  EXPECT_EQ(s.type(), pl::RECORD_PIPELINE);
  ASSERT_EQ(s.step_types_size(), 1);
  EXPECT_EQ(s.step_types(0), pl::PRE_STEP);
  ASSERT_EQ(s.inputs_size(), 3);
  // Inputs are checked by position, so their order in the template is part of what this test
  // fixes.
  EXPECT_EQ(s.inputs(1).identifier(), "typeName");
  EXPECT_EQ(s.inputs(2).default_value(), "false");
  ASSERT_EQ(s.constants_size(), 1);

  req.set_type(pl::QUERY_PIPELINE);  // a record step asked for as a query step
  EXPECT_EQ(raw.docs()->GetStepTemplateDocumentation(raw.ctx().get(), req, &resp).error_code(), grpc::NOT_FOUND);
  // An empty identifier is treated as one that matches nothing, so it gives NOT_FOUND, whereas an
  // empty pipeline name on creation is INVALID_ARGUMENT.
  req.set_identifier("");
  EXPECT_EQ(raw.docs()->GetStepTemplateDocumentation(raw.ctx().get(), req, &resp).error_code(), grpc::NOT_FOUND);
}

TEST_F(ServicesTest, SqlSyntaxInNamesAndValuesIsData) {
  // The field name ends the quoted text and starts a new statement; the value would turn a
  // condition into one that is true for every row. Both must be stored and matched as plain text.
  const std::string evil_field = "x'; DROP TABLE records; --";
  const std::string evil_value = "' OR '1'='1";
  ASSERT_TRUE(c_->Schema().CreateField({}, field(evil_field, "STRING", schemafield::Mode::kUnique)).ok());
  ASSERT_TRUE(createPlain(*c_, "rp\"; DELETE FROM pipelines; --").ok());
  // If the name had run as SQL, the pipelines would be gone and the two writes through this
  // pipeline would fail.
  auto p = c_->Pipeline("rp\"; DELETE FROM pipelines; --", "");
  ASSERT_TRUE(p.ReplaceRecord({}, {}, client::NewKey(evil_field, LocalValue::Text("k1")), rec({{"note", evil_value}})).ok());
  // A second record is needed so that a condition matching every row would have something to find
  // beyond k1.
  ASSERT_TRUE(p.ReplaceRecord({}, {}, client::NewKey(evil_field, LocalValue::Text("k2")), rec({{"note", "plain"}})).ok());

  auto got = c_->GetRecord({}, client::NewKey(evil_field, LocalValue::Text("k1")));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(text(*got, "note"), evil_value);
  // A value that would match everything as SQL text matches nothing.
  EXPECT_EQ(code(c_->GetRecord({}, client::NewKey(evil_field, LocalValue::Text(evil_value)))), kNotFoundCode);
  // The lookup text begins with a real key, so it would find k1 if the quote inside it ended the
  // value.
  EXPECT_EQ(code(c_->GetRecord({}, client::NewKey(evil_field, LocalValue::Text("k1' OR '1'='1")))), kNotFoundCode);

  auto fields = c_->Schema().Fields({});
  ASSERT_TRUE(fields.ok());
  EXPECT_EQ(fields->back().name, evil_field);
  // Counting both records through the hostile field name shows that the records survived and that
  // the name also works in a listing.
  int keys = 0;
  auto it = c_->Keys({}, evil_field);
  while (it.Next().ok()) ++keys;
  EXPECT_EQ(keys, 2);
}

// Concurrent calls share commits; a call that fails must leave nothing
// behind while the calls committed with it keep their records.
TEST_F(ServicesTest, ConcurrentFailuresDoNotUndoOtherCalls) {
  ASSERT_TRUE(c_->Schema().CreateField({}, field("n", "INTEGER")).ok());
  ASSERT_TRUE(createPlain(*c_, "rp").ok());
  // 8 threads with 40 calls each make 320 calls, half of them meant to fail.
  constexpr int kThreads = 8, kCalls = 40;
  std::vector<std::thread> threads;
  // Atomic because all threads may count at once. The threads only count mismatches, and the check
  // is made after they have been joined.
  std::atomic<int> unexpected{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. Everything else is
    // captured by reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Good and bad calls alternate within a thread, and neighbouring threads are offset by
        // one: at i = 0 thread 0 sends a good record and thread 1 a bad one. This makes it likely
        // that both kinds overlap.
        bool good = (i + t) % 2 == 0;
        // The id is built from thread and call number, such as t3-17, so it can be rebuilt for the
        // check below. The value "x" is not an INTEGER and makes the call fail.
        client::Record r = rec({{"_id", "t" + std::to_string(t) + "-" + std::to_string(i)}, {"n", good ? "1" : "x"}});
        auto out = c_->Pipeline("rp", "").CreateRecord({}, {}, r);
        if (out.ok() != good) ++unexpected;
      }
    });
  }
  // All writes must be finished before the records are read back, and a std::thread that is
  // destroyed without being joined ends the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected, 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kCalls; ++i) {
      // Reads every id again instead of relying on the answers given earlier: a good record undone
      // by a failed neighbour, or a bad one left behind, shows up only here.
      auto got = c_->GetRecord({}, client::NewKey("_id", LocalValue::Text("t" + std::to_string(t) + "-" + std::to_string(i))));
      EXPECT_EQ(got.ok(), (i + t) % 2 == 0) << t << "-" << i;
    }
  }
}

}  // namespace
}  // namespace ostcli::server
