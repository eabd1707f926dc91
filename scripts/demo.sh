#!/usr/bin/env bash
# The whole local tour: sets up and builds the programs, starts ostrel-local
# in memory on a free port with a temporary HOME, then runs the main jobs of
# ostcli on the sample catalogue in examples/, printing each command before
# it runs.
# The server is stopped and the temporary HOME removed however the tour
# ends (a failed step, Ctrl-C); a failed step fails the script.
#
#   scripts/demo.sh                 set up, build, run the tour
#   DEMO_NO_SETUP=1 scripts/demo.sh run it on the build as it is
#   OSTCLI_BIN, OSTREL_LOCAL_BIN    binaries to use (default: BUILD_DIR, build)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
# Only the three programs of the tour are built; scripts/test.sh builds the
# rest in the same folder.
if [ -z "${DEMO_NO_SETUP:-}" ]; then scripts/setup.sh ostcli ostcli-service ostrel-local; fi
build=${BUILD_DIR:-build}
bin=$(realpath "${OSTCLI_BIN:-$build/src/cli/ostcli}")
server=$(realpath "${OSTREL_LOCAL_BIN:-$build/src/server/ostrel-local}")

home=$(mktemp -d "${TMPDIR:-/tmp}/ostcli-demo.XXXXXX")
server_pid=
stop() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    # Calls under way finish first; a server that hangs is killed.
    for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The local service: data in memory, TLS material and a fresh key made at
# start. Its first lines say where it listens, which CA to trust, the key.
"$server" -listen 127.0.0.1:0 -tls-dir "$home/tls" >"$home/server.out" 2>"$home/server.err" &
server_pid=$!
for _ in $(seq 300); do
  grep -q '^key: ' "$home/server.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^key: ' "$home/server.out"; then
  echo "demo: ostrel-local did not start:" >&2
  cat "$home/server.out" "$home/server.err" >&2
  exit 1
fi
address=$(sed -n 's/^listening on //p' "$home/server.out")
read -r key_id key_secret < <(sed -n 's/^key: //p' "$home/server.out")
export GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=$home/tls/ca.pem
export HOME=$home
echo "ostrel-local is listening on $address (in memory; HOME is $home)"

# Each step prints its command line, then runs it, from the temporary HOME.
cd "$home"
ln -s "$repo/examples" examples
ostcli() { "$bin" "$@"; }
show() {
  local line='$' a
  for a in "$@"; do
    if [[ $a =~ ^[][A-Za-z0-9_./:,=@+-]+$ ]]; then line+=" $a"; else line+=" '${a//\'/\'\\\'\'}'"; fi
  done
  printf '\n%s\n' "$line"
}
step() { show "$@"; "$@"; }

# A profile for the local service (init never echoes the secret).
show ostcli init -endpoint "$address" -project demo -collection products -profile local \
  -creds "$key_id,<secret>" -force
ostcli init -endpoint "$address" -project demo -collection products -profile local \
  -creds "$key_id,$key_secret" -force

# Schema: detect it from the catalogue (statistics on standard error),
# upload it.
step ostcli schema detect examples/products.csv -out schema.json
step ostcli schema add schema.json

# The standard record, query and autocomplete pipelines, one file of three
# documents; each gets a name and a version right after its type, then is
# created.
step ostcli schema generate-pipelines -path schema.json -searchable-fields title,brand \
  -query-training-fields title -synonym-model-name products -output pipelines.yaml
step awk 'BEGIN { split("record query autocomplete", f) } /^---$/ { n++; next } { print > (f[n + 1] ".yaml") }' \
  pipelines.yaml
step sed -i '1a name: products\nversion: "1"' record.yaml query.yaml
step sed -i '2a version: "1"' autocomplete.yaml
step ostcli pipeline create -type record -path record.yaml
step ostcli pipeline create -path query.yaml
step ostcli pipeline create -path autocomplete.yaml
step ostcli pipeline list
step ostcli pipeline list -type record

# Records through the record pipeline, then searches through the query one.
step ostcli record import -name products -file examples/products.csv
step ostcli record count
step ostcli pipeline query -name products \
  -inputs '{"q": "northwind", "filter": "price < 200", "fields": "sku,title,brand,price"}'
step ostcli pipeline query -name products -format json \
  -inputs '{"q": "chair", "filter": "price < 300", "fields": "sku,title", "resultsPerPage": "1"}'

# An experiment: the same search through the query pipeline with the brand
# boost raised from 0.5 to 4, run from the local file without storing it.
show sed 's/constant: "0.5000"/constant: "4.0000"/' query.yaml '>' experiment.yaml
sed 's/constant: "0.5000"/constant: "4.0000"/' query.yaml >experiment.yaml
step ostcli pipeline experiment -path experiment.yaml \
  -inputs '{"q": "northwind", "filter": "price < 200", "fields": "sku,title,brand,price"}'

# One record, and all of them as JSON Lines.
step ostcli record get -field sku -value HOM-1001
step ostcli record export -file export/products.jsonl
step head -n 2 export/products.jsonl
echo
echo "demo: done; ostrel-local is stopped and $home removed on exit"
