#!/usr/bin/env bash
# Startup time of ostcli, side by side with /bin/true in one run: the
# offline words `ostcli version` and `ostcli config get` (with an active
# profile), which ostcli runs itself, and `ostcli schema` (a command group's
# usage, no call), which it hands over to ostcli-service: measured through
# ostcli and straight from ostcli-service, the difference being the cost of
# the hand-over. Medians, minimums and the ratio to /bin/true.
#   bench/startup/run.sh [path/to/ostcli] [runs]
#   BASELINE=path/to/older/ostcli bench/startup/run.sh ...   adds an older build's three commands
# Uses hyperfine when installed, else a timing loop in Python.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=$(realpath "${1:-${BUILD_DIR:-build}/src/cli/ostcli}")
runs=${2:-30}
service=$(dirname "$bin")/ostcli-service
[ -x "$service" ] || service=$(realpath -m "$(dirname "$bin")/../lib/ostcli/ostcli-service")
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# The endpoint is never reached: these commands make no call.
HOME=$home "$bin" init -project bench -collection startup -endpoint 127.0.0.1:9 \
  -creds bench-id,bench-secret -profile bench >/dev/null

cmds=("/bin/true" "$bin version" "$bin config get" "$bin schema" "$service schema")
if [ -n "${BASELINE:-}" ]; then
  base=$(realpath "$BASELINE")
  cmds+=("$base version" "$base config get" "$base schema")
fi

shared() { if [ -e "$1" ]; then ldd "$1" 2>/dev/null | grep -c '=>' || true; else echo missing; fi; }
echo "ostcli: $bin ($(shared "$bin") shared libraries; service program $(shared "$service"))"
echo "$runs runs each, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
report='
import json, sys
results = json.load(open(sys.argv[1]))["results"]
floor = results[0]["median"]
for r in results:
    t = sorted(r["times"])
    print("%-64s median %7.2f ms   min %7.2f ms   %5.2fx /bin/true"
          % (r["command"], r["median"] * 1e3, t[0] * 1e3, r["median"] / floor))
'
json=$home/result.json
if command -v hyperfine >/dev/null; then
  # schema without a subcommand exits 1 after its usage: -i keeps it.
  HOME=$home hyperfine -N -i --style none --warmup 5 --runs "$runs" --export-json "$json" "${cmds[@]}" \
    >/dev/null 2>&1
else
  HOME=$home python3 - "$runs" "$json" "${cmds[@]}" <<'PY'
import json, statistics, subprocess, sys, time
runs, out, cmds = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
results = []
for cmd in cmds:
    times = []
    for i in range(runs + 5):
        t0 = time.perf_counter()
        subprocess.run(cmd.split(), stdout=subprocess.DEVNULL)
        if i >= 5:
            times.append(time.perf_counter() - t0)
    results.append({"command": cmd, "median": statistics.median(times), "times": times})
json.dump({"results": results}, open(out, "w"))
PY
fi
python3 -c "$report" "$json"
