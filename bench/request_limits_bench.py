#!/usr/bin/env python3
"""What clients can make the server hold: resident memory under floods of large bodies and
heads, and the slots one address can take. Full sizes, against a release binary and the local
stack (scripts/stack; BO_STACK_DIR as for the tests).

    .venv/bin/python bench/request_limits_bench.py [--binary build/backoffice] [--conns 40]
                                                    [--body-mb 60] [--only NAME ...]

Each flood starts from the server's resident memory (VmRSS) at rest and prints the peak above it
(sampled every 20 ms while the flood runs) and what is left once its connections are closed:
  open-gated   --conns clients without a session each send a --body-mb body to a gated route,
               held one byte short
  open-login   the same to the login route, which is open
  uploads      --conns logged-in uploads of --body-mb at once to the spreadsheet import
  heads        300 connections each sending 1 MB of header lines, held unfinished
Then the slots:
  one-address  10,100 connections from 127.0.0.1; meanwhile 127.0.0.2 asks /healthz and logs in
  half-heads   1,000 connections send half a head; how long until the server dropped them
"""

import argparse
import collections
import json
import os
import resource
import secrets
import socket
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pymongo
import requests

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))
import conftest  # noqa: E402  (the tests' own way to start the server on the stack)

MB = 1024 * 1024
UNSENT = 1  # bodies are held this many bytes short, so the server waits for the rest


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Peak:
    """Samples the server's VmRSS on a thread until stopped."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, rss_kb(pid), threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.02):
            self.peak = max(self.peak, rss_kb(self.pid))

    def end(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def connect(port, source="127.0.0.1", timeout=60):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def status_of(s):
    """The status of the reply on the socket, or the error that ended it."""
    try:
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                return "closed"
            data += chunk
        return int(data.split(b" ", 2)[1])
    except OSError as err:
        return type(err).__name__


def send_body(port, path, size, headers=(), source="127.0.0.1", hold=None, prefix=b"",
              suffix=b""):
    """Sends a head and `size` body bytes (the last UNSENT held back when `hold` is given: the
    socket then stays open until it is set). Returns the reply's status, or the send error."""
    s = connect(port, source)
    head = [f"POST {path} HTTP/1.1", "Host: bo", f"Content-Length: {size}", *headers]
    block = os.urandom(MB)
    try:
        s.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + prefix)
        left = size - len(prefix) - len(suffix) - (UNSENT if hold else 0)
        while left > 0:
            n = min(left, len(block))
            s.sendall(block[:n])
            left -= n
        if hold:
            hold.wait()
            return "held"
        s.sendall(suffix)
        return status_of(s)
    except OSError as err:
        # The server answered from the head and stopped reading: its reply may be there.
        got = status_of(s)
        return got if isinstance(got, int) else type(err).__name__
    finally:
        s.close()


def flood(server, name, jobs, settle=2.0):
    """Runs the jobs at once (each returns a status), holding the server's peak memory, then
    closes them all and waits `settle` seconds. Prints the figures."""
    pid = server.process.pid
    time.sleep(1)
    base = rss_kb(pid)
    hold = threading.Event()
    peak = Peak(pid)
    with ThreadPoolExecutor(len(jobs)) as pool:
        futures = [pool.submit(job, hold) for job in jobs]
        # Until every job sent what it will send (or gave up), then a moment with all held.
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            time.sleep(0.5)
            if all(f.done() for f in futures):
                break
            if server_io_idle(pid):
                break
        time.sleep(1)
        hold.set()
        statuses = collections.Counter(f.result() for f in futures)
    top = peak.end()
    time.sleep(settle)
    after = rss_kb(pid)
    print(f"{name:12s} rest {base / 1024:7.0f} MB  peak +{(top - base) / 1024:6.0f} MB  "
          f"after +{(after - base) / 1024:6.0f} MB  replies {dict(statuses)}", flush=True)


def server_io_idle(pid, window=1.0):
    """True when the server read nothing for `window` seconds (the held bodies are all in)."""
    def read_bytes():
        with open(f"/proc/{pid}/io") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("rchar:"))
    try:
        first = read_bytes()
        time.sleep(window)
        return read_bytes() == first
    except OSError:
        return False


def session_from(source):
    """A requests session whose connections leave from `source`."""
    session = requests.Session()
    adapter = requests.adapters.HTTPAdapter()
    adapter.init_poolmanager(1, 1, source_address=(source, 0))
    session.mount("http://", adapter)
    return session


def login(server, operator, source="127.0.0.1"):
    session = session_from(source)
    reply = session.post(server.url + "/", data={"email": operator.email,
                                                 "pwd": operator.password},
                         timeout=30, allow_redirects=False)
    return session, reply


