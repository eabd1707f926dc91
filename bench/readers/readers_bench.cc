// readers_bench: reads a whole file through one input reader, the way the
// callers do (one Row reused from row to row), and prints the throughput.
//
//   readers_bench FORMAT FILE [--skip] [--repeat N]
//
// FORMAT is csv, tsv, pipe, json, jsonl or gpf (the factory's names; csv
// leaves empty values out, as record import and schema detect read it).
// Prints: format, rows, fields, bytes, and for the best of N runs (default
// 3) the wall-clock seconds and MB/s (10^6 bytes), and the MB/s by the
// process's CPU time (user + system), which stays meaningful when other
// work shares the machine. --skip measures Skip() instead of Row().

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <time.h>

#include "readers/byte_source.h"
#include "readers/format.h"
#include "readers/row.h"

using namespace ostcli;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: readers_bench FORMAT FILE [--skip] [--repeat N]\n");
    return 2;
  }
  std::string format = argv[1], path = argv[2];
  bool skip = false;
  int repeat = 3;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--skip") == 0) skip = true;
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) repeat = std::atoi(argv[++i]);
  }
  Result<readers::Type> type = readers::TypeFromString(format);
  if (!type.ok()) {
    std::fprintf(stderr, "%s\n", type.error().Text().c_str());
    return 2;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  auto cpuNow = [] {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  double best = 1e100, best_cpu = 1e100;
  size_t rows = 0, fields = 0;
  for (int run = 0; run < repeat; ++run) {
    auto file = readers::FileSource::Open(path);
    if (!file.ok()) {
      std::fprintf(stderr, "%s\n", file.error().Text().c_str());
      return 1;
    }
    auto start = std::chrono::steady_clock::now();
    double cpu_start = cpuNow();
    auto reader = readers::NewRowReader(file->get(), *type);
    if (!reader.ok()) {
      std::fprintf(stderr, "%s\n", reader.error().Text().c_str());
      return 1;
    }
    rows = fields = 0;
    readers::Row row;
    if (skip) {
      while ((*reader)->Skip()) ++rows;
    } else {
      while ((*reader)->Row(&row)) {
        ++rows;
        fields += row.size();
      }
    }
    Status err = (*reader)->Err();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = cpuNow() - cpu_start;
    if (cpu < best_cpu) best_cpu = cpu;
    if (!err.ok()) {
      std::fprintf(stderr, "reading failed after %zu rows: %s\n", rows, err.error().Text().c_str());
      return 1;
    }
    if (secs < best) best = secs;
  }
  double mb = static_cast<double>(st.st_size) / 1e6;
  std::printf("%-6s %-4s rows=%zu fields=%zu bytes=%lld seconds=%.3f MB/s=%.0f cpu_seconds=%.3f cpu_MB/s=%.0f\n",
              format.c_str(), skip ? "skip" : "row", rows, fields, static_cast<long long>(st.st_size), best,
              mb / best, best_cpu, mb / best_cpu);
  return 0;
}
