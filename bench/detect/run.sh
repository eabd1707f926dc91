#!/usr/bin/env bash
# `ostcli schema detect` on a generated product catalogue, side by side with
# Miller's summary verb on the same files, then on wide files (many fields,
# few rows), where memory must follow the values rather than the fields.
#   bench/detect/run.sh [BUILD_DIR] [DATA_DIR] [ROWS]
# Generates the seeded catalogue (1,000,000 rows by default) as CSV and as
# JSON Lines in DATA_DIR, then times each run under /usr/bin/time -v: wall
# time, MB/s (10^6 bytes of input per wall second), CPU time (user + system,
# which stays meaningful on a shared machine) with its MB/s, and peak memory
# (maximum resident set size). ostcli runs twice per file: on one CPU (taskset, so it
# samples on one thread) and on all CPUs (a second sampling thread); the two
# schema documents and tables must be identical. The readers alone
# (build/bench/readers/readers_bench) then read the same files on one core,
# so that the cost of sampling and classification shows apart from that of
# reading. Miller (Debian package miller) is skipped when not installed.
set -euo pipefail
build=${1:-build}
data=${2:-/tmp/ostcli-bench-detect}
rows=${3:-1000000}
gen=$build/bench/gen/gen_products
ostcli=$(realpath "$build/src/cli/ostcli")
mkdir -p "$data"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# The schema group runs with an active profile; detect never calls the service.
HOME=$home "$ostcli" init -project bench -collection bench -creds bench,bench -profile bench > /dev/null

make_file() {  # generator-format ext
  local f="$data/products-$rows.$2"
  [ -s "$f" ] || "$gen" --format "$1" --rows "$rows" --seed 1 --out "$f"
  echo "$f"
}

# run LABEL FILE CMD...: prints one line of figures; the command's standard
# output and error go to $data/LABEL.out and .err.
run() {
  local label=$1 file=$2
  shift 2
  local size wall rss secs cpu
  size=$(stat -L -c %s "$file")
  /usr/bin/time -v -o "$data/$label.time" "$@" > "$data/$label.out" 2> "$data/$label.err"
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$data/$label.time")
  rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$data/$label.time")
  secs=$(awk -v w="$wall" 'BEGIN { n = split(w, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }')
  cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { print s }' "$data/$label.time")
  printf '%-28s %6.2f s  %7.1f MB/s  %6.2f s  %7.1f MB/s  %7.0f MiB\n' "$label" "$secs" \
    "$(awk -v b="$size" -v s="$secs" 'BEGIN { print b / 1e6 / s }')" "$cpu" \
    "$(awk -v b="$size" -v s="$cpu" 'BEGIN { print b / 1e6 / s }')" \
    "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')"
}

csv=$(make_file csv csv)
jsonl=$(make_file jsonl jsonl)
cat "$csv" "$jsonl" > /dev/null  # warm the page cache for everyone alike

echo "== $rows rows: CSV $(($(stat -L -c %s "$csv") / 1000000)) MB, JSON Lines $(($(stat -L -c %s "$jsonl") / 1000000)) MB"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; cpu = user + system time, MB/s by it too"
printf '%-28s %8s  %12s  %8s  %12s  %11s\n' run wall throughput cpu "cpu MB/s" "peak memory"
HOME=$home run ostcli-csv-1-thread "$csv" taskset -c 0 "$ostcli" schema detect "$csv"
HOME=$home run ostcli-csv "$csv" "$ostcli" schema detect "$csv"
HOME=$home run ostcli-jsonl-1-thread "$jsonl" taskset -c 0 "$ostcli" schema detect "$jsonl" -format jsonl
HOME=$home run ostcli-jsonl "$jsonl" "$ostcli" schema detect "$jsonl" -format jsonl

# The readers alone on the same files and core (bench/readers' tool, best of
# three), beside the one-thread detection above: the difference is what
# sampling and classification cost.
reader_bench=$build/bench/readers/readers_bench
if [ -x "$reader_bench" ]; then
  echo "== detection beside reading alone (one core; MB/s by cpu time)"
  printf '%-6s %12s  %12s  %14s  %18s\n' file "read cpu" "detect cpu" "sampling cpu" "sampling alone"
  for f in csv jsonl; do
    file=$csv
    [ "$f" = jsonl ] && file=$jsonl
    read_cpu=$(taskset -c 0 "$reader_bench" "$f" "$file" | sed -n 's/.*cpu_seconds=\([0-9.]*\).*/\1/p')
    detect_cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { print s }' "$data/ostcli-$f-1-thread.time")
    size=$(stat -L -c %s "$file")
    awk -v f="$f" -v r="$read_cpu" -v d="$detect_cpu" -v b="$size" 'BEGIN {
      s = d - r
      printf "%-6s %5.2f s %4.0f MB/s  %5.2f s %4.0f MB/s  %8.2f s  %13.0f MB/s\n", f, r, b / 1e6 / r, d, b / 1e6 / d, s, (s > 0 ? b / 1e6 / s : 0)
    }'
  done
else
  echo "readers_bench not built ($reader_bench): reading alone skipped"
fi
mlr=${MLR:-mlr}  # MLR=none skips Miller (minutes on a busy machine)
if command -v "$mlr" > /dev/null; then
  run mlr-csv-summary "$csv" "$mlr" --icsv --ojson summary "$csv"
  run mlr-jsonl-summary "$jsonl" "$mlr" --ijsonl --ojson summary "$jsonl"
else
  echo "Miller ($mlr) not installed: its runs skipped"
fi

# make_wide COLUMNS ROWS: a CSV of small integers, COLUMNS fields wide.
make_wide() {
  local f="$data/wide-$1x$2.csv"
  [ -s "$f" ] || awk -v c="$1" -v r="$2" 'BEGIN {
    for (i = 0; i < c; i++) printf "%sc%d", (i ? "," : ""), i
    print ""
    for (j = 1; j <= r; j++) {
      for (i = 0; i < c; i++) printf "%s%d", (i ? "," : ""), (i * 31 + j * 7) % 1000
      print ""
    }
  }' > "$f"
  echo "$f"
}
for shape in 40000x2 2000x10000; do
  wide=$(make_wide "${shape%x*}" "${shape#*x}")
  echo "== wide CSV: ${shape%x*} columns x ${shape#*x} rows, $(($(stat -L -c %s "$wide") / 1000)) kB"
  HOME=$home run "ostcli-wide-$shape" "$wide" "$ostcli" schema detect "$wide"
done

for f in csv jsonl; do
  if ! cmp -s "$data/ostcli-$f-1-thread.out" "$data/ostcli-$f.out" ||
     ! cmp -s "$data/ostcli-$f-1-thread.err" "$data/ostcli-$f.err"; then
    echo "MISMATCH: one and two sampling threads disagree on $f" >&2
    exit 1
  fi
done
echo "one and two sampling threads: identical outputs"
