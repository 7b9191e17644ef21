#!/usr/bin/env bash
# Random exploration for the property tests (the pytest tests that use hypothesis), apart
# from the test command, which draws the same examples every time.
#   bash scripts/explore.sh [SECONDS] [PYTEST ARGS...]     (default 300 s)
# Repeats runs with the "explore" profile (fresh random examples, more than the test
# command's number) until SECONDS have passed, against the installed module, and reports
# runs and failures. A failure prints the example and a @reproduce_failure blob; Hypothesis's
# example database in build/hypothesis replays it on the next exploration until it is mended.
# PYTHON names the interpreter (default: build/venv/bin/python if scripts/test.sh made one,
# else python3); pelumbra, pytest and hypothesis must be installed there.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_WANTED="${1:-300}"
shift $(( $# > 0 ? 1 : 0 ))
if [ -z "${PYTHON:-}" ]; then
    if [ -x "$ROOT/build/venv/bin/python" ]; then PYTHON="$ROOT/build/venv/bin/python"; else PYTHON=python3; fi
fi

export HYPOTHESIS_PROFILE=explore
export HYPOTHESIS_STORAGE_DIRECTORY="$ROOT/build/hypothesis"
mkdir -p "$HYPOTHESIS_STORAGE_DIRECTORY"
# From an empty directory, so that the installed module is the one tested.
RUN_DIR="$(mktemp -d "${TMPDIR:-/tmp}/pelumbra-explore.XXXXXX")"
trap 'rm -rf "$RUN_DIR"' EXIT
cd "$RUN_DIR"

runs=0
failures=0
start=$SECONDS
while [ $((SECONDS - start)) -lt "$SECONDS_WANTED" ]; do
    runs=$((runs + 1))
    rc=0
    "$PYTHON" -m pytest "$ROOT/tests/python" -m hypothesis -q -p no:cacheprovider "$@" </dev/null || rc=$?
    if [ "$rc" -eq 5 ]; then
        echo "error: no property tests collected" >&2
        exit 1
    elif [ "$rc" -ne 0 ]; then
        failures=$((failures + 1))
    fi
done
echo "explore: $runs runs, $failures failed, $((SECONDS - start)) s"
[ "$failures" -eq 0 ]
