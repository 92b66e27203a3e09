#!/usr/bin/env bash
# HTTP throughput of the frame against two peers serving the same bytes, in one run:
#   ours   build-bench/frame_bench_server: the real application, login gate and JSON reply
#   nginx  Debian's nginx serving the reply and the gzip'd script as files (the practical limit)
#   go     a standard-library net/http server doing the same work as our gated route
# Each server gets core 0 and wrk core 1. Prints requests/s, the ratios, our idle memory and
# our memory before and after a million requests (BO_BENCH_SOAK) of the gated route.
#
# usage: bench/http_bench.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
secs=${1:-10}
conns=${2:-32}
work=$(mktemp -d /tmp/bo-http-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for tool in wrk nginx taskset go; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup installs it)"; exit 1; }
done

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBO_BENCH=ON -DBO_TESTS=OFF >/dev/null
cmake --build build-bench --target frame_bench_server -- -j"$(nproc)" >/dev/null
(cd bench/go_baseline && GOFLAGS=-mod=mod go build -o "$work/go_baseline" .)

# The same script bytes everywhere: the vendor copy of jQuery, compressed once at best level.
mkdir -p "$work/static/js" "$work/static/front" "$work/out" "$work/ours/js"
cp web/res/vendor/jquery/jquery.min.js "$work/static/js/bench.js"
cp web/res/vendor/jquery/jquery.min.js "$work/ours/js/bench.js"
gzip -9 -k -n "$work/static/js/bench.js"

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: nothing answers on port $1"; exit 1
}

# Ours gets a static folder of its own: the reply file written for nginx below must not turn
# the gated route into a static file.
taskset -c 0 build-bench/frame_bench_server 18080 "$work/ours" "$work/out" >"$work/ours.log" 2>&1 &
pids+=($!)
ours_pid=$!
wait_port 18080
session=$(cat "$work/out/session")
cp "$work/out/reply.json" "$work/static/front/bench"
sleep 1
idle_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$ours_pid/status")

# nginx's workers run as another user: the folder mktemp made is private to us.
chmod -R a+rX "$work"

cat >"$work/nginx.conf" <<NGINX
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { application/json json; text/javascript js; }
  server {
    listen 127.0.0.1:18081;
    root $work/static;
    location = /front/bench { default_type application/json; }
    location /js/ { gzip_static on; }
  }
}
NGINX
taskset -c 0 nginx -c "$work/nginx.conf" -p "$work" >"$work/nginx.log" 2>&1 &
pids+=($!)
wait_port 18081

GOMAXPROCS=1 taskset -c 0 "$work/go_baseline" -addr 127.0.0.1:18082 -json "$work/out/reply.json" \
  -js "$work/static/js/bench.js.gz" -session "$session" >"$work/go.log" 2>&1 &
pids+=($!)
wait_port 18082

rate() {  # port path [headers...]
  local port=$1 path=$2
  shift 2
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  taskset -c 1 wrk -t1 -c"$conns" -d"${secs}s" "${args[@]}" "http://127.0.0.1:$port$path" |
    awk '/^Requests\/sec/ {print $2}'
}

cookie="Cookie: SESSIONID=$session"
# Every server must give the same bytes with status 200, or the figures compare nothing.
for port in 18080 18081 18082; do
  for row in "/front/bench|$cookie" "/js/bench.js|Accept-Encoding: gzip"; do
    IFS='|' read -r path header <<<"$row"
    got=$(curl -s -H "$header" -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port$path")
    echo "check :$port$path -> $got"
    [ "${got%% *}" = 200 ] || { echo "bench: :$port$path answered ${got%% *}"; exit 1; }
  done
done

gz="Accept-Encoding: gzip"
printf '%-28s %12s %12s %12s %10s %10s\n' "route" "ours" "nginx" "go" "ours/nginx" "ours/go"
for row in "gated JSON|/front/bench|$cookie" "gzip'd script|/js/bench.js|$gz"; do
  IFS='|' read -r name path header <<<"$row"
  o=$(rate 18080 "$path" "$header")
  n=$(rate 18081 "$path" "$header")
  g=$(rate 18082 "$path" "$header")
  printf '%-28s %12.0f %12.0f %12.0f %10.2f %10.2f\n' "$name" "$o" "$n" "$g" \
    "$(echo "$o / $n" | bc -l)" "$(echo "$o / $g" | bc -l)"
done
echo "idle resident memory of ours: $((idle_kb / 1024)) MB ($idle_kb kB)"
echo "after load: $(awk '/^VmRSS/ {print $2}' "/proc/$ours_pid/status") kB"

# Memory over a million requests of the gated route, from a warm start: it must stay flat.
soak=${BO_BENCH_SOAK:-1000000}
before_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$ours_pid/status")
per_sec=$(rate 18080 /front/bench "$cookie")
soak_secs=$(echo "$soak / $per_sec + 2" | bc)
done_reqs=$(taskset -c 1 wrk -t1 -c"$conns" -d"${soak_secs}s" -H "$cookie" \
  "http://127.0.0.1:18080/front/bench" | awk '/requests in/ {print $1}')
after_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$ours_pid/status")
printf 'soak: %s requests in %ss; resident %s kB -> %s kB (%+.1f %%)\n' "$done_reqs" "$soak_secs" \
  "$before_kb" "$after_kb" "$(echo "($after_kb - $before_kb) * 100 / $before_kb" | bc -l)"
