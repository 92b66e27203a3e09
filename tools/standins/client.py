"""Test-side helpers for the stand-ins started by run.py (standard library only).

    import client as standins
    ctl = standins.Control(19030)
    ctl.reset()
    ctl.set_mode("upload", busy=True)
    notices = ctl.wait_records("index_node", 1)

    ns = ctl.open_namespace("my test")   # listeners and records of one's own
    send_datagram(ns.address("index_node")[1], {"n": 1})
    ns.close()
"""

import base64
import email.utils
import hashlib
import hmac
import http.client
import json
import os
import socket
import time
import urllib.error
import urllib.request
from urllib.parse import quote

HOST = "127.0.0.1"
DATAGRAM_SIZE = 1024
OP_NOOP = 0
OP_TYPE_DATA = 4


class Control:
    """The stand-ins' control endpoint: the default namespace, or with `ns` one opened by
    open_namespace(), whose listeners are on the ports of `services`."""

    def __init__(self, port=19030, host=HOST, ns=None, services=None):
        self.port, self.host, self.ns = port, host, ns
        self.services = services
        self.base = f"http://{host}:{port}" + (f"/ns/{ns}" if ns else "")

    def _call(self, method, path, body=None, base=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request((base or self.base) + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=10) as resp:
                return json.loads(resp.read())
        except urllib.error.HTTPError as exc:
            raise RuntimeError(f"{method} {path}: {exc.code} {exc.read().decode()}") from None

    def open_namespace(self, label="", owner=None):
        """A fresh set of every stand-in on ports of its own, with records, modes and objects
        of its own; closed by close(), or by the stand-ins once process `owner` (by default
        this one) has ended."""
        reply = self._call("POST", "/ns", {"label": label, "owner": owner or os.getpid()},
                           base=f"http://{self.host}:{self.port}")
        return Control(self.port, self.host, reply["ns"], reply["services"])

    def close(self):
        """Closes the namespace: its listeners and state are gone."""
        if self.ns is None:
            raise RuntimeError("the default namespace stays open")
        self._call("DELETE", "")

    def address(self, name):
        """("127.0.0.1", port) of a stand-in of this namespace; a list for monitor_tcp."""
        service = (self.services or self.health()["services"])[name]
        if "ports" in service:
            return [(self.host, p) for p in service["ports"]]
        return self.host, service["port"]

    def health(self):
        return self._call("GET", "/health")

    def records(self, name, since=0):
        return self._call("GET", f"/records/{name}?since={since}")

    def reset(self, name=None):
        self._call("POST", "/reset" + (f"/{name}" if name else ""), {})

    def set_mode(self, name, **mode):
        return self._call("POST", f"/mode/{name}", mode)

    def modes(self):
        return self._call("GET", "/modes")

    def objects(self):
        return self._call("GET", "/objects")

    def wait_records(self, name, count=1, timeout=5.0, since=0):
        """Polls until `count` records exist (UDP and the server under test are asynchronous)."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.records(name, since)
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def wait_ready(self, timeout=15.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self.health()
            except (OSError, RuntimeError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)


# --- datagrams -------------------------------------------------------------

def frame(payload, type_=OP_TYPE_DATA):
    """A 1024-byte datagram; dicts are sent as compact JSON with sorted keys."""
    if isinstance(payload, dict):
        payload = json.dumps(payload, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    if isinstance(payload, str):
        payload = payload.encode()
    data = bytes([type_]) + len(payload).to_bytes(4, "big", signed=True) + payload
    return data[:DATAGRAM_SIZE].ljust(DATAGRAM_SIZE, b"\0")


def unframe(data):
    """(type, length field, payload bytes) of a received datagram."""
    length = int.from_bytes(data[1:5], "big", signed=True)
    return data[0], length, data[5:5 + max(0, min(length, DATAGRAM_SIZE - 5))]


def send_datagram(port, payload, type_=OP_TYPE_DATA, host=HOST, sock=None, raw=False):
    """Frames and sends `payload`; with raw=True sends the bytes as they are."""
    data = payload if raw else frame(payload, type_)
    if sock is not None:
        sock.sendto(data, (host, port))
        return
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(data, (host, port))


# --- object store ----------------------------------------------------------

def oss_authorization(key_id, secret, verb, bucket, key, headers):
    """The OSS V1 Authorization header for a request carrying `headers`."""
    lower = {k.lower(): v.strip() for k, v in headers.items()}
    oss = "".join(f"{k}:{lower[k]}\n" for k in sorted(lower) if k.startswith("x-oss-"))
    to_sign = (f"{verb}\n{lower.get('content-md5', '')}\n{lower.get('content-type', '')}\n"
               f"{lower.get('date', '')}\n{oss}/{bucket}/{key}")
    sig = base64.b64encode(hmac.new(secret.encode(), to_sign.encode(), hashlib.sha1).digest())
    return f"OSS {key_id}:{sig.decode()}"


def oss_request(port, verb, bucket, key, body=b"", headers=None, key_id=None, secret=None,
                virtual_host=False, host=HOST):
    """Sends one request; signs it when key_id and secret are given. (status, headers, body)."""
    headers = dict(headers or {})
    headers.setdefault("Date", email.utils.formatdate(usegmt=True))
    if key_id is not None:
        headers["Authorization"] = oss_authorization(key_id, secret, verb, bucket, key, headers)
    path = "/" + quote(key, safe="/~") if virtual_host else f"/{bucket}/" + quote(key, safe="/~")
    headers["Host"] = f"{bucket}.localhost:{port}" if virtual_host else f"{host}:{port}"
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request(verb, path, body=body if verb == "PUT" else None, headers=headers)
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()
