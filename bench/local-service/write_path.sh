#!/usr/bin/env bash
# Loading a real catalogue into ostrel-local the way a user does, end to end:
#   bench/local-service/write_path.sh [BUILD_DIR] [WORK_DIR]
# Environment: FILE, a catalogue to load (CSV, or JSON Lines named .json) (default: Debian's own
# package catalogue from `apt-cache dumpavail`, about 60,000 packages with
# name, version, section, maintainer, size, homepage and summary); SEARCHABLE
# and TRAINING, the pipelines' searchable and training fields (default
# name,summary and name, the package catalogue's); WORKERS (default 16)
# import workers; MEMORY=1 runs the service without -data.
#
# Detects the schema, uploads it, generates the standard pipelines
# (searchable name and summary, training field name), creates the record
# pipeline, then imports the file into a -data service and prints:
#   - the import's time, rows/s, and the CPU of both processes per row;
#   - the server's resident memory after the import;
#   - the database's size against the file's, with the share of each table
#     (its indexes included), read with SQLite's dbstat.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=${2:-/tmp/ostrel-write-path}
ostcli=${OSTCLI_BIN:-$build/src/cli/ostcli}
server=${OSTREL_LOCAL_BIN:-$build/src/server/ostrel-local}
workers=${WORKERS:-16}
rm -rf "$work"
mkdir -p "$work"
cd "$work"

file=${FILE:-}
if [ -z "$file" ]; then
  file=$work/packages.json
  apt-cache dumpavail | python3 -c '
import json, sys
rec = {}
def flush():
    if rec.get("Package"):
        print(json.dumps({"name": rec["Package"], "version": rec.get("Version", ""),
                          "section": rec.get("Section", ""), "maintainer": rec.get("Maintainer", ""),
                          "size": int(rec.get("Installed-Size", "0") or 0),
                          "homepage": rec.get("Homepage", ""), "summary": rec.get("Description", "")}))
for line in sys.stdin:
    line = line.rstrip("\n")
    if not line:
        flush(); rec = {}
    elif not line.startswith(" ") and ":" in line:
        k, v = line.split(":", 1)
        rec.setdefault(k, v.strip())
flush()
' | python3 -c '
import json, sys
seen = set()
for line in sys.stdin:
    r = json.loads(line)
    if r["name"] in seen: continue   # one row per package: the first version listed
    seen.add(r["name"]); sys.stdout.write(line)
' >"$file"
fi
rows=$(wc -l <"$file")
bytes=$(stat -c %s "$file")
echo "catalogue: $file, $rows rows, $bytes bytes"

data_args=(-data "$work/data")
if [ -n "${MEMORY:-}" ]; then data_args=(); fi
"$server" -listen 127.0.0.1:0 -tls-dir "$work/tls" "${data_args[@]}" -key bench:bench-secret >"$work/server.out" 2>"$work/server.err" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
for _ in $(seq 300); do grep -q '^listening on ' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
address=$(sed -n 's/^listening on //p' "$work/server.out")
export HOME=$work GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=$work/tls/ca.pem
"$ostcli" init -endpoint "$address" -project bench -collection catalogue -profile local -creds bench,bench-secret -force >/dev/null
"$ostcli" schema detect "$file" -out schema.json 2>/dev/null
"$ostcli" schema add schema.json
"$ostcli" schema generate-pipelines -path schema.json -searchable-fields "${SEARCHABLE:-name,summary}" \
  -query-training-fields "${TRAINING:-name}" -synonym-model-name catalogue -output pipelines.yaml
awk '/^---$/ { exit } { print }' pipelines.yaml >record.yaml
sed -i '1a name: catalogue\nversion: "1"' record.yaml
"$ostcli" pipeline create -type record -path record.yaml

cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
tick=$(getconf CLK_TCK)
server_before=$(cpu $pid)
start=$(date +%s.%N)
/usr/bin/time -f '%U %S %M' -o "$work/client.time" "$ostcli" record import -name catalogue -file "$file" \
  -workers "$workers" >"$work/import.out" 2>"$work/import.err" || true
end=$(date +%s.%N)
server_after=$(cpu $pid)
tail -n 3 "$work/import.err"
read -r cu cs cmax <"$work/client.time"
python3 - "$rows" "$start" "$end" "$cu" "$cs" "$cmax" "$server_before" "$server_after" "$tick" <<'EOF'
import sys
rows, start, end, cu, cs, cmax, sb, sa, tick = sys.argv[1:]
rows = int(rows); wall = float(end) - float(start)
client = float(cu) + float(cs); srv = (int(sa) - int(sb)) / int(tick)
print(f"import: {wall:.1f} s, {rows / wall:.0f} rows/s")
print(f"client CPU {client:.2f} s ({client / rows * 1e6:.0f} us/row), peak {int(cmax) / 1024:.0f} MB")
print(f"server CPU {srv:.2f} s ({srv / rows * 1e6:.0f} us/row)")
EOF
echo "server resident after the import: $(awk '/VmRSS/ { printf "%.0f MB", $2 / 1024 }' /proc/$pid/status)"
"$ostcli" record count
kill -TERM $pid
wait $pid || true
trap - EXIT

if [ -z "${MEMORY:-}" ]; then
  python3 - "$work/data/ostrel.db" "$bytes" <<'EOF'
import os, sqlite3, sys
db, file_bytes = sys.argv[1], int(sys.argv[2])
size = os.path.getsize(db) + (os.path.getsize(db + "-wal") if os.path.exists(db + "-wal") else 0)
c = sqlite3.connect(db)
owner = {name: tbl for name, tbl in c.execute("SELECT name, tbl_name FROM sqlite_master")}
by = {}
for name, used in c.execute("SELECT name, SUM(pgsize) FROM dbstat GROUP BY name"):
    t = owner.get(name, name)
    # FTS5's shadow tables belong to their full-text table.
    for suffix in ("_data", "_idx", "_content", "_docsize", "_config"):
        if t.endswith(suffix) and t[: -len(suffix)] in owner:
            t = t[: -len(suffix)]
    by[t] = by.get(t, 0) + used
print(f"database: {size / 1e6:.1f} MB, {size / file_bytes:.1f} times the file ({file_bytes / 1e6:.1f} MB)")
for t, used in sorted(by.items(), key=lambda x: -x[1]):
    if used * 100 >= size:
        print(f"  {t:24s} {used / 1e6:8.1f} MB  {used * 100 / size:5.1f}%")
EOF
fi
