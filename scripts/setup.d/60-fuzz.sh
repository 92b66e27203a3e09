#!/usr/bin/env bash
# Clang with libFuzzer and the sanitizer runtimes for tests/fuzz (clang++-16 -fsanitize=fuzzer).
# Debian 12's default clang (14) cannot compile std::source_location with libstdc++ 12; 16 can.
# Idempotent.
set -euo pipefail

missing=()
for p in clang-16 libclang-rt-16-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
