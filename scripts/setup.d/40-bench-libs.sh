#!/usr/bin/env bash
# Google Benchmark for the measurements under bench/ (cmake -DBO_BENCH=ON). Idempotent.
set -euo pipefail

if ! dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q 'install ok installed'; then
  echo "setup: installing libbenchmark-dev"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libbenchmark-dev
fi
