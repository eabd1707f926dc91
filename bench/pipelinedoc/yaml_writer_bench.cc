// Speed of writing and reading pipeline YAML: the standard query pipeline
// with many searchable fields (one step per field), plus a description that
// folds, written and read back repeatedly.
//
//   yaml_writer_bench [fields=2000] [rounds=20] [read-rounds=rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pipelinedoc/standard_pipelines.h"
#include "pipelinedoc/yaml_reader.h"
#include "pipelinedoc/yaml_writer.h"

using namespace ostcli::pipelinedoc;
using Clock = std::chrono::steady_clock;

// Builds one pipeline in memory, then times two separate loops over it: the first serializes it
// with ToYaml, the second parses the resulting text with ReadPipeline. The text of the last write
// round is the input of every read round, so writing has to come first. Building the pipeline
// stays outside both timed spans, and a failed parse ends the run with status 1 before any figures
// are printed.
int main(int argc, char** argv) {
  int fields = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  int read_rounds = argc > 3 ? std::atoi(argv[3]) : rounds;
  StandardQuery q;
  q.synonym_model_name = "products";
  for (int i = 0; i < fields; ++i) {
    q.searchable_fields.push_back("field_" + std::to_string(i));
    // Every third field, starting at 0, also goes into the spelling list: 667 of the default 2000.
    if (i % 3 == 0) q.spelling_phrase_fields.push_back("field_" + std::to_string(i));
  }
  Pipeline p = q.Pipeline();
  p.description = std::string(
      "A long description with words enough to fold at the eighty column limit of the writer, "
      "and a second sentence with 'quotes' and: colons.");

  size_t bytes = 0;
  auto t0 = Clock::now();
  std::string text;
  for (int r = 0; r < rounds; ++r) {
    text = ToYaml(p);
    bytes += text.size();
  }
  auto t1 = Clock::now();
  size_t steps = 0;
  for (int r = 0; r < read_rounds; ++r) {
    ostcli::Result<Pipeline> back = ReadPipeline(text);
    if (!back.ok()) {
      std::fprintf(stderr, "read failed: %s\n", back.error().Text().c_str());
      return 1;
    }
    // Summed over all read rounds, so the read line's step count is read_rounds times that of one
    // document.
    steps += back->pre_steps.size();
  }
  auto t2 = Clock::now();
  double w = std::chrono::duration<double>(t1 - t0).count();
  double rd = std::chrono::duration<double>(t2 - t1).count();
  double mb = bytes / 1e6;
  std::printf("document: %zu bytes, %zu steps\n", text.size(), p.pre_steps.size());
  std::printf("write: %d rounds in %.3f s, %.1f MB/s, %.2f ms per document\n", rounds, w, mb / w,
              1e3 * w / rounds);
  // With read-rounds 0 nothing was parsed, and the per-document time would divide by zero.
  if (read_rounds > 0) {
    double read_mb = text.size() * static_cast<double>(read_rounds) / 1e6;
    std::printf("read:  %d rounds in %.3f s, %.1f MB/s, %.2f ms per document (%zu steps)\n",
                read_rounds, rd, read_mb / rd, 1e3 * rd / read_rounds, steps);
  }
  return 0;
}
