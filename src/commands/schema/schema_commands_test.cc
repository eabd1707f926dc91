/*
 * Runs the schema subcommands in-process and compares their output and error texts with expected
 * ones, mostly byte for byte. Small helpers give each run a fresh test environment and hand back
 * its status and captured streams. Detection is checked by a table of cases over sample files,
 * each pairing a statistics table on the error stream with a JSON document on the output stream.
 * Further tests cover the output file, the error texts, and input fetched from a small HTTP server
 * that runs on a thread inside the test program.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/common/test_env.h"
#include "commands/schema/schema_group.h"
#include "commands/schema/subcommands.h"
#include "testutil/temp_dir.h"

namespace ostcli::commands::schema {
namespace {

// The directory comes from a macro set by the build and is used without a trailing slash, so
// callers add "/" before the file name.
const std::string kData = OSTCLI_TESTDATA_DIR;

struct Outcome {
  Status status;
  std::string out;
  std::string err;
};

// Each call has its own environment, so what one run prints cannot leak into the next. The streams
// are copied out as strings before the environment goes away.
Outcome detect(Args args) {
  TestEnv t;
  Status st = RunDetect(t.env, args);
  return {st, t.out.str(), t.err.str()};
}

// Output goes to the caller's stream instead of the environment's own. That lets a test pass one
// stream to several calls and look at it once at the end.
Status stats(const Args& args, std::ostream& out) {
  TestEnv t;
  t.env.out = &out;
  return RunStats(t.env, args);
}

// A run that succeeds by mistake yields "<ok>", which shows up as a plain mismatch in the
// comparison, and error() is not called on a status that holds none.
std::string errorText(const Status& st) { return st.ok() ? "<ok>" : st.error().Text(); }

// With no subcommand the usage text has a blank line before and after it; with an unknown one it
// has not. "Detect" counts as unknown because subcommand names are matched with their case.
TEST(Run, UsageForMissingAndUnknownSubcommands) {
  TestEnv t;
  EXPECT_EQ(errorText(schema::Run(t.env, {})),
            "\nusage: ostcli schema <stats|add|get|detect|generate-pipelines> [options...]\n\n");
  EXPECT_EQ(errorText(schema::Run(t.env, {"Detect"})),
            "usage: ostcli schema <stats|add|get|detect|generate-pipelines> [options...]\n");
}

// Three of the eight fields count as fixed width: id (INTEGER), price (DOUBLE) and when
// (TIMESTAMP). codes is an INTEGER too but repeated, so it does not count, and neither do the
// STRING and BYTES fields. odd has no type and is listed under an empty type name, which sorts
// first. The last field shows that the JSON keys are accepted in another case.
TEST(Stats, CountsFieldsByTypeAndFixedWidth) {
  testutil::TempDir dir;
  std::string path = dir.Join("s.json");
  testutil::WriteFile(path, R"({"fields": [
    {"name": "id", "type": "INTEGER", "mode": "UNIQUE"},
    {"name": "price", "type": "DOUBLE"},
    {"name": "tags", "type": "STRING", "repeated": true},
    {"name": "codes", "type": "INTEGER", "repeated": true},
    {"name": "title", "type": "STRING"},
    {"name": "blob", "type": "BYTES"},
    {"name": "odd"},
    {"Name": "when", "TYPE": "TIMESTAMP", "Repeated": false}
  ]})");
  std::ostringstream out;
  ASSERT_TRUE(stats({path}, out).ok());
  EXPECT_EQ(out.str(), "Stats for schema: " + path +
                           "\n"
                           "Total fields: 8\n"
                           "Fields by type: map[:repeated=false:1 BYTES:repeated=false:1 "
                           "DOUBLE:repeated=false:1 INTEGER:repeated=false:1 INTEGER:repeated=true:1 "
                           "STRING:repeated=false:1 STRING:repeated=true:1 TIMESTAMP:repeated=false:1]\n"
                           "Total fixed width fields: 3\n");

  // Ignoring seven of the eight names leaves only price, a DOUBLE, so the total and the fixed
  // width count both drop to 1.
  std::ostringstream ignored;
  ASSERT_TRUE(stats({path, "-ignore-fields", "id,odd,blob,codes,tags,title,when"}, ignored).ok());
  EXPECT_EQ(ignored.str(), "Stats for schema: " + path +
                               "\nTotal fields: 1\nFields by type: map[DOUBLE:repeated=false:1]\n"
                               "Total fixed width fields: 1\n");
}

TEST(Stats, EmptyDocumentsAndErrors) {
  testutil::TempDir dir;
  // A null list and a missing one are both read as a schema with no fields, not as an error. The
  // same file is overwritten on each round.
  for (const char* doc : {R"({"fields": null})", "{}"}) {
    SCOPED_TRACE(doc);
    testutil::WriteFile(dir.Join("e.json"), doc);
    std::ostringstream out;
    ASSERT_TRUE(stats({dir.Join("e.json")}, out).ok());
    EXPECT_EQ(out.str(), "Stats for schema: " + dir.Join("e.json") +
                             "\nTotal fields: 0\nFields by type: map[]\nTotal fixed width fields: 0\n");
  }
  // Shared by the four failing calls below; the check at the end that it is still empty shows that
  // none of them printed part of a report before failing.
  std::ostringstream out;
  EXPECT_EQ(errorText(stats({}, out)),
            "usage: ostcli schema stats <path> [options...]\n\npath: to file to read JSON schema from");
  EXPECT_EQ(errorText(stats({dir.Join("none.json")}, out)),
            "could not read JSON schema file: open " + dir.Join("none.json") +
                ": no such file or directory");
  // The path comes first: a flag in its place is taken as the path.
  EXPECT_EQ(errorText(stats({"-ignore-fields", "a,b", "s.json"}, out)),
            "could not read JSON schema file: open -ignore-fields: no such file or directory");
  // The mode is checked while the document is decoded, so an unknown one fails the whole file and
  // the error quotes the value.
  testutil::WriteFile(dir.Join("m.json"), R"({"fields":[{"name":"a","mode":"OPTIONAL"}]})");
  EXPECT_EQ(errorText(stats({dir.Join("m.json")}, out)),
            "could not decode JSON schema file: could not unmarshal mode \"OPTIONAL\"");
  EXPECT_EQ(out.str(), "");
}

// One row of the detection table. The two expected texts are plain pointers and own nothing, so
// they must point to literals or to the constants at namespace scope below, which live as long as
// the tests run.
struct DetectCase {
  const char* name;
  Args args;  // the input path first
  const char* want_err;  // statistics table
  const char* want_out;  // schema document
};

class DetectOutputs : public ::testing::TestWithParam<DetectCase> {};

// The parameter is const, so the arguments are copied before the sample directory is put in front
// of the first one. That is why the input path must come first in every case: "items.csv" becomes
// kData + "/items.csv", and the options after it stay as they are.
TEST_P(DetectOutputs, TableAndDocument) {
  const DetectCase& c = GetParam();
  Args args = c.args;
  args[0] = kData + "/" + args[0];
  Outcome o = detect(args);
  ASSERT_TRUE(o.status.ok()) << o.status.error().Text();
  EXPECT_EQ(o.err, c.want_err);
  EXPECT_EQ(o.out, c.want_out);
}

// UNIQUE is true where the cardinality equals the number of samples: id has 4 and 4, price 4 and
// 2. A mix of floats and integers resolves to float, but the three booleans and one integer of
// in_stock resolve to no type, so that cell is blank. rating has 3 samples where the other columns
// have 4.
const char kItemsCsvTable[] =
    "FIELD       TYPE         UNIQUE    SAMPLES    EMPTY    NULL    CARDINALITY    TYPE ANALYSIS\n"
    "id          integer      true      4          0        0       4              integer: 4\n"
    "sku         string       true      4          0        0       4              string: 4\n"
    "title       string       true      4          0        0       4              string: 4\n"
    "price       float        false     4          0        0       2              float: 3, integer: 1\n"
    "qty         integer      false     4          0        0       2              integer: 4\n"
    "in_stock                 false     4          0        0       2              boolean: 3, integer: 1\n"
    "created     timestamp    true      4          0        0       4              timestamp: 4\n"
    "tags        string       false     4          0        0       2              string: 4\n"
    "rating      float        false     3          0        0       1              float: 3\n";

// Builds one field object with the exact indentation of the document. Only the last field goes
// without a comma, so the caller says which one that is.
std::string fieldJson(const char* name, const char* type, bool repeated, const char* mode, bool last) {
  return std::string("    {\n      \"name\": \"") + name + "\",\n      \"description\": \"\",\n" +
         "      \"type\": \"" + type + "\",\n      \"repeated\": " + (repeated ? "true" : "false") +
         ",\n      \"mode\": \"" + mode + "\"\n    }" + (last ? "\n" : ",\n");
}

// in_stock is missing here although the table lists it, because a field without a resolved type
// does not reach the document. The columns that the table marks as unique get the mode UNIQUE and
// the others NULLABLE.
const std::string kItemsCsvDoc =
    "{\n  \"fields\": [\n" + fieldJson("id", "INTEGER", false, "UNIQUE", false) +
    fieldJson("sku", "STRING", false, "UNIQUE", false) +
    fieldJson("title", "STRING", false, "UNIQUE", false) +
    fieldJson("price", "FLOAT", false, "NULLABLE", false) +
    fieldJson("qty", "INTEGER", false, "NULLABLE", false) +
    fieldJson("created", "TIMESTAMP", false, "UNIQUE", false) +
    fieldJson("tags", "STRING", false, "NULLABLE", false) +
    fieldJson("rating", "FLOAT", false, "NULLABLE", true) + "  ]\n}\n";

// Joins fields made by field(), which each end in a comma and a newline. The comma is therefore
// the second character from the end, at size() - 2, and replacing that one character with nothing
// removes it while keeping the newline. The list must hold at least one field; with none, the
// character removed would be the opening bracket.
std::string doc(std::initializer_list<std::string> fields) {
  std::string out = "{\n  \"fields\": [\n";
  for (const std::string& f : fields) out += f;
  out.replace(out.size() - 2, 1, "");  // no comma after the last field
  return out + "  ]\n}\n";
}
// Keeps the comma in every case, since doc() takes off the final one.
std::string field(const char* name, const char* type, bool repeated, const char* mode) {
  return fieldJson(name, type, repeated, mode, false);
}

// score holds one integer, one float and one double, and the widest of them, DOUBLE, wins. name is
// NULLABLE: one of its 3 samples is null, which leaves only 2 distinct values.
const std::string kTsvDoc = doc({field("id", "INTEGER", false, "UNIQUE"),
                                 field("name", "STRING", false, "NULLABLE"),
                                 field("score", "DOUBLE", false, "UNIQUE"),
                                 field("when", "TIMESTAMP", false, "UNIQUE")});
const std::string kPipeDoc = doc({field("id", "INTEGER", false, "UNIQUE"),
                                  field("name", "STRING", false, "UNIQUE"),
                                  field("active", "BOOLEAN", false, "UNIQUE")});
// The order differs from the table's, which is sorted by name. score and when are unique in the
// table yet NULLABLE here: they have 2 samples and 1, while id has 3, so being unique among the
// values present is not enough for the mode UNIQUE. meta and nums have no type and are left out.
const std::string kJsonDoc = doc({field("id", "INTEGER", false, "UNIQUE"),
                                  field("name", "STRING", false, "NULLABLE"),
                                  field("tags", "STRING", true, "NULLABLE"),
                                  field("active", "BOOLEAN", false, "NULLABLE"),
                                  field("score", "FLOAT", false, "NULLABLE"),
                                  field("when", "TIMESTAMP", false, "NULLABLE")});
// codes has two lists of integers and one of strings, which resolve to a repeated STRING. note had
// only a null, so it has no type and does not appear.
const std::string kJsonlDoc = doc({field("id", "INTEGER", false, "UNIQUE"),
                                   field("price", "FLOAT", false, "UNIQUE"),
                                   field("flags", "BOOLEAN", true, "UNIQUE"),
                                   field("codes", "STRING", true, "UNIQUE"),
                                   field("when", "TIMESTAMP", false, "UNIQUE")});
// price was seen once as an integer and once as a float and becomes FLOAT, as in the CSV case.
const std::string kAtomDoc = doc({field("id", "STRING", false, "UNIQUE"),
                                  field("title", "STRING", false, "UNIQUE"),
                                  field("price", "FLOAT", false, "UNIQUE"),
                                  field("availability", "STRING", false, "UNIQUE")});
const std::string kRssDoc = doc({field("id", "INTEGER", false, "UNIQUE"),
                                 field("updated", "TIMESTAMP", false, "UNIQUE"),
                                 field("gtin", "INTEGER", false, "UNIQUE")});
// Renamed fields come last here, key and cost after the untouched ones, although the table keeps
// them in the order of the file's columns. With only two rows read, in_stock resolves to BOOLEAN,
// since both of its samples are booleans. rating has a value in just one of the two rows and so is
// NULLABLE.
const std::string kTransformedDoc = doc({field("qty", "INTEGER", false, "UNIQUE"),
                                         field("in_stock", "BOOLEAN", false, "UNIQUE"),
                                         field("rating", "FLOAT", false, "NULLABLE"),
                                         field("key", "INTEGER", false, "UNIQUE"),
                                         field("cost", "FLOAT", false, "UNIQUE")});

// The expected tables include the padding between columns, so a change in column width or spacing
// fails these cases too. A row limit of -1 must give the same result as no limit option. A file
// with only a header still lists its columns in the table, with zero counts, while the document
// has null for its fields rather than an empty list. The function at the end names each test after
// its case, so the names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, DetectOutputs,
    ::testing::Values(
        DetectCase{"csv", {"items.csv"}, kItemsCsvTable, kItemsCsvDoc.c_str()},
        DetectCase{"csv_limit_all", {"items.csv", "-limit-rows", "-1"}, kItemsCsvTable,
                   kItemsCsvDoc.c_str()},
        // An empty TSV cell is an empty text: counted as null.
        DetectCase{"tsv", {"items.tsv"},
                   "FIELD    TYPE         UNIQUE    SAMPLES    EMPTY    NULL    CARDINALITY    TYPE ANALYSIS\n"
                   "id       integer      true      3          0        0       3              integer: 3\n"
                   "name     string       false     3          0        1       2              string: 2\n"
                   "score    double       true      3          0        0       3              integer: 1, float: 1, double: 1\n"
                   "when     timestamp    true      3          0        0       3              timestamp: 3\n",
                   kTsvDoc.c_str()},
        DetectCase{"pipe", {"items.pipe", "-format", "pipe"},
                   "FIELD     TYPE       UNIQUE    SAMPLES    EMPTY    NULL    CARDINALITY    TYPE ANALYSIS\n"
                   "id        integer    true      3          0        0       3              integer: 3\n"
                   "name      string     true      3          0        0       3              string: 3\n"
                   "active    boolean    true      3          0        0       3              boolean: 3\n",
                   kPipeDoc.c_str()},
        // No header: the table lists every field seen in byte order; objects
        // and lists of numbers count but resolve to nothing.
        DetectCase{"json", {"items.json"},
                   "FIELD     TYPE         UNIQUE    SAMPLES    EMPTY    NULL    CARDINALITY    TYPE ANALYSIS\n"
                   "active    boolean      false     3          0        0       1              boolean: 3\n"
                   "id        integer      true      3          0        0       3              integer: 3\n"
                   "meta                   true      1          0        0       1              \n"
                   "name      string       false     3          0        0       1              string: 3\n"
                   "nums                   true      1          0        0       1              \n"
                   "score     float        true      2          0        0       2              integer: 1, float: 1\n"
                   "tags      []string     false     3          1        0       2              []string: 2\n"
                   "when      timestamp    true      1          0        0       1              timestamp: 1\n",
                   kJsonDoc.c_str()},
        DetectCase{"jsonl", {"items.jsonl", "-format", "jsonl"},
                   "FIELD    TYPE         UNIQUE    SAMPLES    EMPTY    NULL    CARDINALITY    TYPE ANALYSIS\n"
                   "codes    []string     true      3          0        0       3              []int: 2, []string: 1\n"
                   "flags    []boolean    true      3          0        0       3              []boolean: 3\n"
                   "id       integer      true      3          0        0       3              integer: 3\n"
                   "note                  false     1          0        1       0              \n"
                   "price    float        true      3          0        0       3              float: 2, integer: 1\n"
                   "when     timestamp    true      3          0        0       3              timestamp: 3\n",
                   kJsonlDoc.c_str()},
        DetectCase{"atom", {"feed.xml", "-format", "gpf"},
                   "FIELD           TYPE      UNIQUE    SAMPLES    EMPTY    NULL    CARDINALITY    TYPE ANALYSIS\n"
                   "availability    string    true      2          0        0       2              string: 2\n"
                   "id              string    true      2          0        0       2              string: 2\n"
                   "price           float     true      2          0        0       2              integer: 1, float: 1\n"
                   "title           string    true      2          0        0       2              string: 2\n",
                   kAtomDoc.c_str()},
        DetectCase{"rss", {"rss.xml", "-format", "gpf"},
                   "FIELD      TYPE         UNIQUE    SAMPLES    EMPTY    NULL    CARDINALITY    TYPE ANALYSIS\n"
                   "gtin       integer      true      2          0        0       2              integer: 2\n"
                   "id         integer      true      2          0        0       2              integer: 2\n"
                   "updated    timestamp    true      2          0        0       2              timestamp: 2\n",
                   kRssDoc.c_str()},
        DetectCase{"header_only", {"header_only.csv"},
                   "FIELD    TYPE    UNIQUE    SAMPLES    EMPTY    NULL    CARDINALITY    TYPE ANALYSIS\n"
                   "a                true      0          0        0       0              \n"
                   "b                true      0          0        0       0              \n",
                   "{\n  \"fields\": null\n}\n"},
        // Drop first (names as in the file), then rename, then the limit.
        DetectCase{"transforms",
                   {"items.csv", "-drop-fields", "sku,title,tags,created", "-rename-fields",
                    "id:key,price:cost,nothere:ghost", "-limit-rows", "2"},
                   "FIELD       TYPE       UNIQUE    SAMPLES    EMPTY    NULL    CARDINALITY    TYPE ANALYSIS\n"
                   "key         integer    true      2          0        0       2              integer: 2\n"
                   "cost        float      true      2          0        0       2              float: 2\n"
                   "qty         integer    true      2          0        0       2              integer: 2\n"
                   "in_stock    boolean    true      2          0        0       2              boolean: 2\n"
                   "rating      float      true      1          0        0       1              float: 1\n",
                   kTransformedDoc.c_str()}),
    [](const ::testing::TestParamInfo<DetectCase>& info) { return info.param.name; });

TEST(Detect, WritesTheDocumentToOutAndKeepsStdoutEmpty) {
  testutil::TempDir dir;
  std::string out_path = dir.Join("schema.json");
  // The old content is longer than the new document, so a file that was overwritten without being
  // emptied would keep a tail of x characters and fail the comparison below.
  testutil::WriteFile(out_path, std::string(5000, 'x'));  // truncated, not appended to
  Outcome o = detect({kData + "/items.csv", "-out", out_path});
  ASSERT_TRUE(o.status.ok()) << o.status.error().Text();
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, kItemsCsvTable);
  EXPECT_EQ(testutil::ReadFile(out_path), kItemsCsvDoc);
}

TEST(Detect, Errors) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("items.txt"), "a,b\n1,2\n");
  // The quote in the last line is never closed. Rows are counted from 0 after the header, so "1,2"
  // is row 0 and the broken line is the row 1 named in the expected error.
  testutil::WriteFile(dir.Join("bad.csv"), "a,b\n1,2\n\"x\n");
  struct Case {
    const char* name;
    Args args;
    // Only the start of the error text has to match; the rest may be whatever a reader adds.
    std::string want;
    bool table;  // whether the table was printed before the failure
  } cases[] = {
      {"no path", {}, "usage: ostcli schema detect <path> [options...]\n\npath: to file to read data from",
       false},
      {"unknown format", {kData + "/items.csv", "-format", "xml"},
       "unknown format: xml, format of file can be [csv|json|jsonl|pipe|gpf]", false},
      {"undetectable extension", {dir.Join("items.txt")}, "could not detect format", false},
      {"bad rename pair", {kData + "/items.csv", "-rename-fields", "a:b,c"},
       "-rename-fields: invalid from:to pairing \"c\"", false},
      {"rename with two colons", {kData + "/items.csv", "-rename-fields", "a:b:c"},
       "-rename-fields: invalid from:to pairing \"a:b:c\"", false},
      {"unreadable row", {dir.Join("bad.csv")}, "could not sample rows: failed on row 1: ", false},
      {"output cannot be created", {kData + "/items.csv", "-out", dir.Join("no/such/dir.json")},
       "could not create file: open " + dir.Join("no/such/dir.json") + ": no such file or directory",
       true},
  };
  // The last case is the only one that expects a table: the statistics are printed before the
  // output file is created, so they are already out when creating it fails. The other cases fail
  // before that point and must leave both streams empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = detect(c.args);
    ASSERT_FALSE(o.status.ok());
    // A reader's own error text follows the fixed part.
    EXPECT_EQ(o.status.error().Text().substr(0, c.want.size()), c.want);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(!o.err.empty(), c.table);
  }
  // Checked apart from the cases above, up to the colon before the system's reason. An input that
  // cannot be opened reads "cannot open file", while an output that cannot be created reads "could
  // not create file".
  Outcome missing = detect({dir.Join("missing.csv")});
  ASSERT_FALSE(missing.status.ok());
  EXPECT_EQ(missing.status.error().Text().rfind("cannot open file: open " + dir.Join("missing.csv") + ": ", 0),
            0u);
}

// A one-connection-at-a-time HTTP server on 127.0.0.1 for fetch tests.
class TinyHttpServer {
 public:
  // Port 0 asks the kernel for a free port, which getsockname then reads back for Url(). The
  // socket is listening before the thread starts, so a client that connects at once waits in the
  // queue instead of being refused.
  TinyHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag is set first, then the shutdown wakes the thread if it is blocked
  // in accept, and the join waits until the thread has stopped using the members. Without the
  // shutdown, accept could keep the join waiting.
  ~TinyHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // The path must begin with a slash, or be empty to get only the scheme, host and port.
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Handles one request per connection: it reads up to the blank line that ends the request head,
  // answers and closes. A redirect therefore arrives as a second connection, on the next round of
  // the loop. A failed accept ends the thread, which is how the destructor stops it.
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // Takes the text between the method and the next space, counting on a request that starts
      // with "GET ". For "GET /items.csv HTTP/1.1" the search from 4 finds the space at 14, and 14
      // - 4 = 10 characters give "/items.csv".
      std::string target = req.substr(4, req.find(' ', 4) - 4);
      std::string resp;
      // Both names are answered with the same CSV bytes, so a test can ask for a .json name and
      // still get rows in CSV form.
      if (target == "/items.csv" || target == "/items.json") {
        std::ifstream in(kData + "/items.csv", std::ios::binary);
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
      } else if (target == "/moved.csv") {
        // The location has no host, so the client resolves it against the URL it asked for and
        // comes back to this server.
        resp = "HTTP/1.1 302 Found\r\nLocation: /items.csv\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else if (target == "/elsewhere.csv") {
        // Points the client at a file URL. Following it must fail in the client, which accepts
        // only http and https after a redirect.
        resp = "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n"
               "Connection: close\r\n\r\n";
      } else {
        resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
      }
      size_t off = 0;
      // A write may take only part of the response, so the loop goes on from the offset reached.
      // It gives up when the client has gone away.
      while (off < resp.size()) {
        ssize_t n = ::write(c, resp.data() + off, resp.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Detect, FetchesUrls) {
  TinyHttpServer server;
  // The table and the document must be the same as for the local file, which shows that the source
  // of the bytes makes no difference to the result.
  Outcome ok = detect({server.Url("/items.csv")});
  ASSERT_TRUE(ok.status.ok()) << ok.status.error().Text();
  EXPECT_EQ(ok.err, kItemsCsvTable);
  EXPECT_EQ(ok.out, kItemsCsvDoc);

  // The format is found from the .csv in the URL that was asked for, and the rows come from the
  // place it redirects to.
  Outcome moved = detect({server.Url("/moved.csv")});
  ASSERT_TRUE(moved.status.ok()) << moved.status.error().Text();
  EXPECT_EQ(moved.out, kItemsCsvDoc);

  // The format of a .json URL is checked by opening the path text as a
  // local file; with -format it is fetched (and read as JSON here).
  Outcome json = detect({server.Url("/items.json")});
  ASSERT_FALSE(json.status.ok());
  EXPECT_EQ(json.status.error().Text().rfind("could not detect format: could not determine type: open " +
                                                 server.Url("/items.json"),
                                             0),
            0u);
  // Naming the format skips the check of the extension, so the URL is fetched and its CSV body is
  // read as such.
  Outcome as_csv = detect({server.Url("/items.json"), "-format", "csv"});
  ASSERT_TRUE(as_csv.status.ok()) << as_csv.status.error().Text();
  EXPECT_EQ(as_csv.out, kItemsCsvDoc);

  // The status line of the response becomes the error text. The error stream stays empty because
  // the fetch fails before there is anything to put in a table.
  Outcome missing = detect({server.Url("/missing.csv")});
  EXPECT_EQ(errorText(missing.status), "could not fetch path: 404 Not Found");
  EXPECT_EQ(missing.err, "");

  // Redirects lead to web URLs only, never to local files.
  Outcome elsewhere = detect({server.Url("/elsewhere.csv")});
  ASSERT_FALSE(elsewhere.status.ok());
  // Only the part up to the colon is compared, as the reason after it is worded by libcurl. The
  // error names the URL that was asked for, not the target of the redirect.
  EXPECT_EQ(elsewhere.status.error().Text().rfind(
                "could not fetch path: Get \"" + server.Url("/elsewhere.csv") + "\": ", 0),
            0u);
  EXPECT_EQ(elsewhere.out, "");
}

TEST(Detect, FetchFailureBeforeAnyResponse) {
  int port;
  {
    TinyHttpServer server;  // a port that was just free
    port = std::stoi(server.Url("").substr(17));
  }
  Outcome o = detect({"http://127.0.0.1:" + std::to_string(port) + "/items.csv"});
  ASSERT_FALSE(o.status.ok());
  // This failure carries the URL in its text, unlike a 404, where a response did arrive and its
  // status is reported instead.
  EXPECT_EQ(o.status.error().Text().rfind("could not fetch path: Get \"http://127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace ostcli::commands::schema
