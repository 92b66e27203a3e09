#!/usr/bin/env bash
# wrk, the HTTP load generator of the benchmarks. Idempotent.
set -euo pipefail
if ! command -v wrk >/dev/null 2>&1; then
  echo "setup: installing wrk"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends wrk
fi
