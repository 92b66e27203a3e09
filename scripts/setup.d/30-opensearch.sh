#!/usr/bin/env bash
# Test OpenSearch: a JDK and Maven to build the launcher, whose jars come from
# Maven Central (tools/opensearch). Idempotent.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

need=()
command -v javac >/dev/null || need+=(openjdk-17-jdk-headless)
command -v mvn >/dev/null || need+=(maven)
command -v curl >/dev/null || need+=(curl)
if ((${#need[@]})); then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

"$root/tools/opensearch/build.sh"
