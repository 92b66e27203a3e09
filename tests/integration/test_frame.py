"""The web frame through the real binary: routing, the login gate, static files, errors."""
import gzip
import socket
import time
from pathlib import Path

import pytest

RES = Path(__file__).parents[2] / "web/res"


def test_gated_routes_redirect_when_logged_out(client):
    # Logged out, a gated route redirects; the login route is open.
    reply = client.get("/service/vt/repair")
    assert reply.status_code == 302
    assert reply.headers["Location"] == "/"
    assert reply.text == "Redirecting to: /"


def test_gate_cookie(client):
    reply = client.get("/front/index")
    assert reply.status_code == 302
    cookie = reply.headers["Set-Cookie"]
    assert cookie.startswith("SESSIONID=")
    for attribute in ("HttpOnly", "Max-Age=3600", "Path=/", "SameSite=Lax"):
        assert attribute in cookie
    # Unanchored: the gate covers any path holding the segment.
    assert client.get("/x/frontpage").status_code == 302


@pytest.mark.parametrize("method", ["PUT", "DELETE"])
def test_other_methods_find_no_route(client, method):
    reply = client.request(method, "/")
    assert reply.status_code == 404
    assert "Page not found" in reply.text


def test_every_reply_names_the_server(client):
    reply = client.get("/nowhere")
    assert reply.status_code == 404
    assert reply.headers["Server"] == "corekit"
    assert reply.headers["Date"]


def test_favicon_is_a_static_file_served_without_a_session(client):
    reply = client.get("/favicon.ico")
    assert reply.status_code == 200
    assert "Set-Cookie" not in reply.headers


def test_static_css_is_compressed(client, backoffice):
    from pathlib import Path

    original = (Path(__file__).parents[2] / "web/res/css/bo.css").read_bytes()
    reply = client.get("/css/bo.css", headers={"Accept-Encoding": "gzip, deflate"}, stream=True)
    assert reply.status_code == 200
    assert reply.headers["Content-Encoding"] == "gzip"
    assert gzip.decompress(reply.raw.read()) == original
    head = client.head("/css/bo.css")
    assert head.status_code == 200
    assert head.text == ""


@pytest.mark.parametrize("small_window", [False, True])
def test_cached_static_bodies_arrive_byte_exact_on_one_connection(backoffice, small_window):
    # Back to back on one connection: the compressed copies (sent from the cache), a plain file,
    # and a HEAD, which must not carry the body. A small receive window makes the server wait
    # for the socket to drain in the middle of a body.
    script = (RES / "vendor/jquery/jquery.min.js").read_bytes()
    css = (RES / "css/bo.css").read_bytes()
    asks = [
        ("GET", "/vendor/jquery/jquery.min.js", "gzip", script),
        ("GET", "/css/bo.css", "gzip", css),
        ("HEAD", "/vendor/jquery/jquery.min.js", "gzip", None),
        ("GET", "/css/bo.css", None, css),
        ("GET", "/vendor/jquery/jquery.min.js", "gzip", script),
    ] * (150 if small_window else 1)
    wire = b""
    for method, path, encoding, _ in asks:
        wire += f"{method} {path} HTTP/1.1\r\nHost: x\r\n".encode()
        if encoding:
            wire += f"Accept-Encoding: {encoding}\r\n".encode()
        wire += b"\r\n"
    with socket.socket() as sock:
        if small_window:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(10)
        sock.connect(("127.0.0.1", backoffice.port))
        sock.sendall(wire)
        if small_window:
            time.sleep(0.3)
        data = b""
        for method, path, encoding, original in asks:
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(65536)
                assert chunk, f"closed before the reply to {method} {path}"
                data += chunk
            head, data = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            assert lines[0] == "HTTP/1.1 200 OK", (method, path, lines[0])
            headers = {k.lower(): v.strip() for k, v in (x.split(":", 1) for x in lines[1:])}
            length = int(headers["content-length"])
            if method == "HEAD":
                assert length > 0
                continue
            while len(data) < length:
                chunk = sock.recv(65536)
                assert chunk, f"closed inside the body of {path}"
                data += chunk
            body, data = data[:length], data[length:]
            if encoding:
                assert headers["content-encoding"] == "gzip"
                assert gzip.decompress(body) == original, path
            else:
                assert "content-encoding" not in headers
                assert body == original, path
        # Nothing more than the replies asked for, and the connection is still open.
        assert data == b""
        sock.settimeout(0.3)
        with pytest.raises(socket.timeout):
            extra = sock.recv(1)
            pytest.fail(f"after the replies: {extra!r}" if extra else "the connection closed")


