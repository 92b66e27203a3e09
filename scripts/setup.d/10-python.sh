#!/usr/bin/env bash
# Python venv for the integration tests: .venv with the pinned packages of
# tests/integration/requirements.txt. Idempotent: pip runs only when the
# requirements changed since the last successful install or the venv is broken.
set -euo pipefail
cd "$(dirname "$0")/../.."

venv=.venv
req=tests/integration/requirements.txt
stamp=$venv/.requirements.sha256

# Debian's interpreter (python3-venv is a setup package); a python3 earlier
# on PATH (pyenv and the like) may be missing on another machine.
py=/usr/bin/python3
[ -x "$py" ] || py=$(command -v python3)

if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys' 2>/dev/null; then
  echo "setup: creating $venv"
  rm -rf "$venv"
  "$py" -m venv "$venv"
fi

want=$(sha256sum "$req" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] &&
   "$venv/bin/python" -c 'import pytest, requests, pymongo, redis' 2>/dev/null; then
  exit 0
fi

echo "setup: installing Python test packages into $venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$req"
echo "$want" > "$stamp"
