// schema add and schema get against an in-process Schema service on
// loopback: the order of calls, what is skipped, where add stops, and what
// get leaves out.

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "client/dial.h"
#include "commands/common/test_env.h"
#include "commands/schema/subcommands.h"
#include "ostrel/engine/v2/schema.grpc.pb.h"
#include "testutil/temp_dir.h"

namespace ostcli::commands::schema {
namespace {

namespace pb = ::ostrel::engine::v2;

// Holds fields by name; CreateField fails for existing names and for the
// names listed in fail_names.
class FakeSchema final : public pb::Schema::Service {
 public:
  // The page token is the decimal index of the next field. With five fields the calls start at 0,
  // 2 and 4 and return "2", "4" and no token, which ends the paging. With four, the second page is
  // already the last, since 2 + 2 < 4 is false.
  grpc::Status ListFields(grpc::ServerContext*, const pb::ListFieldsRequest* req,
                          pb::ListFieldsResponse* resp) override {
    std::lock_guard<std::mutex> l(mu_);
    // Two fields per page, to go through the client's paging.
    size_t start = req->page_token().empty() ? 0 : std::stoul(req->page_token());
    for (size_t i = start; i < fields_.size() && i < start + 2; ++i) *resp->add_fields() = fields_[i];
    if (start + 2 < fields_.size()) resp->set_next_page_token(std::to_string(start + 2));
    return grpc::Status::OK;
  }
  // The name is recorded before any check, so created_ also shows refused calls. fail_names_ is
  // looked at before the existing fields, so a name in both gives INTERNAL, not ALREADY_EXISTS.
  grpc::Status CreateField(grpc::ServerContext*, const pb::CreateFieldRequest* req,
                           pb::CreateFieldResponse*) override {
    std::lock_guard<std::mutex> l(mu_);
    created_.push_back(req->field().name());
    for (const std::string& n : fail_names_) {
      if (n == req->field().name()) return grpc::Status(grpc::StatusCode::INTERNAL, "disk full");
    }
    for (const pb::Field& f : fields_) {
      if (f.name() == req->field().name()) {
        return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "field exists: " + f.name());
      }
    }
    fields_.push_back(req->field());
    return grpc::Status::OK;
  }

  // Puts a field in place without a CreateField call: nothing is added to created_ and duplicates
  // are not refused. The description and the index are there so that tests can see the first kept
  // by get and the second dropped.
  void AddField(const std::string& name, pb::Field::Type type, pb::Field::Mode mode, bool repeated) {
    pb::Field f;
    f.set_name(name);
    f.set_type(type);
    f.set_mode(mode);
    f.set_repeated(repeated);
    f.set_description("d-" + name);
    f.add_indexes()->set_spec("idx");
    fields_.push_back(f);
  }
  std::vector<std::string> fail_names_;
  std::vector<std::string> created_;  // names CreateField was called with
  std::vector<pb::Field> fields_;

 private:
  // Held by the two service methods, which gRPC runs on its own threads. AddField and the tests'
  // direct use of the vectors do not take it, so they belong before or after a command, not during
  // one.
  std::mutex mu_;
};

// Runs the commands through a real client against a FakeSchema server that is new for each test,
// so fields and recorded calls do not carry over.
class AddGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system pick a free port. The number is stored in port by BuildAndStart, so
    // the client's endpoint can only be put together after that call.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    auto c = client::Client::New(
        "proj", "coll",
        {client::WithEndpoint("127.0.0.1:" + std::to_string(port)),
         client::WithDialOption(client::InsecureTransport())});
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = std::move(*c);
  }
  void TearDown() override {
    // The client goes first, while its server is still up, except in ServiceErrorsOfGet, which has
    // shut the server down itself.
    client_.reset();
    server_->Shutdown();
  }

  // The file name is fixed, so a test has one such document at a time.
  std::string writeDoc(const std::string& json) {
    std::string path = dir_.Join("schema.json");
    testutil::WriteFile(path, json);
    return path;
  }

  testutil::TempDir dir_;
  Status add(const Args& args, std::ostream& out) { return run(RunAdd, args, out); }
  Status get(const Args& args, std::ostream& out) { return run(RunGet, args, out); }
  // Each command gets a fresh environment around the shared client, with only the output stream
  // replaced, so that results can be compared as text.
  Status run(CommandRun command, const Args& args, std::ostream& out) {
    TestEnv t(client_.get());
    t.env.out = &out;
    return command(t.env, args);
  }

  // Declared before server_ and so destroyed after it; the server keeps a pointer to the
  // registered service.
  FakeSchema service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<client::Client> client_;
};

