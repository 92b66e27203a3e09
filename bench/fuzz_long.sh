#!/usr/bin/env bash
# Long fuzzing run: every libFuzzer target of tests/fuzz for SECONDS each (default 1800), the
# targets side by side on the cores. What a run finds is kept in build-fuzz/corpus-long/<target>
# and grows run after run; crash inputs land in build-fuzz/artifacts/. A crash worth keeping goes
# into tests/fuzz/corpus/<target>/ so that the short run of scripts/test replays it.
#   bench/fuzz_long.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-1800}
shift || true
exec python3 tests/fuzz/run.py --seconds "$seconds" --jobs "$(nproc)" \
  --keep build-fuzz/corpus-long "$@"
