#!/usr/bin/env bash
# Rewrites the golden files of the end-to-end suites from the current
# binaries (tests/e2e/golden/); read the diff before committing it.
#   scripts/update-golden.sh [suite-name...]   e.g. scripts/update-golden.sh schema
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
filter=""
if (($#)); then filter="-R e2e_($(IFS='|'; echo "$*"))\$"; fi
OSTCLI_UPDATE_GOLDEN=1 ctest --test-dir "$build" -L e2e $filter --output-on-failure
git status --short tests/e2e/golden
