#!/usr/bin/env bash
# Builds the test OpenSearch launcher and gathers its runtime jars in target/lib.
# A no-op when nothing it is built from has changed since the last build.
set -euo pipefail
cd "$(dirname "$0")"

stamp=target/.build-stamp
sum=$( { sha256sum pom.xml build.sh; find src -type f -print0 | sort -z | xargs -0 sha256sum; } | sha256sum | cut -d' ' -f1)

if [[ -f $stamp && $(cat "$stamp") == "$sum" && -f target/opensearch-launcher-1.jar && -d target/lib ]]; then
    exit 0
fi

echo "setup: building the test OpenSearch launcher (tools/opensearch; first build fetches ~50 MB of jars)"
rm -rf target/lib  # drop jars of versions no longer in the pom
mvn -q -B -Dstyle.color=never package dependency:copy-dependencies
echo "$sum" > "$stamp"
