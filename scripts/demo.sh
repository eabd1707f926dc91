#!/usr/bin/env bash
# The main job on local data: sets up, then shows what ostcli makes of the
# sample catalogue in examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
bin=${BUILD_DIR:-build}/src/cli/ostcli
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home "$bin" init -project demo -collection products -creds demo-id,demo-secret -profile demo </dev/null
HOME=$home "$bin" version
# Detect a schema from the sample catalogue: the statistics table goes to
# standard error, the schema document to a file; then summarise the document.
schema=$home/products-schema.json
HOME=$home "$bin" schema detect examples/products.csv -out "$schema"
cat "$schema"
HOME=$home "$bin" schema stats "$schema"
# Generate the standard record, query and autocomplete pipelines from it.
HOME=$home "$bin" schema generate-pipelines -path "$schema" -searchable-fields title,brand \
  -output "$home/pipelines.yaml"
head -n 20 "$home/pipelines.yaml"

# The same profile against the local service: upload the schema and read it back.
server=${BUILD_DIR:-build}/src/server/ostrel-local
"$server" -listen 127.0.0.1:0 -data "$home/data" -key demo-id:demo-secret >"$home/server.out" 2>"$home/server.err" &
server_pid=$!
trap 'kill $server_pid 2>/dev/null; wait $server_pid 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 100); do grep -q '^export ' "$home/server.out" 2>/dev/null && break; sleep 0.1; done
address=$(sed -n 's/^listening on //p' "$home/server.out")
eval "$(grep '^export ' "$home/server.out")"
HOME=$home "$bin" init -project demo -collection products -creds demo-id,demo-secret -endpoint "$address" \
  -profile local >/dev/null
HOME=$home "$bin" schema add "$schema"
HOME=$home "$bin" schema get
