#!/usr/bin/env bash
# Front-end libraries from npm into web/res/vendor (git-ignored), and the browser-test driver
# (playwright-core) with Debian's Chromium and a CJK font for readable screenshots.
set -euo pipefail
cd "$(dirname "$0")/../.."

missing=()
for p in chromium chromium-driver fonts-wqy-microhei; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

stamp=node_modules/.bo-installed
if [ ! -f "$stamp" ] || [ package.json -nt "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
  if [ -f package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  else
    npm install --no-audit --no-fund --loglevel=error
  fi
  touch "$stamp"
fi

vendor=web/res/vendor
copy() {  # source target
  mkdir -p "$(dirname "$vendor/$2")"
  cmp -s "node_modules/$1" "$vendor/$2" 2>/dev/null || cp "node_modules/$1" "$vendor/$2"
}
copy jquery/dist/jquery.min.js jquery/jquery.min.js
copy bootstrap/dist/css/bootstrap.min.css bootstrap/bootstrap.min.css
copy bootstrap/dist/js/bootstrap.bundle.min.js bootstrap/bootstrap.bundle.min.js
copy datatables.net/js/dataTables.min.js datatables/dataTables.min.js
copy datatables.net-bs5/js/dataTables.bootstrap5.min.js datatables/dataTables.bootstrap5.min.js
copy datatables.net-bs5/css/dataTables.bootstrap5.min.css datatables/dataTables.bootstrap5.min.css
