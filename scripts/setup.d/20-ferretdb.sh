#!/usr/bin/env bash
# Builds the FerretDB server of the test stack (tools/ferretdb) from the Go
# module proxy. Idempotent: rebuilds only when the sources changed.
set -euo pipefail
cd "$(dirname "$0")/../../tools/ferretdb"

bin=bin/ferretdb-bo
stamp=bin/.sources.sha256

go=$(command -v go || true)
[ -n "$go" ] || go=/usr/local/go/bin/go
if [ ! -x "$go" ]; then
  echo "setup: Go toolchain not found (need go >= 1.24 on PATH or in /usr/local/go)" >&2
  exit 1
fi

want=$(cat go.mod go.sum ./*.go | sha256sum | cut -d' ' -f1)
if [ -x "$bin" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi

echo "setup: building FerretDB ($bin)"
mkdir -p bin
# -p 2: the machines have two cores shared with other work.
GOTOOLCHAIN=local GOFLAGS=-mod=readonly CGO_ENABLED=0 \
  "$go" build -p 2 -trimpath -o "$bin.tmp" .
mv -f "$bin.tmp" "$bin"
echo "$want" > "$stamp"
