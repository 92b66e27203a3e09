"""The web frame through the real binary: routing, the login gate, static files, errors."""
import gzip

import pytest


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


def test_sighup_replaces_the_real_server_without_a_failed_request(backoffice_factory):
    import os
    import signal
    import time

    import requests

    server = backoffice_factory()
    session = requests.Session()
    first_pid = server.process.pid
    os.kill(first_pid, signal.SIGHUP)
    deadline = time.monotonic() + 20
    answered = 0
    # Until the old process has ended, every request must still get its answer.
    while server.process.poll() is None and time.monotonic() < deadline:
        reply = session.get(server.url + "/front/index", allow_redirects=False, timeout=10)
        assert reply.status_code == 302
        answered += 1
    assert server.process.poll() == 0, server.log_tail()
    assert answered > 0
    assert session.get(server.url + "/front/index", allow_redirects=False).status_code == 302
    assert "Received SIGHUP. forking." in server.log()
    server.stop()  # the successor, which shares the process group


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