// The mode of b and the repeated flag of c differ from the plain field a, which lets a test see
// that both reach the service.
constexpr char kThreeFields[] = R"({"fields": [
  {"name": "a", "type": "STRING"},
  {"name": "b", "type": "INTEGER", "mode": "UNIQUE"},
  {"name": "c", "type": "TIMESTAMP", "repeated": true}
]})";

TEST_F(AddGetTest, AddCreatesFieldsInDocumentOrder) {
  std::ostringstream out;
  ASSERT_TRUE(add( {writeDoc(kThreeFields)}, out).ok());
  EXPECT_EQ(out.str(), "Fields added: 3\n");
  ASSERT_EQ(service_.fields_.size(), 3u);
  EXPECT_EQ(service_.fields_[1].name(), "b");
  EXPECT_EQ(service_.fields_[1].type(), pb::Field::INTEGER);
  EXPECT_EQ(service_.fields_[1].mode(), pb::Field::UNIQUE);
  EXPECT_TRUE(service_.fields_[2].repeated());
}

TEST_F(AddGetTest, AddSkipsExistingFields) {
  service_.AddField("a", pb::Field::STRING, pb::Field::NULLABLE, false);
  // Stored as STRING while the document says TIMESTAMP: the skip goes by name alone and a
  // differing type is not reported. Only b is created, hence the count of 1.
  service_.AddField("c", pb::Field::STRING, pb::Field::NULLABLE, false);
  std::ostringstream out;
  ASSERT_TRUE(add( {writeDoc(kThreeFields)}, out).ok());
  EXPECT_EQ(out.str(),
            "skipping field a, already exists\n"
            "skipping field c, already exists\n"
            "Fields added: 1\n");
}

TEST_F(AddGetTest, AddStopsAtTheFirstFailingField) {
  service_.fail_names_ = {"b"};
  std::ostringstream out;
  Status st = add( {writeDoc(kThreeFields)}, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "could not add field \"b\": rpc error: code = Internal desc = disk full");
  // 13 is gRPC's code for Internal; it has to survive the added text around the error.
  EXPECT_EQ(st.error().Code(), 13);
  // The count is written after the loop, so a stopped run prints no total even though a was
  // created.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(service_.created_, (std::vector<std::string>{"a", "b"}));  // c not attempted
}

// The type is checked when the field's turn comes, not when the document is read. So a has been
// sent by then, b is refused without reaching the service, and c, though valid, is not tried.
TEST_F(AddGetTest, AddRefusesAnUnknownTypeBeforeSending) {
  std::ostringstream out;
  Status st = add(
                     {writeDoc(R"({"fields": [{"name": "a", "type": "STRING"},
                                  {"name": "b", "type": "TEXT"},
                                  {"name": "c", "type": "STRING"}]})")},
                     out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "could not add field \"b\": unknown type: 'TEXT'");
  EXPECT_EQ(service_.created_, (std::vector<std::string>{"a"}));
}

