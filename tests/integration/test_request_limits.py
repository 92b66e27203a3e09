"""The server's limits on what a client may hold, through the real binary with small bounds:
bodies of clients without a login, bodies in memory, connections per address (and per client
behind a trusted proxy), and the time to send a request head.

Serial: the tests hold connections and count the server's open temporary files. Sizes are small;
the full-size figures are bench/request_limits_bench.py's. Waits are bounded, never measured.
"""

import http.client
import json
import os
import secrets
import socket
import tempfile

import pytest
import urllib3

from conftest import wait_until
from test_bulk import XLSX, upload, workbook

pytestmark = pytest.mark.serial

WAIT = 30  # seconds; the bound of every wait, far above what a healthy server needs
LIMIT = 8  # connections per address
PROXY = "127.0.0.3"
SPILL = 32 * 1024
MEMORY = 64 * 1024
HEAD_MS = 1000


@pytest.fixture(scope="module")
def backoffice(backoffice_factory):
    return backoffice_factory(http_conns_per_addr=LIMIT, trusted_proxies=[PROXY],
                              http_head_timeout_ms=HEAD_MS, http_body_spill=SPILL,
                              http_body_memory=MEMORY)


def connect(port, source="127.0.0.1"):
    s = socket.socket()
    s.settimeout(WAIT)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def reply_of(s):
    """Status, headers and body of the next reply on the socket."""
    r = http.client.HTTPResponse(s)
    r.begin()
    return r.status, r.headers, r.read()


