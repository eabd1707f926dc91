#!/usr/bin/env bash
# Reader throughput and streaming memory.
#   bench/readers/run.sh [BUILD_DIR] [DATA_DIR] [ROWS]
# Generates seeded product files (1,000,000 rows by default) in DATA_DIR,
# prints `cat FILE > /dev/null` (warm) next to each reader's MB/s, then reads
# a ~1 GB CSV and a ~1 GB JSON Lines file under /usr/bin/time -v and checks
# that peak memory (maximum resident set size) stays under 64 MB.
set -euo pipefail
build=${1:-build}
data=${2:-/tmp/ostcli-bench-readers}
rows=${3:-1000000}
gen=$build/bench/gen/gen_products
bench=$build/bench/readers/readers_bench
mkdir -p "$data"

make_file() {  # format ext rows
  local f="$data/products-$3.$2"
  [ -s "$f" ] || "$gen" --format "$1" --rows "$3" --seed 1 --out "$f"
  echo "$f"
}

cat_mbs() {  # file: best of three warm runs
  local size best=0
  size=$(stat -L -c %s "$1")
  cat "$1" > /dev/null
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s%N)
    cat "$1" > /dev/null
    t1=$(date +%s%N)
    best=$(awk -v s="$size" -v ns=$((t1 - t0)) -v b="$best" 'BEGIN { m = s / (ns / 1e9) / 1e6; print (m > b ? m : b) }')
  done
  printf '%.0f' "$best"
}

echo "== throughput, $rows rows (MB = 10^6 bytes; cpu_MB/s uses the process's CPU time)"
for pair in csv:csv tsv:tsv pipe:pipe json:json jsonl:jsonl gpf:atom; do
  fmt=${pair%%:*} gen_fmt=${pair##*:}
  f=$(make_file "$gen_fmt" "$gen_fmt" "$rows")
  printf '%-6s %5d MB  cat=%s MB/s  ' "$fmt" $(($(stat -L -c %s "$f") / 1000000)) "$(cat_mbs "$f")"
  "$bench" "$fmt" "$f"
done

echo "== streaming memory (limit 64 MB)"
for pair in csv:3500000 jsonl:2500000; do
  fmt=${pair%%:*} n=${pair##*:}
  f=$(make_file "$fmt" "$fmt" "$n")
  rss=$( { /usr/bin/time -v "$bench" "$fmt" "$f" --repeat 1 > /dev/null; } 2>&1 | awk -F': ' '/Maximum resident set size/ { print $2 }')
  verdict=ok
  [ "$rss" -lt 65536 ] || verdict=OVER
  printf '%-6s %5d MB  peak RSS %d KB  %s\n' "$fmt" $(($(stat -L -c %s "$f") / 1000000)) "$rss" "$verdict"
done
