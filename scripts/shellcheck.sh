#!/usr/bin/env bash
# Runs shellcheck on every shell script of the project (each *.sh, and .ci/run); exit 0 when
# it finds nothing. The test suite runs it when shellcheck is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t scripts < <(find scripts fuzz bench tests packaging .ci -name '*.sh' -type f 2>/dev/null | sort)
scripts+=(.ci/run)
shellcheck --external-sources "${scripts[@]}"
echo "shellcheck: ${#scripts[@]} scripts, nothing found"
