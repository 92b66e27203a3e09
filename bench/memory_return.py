#!/usr/bin/env python3
"""Does memory go back after a burst? The release server (build/backoffice, or
$BO_BACKOFFICE_BIN) runs against the local stack; after its idle figure is taken, bursts of
large logged-in request bodies arrive on many connections at once, and the server's resident
memory (VmRSS) is sampled every second for a minute after each burst.

    eval "$(scripts/stack env)"; .venv/bin/python bench/memory_return.py [--mb 60] [--conns 40]

Prints per burst the peak, the figure after 10, 30 and 60 seconds, and how long until it was
back within --slack MB (default 40) of idle.
"""

import argparse
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))

import conftest  # noqa: E402  (the integration suite's server and store helpers)
import pymongo  # noqa: E402
import requests  # noqa: E402


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def post_body(url, cookie, path, size):
    """One POST of `size` bytes of urlencoded form, sent in pieces as a client would."""
    host, port = url.split("//", 1)[1].split(":")
    head = (f"POST {path} HTTP/1.1\r\nHost: {host}:{port}\r\nCookie: {cookie}\r\n"
            f"Content-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {size}\r\nConnection: close\r\n\r\n").encode()
    chunk = b"data=" + b"x" * (1 << 20)
    with socket.create_connection((host, int(port)), timeout=120) as s:
        s.sendall(head)
        sent = 0
        while sent < size:
            piece = chunk[: min(len(chunk), size - sent)]
            s.sendall(piece)
            sent += len(piece)
        try:
            s.recv(4096)
        except OSError:
            pass


def burst(server, cookie, path, conns, size):
    threads = [threading.Thread(target=post_body, args=(server.url, cookie, path, size))
               for _ in range(conns)]
    for t in threads:
        t.start()
    peak = 0.0
    while any(t.is_alive() for t in threads):
        peak = max(peak, rss_mb(server.process.pid))
        time.sleep(0.05)
    return max(peak, rss_mb(server.process.pid))


def settle(pid, idle, slack, seconds=60):
    back_at = None
    samples = {}
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        time.sleep(1)
        t = round(time.monotonic() - start)
        now = rss_mb(pid)
        samples[t] = now
        if back_at is None and now <= idle + slack:
            back_at = t
    return back_at, samples


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=60, help="body size of each request")
    ap.add_argument("--conns", type=int, default=40, help="requests at once")
    ap.add_argument("--bursts", type=int, default=2)
    ap.add_argument("--slack", type=float, default=40.0)
    ap.add_argument("--path", default="/service/vt/bulk/preview")
    args = ap.parse_args()

    printed = conftest._stack("env", 60)
    stack = conftest.Stack(conftest._parse_env(printed.stdout))
    names = conftest.Names("bench_mem%d" % os.getpid())
    mongo = pymongo.MongoClient(stack.mongo_uri)
    work = Path(tempfile.mkdtemp(prefix="bo-mem-bench."))
    config = conftest.backoffice_config(stack, names, conftest.free_port(),
                                        conftest.free_port(socket.SOCK_DGRAM))
    config["http_body_limit"] = (args.mb + 1) << 20
    server = conftest.start_backoffice(work, config)
    try:
        operator = conftest.add_operator(mongo, names, config, "bench@example.com", "Pw-bench-1")
        session = requests.Session()
        reply = session.post(server.url + "/", data={"email": operator.email,
                                                      "pwd": operator.password})
        assert reply.json().get("checked") is True, reply.text
        cookie = "; ".join(f"{c.name}={c.value}" for c in session.cookies)
        time.sleep(3)
        idle = rss_mb(server.process.pid)
        print(f"idle: {idle:.0f} MB")
        for n in range(args.bursts):
            peak = burst(server, cookie, args.path, args.conns, args.mb << 20)
            back_at, samples = settle(server.process.pid, idle, args.slack)
            marks = ", ".join(f"{t} s {samples.get(t, 0):.0f} MB" for t in (10, 30, 60)
                              if t in samples)
            print(f"burst {n + 1}: {args.conns} x {args.mb} MB to {args.path}: "
                  f"peak {peak:.0f} MB; {marks}; within {args.slack:.0f} MB of idle "
                  + (f"after {back_at} s" if back_at is not None else "never within a minute"))
    finally:
        server.stop()
        for db in names.databases:
            mongo.drop_database(db)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