def head(method, path, length=None, **headers):
    lines = [f"{method} {path} HTTP/1.1", "Host: bo"]
    if length is not None:
        lines.append(f"Content-Length: {length}")
    lines += [f"{name.replace('_', '-')}: {value}" for name, value in headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def spool_files(pid):
    """The temporary files the server holds open, which have no name: a body or a part kept on
    disk."""
    tmp = tempfile.gettempdir()
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(tmp + "/") and target.endswith(" (deleted)"):
            found.append(target)
    return found


def continue_read(s):
    """Reads the interim 100 reply: the server took the head and waits for the body."""
    assert s.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"


def test_a_sessionless_body_is_refused_from_its_head_and_never_stored(backoffice, client):
    pid = backoffice.process.pid
    with connect(backoffice.port) as s:
        s.sendall(head("POST", "/service/vt/importData", 10_000_000,
                       Content_Type="multipart/form-data; boundary=B") + b"x" * 16384)
        # The gate's reply comes with most of the body still unsent.
        status, headers, body = reply_of(s)
        assert (status, headers["Location"], body) == (302, "/", b"Redirecting to: /")
        assert headers["Connection"] == "close"
        assert spool_files(pid) == []
        # A little more is read away; past that the connection ends, long before 10 MB.
        sent = 16384
        with pytest.raises((BrokenPipeError, ConnectionResetError)):
            while sent < 10_000_000:
                s.sendall(b"x" * 65536)
                sent += 65536
    # A client that sends a small body whole reads the reply.
    reply = client.post("/service/vt/save", data={"data": "y" * 20000})
    assert reply.status_code == 302 and reply.headers["Location"] == "/"
    # An open route takes at most the small body of a client without a login.
    with connect(backoffice.port) as s:
        s.sendall(head("POST", "/", 100_000, Content_Type="application/x-www-form-urlencoded"))
        assert reply_of(s)[0] == 413


def test_one_address_over_its_limit_while_another_is_served(backoffice):
    refusals = "http: refused by http_conns_per_addr: a connection from 127.0.0.5"
    before = backoffice.log().count(refusals)
    held = [connect(backoffice.port, "127.0.0.5") for _ in range(LIMIT)]
    try:
        for _ in range(3):
            with connect(backoffice.port, "127.0.0.5") as extra:
                status, headers, _ = reply_of(extra)
                assert (status, headers["Retry-After"]) == (503, "1")
        with connect(backoffice.port, "127.0.0.6") as other:
            other.sendall(head("GET", "/"))
            assert reply_of(other)[0] == 200
        # One line for the refusals of one limit within the log interval.
        assert backoffice.log().count(refusals) - before == 1, backoffice.log_tail()
        # A slot given back serves the address again.
        held.pop().close()

        def served():
            with connect(backoffice.port, "127.0.0.5") as again:
                again.sendall(head("GET", "/"))
                return reply_of(again)[0] == 200

        wait_until("a connection from 127.0.0.5 served again", served)
    finally:
        for s in held:
            s.close()


def test_behind_a_trusted_proxy_the_client_it_names_is_limited(backoffice):
    # The proxy itself may hold more connections than one address.
    conns = [connect(backoffice.port, PROXY) for _ in range(LIMIT + 2)]
    try:
        # LIMIT requests of one client under way (their bodies still to come).
        for s in conns[:LIMIT]:
            s.sendall(head("POST", "/", 100, Expect="100-continue",
                           X_Forwarded_For=f"203.0.113.7, {PROXY}",
                           Content_Type="application/x-www-form-urlencoded"))
            continue_read(s)
        # What the client wrote itself ("203.0.113.7" first) proves nothing: the proxy's entry
        # counts.
        refused, other = conns[LIMIT:]
        refused.sendall(head("GET", "/", X_Forwarded_For="203.0.113.99, 203.0.113.7"))
        status, headers, _ = reply_of(refused)
        assert (status, headers["Retry-After"]) == (503, "1")
        other.sendall(head("GET", "/", X_Forwarded_For="203.0.113.7, 203.0.113.8"))
        assert reply_of(other)[0] == 200
        # A request that ended gives its client's slot back.
        conns[0].sendall(b"x" * 100)
        assert reply_of(conns[0])[0] == 200
        refused.sendall(head("GET", "/", X_Forwarded_For="203.0.113.7"))
        assert reply_of(refused)[0] == 200
    finally:
        for s in conns:
            s.close()


def test_a_half_head_is_dropped_at_the_head_limit(backoffice):
    with connect(backoffice.port) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: bo\r\nX-Half: ")
        # Well before the read limit (300 s): the head limit (1 s) drops it, without a reply.
        s.settimeout(10)
        assert s.recv(100) == b""
    wait_until("the refusal in the log", lambda: "http_head_timeout_ms" in backoffice.log())


def test_an_upload_past_the_memory_bound_waits_on_disk_and_works(backoffice, logged_in):
    pid = backoffice.process.pid
    rows = [["_id", "title"]] + [["a" * 24, secrets.token_hex(40)] for _ in range(2000)]
    data = workbook(rows)
    body, content_type = urllib3.encode_multipart_formdata(
        {"xlsx": ("rows.xlsx", data, XLSX)}, boundary="b0undary")
    assert len(body) > MEMORY
    cookie = f"SESSIONID={logged_in.cookies['SESSIONID']}"
    with connect(backoffice.port) as s:
        s.sendall(head("POST", "/service/vt/importData", len(body), Cookie=cookie,
                       Content_Type=content_type) + body[:len(body) // 2])
        # Half of it is on disk, in a file without a name.
        wait_until("the body in a temporary file", lambda: spool_files(pid))
        s.sendall(body[len(body) // 2:])
        status, _, reply = reply_of(s)
    assert status == 200
    got = json.loads(reply)
    assert got["rep"] is True and len(got["data"]) == 2000
    wait_until("the temporary files closed", lambda: not spool_files(pid))


def test_past_the_body_memory_a_new_open_body_gets_503(backoffice, logged_in):
    held = []
    try:
        # Two open bodies under way hold 60,000 of the 65,536 bytes.
        for _ in range(2):
            s = connect(backoffice.port)
            held.append(s)
            s.sendall(head("POST", "/", 30_000, Expect="100-continue",
                           Content_Type="application/x-www-form-urlencoded"))
            continue_read(s)
        with connect(backoffice.port) as third:
            third.sendall(head("POST", "/", 30_000, Expect="100-continue",
                               Content_Type="application/x-www-form-urlencoded"))
            status, headers, _ = reply_of(third)
            assert (status, headers["Retry-After"]) == (503, "1")
        # A logged-in user's body waits on disk instead.
        assert upload(logged_in, "/service/vt/importData",
                      workbook([["_id", "title"], ["b" * 24, "x"]]))["rep"] is True
    finally:
        for s in held:
            s.close()

    def taken():
        with connect(backoffice.port) as s:
            s.sendall(head("POST", "/", 30_000, Expect="100-continue",
                           Content_Type="application/x-www-form-urlencoded"))
            return s.recv(12) == b"HTTP/1.1 100"

    wait_until("an open body taken again", taken)
