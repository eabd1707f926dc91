#!/usr/bin/env bash
# Builds the tests with clang under sanitizers, each kind in its own folder,
# and runs them.
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer
#                              (build-asan): every unit test and end-to-end
#                              suite
#   scripts/sanitize.sh tsan   ThreadSanitizer (build-tsan): the concurrent
#                              parts: record import workers, csv export, the
#                              local service's commit grouping, the sampler's
#                              second thread, the channel; the record and csv
#                              end-to-end suites
# Extra arguments go to ctest. JOBS (default 2) bounds parallel compilations.
# Any report fails the run; scripts/sanitize/*.supp holds the suppressions,
# each with its reason.
#
# ThreadSanitizer sees only instrumented code. Debian's gRPC, abseil and
# protobuf are built without it, so their own locks and atomics are invisible
# to it while the copies, allocations and frees they make through libc are
# seen: every call would read as a race inside them, or as one on memory they
# recycled. The tsan build therefore links them as the shared objects Debian
# ships (OSTCLI_STATIC_GRPC=OFF) and runs with ignore_noninstrumented_modules,
# which leaves out exactly the libc calls made from inside uninstrumented
# shared objects; every access made by our code is still checked.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-}
shift || true
supp=$PWD/scripts/sanitize
case "$kind" in
  asan)
    build_dir=${SANITIZE_BUILD_DIR:-build-asan}
    sanitizers=address,undefined
    extra_cmake=()
    # Everything the build makes: every unit test, the programs the
    # end-to-end suites run, and the page generator the build runs.
    targets=(all)
    tests=(-L unit -LE unit_tls)
    # The programs that make gRPC calls over TLS (the end-to-end suites and
    # the unit tests labelled unit_tls) unwind malloc stacks through libraries
    # without frame pointers (slower), so that lsan.supp can name the gRPC
    # functions under OpenSSL's allocations.
    slow_tests=(-L 'unit_tls|e2e')
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:abort_on_error=0:halt_on_error=1}
    export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$supp/lsan.supp:print_suppressions=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp}
    ;;
  tsan)
    build_dir=${SANITIZE_BUILD_DIR:-build-tsan}
    sanitizers=thread
    targets=(util_test detect_test cmd_record_test cmd_csv_test server_test ostcli ostcli-service ostrel-local)
    # gtest_discover_tests names the cases Suite.Case: the suites of those
    # binaries, and the end-to-end suites that run import and export.
    slow_tests=()
    tests=(-R '^(ChannelTest|Sampler|SampleRows|RecordJsonTest|RowRecordTest|ExportTest|CsvExportTest|CellTest|ServicesTest|Process|SearchTest)\.|^e2e_(record|csv)$')
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$supp/tsan.supp}
    extra_cmake=(-DOSTCLI_STATIC_GRPC=OFF)
    ;;
  *)
    sed -n '2,14p' "$0" >&2
    exit 2
    ;;
esac

# Configured every time, so that a folder made by an older version of this
# script gets today's settings (a no-op when nothing changed).
if [ -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -DOSTCLI_SANITIZE="$sanitizers" "${extra_cmake[@]}" >/dev/null
else
  CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTCLI_SANITIZE="$sanitizers" \
    -DOSTCLI_BUILD_BENCH=OFF "${extra_cmake[@]}" >/dev/null
fi
cmake --build "$build_dir" --target "${targets[@]}" -- -j"${JOBS:-2}"
status=0
ctest --test-dir "$build_dir" "${tests[@]}" --output-on-failure "$@" || status=$?
if [ ${#slow_tests[@]} -gt 0 ]; then
  ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" \
    ctest --test-dir "$build_dir" "${slow_tests[@]}" --output-on-failure "$@" || status=$?
fi
exit $status
