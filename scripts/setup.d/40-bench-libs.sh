#!/usr/bin/env bash
# Google Benchmark for the benchmarks under bench/ (built with -DBO_BENCH=ON).
# Idempotent: installs only when the package is missing.
set -euo pipefail

if dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q 'install ok installed'; then
  exit 0
fi
echo "setup: installing libbenchmark-dev"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends libbenchmark-dev