def test_sighup_replaces_the_real_server_without_a_failed_request(backoffice_factory):
    import os
    import signal
    import threading
    import time

    import requests

    server = backoffice_factory()
    first_pid = server.process.pid
    replies, failures = [], []
    stop = threading.Event()

    def load():
        # Requests run from before the signal until after the successor has taken over, so the
        # handover falls inside them however the processes are scheduled.
        with requests.Session() as session:
            while not stop.is_set():
                try:
                    reply = session.get(server.url + "/front/index", allow_redirects=False,
                                        timeout=10)
                    replies.append(reply.status_code)
                except requests.RequestException as e:
                    failures.append(repr(e))

    thread = threading.Thread(target=load)
    thread.start()
    try:
        deadline = time.monotonic() + 20
        while not replies and time.monotonic() < deadline:
            time.sleep(0.01)
        os.kill(first_pid, signal.SIGHUP)
        while server.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        handed_over = len(replies)
        while len(replies) < handed_over + 20 and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        stop.set()
        thread.join()
        first_status = server.process.poll()
        log = server.log()
        server.stop()  # the successor, which shares the process group
    assert first_status == 0, log
    assert failures == []
    assert handed_over > 0 and len(replies) >= handed_over + 20
    assert set(replies) == {302}
    assert "Received SIGHUP. forking." in log


def test_floods_of_random_urls_and_cookieless_requests_leave_bounded_state(
        backoffice_factory, mongo, names):
    import re
    import secrets

    import requests

    from accounts_support import operator

    server = backoffice_factory(session_anon_limit=40)
    with requests.Session() as flood:
        for i in range(200):
            flood.cookies.clear()  # every request comes without a cookie
            assert flood.get(server.url + f"/front/index?n={i}", allow_redirects=False,
                             timeout=10).status_code == 302
            assert flood.get(server.url + f"/no/{secrets.token_hex(8)}",
                             timeout=10).status_code == 404
    admin = operator(server, mongo, names, role="0")
    routes = admin.get("/debug/pprof/routes").text
    assert "/no/" not in routes  # keyed by route, not by the request's path
    assert re.search(r"^not found\s+200\s", routes, re.M), routes
    assert re.search(r"^/front/index\s+200\s", routes, re.M), routes
    memory = admin.get("/debug/pprof/memory").text
    without_user = int(re.search(r"sessions without a user: (\d+)", memory).group(1))
    assert without_user <= 40, memory


def test_exit_right_after_load_is_clean(backoffice_factory):
    import threading

    import requests

    server = backoffice_factory()
    stop = threading.Event()

    def load():
        with requests.Session() as s:
            while not stop.is_set():
                try:
                    s.get(server.url + "/front/index", allow_redirects=False, timeout=5)
                    s.get(server.url + "/css/bo.css", headers={"Accept-Encoding": "gzip"},
                          timeout=5)
                except requests.RequestException:
                    return

    threads = [threading.Thread(target=load, daemon=True) for _ in range(8)]
    for t in threads:
        t.start()
    import time
    time.sleep(1.5)  # load under way (an order, not a measurement)
    status = server.stop(grace=30)  # SIGTERM while the requests keep coming
    stop.set()
    for t in threads:
        t.join(10)
    assert status == 0, server.log_tail()
    assert "terminate called" not in server.log()
    assert "Serve() returning..." in server.log()
