"""Black-box tests of the HTTP server and the graceful-restart listener.

They run tests/support/echo_server on a loopback port it chooses itself (port 0; its log names
the port) and talk to it over sockets and signals. Waits are bounded, never measured.
"""

import http.client
import itertools
import os
import re
import signal
import socket
import subprocess
import threading
from pathlib import Path

import pytest

from conftest import backoffice_binary, wait_until

WAIT = 30  # seconds; the bound of every wait, far above what a healthy server needs
LOG_NUMBERS = itertools.count()


def echo_binary():
    """$BO_ECHO_SERVER, else the echo_server of the build the Back office comes from."""
    binary = Path(os.environ.get("BO_ECHO_SERVER") or backoffice_binary().parent / "echo_server")
    if not binary.is_file():
        pytest.fail(f"{binary} is missing: build it first (scripts/build)", pytrace=False)
    return str(binary)


def gone(pid):
    """True once the process has ended (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def proc_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class Echo:
    """One echo_server process (and the ones that replace it), logging to one file."""

    def __init__(self, tmp_path, args=(), env=None):
        self.port = 0  # known once it serves
        self.log_path = tmp_path / f"echo-{next(LOG_NUMBERS)}.log"
        self.pids = set()
        full_env = dict(os.environ, ECHO_ADDR="127.0.0.1:0")
        full_env.update(env or {})
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen([echo_binary(), *args], stdout=log, stderr=log,
                                         stdin=subprocess.DEVNULL, env=full_env)
        self.pids.add(self.proc.pid)

    def wait_serving(self):
        line = self.wait_log(f"{self.proc.pid} listening on 127.0.0.1:")
        self.port = int(re.search(rf" {self.proc.pid} listening on 127\.0\.0\.1:(\d+)$", line,
                                  re.M)[1])
        pid = wait_until("the server to answer", self.try_pid)
        self.pids.add(pid)
        return pid

    def try_pid(self):
        try:
            return int(self.get("/pid")[2])
        except (OSError, http.client.HTTPException):
            return None

    def conn(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)

    def get(self, path, conn=None):
        c = conn or self.conn()
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.headers, r.read().decode()
        finally:
            if conn is None:
                c.close()

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_log(self, text, count=1):
        """The log once it holds text `count` times."""
        return wait_until(f"{text!r} in the log",
                          lambda: self.log().count(text) >= count and self.log())

    def kill_all(self):
        for pid in self.pids:
            if not gone(pid):
                os.kill(pid, signal.SIGKILL)
        if self.proc.poll() is None:
            self.proc.wait(WAIT)


@pytest.fixture
def start_echo(tmp_path):
    started = []

    def start(args=(), env=None, serving=True):
        e = Echo(tmp_path, args, env)
        started.append(e)
        if serving:
            e.wait_serving()
        return e

    yield start
    for e in started:
        e.kill_all()


def in_background(fn):
    """Runs fn on a thread; the returned function joins it and gives fn's result or error."""
    box = {}

    def run():
        try:
            box["value"] = fn()
        except Exception as err:  # handed to the test
            box["error"] = err

    t = threading.Thread(target=run, daemon=True)
    t.start()

    def result():
        t.join(WAIT * 4)
        assert not t.is_alive(), "background request still running"
        if "error" in box:
            raise box["error"]
        return box["value"]

    return result


def slow_request(echo, ms, conn=None):
    """Starts GET /slow on a thread and returns once the handler runs."""
    before = echo.log().count("echo: slow start")
    result = in_background(lambda: echo.get(f"/slow?ms={ms}", conn))
    echo.wait_log("echo: slow start", before + 1)
    return result


def raw(port, data, then=None):
    """Sends raw bytes and reads until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(data)
        out = b""
        if then is not None:
            while b"\r\n\r\n" not in out:
                out += s.recv(65536)
            s.sendall(then)
        while chunk := s.recv(65536):
            out += chunk
        return out


def read_eof(sock):
    """True when the server closes the connection (bounded by the socket timeout)."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


# ---- HTTP serving ------------------------------------------------------------------------------

def test_keep_alive_serves_many_requests_on_one_connection(start_echo):
    echo = start_echo()
    conn = echo.conn()
    seen = set()
    for _ in range(5):
        status, headers, body = echo.get("/conn", conn)
        assert status == 200
        assert headers.get("Connection") is None  # HTTP/1.1 stays open without saying so
        seen.add(body)
    conn.close()
    assert len(seen) == 1 and seen.pop().startswith("127.0.0.1:")