def one_address(server, operator, total=10_100):
    held, refused = [], 0
    started = time.monotonic()
    for _ in range(total):
        try:
            held.append(connect(server.port, "127.0.0.1", timeout=5))
        except OSError:
            refused += 1
    opened = time.monotonic() - started
    time.sleep(2)
    try:
        with session_from("127.0.0.2") as s:
            health = s.get(server.url + "/healthz", timeout=30).status_code
    except requests.RequestException as err:
        health = type(err).__name__
    try:
        _, reply = login(server, operator, "127.0.0.2")
        logged = reply.status_code == 200 and reply.json().get("checked") is True
    except (requests.RequestException, ValueError) as err:
        logged = type(err).__name__
    # How many of ours the server kept open: a refused one reads a 503 or its end at once.
    kept = 0
    for s in held:
        s.setblocking(False)
        try:
            s.recv(16)
        except BlockingIOError:
            kept += 1
        except OSError:
            pass
    for s in held:
        s.close()
    print(f"one-address  {total} connections from 127.0.0.1 in {opened:.1f} s: {kept} kept open; "
          f"from 127.0.0.2 /healthz {health}, login {logged}", flush=True)
    time.sleep(3)


def half_heads(server, count=1000, bound=60):
    conns = []
    for i in range(count):
        # From four addresses, each within the per-address limit.
        s = connect(server.port, f"127.0.0.{10 + i % 4}", timeout=5)
        s.sendall(b"GET / HTTP/1.1\r\nHost: bo\r\nX-Half: ")
        s.setblocking(False)
        conns.append(s)
    started = time.monotonic()
    left = set(range(count))
    while left and time.monotonic() - started < bound:
        for i in list(left):
            try:
                if conns[i].recv(16) == b"":
                    left.discard(i)
            except BlockingIOError:
                pass
            except OSError:
                left.discard(i)
        time.sleep(0.2)
    took = time.monotonic() - started
    for s in conns:
        s.close()
    if left:
        print(f"half-heads   {count} connections: {len(left)} still open after {bound} s",
              flush=True)
    else:
        print(f"half-heads   {count} connections: all dropped within {took:.1f} s", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=str(ROOT / "build" / "backoffice"))
    parser.add_argument("--conns", type=int, default=40)
    parser.add_argument("--body-mb", type=int, default=60)
    parser.add_argument("--only", nargs="*", default=None)
    args = parser.parse_args()
    want = lambda name: args.only is None or name in args.only  # noqa: E731
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    os.environ["BO_BACKOFFICE_BIN"] = str(Path(args.binary).resolve())
    printed = conftest._stack("env", 60)
    if printed.returncode != 0:
        sys.exit("bench: scripts/stack env failed (is the stack up?)\n" + printed.stderr)
    stack = conftest.Stack(conftest._parse_env(printed.stdout))
    names = conftest.Names("bench_limits_" + secrets.token_hex(3))
    mongo = pymongo.MongoClient(stack.mongo_uri, serverSelectionTimeoutMS=10000)
    workdir = Path(tempfile.mkdtemp(prefix="bo-limits-bench-"))
    config = conftest.backoffice_config(stack, names, conftest.free_port(),
                                        conftest.free_port(socket.SOCK_DGRAM))
    server = conftest.start_backoffice(workdir, config)
    try:
        operator = conftest.add_operator(mongo, names, config, "bench@example.com",
                                         "Pw-" + secrets.token_hex(6))
        session, reply = login(server, operator)
        assert reply.json().get("checked") is True, reply.text
        cookie = "Cookie: SESSIONID=" + session.cookies["SESSIONID"]
        size = args.body_mb * 1000 * 1000
        print(f"binary {args.binary}; {args.conns} x {args.body_mb} MB bodies", flush=True)

        if want("open-gated"):
            flood(server, "open-gated", [
                lambda hold: send_body(server.port, "/service/vt/save", size,
                                       ["Content-Type: application/x-www-form-urlencoded"],
                                       hold=hold)] * args.conns)
        if want("open-login"):
            flood(server, "open-login", [
                lambda hold: send_body(server.port, "/", size,
                                       ["Content-Type: application/x-www-form-urlencoded"],
                                       hold=hold)] * args.conns)
        if want("uploads"):
            prefix = (b"--B\r\nContent-Disposition: form-data; name=\"xlsx\"; "
                      b"filename=\"big.xlsx\"\r\n\r\n")
            suffix = b"\r\n--B--\r\n"
            flood(server, "uploads", [
                lambda hold: send_body(server.port, "/service/vt/importData", size,
                                       ["Content-Type: multipart/form-data; boundary=B", cookie],
                                       prefix=prefix, suffix=suffix)] * args.conns, settle=5)
        if want("heads"):
            def heads(hold, source):
                s = connect(server.port, source)
                try:
                    s.sendall(b"GET / HTTP/1.1\r\nHost: bo\r\n")
                    for i in range(1000):
                        s.sendall(f"X-Pad-{i}: {'h' * 1040}\r\n".encode())
                    hold.wait()
                    return "held"
                except OSError:
                    return status_of(s)
                finally:
                    s.close()
            # From two addresses, each within the per-address limit.
            flood(server, "heads", [lambda hold, i=i: heads(hold, f"127.0.0.{20 + i % 2}")
                                    for i in range(300)])
        if want("one-address"):
            one_address(server, operator)
        if want("half-heads"):
            half_heads(server)
    finally:
        server.stop()
        for db in names.databases:
            mongo.drop_database(db)
        mongo.close()


if __name__ == "__main__":
    main()
