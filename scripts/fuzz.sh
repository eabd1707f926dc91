#!/usr/bin/env bash
# libFuzzer targets of fuzz/, built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer in their own folder (build-fuzz by default).
#   scripts/fuzz.sh build              build every target
#   scripts/fuzz.sh smoke              build, then 30 s per target (ctest -L fuzz)
#   scripts/fuzz.sh run NAME [SECONDS] [RUNS]
#                                      one target for SECONDS (600) or RUNS
#                                      executions (5000000), whichever ends
#                                      first; new inputs are kept in
#                                      BUILD/fuzz/corpus/NAME, crashes in
#                                      BUILD/fuzz/artifacts/NAME
# Names: delimited json feed schema_document pipeline_yaml profile_store
# flags filter_expr. Needs clang and libFuzzer (Debian: clang,
# libclang-rt-dev; SETUP_EXTRA_PACKAGES="clang libclang-rt-dev" scripts/setup.sh).
# JOBS (default 2) bounds the build's parallel compilations.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1:suppressions=$PWD/scripts/sanitize/ubsan.supp}

build() {
  if [ ! -f "$build_dir/build.ninja" ]; then
    CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$build_dir" -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTCLI_FUZZ=ON \
      -DOSTCLI_SANITIZE=address,undefined -DOSTCLI_BUILD_BENCH=OFF >/dev/null
  fi
  cmake --build "$build_dir" --target fuzz_all -- -j"${JOBS:-2}"
}

case "${1:-}" in
  build)
    build
    ;;
  smoke)
    build
    ctest --test-dir "$build_dir" -L fuzz --output-on-failure
    ;;
  run)
    name=${2:?name of a target}
    seconds=${3:-600}
    runs=${4:-5000000}
    build
    corpus=$build_dir/fuzz/corpus/$name
    artifacts=$build_dir/fuzz/artifacts/$name/
    mkdir -p "$corpus" "$artifacts"
    "$build_dir/fuzz/fuzz_$name" -max_total_time="$seconds" -runs="$runs" -max_len=1048576 \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts" \
      "$corpus" "fuzz/corpus/$name"
    ;;
  *)
    sed -n '2,17p' "$0" >&2
    exit 2
    ;;
esac