TEST_F(AddGetTest, AddWithIgnoredFieldsAndUsage) {
  std::ostringstream out;
  ASSERT_TRUE(add( {writeDoc(kThreeFields), "-ignore-fields", "b"}, out).ok());
  EXPECT_EQ(service_.created_, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(out.str(), "Fields added: 2\n");
  // Neither this call nor the one with the missing file reaches the service; both return before a
  // field is sent.
  Status usage = add( {}, out);
  EXPECT_EQ(usage.error().Text(),
            "usage: ostcli schema add <path> [options...]\n\npath: `path` to file to read JSON schema from\n");
  Status missing = add( {dir_.Join("none.json")}, out);
  EXPECT_EQ(missing.error().Text(), "could not read JSON schema file: open " + dir_.Join("none.json") +
                                        ": no such file or directory");
}

// Five fields make three pages of the fake service, so the order is also checked across page
// borders. Every stored field has an index, yet none appears in the expected text.
TEST_F(AddGetTest, GetWritesFieldsInServiceOrderWithoutIdOrIndexes) {
  service_.AddField("_id", pb::Field::STRING, pb::Field::UNIQUE, false);
  service_.AddField("title", pb::Field::STRING, pb::Field::NULLABLE, false);
  service_.AddField("ID", pb::Field::INTEGER, pb::Field::UNIQUE, false);  // only "_id" is left out
  service_.AddField("when", pb::Field::TIMESTAMP, pb::Field::REQUIRED, true);
  service_.AddField("name", pb::Field::STRING, pb::Field::NULLABLE, false);
  std::ostringstream out;
  ASSERT_TRUE(get( {"-ignore-fields", "name"}, out).ok());
  EXPECT_EQ(out.str(),
            "{\n  \"fields\": [\n"
            "    {\n      \"name\": \"title\",\n      \"description\": \"d-title\",\n"
            "      \"type\": \"STRING\",\n      \"repeated\": false,\n      \"mode\": \"NULLABLE\"\n    },\n"
            "    {\n      \"name\": \"ID\",\n      \"description\": \"d-ID\",\n"
            "      \"type\": \"INTEGER\",\n      \"repeated\": false,\n      \"mode\": \"UNIQUE\"\n    },\n"
            "    {\n      \"name\": \"when\",\n      \"description\": \"d-when\",\n"
            "      \"type\": \"TIMESTAMP\",\n      \"repeated\": true,\n      \"mode\": \"REQUIRED\"\n    }\n"
            "  ]\n}\n");
}

// The listing is not empty, so this is no error; the field list is left unset once _id is dropped,
// and is written as null rather than [].
TEST_F(AddGetTest, GetOnlyIdGivesNullFields) {
  service_.AddField("_id", pb::Field::STRING, pb::Field::UNIQUE, false);
  std::ostringstream out;
  ASSERT_TRUE(get( {}, out).ok());
  EXPECT_EQ(out.str(), "{\n  \"fields\": null\n}\n");
}

TEST_F(AddGetTest, GetWithoutFieldsFails) {
  std::ostringstream out;
  Status st = get( {}, out);
  ASSERT_FALSE(st.ok());
  // The message ends in a newline that is part of the error text; proj and coll are the names
  // given in SetUp.
  EXPECT_EQ(st.error().Text(), "No fields for collection: proj/coll\n");
  EXPECT_EQ(out.str(), "");
}

TEST_F(AddGetTest, GetToAFileThenAddRecreatesTheFields) {
  service_.AddField("_id", pb::Field::STRING, pb::Field::UNIQUE, false);
  service_.AddField("price", pb::Field::DOUBLE, pb::Field::NULLABLE, false);
  service_.AddField("tags", pb::Field::STRING, pb::Field::NULLABLE, true);
  std::string path = dir_.Join("got.json");
  std::ostringstream out;
  ASSERT_TRUE(get( {"-out", path}, out).ok());
  EXPECT_EQ(out.str(), "");

  // Emptying the service makes add create the fields again; left in place, they would be skipped
  // by name.
  service_.fields_.clear();
  service_.created_.clear();
  ASSERT_TRUE(add( {path}, out).ok());
  ASSERT_EQ(service_.fields_.size(), 2u);
  EXPECT_EQ(service_.fields_[0].name(), "price");
  EXPECT_EQ(service_.fields_[0].type(), pb::Field::DOUBLE);
  EXPECT_EQ(service_.fields_[0].description(), "d-price");
  EXPECT_TRUE(service_.fields_[1].repeated());
  EXPECT_EQ(service_.fields_[1].indexes_size(), 0);
  // The same stream served get, which printed nothing when writing to a file, so only the line
  // from add is in it.
  EXPECT_EQ(out.str(), "Fields added: 2\n");

  Status bad = get( {"-out", dir_.Join("no/dir/x.json")}, out);
  EXPECT_EQ(bad.error().Text(), "error creating file for schema: open " + dir_.Join("no/dir/x.json") +
                                    ": no such file or directory");
}

// The client was made while the server ran, so the failure shows up in the call itself. Only the
// start of the text is compared, as the rest is the transport's own wording.
TEST_F(AddGetTest, ServiceErrorsOfGet) {
  server_->Shutdown();
  std::ostringstream out;
  Status st = get( {}, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("could not get fields: rpc error: code = Unavailable", 0), 0u);
}

}  // namespace
}  // namespace ostcli::commands::schema
