#!/usr/bin/env bash
# Starts a throwaway node, runs the REST calls the server relies on against it,
# then stops it with SIGTERM and checks that it is really gone.
# Usage: smoke.sh [HTTP_PORT [TRANSPORT_PORT]]   (needs build.sh to have run)
set -uo pipefail
dir=$(cd "$(dirname "$0")" && pwd)
http=${1:-39200}
transport=${2:-39300}
base=http://127.0.0.1:$http
home=$(mktemp -d /tmp/opensearch-smoke.XXXXXX)
pid=

cleanup() {
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid"
        wait "$pid" 2>/dev/null
    fi
    rm -rf "$home"
}
trap cleanup EXIT

if curl -s -o /dev/null "$base/"; then
    echo "smoke: port $http is already answering; pick free ports" >&2
    exit 1
fi

"$dir/run.sh" "$home" "$http" "$transport" >"$home/console.log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
    curl -s -o /dev/null "$base/" && break
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "smoke: node died during start-up:" >&2
        tail -n 30 "$home/console.log" >&2
        exit 1
    fi
    sleep 0.2
done

passed=0
failed=0
# check NAME METHOD PATH BODY STATUS REGEX: the response must have that HTTP
# status and its body must match the extended regex.
check() {
    local name=$1 method=$2 path=$3 body=$4 want_status=$5 want=$6 out status
    out=$(curl -s -w '\n%{http_code}' -X "$method" -H 'Content-Type: application/json' \
        ${body:+--data-binary "$body"} "$base$path")
    status=${out##*$'\n'}
    out=${out%$'\n'*}
    if [[ $status == "$want_status" ]] && grep -Eq -- "$want" <<<"$out"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL $name: $method $path -> $status $out" >&2
    fi
}

idx=smoke
mapping='{"settings":{"analysis":{"analyzer":{"folded":{"tokenizer":"standard","filter":["lowercase","asciifolding","porter_stem"]}}}},
 "mappings":{"properties":{"title":{"type":"text","analyzer":"folded"},"body":{"type":"text"},"tag":{"type":"keyword"},"views":{"type":"integer"}}}}'

check "root"             GET    /                           ''  200 '"number" : "2\.19\.6"'
check "create index"     PUT    /$idx                       "$mapping" 200 '"acknowledged":true'
check "green, no replica" GET   "/_cluster/health/$idx?wait_for_status=green&timeout=30s" '' 200 '"status":"green"'
check "index doc 1"      PUT    "/$idx/_doc/1?refresh=true" '{"title":"Café opening hours","body":"The cafe opens at nine in the morning","tag":"news","views":1}' 201 '"result":"created"'
check "index doc 2"      PUT    "/$idx/_doc/2?refresh=true" '{"title":"Running the back office","body":"Operators run reports every morning","tag":"ops","views":5}' 201 '"result":"created"'
check "index doc 3"      PUT    "/$idx/_doc/3?refresh=true" '{"title":"Old draft","body":"to be removed","tag":"draft","views":0}' 201 '"result":"created"'
check "reindex doc 3"    PUT    "/$idx/_doc/3?refresh=true" '{"title":"Old draft","body":"to be removed","tag":"draft","views":0}' 200 '"result":"updated"'
check "get doc"          GET    "/$idx/_doc/1"              ''  200 '"found":true'
check "missing doc"      GET    "/$idx/_doc/404"            ''  404 '"found":false'
check "search+highlight" POST   "/$idx/_search"             '{"query":{"multi_match":{"query":"cafe morning","fields":["title^2","body"]}},"highlight":{"fields":{"title":{},"body":{}}}}' \
                                                                200 '"hits":\{"total":\{"value":2.*"_id":"1".*<em>Café</em>'
check "stemmed match"    POST   "/$idx/_search"             '{"query":{"match":{"title":"runs"}},"highlight":{"pre_tags":["<b>"],"post_tags":["</b>"],"fields":{"title":{}}}}' \
                                                                200 '<b>Running</b>'
check "count all"        GET    "/$idx/_count"              ''  200 '"count":3'
check "count by query"   POST   "/$idx/_count"              '{"query":{"term":{"tag":"ops"}}}' 200 '"count":1'
check "partial update"   POST   "/$idx/_update/2?refresh=true" '{"doc":{"tag":"operations"}}' 200 '"result":"updated"'
check "painless update"  POST   "/$idx/_update/2?refresh=true" '{"script":{"lang":"painless","source":"ctx._source.views += params.n","params":{"n":10}}}' 200 '"result":"updated"'
check "update applied"   GET    "/$idx/_doc/2"              ''  200 '"tag":"operations","views":15'
check "scripted noop"    POST   "/$idx/_update/1"           '{"script":{"source":"if (ctx._source.views < 100) { ctx.op = \"noop\" }"}}' 200 '"result":"noop"'
check "update missing"   POST   "/$idx/_update/404"         '{"doc":{"tag":"x"}}' 404 'document_missing_exception'
check "delete by query"  POST   "/$idx/_delete_by_query?refresh=true" '{"query":{"term":{"tag":"draft"}}}' 200 '"deleted":1'
check "update by query"  POST   "/$idx/_update_by_query?refresh=true" '{"query":{"match_all":{}},"script":{"source":"ctx._source.seen = true"}}' 200 '"updated":2'
check "delete doc"       DELETE "/$idx/_doc/1?refresh=true" ''  200 '"result":"deleted"'
check "delete again"     DELETE "/$idx/_doc/1?refresh=true" ''  404 '"result":"not_found"'
check "count after"      GET    "/$idx/_count"              ''  200 '"count":1'
check "bad query"        POST   "/$idx/_search"             '{"query":{"nope":{}}}' 400 'parsing_exception'
check "drop index"       DELETE /$idx                       ''  200 '"acknowledged":true'

kill -TERM "$pid"
wait "$pid"
rc=$?
pid=
# 143 = killed by SIGTERM after the shutdown hook closed the node
if [[ $rc == 143 ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL stop: exit $rc" >&2; fi
if ! curl -s -o /dev/null "$base/"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL stop: port $http still answers" >&2; fi
if grep -q '\] closed$' "$home/logs/"*.log; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL stop: no clean close in log" >&2; fi

echo "smoke: $passed passed, $failed failed"
[[ $failed == 0 ]]
