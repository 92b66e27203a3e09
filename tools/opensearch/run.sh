#!/usr/bin/env bash
# Runs a single-node OpenSearch in the foreground; SIGTERM stops it cleanly.
# Usage: run.sh HOME_DIR HTTP_PORT TRANSPORT_PORT
# Data, logs, config and temp files all live under HOME_DIR (created if missing).
# Extra JVM flags may be given in OPENSEARCH_JAVA_OPTS (e.g. a bigger -Xmx).
set -euo pipefail
if [[ $# -ne 3 ]]; then
    echo "usage: $0 HOME_DIR HTTP_PORT TRANSPORT_PORT" >&2
    exit 2
fi
dir=$(cd "$(dirname "$0")" && pwd)
if [[ ! -f $dir/target/opensearch-launcher-1.jar || ! -d $dir/target/lib ]]; then
    echo "$0: not built; run $dir/build.sh first" >&2
    exit 1
fi
mkdir -p "$1/tmp"
home=$(cd "$1" && pwd)

# Flags follow the stock jvm.options of the 2.x distribution where they matter
# here (netty, log4j, locale data); the heap is sized for a few small indexes.
exec java \
    -Xms256m -Xmx512m \
    -XX:+UseSerialGC \
    -XX:+ExitOnOutOfMemoryError \
    -Xss1m \
    -Djava.io.tmpdir="$home/tmp" \
    -Djava.awt.headless=true \
    -Dfile.encoding=UTF-8 \
    -Djna.nosys=true \
    -Djna.tmpdir="$home/tmp" \
    -Dio.netty.noUnsafe=true \
    -Dio.netty.noKeySetOptimization=true \
    -Dio.netty.recycler.maxCapacityPerThread=0 \
    -Dio.netty.allocator.numDirectArenas=0 \
    -Dlog4j.shutdownHookEnabled=false \
    -Dlog4j2.disable.jmx=true \
    -Djava.locale.providers=SPI,COMPAT \
    ${OPENSEARCH_JAVA_OPTS:-} \
    -cp "$dir/target/opensearch-launcher-1.jar:$dir/target/lib/*" \
    backoffice.opensearch.Launcher "$home" "$2" "$3"
