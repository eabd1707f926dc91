/*
 * Runs generate-pipelines without a client and compares the whole YAML file with expected files
 * from the test data folder. Output goes to a temporary folder of each test, and failures are
 * checked by their exact text.
 */
#include "commands/schema/generate_pipelines.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "commands/common/test_env.h"
#include "testutil/temp_dir.h"

namespace ostcli::commands::schema {
namespace {

namespace fs = std::filesystem;

const std::string kTestdata = OSTCLI_PIPELINEDOC_TESTDATA;
// Built from kTestdata, so it must stay below it: globals of one file are initialised in the order
// they are defined.
const std::string kSchema = kTestdata + "/products_schema.json";

// A file that cannot be opened gives an empty string, not an error, so the command's status is
// asserted before contents are compared.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Status generatePipelines(const Args& args) {
  TestEnv t;
  return RunGeneratePipelines(t.env, args);
}

class GeneratePipelinesTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  // Needs tmp_ to be declared first, since members are initialised in declaration order.
  const std::string dir_ = tmp_.path();
};

TEST_F(GeneratePipelinesTest, WritesTheThreeStandardPipelines) {
  std::string many;
  // Gives "f1,f2,...,f18", with a comma before each name but the first.
  for (int i = 1; i <= 18; ++i) many += (i > 1 ? ",f" : "f") + std::to_string(i);
  struct Case {
    const char* want_file;
    Args options;
  } cases[] = {
      {"gp_searchable.yaml",
       {"-searchable-fields", "title,brand", "-query-training-fields", "title",
        "-synonym-model-name", "products"}},
      // Blanks and empty pieces are kept as typed; ignore-fields applies to
      // the schema only.
      {"gp_blanks.yaml",
       {"-searchable-fields", "title,, brand,", "-query-training-fields", " brand,",
        "-ignore-fields", "created"}},
      {"gp_many.yaml",
       {"-searchable-fields=" + many, "-query-training-fields=f2",
        "-synonym-model-name=products"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_file);
    std::string out = dir_ + "/" + c.want_file;
    // An existing, longer file is replaced completely.
    std::ofstream(out) << std::string(20000, 'x');
    Args args = c.options;
    args.insert(args.end(), {"-path", kSchema, "-output", out});
    Status s = generatePipelines(args);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(slurp(out), slurp(kTestdata + "/" + c.want_file));
  }
}

TEST_F(GeneratePipelinesTest, DefaultOutputIsPipelinesYamlInWorkingDirectory) {
  std::string cwd = fs::current_path();
  fs::current_path(dir_);
  Status s = generatePipelines({"-path", kSchema});
  // The working directory belongs to the whole process. It is restored before the assertion,
  // because a failing ASSERT returns at once and would leave later tests in the temporary folder.
  fs::current_path(cwd);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(slurp(dir_ + "/pipelines.yaml"), slurp(kTestdata + "/gp_default.yaml"));
}

// The cases fail at successive steps: reading the schema, creating the output, and writing to it.
// /dev/full can be opened but refuses every write for lack of space, so it gets past creation.
TEST_F(GeneratePipelinesTest, Failures) {
  struct Case {
    const char* name;
    Args args;
    std::string want_error;
  } cases[] = {
      {"no path", {"-output", dir_ + "/out.yaml"},
       "could not read JSON schema file: open : no such file or directory"},
      {"missing folder", {"-path", kSchema, "-output", dir_ + "/none/out.yaml"},
       "could not create file: open " + dir_ + "/none/out.yaml: no such file or directory"},
      {"full device", {"-path", kSchema, "-output", "/dev/full"},
       "could not write record pipeline: write /dev/full: no space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = generatePipelines(c.args);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), c.want_error);
  }
  // A schema that cannot be read leaves no output file behind.
  EXPECT_FALSE(fs::exists(dir_ + "/out.yaml"));
}

}  // namespace
}  // namespace ostcli::commands::schema
