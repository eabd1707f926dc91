#!/usr/bin/env bash
# Record import and export against ostrel-local.
#   bench/import/run.sh [BUILD_DIR] [DATA_DIR]
# Environment: ROWS (default 100000) rows imported and exported at latency 0;
# SMALL (default 10000) records exported at -latency 20ms; BIG=0 skips the
# 1 GB memory runs.
#
# 1. Imports a generated ROWS-row CSV with 10 workers into an ostrel-local
#    (no added latency): rows per second, and ostcli's own CPU per row
#    (user+sys of the ostcli process / rows).
# 2. Exports that collection with `record export` and `csv export -limit -1`:
#    records per second.
# 3. Imports SMALL rows into a collection of a service with no added latency
#    and into one of a service started with -latency 20ms (each call waits
#    20 ms, as a remote service would), and exports both ways from each.
#    At -latency 20ms the import also runs with -workers 256.
# 4. Peak memory (maximum resident set size) of `record import` over a ~1 GB
#    CSV and a ~1 GB JSON Lines file. So that the whole file goes through in
#    minutes, the collection's only unique field is _id and the files have
#    none: every row is read, converted, handed to a worker and reported as
#    failed, without a service call. Target: under 64 MB.
# 5. The client alone, against fake_service (a service that stores nothing
#    and answers after its -latency without a thread per call), so that the
#    figures are ostcli's and not ostrel-local's: CPU per imported row (target
#    40 us) and per exported record (target 30 us) at latency 0; SMALL rows
#    at -latency 20ms with -workers 256 (target: 2 s), with the most calls the
#    service held at once; and a MILLION-row (default 1,000,000) import with
#    -workers 256: CPU per row and peak memory (target 64 MB). MILLION=0 skips
#    the last.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
fake=$build/bench/import/fake_service
million=${MILLION:-1000000}
data=${2:-/tmp/ostcli-bench-import}
rows=${ROWS:-100000}
small=${SMALL:-10000}
ostcli=${OSTCLI_BIN:-$build/src/cli/ostcli}
server=${OSTREL_LOCAL_BIN:-$build/src/server/ostrel-local}
gen=$build/bench/gen/gen_products
mkdir -p "$data"
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2> /dev/null || true
  [ -z "${fake_pid:-}" ] || kill "$fake_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home
mkdir -p "$HOME"

make_file() {  # format ext rows
  local f="$data/products-$3.$2"
  [ -s "$f" ] || "$gen" --format "$1" --rows "$3" --seed 1 --out "$f"
  echo "$f"
}

start_server() {  # latency
  [ -z "$server_pid" ] || { kill "$server_pid"; wait "$server_pid" 2> /dev/null || true; }
  # Data in memory: the figures are the client's and the protocol's, not
  # those of the service's disk.
  "$server" -listen 127.0.0.1:0 -key bench:secret -latency "$1" > "$work/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q '^export GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=' "$work/server.out" 2> /dev/null && break
    sleep 0.1
  done
  address=$(sed -n 's/^listening on //p' "$work/server.out")
  export "$(grep '^export GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=' "$work/server.out" | cut -d' ' -f2)"
}

use_collection() {  # name
  "$ostcli" init -endpoint "$address" -creds bench,secret -project bench -collection "$1" -profile bench -force > /dev/null
}

new_collection() {  # name schema-json
  use_collection "$1"
  printf '%s' "$2" > "$work/schema.json"
  "$ostcli" schema add "$work/schema.json" > /dev/null
  printf 'type: record\nname: rec\nversion: v1\n' > "$work/rec.yaml"
  "$ostcli" pipeline create -path "$work/rec.yaml" -type record > /dev/null
}

timed() {  # label count command...: wall, CPU and peak RSS of the command
  local label=$1 n=$2
  shift 2
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" > /dev/null 2> "$work/err" || true
  read -r wall user sys rss < <(tail -1 "$work/time")
  awk -v l="$label" -v n="$n" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" 'BEGIN {
    printf "%-34s %8d in %7.2f s  %9.0f /s  ostcli cpu %6.1f us/row  peak RSS %6.1f MB\n",
      l, n, w, n / w, (u + s) * 1e6 / n, r / 1024 }'
}

