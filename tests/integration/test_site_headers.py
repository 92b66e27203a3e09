"""The headers of a careful site through the real binary: the content policy and its neighbours on
every kind of reply, Secure cookies on an HTTPS site, the listening address; and templates that
hold no script the policy would refuse."""
import re
import socket
from pathlib import Path

import pytest

from accounts_support import operator
from conftest import Client

TEMPLATES = Path(__file__).resolve().parents[2] / "web" / "templates"
POLICY = ("script-src 'self'; style-src 'self' 'unsafe-inline'; object-src 'none'; "
          "frame-ancestors 'none'; base-uri 'self'")


def assert_careful(reply, what):
    assert reply.headers.get("Content-Security-Policy") == POLICY, what
    assert reply.headers.get("X-Content-Type-Options") == "nosniff", what
    assert reply.headers.get("Referrer-Policy") == "same-origin", what


def test_every_kind_of_reply_carries_the_policy(backoffice, client, mongo, names):
    session = operator(backoffice, mongo, names)
    with session:
        cases = [
            ("login page", client.get("/"), "text/html"),
            ("error page", client.get("/nowhere"), "text/html"),
            ("gate redirect", client.get("/front/index"), None),
            ("static script", client.get("/js/bo.js"), "text/javascript"),
            ("page", session.get("/front/index"), "text/html"),
            ("JSON reply", session.post("/front/personalMenu"), "application/json"),
        ]
        for what, reply, content_type in cases:
            assert_careful(reply, what)
            if content_type:
                assert reply.headers["Content-Type"].startswith(content_type), what
        assert cases[1][1].status_code == 404 and cases[2][1].status_code == 302


def session_cookies(reply):
    return [c for c in reply.raw.headers.getlist("Set-Cookie") if c.startswith("SESSIONID=")]


@pytest.mark.parametrize("https", [False, True])
def test_cookies_are_secure_only_on_an_https_site(backoffice_factory, mongo, names, https):
    server = backoffice_factory(**({"https": True} if https else {}))
    with Client(server.url) as client:
        [fresh] = session_cookies(client.get("/front/index"))
        session = operator(server, mongo, names)
        session.close()
        [renewed] = session_cookies(session.login_reply)
    for cookie in (fresh, renewed):
        attributes = [a.strip() for a in cookie.split(";")]
        assert ("Secure" in attributes) is https, cookie
        assert "HttpOnly" in attributes and "SameSite=Lax" in attributes, cookie


def answers_on(host, port):
    try:
        with socket.create_connection((host, port), timeout=2) as conn:
            conn.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return conn.recv(12).startswith(b"HTTP/1.1")
    except OSError:
        return False


def test_the_listening_address_is_a_setting(backoffice_factory):
    # Every interface by default; 127.0.0.2 is loopback too, but not the address named.
    everywhere = backoffice_factory()
    assert answers_on("127.0.0.1", everywhere.port) and answers_on("127.0.0.2", everywhere.port)
    one = backoffice_factory(listen_addr="127.0.0.1")
    assert answers_on("127.0.0.1", one.port)
    assert not answers_on("127.0.0.2", one.port)


def test_templates_hold_no_script_the_policy_refuses():
    inline = re.compile(r"<script(?![^>]*\bsrc=)(?![^>]*type=\"application/json\")[^>]*>", re.I)
    handler = re.compile(r"<[^>]*\son[a-z]+\s*=", re.I)
    for path in sorted(TEMPLATES.rglob("*.html")):
        text = path.read_text()
        found = inline.findall(text) + handler.findall(text)
        found += ["javascript:"] if "javascript:" in text.lower() else []
        assert not found, f"{path.relative_to(TEMPLATES)}: {found}"
