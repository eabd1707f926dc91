#!/usr/bin/env bash
# The main job on local data: sets up, then shows what ostcli makes of the
# sample catalogue in examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
bin=${BUILD_DIR:-build}/src/cli/ostcli
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home "$bin" init -project demo -collection products -creds demo-id,demo-secret -profile demo
HOME=$home "$bin" version
# Detect a schema from the sample catalogue: the statistics table goes to
# standard error, the schema document to a file; then summarise the document.
schema=$home/products-schema.json
HOME=$home "$bin" schema detect examples/products.csv -out "$schema"
cat "$schema"
HOME=$home "$bin" schema stats "$schema"
