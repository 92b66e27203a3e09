#!/usr/bin/env python3
"""Memory of parallel attachment fetches: N repairs at once, each fetching one file of SIZE MB
from a local web host and storing it in the object store, against build/backoffice (or
$BO_BACKOFFICE_BIN, to measure another build the same way).

    BO_STACK_DIR=... .venv/bin/python bench/fetch_bench.py [--parallel 18] [--size-mb 60]

The server runs against the local stack (MongoDB for the records, the rest for start-up; the
stack must be up). The web host is tools/standins/web_host.py (/big streams its body); the object
store is a sink of this script that reads each PUT in pieces, checks its Content-MD5 and keeps
nothing, so that neither peer holds the files. The figures are the server's resident memory
(VmRSS) when idle, its peak during the burst (sampled every 20 ms, and the kernel's high-water
mark VmHWM) and the difference.
"""

import argparse
import base64
import hashlib
import importlib.util
import json
import secrets
import shutil
import socket
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pymongo
import requests
from bson import ObjectId

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))

import conftest as harness  # noqa: E402


def load_web_host():
    spec = importlib.util.spec_from_file_location(
        "standins_web_host", ROOT / "tools" / "standins" / "web_host.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class _Sink(BaseHTTPRequestHandler):
    """An object store that takes any PUT, reads it in pieces and keeps nothing."""

    def log_message(self, format, *args):
        pass

    def do_PUT(self):
        left = int(self.headers.get("Content-Length", "0"))
        md5 = hashlib.md5()
        while left > 0:
            piece = self.rfile.read(min(left, 1 << 16))
            if not piece:
                break
            md5.update(piece)
            left -= len(piece)
        given = self.headers.get("Content-MD5", "")
        ok = left == 0 and base64.b64decode(given or "") == md5.digest()
        with self.server.lock:
            self.server.puts.append(ok)
        self.send_response(200 if ok else 400)
        self.send_header("Content-Length", "0")
        self.end_headers()


def start_sink():
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Sink)
    server.daemon_threads = True
    server.lock = threading.Lock()
    server.puts = []
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def rss_kb(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Sampler:
    """The peak VmRSS of a process while running."""

    def __init__(self, pid):
        self.pid, self.peak, self.running = pid, 0, True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.peak = max(self.peak, rss_kb(self.pid))
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--parallel", type=int, default=18)
    parser.add_argument("--size-mb", type=int, default=60)
    args = parser.parse_args()
    size = args.size_mb * 1000 * 1000

    printed = harness._stack("env", 60)
    if printed.returncode != 0:
        sys.exit("bench: the local stack is not up (scripts/stack start)")
    stack = harness.Stack(harness._parse_env(printed.stdout))
    names = harness.Names("bench_" + secrets.token_hex(3))
    mongo = pymongo.MongoClient(stack.mongo_uri, serverSelectionTimeoutMS=10000)
    es = harness.SearchIndex(stack.es)
    web = load_web_host().WebHost("127.0.0.1").start()
    sink = start_sink()
    workdir = Path(tempfile.mkdtemp(prefix="bo-fetch-bench-"))
    server = None
    try:
        config = harness.backoffice_config(stack, names, harness.free_port(),
                                           harness.free_port(socket.SOCK_DGRAM))
        config["oss_endpoint"] = "127.0.0.1:%d" % sink.server_address[1]
        server = harness.start_backoffice(workdir, config)
        operator = harness.add_operator(mongo, names, config,
                                        f"bench-{secrets.token_hex(4)}@example.com",
                                        "Pw-" + harness.random_key(10))
        login = requests.post(server.url + "/", data={"email": operator.email,
                                                      "pwd": operator.password}, timeout=30)
        assert login.json().get("checked") is True, login.text
        cookies = login.cookies
        ids = [str(mongo[names.vt]["bidding"].insert_one({"title": f"bench {i}"}).inserted_id)
               for i in range(args.parallel)]
        time.sleep(2)
        idle = rss_kb(server.process.pid)

        replies = [None] * args.parallel

        def repair(i):
            url = f"{web.base}/big/file{i}.bin?size={size}&n={ObjectId()}"
            files = json.dumps([{"filename": f"file{i}.bin", "org_url": url}])
            reply = requests.post(server.url + "/service/vt/repair/upfile", cookies=cookies,
                                  data={"identity": ids[i], "isCover": "false", "files": files},
                                  files=[("_", ("", b"", "application/octet-stream"))],
                                  timeout=900)
            replies[i] = reply.json() if reply.status_code == 200 else reply.status_code

        sampler = Sampler(server.process.pid)
        started = time.monotonic()
        workers = [threading.Thread(target=repair, args=(i,)) for i in range(args.parallel)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        took = time.monotonic() - started
        peak = max(sampler.stop(), rss_kb(server.process.pid, "VmHWM"))
        ok = sum(1 for r in replies if r == {"rep": True})
        stored = sum(1 for p in sink.puts if p)
        print(f"binary      {harness.backoffice_binary()}")
        print(f"fetches     {args.parallel} x {args.size_mb} MB in parallel, {took:.1f} s; "
              f"{ok} answered rep true, {stored} stored intact")
        print(f"idle RSS    {idle / 1024:.0f} MB")
        print(f"peak RSS    {peak / 1024:.0f} MB")
        print(f"added       {(peak - idle) / 1024:.0f} MB")
        if ok != args.parallel:
            print("replies:", replies)
            return 1
        return 0
    finally:
        if server is not None:
            server.stop()
        harness._drop_module_data(mongo, es, names)
        mongo.close()
        web.stop()
        sink.shutdown()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