unique_sku='{"fields":[{"name":"sku","type":"STRING","mode":"UNIQUE"}]}'
csv=$(make_file csv csv "$rows")
echo "== load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"

start_server 0
new_collection big "$unique_sku"
timed "import csv, 10 workers" "$rows" "$ostcli" record import -name rec -file "$csv" -workers 10
tail -1 "$work/err"
timed "record export, latency 0" "$rows" "$ostcli" record export -file "$work/export.jsonl"
timed "csv export -limit -1, latency 0" "$rows" "$ostcli" csv export -field sku -fields title,price -limit -1 \
  -path "$work/export.csv"

small_csv=$(make_file csv csv "$small")
for latency in 0 20ms; do
  start_server "$latency"
  new_collection small "$unique_sku"
  timed "import csv $small rows, latency $latency" "$small" "$ostcli" record import -name rec -file "$small_csv"
  if [ "$latency" = 20ms ]; then
    new_collection small256 "$unique_sku"
    timed "import $small rows, 256 workers, 20ms" "$small" "$ostcli" record import -name rec -file "$small_csv" \
      -workers 256
  fi
  timed "record export, latency $latency" "$small" "$ostcli" record export -file "$work/export.jsonl"
  timed "csv export -limit -1, latency $latency" "$small" "$ostcli" csv export -field sku -limit -1 \
    -path "$work/export.csv"
done

fake_pid=
start_fake() {  # latency records
  stop_fake
  "$fake" -latency "$1" -records "$2" > "$work/fake.out" 2>&1 &
  fake_pid=$!
  for _ in $(seq 100); do
    grep -q '^export GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=' "$work/fake.out" 2> /dev/null && break
    sleep 0.1
  done
  address=$(sed -n 's/^listening on //p' "$work/fake.out")
  export "$(grep '^export GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=' "$work/fake.out" | cut -d' ' -f2)"
  use_collection fake
}
stop_fake() {  # prints the most calls the fake service held at once
  [ -n "$fake_pid" ] || return 0
  kill "$fake_pid"
  wait "$fake_pid" 2> /dev/null || true
  fake_pid=
  sed -n 's/^max calls in flight: /  service: most calls in flight /p' "$work/fake.out"
}

echo "== the client alone, against fake_service (targets: 40 us/row import, 30 us/record export)"
start_fake 0 "$rows"
timed "import csv, 10 workers, latency 0" "$rows" "$ostcli" record import -name rec -file "$csv" -workers 10
timed "record export, latency 0" "$rows" "$ostcli" record export -file "$work/export.jsonl"
timed "csv export -limit -1, latency 0" "$rows" "$ostcli" csv export -field sku -fields title,price -limit -1 \
  -path "$work/export.csv"
start_fake 20ms "$small"
timed "import $small rows, 256 workers, 20ms" "$small" "$ostcli" record import -name rec -file "$small_csv" \
  -workers 256
timed "record export, latency 20ms" "$small" "$ostcli" record export -file "$work/export.jsonl"
timed "csv export, 256 workers, 20ms" "$small" "$ostcli" csv export -field sku -limit -1 -workers 256 \
  -path "$work/export.csv"
stop_fake
if [ "$million" != 0 ]; then
  big_csv=$(make_file csv csv "$million")
  start_fake 0 0
  timed "import $million rows, 256 workers" "$million" "$ostcli" record import -name rec -file "$big_csv" \
    -workers 256
  tail -2 "$work/err"
  stop_fake
fi

[ "${BIG:-1}" = 1 ] || exit 0
echo "== import peak memory over ~1 GB files (rows fail without a call; limit 64 MB)"
start_server 0
new_collection nokey '{"fields":[{"name":"title","type":"STRING"}]}'
for pair in csv:3500000 jsonl:2500000; do
  fmt=${pair%%:*} n=${pair##*:}
  f=$(make_file "$fmt" "$fmt" "$n")
  timed "import $fmt $(($(stat -c %s "$f") / 1000000)) MB" "$n" "$ostcli" record import -name rec -file "$f" -format "$fmt"
  tail -2 "$work/err"
done
