#!/usr/bin/env bash
# Startup time of ostcli: median wall time of `ostcli version` and
# `ostcli config get` (with an active profile) against /bin/true.
#   bench/startup/run.sh [path/to/ostcli] [runs]
# Uses hyperfine when installed, else a timing loop in Python.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=$(realpath "${1:-${BUILD_DIR:-build}/src/cli/ostcli}")
runs=${2:-30}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# The endpoint is never reached: these commands make no call.
HOME=$home "$bin" init -project bench -collection startup -endpoint 127.0.0.1:9 \
  -creds bench-id,bench-secret -profile bench >/dev/null

echo "ostcli: $bin ($(ldd "$bin" | wc -l) shared objects), $runs runs each, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
if command -v hyperfine >/dev/null; then
  json=$home/result.json
  HOME=$home hyperfine -N --style none --warmup 5 --runs "$runs" --export-json "$json" \
    "/bin/true" "$bin version" "$bin config get" >/dev/null
  python3 - "$json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    t = sorted(r["times"])
    print("%-60s median %7.2f ms   min %7.2f ms" % (r["command"], r["median"] * 1e3, t[0] * 1e3))
PY
else
  HOME=$home python3 - "$bin" "$runs" <<'PY'
import statistics, subprocess, sys, time
bin, runs = sys.argv[1], int(sys.argv[2])
for cmd in (["/bin/true"], [bin, "version"], [bin, "config", "get"]):
    times = []
    for i in range(runs + 5):
        t0 = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
        if i >= 5:
            times.append(time.perf_counter() - t0)
    print("%-60s median %7.2f ms   min %7.2f ms" % (" ".join(cmd), statistics.median(times) * 1e3, min(times) * 1e3))
PY
fi
