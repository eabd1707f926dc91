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