@pytest.mark.parametrize("request_bytes, want_status, want_body", [
    (b"GET /fast HTTP/1.0\r\n\r\n", b"HTTP/1.0 200 OK", b"ok"),
    (b"GET /fault HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     b"HTTP/1.1 500 Internal Server Error", b"Server Error"),
    (b"GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     b"HTTP/1.1 404 Not Found", b"404 page not found"),
    (b"this is not http\r\n\r\n", b"HTTP/1.1 400 Bad Request", b"400 Bad Request"),
    (b"GET / HTTP/1.1\r\nHost: x\r\nCookie: " + b"a" * (1 << 20) + b"\r\n\r\n",
     b"HTTP/1.1 431 Request Header Fields Too Large", b"431 Request Header Fields Too Large"),
    (b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n" + b"x" * 1025,
     b"HTTP/1.1 413 Payload Too Large", b"413 Request Entity Too Large"),
    (b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"400\r\n" + b"x" * 1024 + b"\r\n1\r\nx\r\n0\r\n\r\n",
     b"HTTP/1.1 413 Payload Too Large", b"413 Request Entity Too Large"),
    (b"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1024\r\n\r\n"
     + b"y" * 1024, b"HTTP/1.1 200 OK", b"y" * 1024),
])
def test_replies_and_closes(start_echo, request_bytes, want_status, want_body):
    echo = start_echo(env={"ECHO_BODY_LIMIT": "1024"})
    reply = raw(echo.port, request_bytes)
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.split(b"\r\n")[0] == want_status
    assert body == want_body
    assert re.search(rb"\r\nContent-Length: %d\r\n" % len(want_body), head + b"\r\n")
    # a fault or a bad request ends neither the server nor its other connections
    assert echo.get("/fast")[2] == "ok"


def test_head_announces_the_length_without_the_body(start_echo):
    echo = start_echo()
    reply = raw(echo.port, b"HEAD /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"\r\nContent-Length: 2\r\n" in reply
    assert reply.endswith(b"\r\n\r\n")


def test_pipelined_requests_are_answered_in_order(start_echo):
    echo = start_echo()
    reply = raw(echo.port, b"GET /slow?ms=50 HTTP/1.1\r\nHost: x\r\n\r\n"
                           b"GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    bodies = re.findall(rb"\r\n\r\n(slow 50|ok)", reply)
    assert bodies == [b"slow 50", b"ok"]


def test_expect_continue_gets_100_before_the_body_is_sent(start_echo):
    echo = start_echo()
    reply = raw(echo.port,
                b"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                b"Expect: 100-continue\r\nContent-Length: 5\r\n\r\n", then=b"hello")
    assert reply.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")
    assert reply.endswith(b"\r\n\r\nhello")


def test_requests_beyond_the_workers_wait_their_turn(start_echo):
    echo = start_echo(env={"ECHO_WORKERS": "2"})
    results = [in_background(lambda: echo.get("/slow?ms=200")) for _ in range(8)]
    assert [r()[:1] for r in results] == [(200,)] * 8
    assert echo.log().count("echo: slow start") == 8


def test_a_full_handler_queue_answers_503_at_once(start_echo):
    echo = start_echo(env={"ECHO_WORKERS": "1", "ECHO_QUEUE": "1"})
    busy = slow_request(echo, 3000)  # holds the only worker
    queued = in_background(lambda: echo.get("/slow?ms=10"))
    echo.wait_log("echo: slow handed over", 2)  # in the only queue place
    status, headers, _ = echo.get("/fast")
    assert status == 503 and headers["Retry-After"] == "1"
    assert busy()[2] == "slow 3000" and queued()[2] == "slow 10"
    assert echo.get("/fast")[2] == "ok"  # room again


def test_connections_over_the_bound_are_refused_at_accept(start_echo):
    echo = start_echo(env={"ECHO_MAX_CONNS": "2"})
    held = [echo.conn() for _ in range(2)]
    for c in held:
        assert echo.get("/fast", c)[2] == "ok"
    try:
        reply = raw(echo.port, b"GET /fast HTTP/1.1\r\nHost: x\r\n\r\n")
    except ConnectionResetError:
        reply = b""  # closed at once, before the 503 was read: refused all the same
    if reply:
        assert reply.startswith(b"HTTP/1.1 503 Service Unavailable\r\n")
        assert b"\r\nRetry-After: 1\r\n" in reply
    held.pop().close()
    wait_until("a freed place", lambda: echo.get("/fast")[2] == "ok")
    for c in held:
        c.close()


@pytest.mark.parametrize("first_bytes", [
    b"GET /fast HTTP/1.1\r\nHost: x\r\n\r\n",  # idle after a request
    b"",  # never sends anything
    b"GET /fast HTTP/1.1\r\nHost:",  # stalls within a request
])
def test_quiet_connections_are_closed_by_the_server(start_echo, first_bytes):
    echo = start_echo(env={"ECHO_IDLE_MS": "300", "ECHO_READ_MS": "300"})
    with socket.create_connection(("127.0.0.1", echo.port), timeout=WAIT) as s:
        s.sendall(first_bytes)
        if first_bytes.endswith(b"\r\n\r\n"):
            reply = b""
            while not reply.endswith(b"ok"):
                reply += s.recv(4096)
        assert read_eof(s)
    assert echo.get("/fast")[2] == "ok"


# ---- graceful stop -----------------------------------------------------------------------------

def test_sigterm_lets_the_request_in_flight_finish_then_exits(start_echo):
    echo = start_echo()
    pid = echo.proc.pid
    result = slow_request(echo, 1500)
    os.kill(pid, signal.SIGTERM)
    echo.wait_log(f"{pid} 127.0.0.1:{echo.port} Listener closed.")
    with pytest.raises(ConnectionRefusedError):  # no new connections once the listener closed
        socket.create_connection(("127.0.0.1", echo.port), timeout=WAIT).close()
    status, headers, body = result()
    assert (status, body) == (200, "slow 1500")
    assert headers["Connection"] == "close"
    assert echo.proc.wait(WAIT) == 0
    lines = [line.split(" ", 2)[2] for line in echo.log().splitlines() if f" {pid} " in line]
    # The signal thread and the serving thread log side by side: their lines may interleave.
    assert lines[:3] == [f"{pid} 127.0.0.1:0", f"{pid} listening on 127.0.0.1:{echo.port}",
                         f"{pid} Received SIGTERM."]
    assert sorted(lines[3:5]) == [f"{pid} 127.0.0.1:{echo.port} Listener closed.",
                                  f"{pid} Waiting for connections to finish..."]
    assert lines[5:] == [
        f"{pid} Serve() returning...",
        f"{pid} echo: serving ended: accept tcp 127.0.0.1:{echo.port}: "
        "use of closed network connection",
    ]


def test_shutdown_closes_keep_alive_connections_after_their_request(start_echo):
    echo = start_echo()
    busy, idle = echo.conn(), echo.conn()
    assert echo.get("/fast", busy)[0] == 200
    assert echo.get("/fast", idle)[0] == 200
    result = slow_request(echo, 1000, busy)
    os.kill(echo.proc.pid, signal.SIGTERM)
    status, headers, _ = result()
    assert status == 200 and headers["Connection"] == "close"
    assert busy.sock is None  # the client saw "close" and let go
    idle.sock.settimeout(WAIT)
    assert read_eof(idle.sock)  # closed by the server with no request on it
    assert echo.proc.wait(WAIT) == 0


def test_second_sigterm_does_nothing(start_echo):
    echo = start_echo()
    result = slow_request(echo, 1500)
    os.kill(echo.proc.pid, signal.SIGTERM)
    echo.wait_log("Listener closed.")
    os.kill(echo.proc.pid, signal.SIGTERM)
    echo.wait_log("Received SIGTERM.", 2)
    assert result()[2] == "slow 1500"
    assert echo.proc.wait(WAIT) == 0
    log = echo.log()
    assert log.count("Listener closed.") == 1 and "Listener.Close() error" not in log


def test_sigusr2_during_a_shutdown_ends_the_wait_at_once(start_echo):
    echo = start_echo()
    pid = echo.proc.pid
    os.kill(pid, signal.SIGUSR2)  # while serving: only logged
    echo.wait_log(f"{pid} Received SIGUSR2.")
    assert echo.get("/fast")[2] == "ok"
    result = slow_request(echo, 600_000)  # far longer than the hammer's 60 s
    os.kill(pid, signal.SIGTERM)
    echo.wait_log("Waiting for connections to finish...")
    os.kill(pid, signal.SIGUSR2)
    assert echo.proc.wait(WAIT) == 0
    log = echo.log()
    assert f"{pid} [STOP - Hammer Time] Forcefully shutting down parent" in log
    assert log.index("Hammer Time") < log.index(f"{pid} Serve() returning...")
    with pytest.raises((http.client.HTTPException, ConnectionError)):
        result()


@pytest.mark.parametrize("sig, line", [(signal.SIGUSR1, "Received SIGUSR1."),
                                       (signal.SIGTSTP, "Received SIGTSTP.")])
def test_signals_that_only_log(start_echo, sig, line):
    echo = start_echo()
    pid = echo.proc.pid
    os.kill(pid, sig)
    echo.wait_log(f"{pid} {line}")
    assert proc_state(pid) != "T"  # SIGTSTP does not suspend it
    assert echo.get("/pid")[2] == str(pid)
    assert echo.proc.poll() is None


# ---- restart -----------------------------------------------------------------------------------

def test_sighup_restart_under_load_drops_no_request(start_echo):
    # "-continue=false" is an option of the first process that the next one keeps.
    echo = start_echo(args=["-continue=false"])
    old = echo.proc.pid
    stop = threading.Event()
    failures, pids = [], []

    def client(keep_alive):
        conn = echo.conn()
        while not stop.is_set():
            try:
                pids.append(int(echo.get("/pid", conn if keep_alive else None)[2]))
            except Exception as err:  # every failed request is a finding
                failures.append(repr(err))
                conn = echo.conn()
        conn.close()

    clients = [threading.Thread(target=client, args=(k,)) for k in (True, False, True)]
    for t in clients:
        t.start()
    try:
        wait_until("requests to the old process", lambda: pids.count(old) >= 20)
        os.kill(old, signal.SIGHUP)
        new = wait_until("the new process to answer",
                         lambda: next((p for p in pids[-50:] if p != old), None))
        echo.pids.add(new)
        assert echo.proc.wait(WAIT) == 0  # the new process stopped the old one
        seen = len(pids)
        wait_until("requests after the old process ended", lambda: len(pids) >= seen + 50)
    finally:
        stop.set()
        for t in clients:
            t.join(WAIT)
    assert failures == []
    assert set(pids) == {old, new}
    assert set(pids[-30:]) == {new}
    with open(f"/proc/{new}/cmdline", "rb") as f:
        assert f.read().split(b"\0")[1:-1] == [b"-continue=false", b"-continue"]
    log = echo.log()
    assert f"{old} Received SIGHUP. forking." in log
    assert f"{old} Received SIGTERM." in log
    assert f"{new} listening on 127.0.0.1:{echo.port}" in log
    os.kill(new, signal.SIGTERM)
    wait_until("the new process to end", lambda: gone(new))


def test_second_sighup_in_the_same_process_is_refused(start_echo):
    echo = start_echo()
    old = echo.proc.pid
    result = slow_request(echo, 2000)  # keeps the old process alive after its successor starts
    os.kill(old, signal.SIGHUP)
    new = wait_until("the new process", lambda: (p := echo.try_pid()) != old and p)
    echo.pids.add(new)
    os.kill(old, signal.SIGHUP)
    echo.wait_log(f"{old} Fork err: Another process already forked. Ignoring this one.")
    assert result()[2] == "slow 2000"
    assert echo.proc.wait(WAIT) == 0
    assert echo.log().count("Received SIGHUP. forking.") == 2
    # the new process may itself be restarted
    os.kill(new, signal.SIGHUP)
    newer = wait_until("the third process", lambda: (p := echo.try_pid()) not in (old, new) and p)
    echo.pids.add(newer)
    wait_until("the second process to end", lambda: gone(new))
    os.kill(newer, signal.SIGTERM)
    wait_until("the third process to end", lambda: gone(newer))


# ---- start-up failures -------------------------------------------------------------------------

@pytest.mark.parametrize("args, status, first_line", [
    (["-x"], 2, "flag provided but not defined: -x"),
    (["-socketorder"], 2, "flag needs an argument: -socketorder"),
    (["-h"], 0, None),
])
def test_unknown_options_print_the_options_and_end(args, status, first_line):
    done = subprocess.run([echo_binary(), *args], capture_output=True, text=True, timeout=WAIT,
                          env=dict(os.environ, ECHO_ADDR="127.0.0.1:1"))
    assert done.returncode == status
    err = done.stderr.splitlines()
    if first_line:
        assert err[0] == first_line
        err = err[1:]
    assert err[0].startswith("Usage of ") and err[1:] == [
        "  -continue", "    \tlisten on open fd (after forking)",
        "  -socketorder string",
        "    \tprevious initialization order - used when more than one listener was started"]


def test_listen_failures_are_logged_and_returned(start_echo):
    echo = start_echo()
    clash = start_echo(env={"ECHO_ADDR": f"127.0.0.1:{echo.port}"}, serving=False)
    assert clash.proc.wait(WAIT) == 0
    assert (f"{clash.proc.pid} net.Listen error: listen tcp 127.0.0.1:{echo.port}: "
            "bind: address already in use") in clash.log()
    orphan = start_echo(args=["-continue"], serving=False)  # no inherited descriptor 3
    assert orphan.proc.wait(WAIT) == 0
    assert f"{orphan.proc.pid} net.FileListener error: " in orphan.log()
    assert echo.get("/fast")[2] == "ok"
