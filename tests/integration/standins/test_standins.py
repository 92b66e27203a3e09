"""The stand-ins speak the peers' wire formats and check what those peers check.

Starts tools/standins/run.py on free loopback ports (again on fresh ones when another test took
one meanwhile); standard library and pytest only.
"""

import base64
import email.utils
import gzip
import hashlib
import importlib.util
import json
import os
import re
import secrets
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
STANDINS = ROOT / "tools" / "standins"


def _load(name, file):
    # by path and under unique names: "run" and "client" are common module names
    spec = importlib.util.spec_from_file_location(name, STANDINS / file)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


standins = _load("standins_client", "client.py")
standins_run = _load("standins_run", "run.py")


def free_ports(tcp, udp):
    """Ports free for TCP (resp. UDP) on loopback, distinct from each other."""
    held, out = [], {"tcp": [], "udp": []}
    try:
        for kind, count in (("tcp", tcp), ("udp", udp)):
            sock_type = socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM
            while len(out[kind]) < count:
                s = socket.socket(socket.AF_INET, sock_type)
                held.append(s)
                s.bind(("127.0.0.1", 0))
                out[kind].append(s.getsockname()[1])
    finally:
        for s in held:
            s.close()
    return out


def start_standins(extra_env=None, tries=5):
    """Runs the stand-ins on ports that were free a moment ago; one that another test took
    meanwhile ends the start, which is then tried again on fresh ports."""
    for _ in range(tries):
        ports = free_ports(tcp=7, udp=3)
        t, u = ports["tcp"], ports["udp"]
        env = dict(os.environ,
                   BO_OSS_KEY_ID="LTAI" + secrets.token_hex(10),
                   BO_OSS_KEY_SECRET=secrets.token_urlsafe(22),
                   BO_OSS_PORT=str(t[0]), BO_UPLOAD_PORT=str(t[1]), BO_MAIL_PORT=str(t[2]),
                   BO_BLOOM_PORT=str(t[3]), BO_STANDINS_CTL_PORT=str(t[4]),
                   BO_MONITOR_TCP_PORTS=f"{t[5]},{t[6]}",
                   BO_INDEX_NODE_PORT=str(u[0]), BO_PROJECT_NODE_PORT=str(u[1]),
                   BO_MONITOR_UDP_PORT=str(u[2]))
        env.update(extra_env or {})
        proc = subprocess.Popen([sys.executable, str(STANDINS / "run.py")], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ctl = standins.Control(t[4])
        deadline = time.monotonic() + 15
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                # Ours, not another test's stand-ins that hold the control port: same ports.
                if ctl.health()["services"]["oss"]["port"] == t[0]:
                    return proc, ctl, env
                break
            except (OSError, RuntimeError):
                time.sleep(0.05)
        proc.kill()
        out, err = proc.communicate()
        if "cannot bind" not in err:
            pytest.fail(f"stand-ins did not start:\n{out}\n{err}")
    pytest.fail(f"stand-ins did not start in {tries} tries on fresh ports:\n{out}\n{err}")


def stop(proc, sig=signal.SIGTERM):
    proc.send_signal(sig)
    try:
        out, err = proc.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail("stand-ins ignored the signal")
    return proc.returncode, out, err


class Stack:
    def __init__(self, proc, ctl, env):
        self.proc, self.ctl, self.env = proc, ctl, env
        self.key_id, self.secret = env["BO_OSS_KEY_ID"], env["BO_OSS_KEY_SECRET"]

    def port(self, name):
        return int(self.env[name])

    @property
    def tcp_ports(self):
        return [int(p) for p in self.env["BO_MONITOR_TCP_PORTS"].split(",")]


@pytest.fixture(scope="module")
def stack():
    proc, ctl, env = start_standins()
    yield Stack(proc, ctl, env)
    rc, out, err = stop(proc)
    assert rc == 0, err
    assert env["BO_OSS_KEY_SECRET"] not in out + err


@pytest.fixture
def s(stack):
    stack.ctl.reset()
    return stack


# --- object store ----------------------------------------------------------

def put(s, bucket, key, body, headers=None, **kw):
    return standins.oss_request(s.port("BO_OSS_PORT"), "PUT", bucket, key, body, headers,
                                key_id=kw.pop("key_id", s.key_id),
                                secret=kw.pop("secret", s.secret), **kw)


def get(s, bucket, key):
    return standins.oss_request(s.port("BO_OSS_PORT"), "GET", bucket, key)


def xml_code(body):
    m = re.search(rb"<Code>([^<]*)</Code>", body)
    return m.group(1).decode() if m else None


def test_oss_signature_matches_published_example():
    # the worked example of the OSS V1 signing documentation
    # oss headers deliberately out of order: signing must sort them
    headers = {"x-oss-meta-author": "foo@bar.com", "x-oss-magic": "abracadabra",
               "content-md5": "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=",
               "content-type": "text/html", "date": "Thu, 17 Nov 2005 18:49:58 GMT"}
    secret = "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV"
    resource = standins_run.canonical_resource("oss-example", "nelson", "")
    to_sign = standins_run.oss_string_to_sign("PUT", headers, resource)
    assert standins_run.oss_signature(secret, to_sign) == "26NBxoKdsyly4EDv6inkoDft/yA="
    assert standins.oss_authorization("44CF9590006BF252F707", secret, "PUT", "oss-example",
                                      "nelson", headers) \
        == "OSS 44CF9590006BF252F707:26NBxoKdsyly4EDv6inkoDft/yA="


def test_crc64_published_check_value():
    assert standins_run.crc64_ecma(b"123456789") == 0x995DC9BBDF1939FA


@pytest.mark.parametrize("style,bucket,key", [
    ("path", "vt-datadetail", "5f0c8a7e9b1d2c3e4f5a6b7c"),
    ("virtual", "vt-datahtml", "5f0c8a7e9b1d2c3e4f5a6b7c"),
    ("path", "vt-datafile", "dir/附件 1+2.txt"),  # signed over the unescaped name
])
def test_oss_signed_put_is_stored_and_readable(s, style, bucket, key):
    body = "公告正文 <p>detail</p>".encode()
    headers = {"Content-Type": "text/plain; charset=utf-8",
               "Content-MD5": base64.b64encode(hashlib.md5(body).digest()).decode(),
               "x-oss-meta-source": "backoffice"}
    status, resp_headers, resp = put(s, bucket, key, body, headers,
                                     virtual_host=(style == "virtual"))
    assert status == 200, resp
    assert resp_headers["ETag"] == '"%s"' % hashlib.md5(body).hexdigest().upper()
    assert resp_headers["x-oss-hash-crc64ecma"] == str(standins_run.crc64_ecma(body))

    status, resp_headers, data = get(s, bucket, key)
    assert (status, data) == (200, body)
    assert resp_headers["Content-Type"] == "text/plain; charset=utf-8"
    assert resp_headers["x-oss-meta-source"] == "backoffice"

    [rec] = [r for r in s.ctl.records("oss") if r["method"] == "PUT"]
    assert (rec["style"], rec["bucket"], rec["object"], rec["status"]) == (style, bucket, key, 200)
    assert rec["text"] == body.decode()


def _date(offset=0):
    return email.utils.formatdate(time.time() + offset, usegmt=True)


def _tamper(name):
    """Requests that a real OSS refuses: (request kwargs, expected status, expected code)."""
    cases = {
        "wrong secret": ({"secret": "x" * 30}, 403, "SignatureDoesNotMatch"),
        "unknown key id": ({"key_id": "LTAIunknownkeyid0000000"}, 403, "InvalidAccessKeyId"),
        "content type changed after signing": (
            {"after": {"Content-Type": "application/json"}}, 403, "SignatureDoesNotMatch"),
        "oss header added after signing": (
            {"after": {"x-oss-meta-extra": "1"}}, 403, "SignatureDoesNotMatch"),
        "signed for another object": ({"sign_key": "other.txt"}, 403, "SignatureDoesNotMatch"),
        "date too old": ({"headers": {"Date": _date(-3600)}}, 403, "RequestTimeTooSkewed"),
        "no authorization": ({"key_id": None}, 403, "AccessDenied"),
        "malformed authorization": ({"after": {"Authorization": "Bearer abc"}}, 400,
                                    "InvalidArgument"),
        "wrong content md5": ({"headers": {"Content-MD5": base64.b64encode(
            hashlib.md5(b"other").digest()).decode()}}, 400, "InvalidDigest"),
    }
    return cases[name]


@pytest.mark.parametrize("case", [
    "wrong secret", "unknown key id", "content type changed after signing",
    "oss header added after signing", "signed for another object", "date too old",
    "no authorization", "malformed authorization", "wrong content md5"])
def test_oss_refuses_bad_requests(s, case):
    kw, want_status, want_code = _tamper(case)
    bucket, key, body = "vt-datadetail", "record.txt", b"text"
    headers = {"Content-Type": "text/plain", "Date": _date(), **kw.get("headers", {})}
    key_id = kw.get("key_id", s.key_id)
    if key_id is not None:
        headers["Authorization"] = standins.oss_authorization(
            key_id, kw.get("secret", s.secret), "PUT", bucket, kw.get("sign_key", key), headers)
    headers.update(kw.get("after", {}))
    status, _, resp = standins.oss_request(s.port("BO_OSS_PORT"), "PUT", bucket, key, body,
                                           headers)
    assert (status, xml_code(resp)) == (want_status, want_code), resp
    assert get(s, bucket, key)[0] == 404
    [rec] = [r for r in s.ctl.records("oss") if r["method"] == "PUT"]
    assert (rec["status"], rec["code"]) == (want_status, want_code)


def test_oss_signature_error_shows_string_to_sign_not_secret(s):
    status, _, resp = put(s, "vt-datadetail", "a.txt", b"x", {"Content-Type": "text/plain"},
                          secret="wrong" * 6)
    assert status == 403
    assert b"<StringToSign>PUT\n\ntext/plain\n" in resp
    assert s.secret.encode() not in resp


@pytest.mark.parametrize("bucket,want_status,want_code", [
    ("Vt-datadetail", 400, "InvalidBucketName"),
    ("ab", 400, "InvalidBucketName"),
    ("-vt-data", 400, "InvalidBucketName"),
    ("vt-data-", 400, "InvalidBucketName"),
    ("vt_datadetail", 400, "InvalidBucketName"),
    ("a" * 64, 400, "InvalidBucketName"),
    ("a" * 63, 404, "NoSuchBucket"),  # well formed, just not configured
    ("abc", 404, "NoSuchBucket"),
])
def test_oss_bucket_names(s, bucket, want_status, want_code):
    status, _, resp = put(s, bucket, "x.txt", b"x")
    assert (status, xml_code(resp)) == (want_status, want_code), resp


def test_oss_bad_bucket_name_in_host_header(s):
    status, _, resp = put(s, "vt_data", "x.txt", b"x", virtual_host=True)
    assert (status, xml_code(resp)) == (400, "InvalidBucketName")


def test_oss_busy(s):
    s.ctl.set_mode("oss", busy=True)
    status, _, resp = put(s, "vt-datadetail", "x.txt", b"x")
    assert (status, xml_code(resp)) == (503, "ServiceUnavailable")
    s.ctl.set_mode("oss", busy=False)
    assert put(s, "vt-datadetail", "x.txt", b"x")[0] == 200


# --- upload service --------------------------------------------------------

def multipart(fields, file_name=None, file_data=b""):
    """A form laid out as a Go mime/multipart writer lays it out."""
    boundary = secrets.token_hex(30)
    out = []
    for name, value in fields:
        out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'
                   .encode() + value.encode() + b"\r\n")
    if file_name is not None:
        out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="file"; '
                   f'filename="{file_name}"\r\nContent-Type: application/octet-stream\r\n\r\n'
                   .encode() + file_data + b"\r\n")
    out.append(f"--{boundary}--\r\n".encode())
    return b"".join(out), f"multipart/form-data; boundary={boundary}"


def upload(s, body, content_type, path="/ossservice/upload"):
    req = urllib.request.Request(f"http://127.0.0.1:{s.port('BO_UPLOAD_PORT')}{path}",
                                 data=body, headers={"Content-Type": content_type})
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as exc:
        return exc.code, exc.read()


@pytest.mark.parametrize("bucket_id,bucket,compress", [
    ("detail", "vt-datadetail", False),
    ("contenthtml", "vt-datahtml", True),
])
def test_upload_stores_file(s, bucket_id, bucket, compress):
    name = "5f0c8a7e9b1d2c3e4f5a6b7c.txt"
    text = "招标公告正文".encode()
    body, ctype = multipart([("bucket_id", bucket_id), ("object_name", name),
                             ("gzip", "true" if compress else "false")], name, text)
    status, resp = upload(s, body, ctype)
    assert status == 200
    assert json.loads(resp)["error_code"] == 0
    [rec] = s.ctl.records("upload")
    assert rec["part_order"] == ["bucket_id", "object_name", "gzip", "file"]
    assert rec["fields"] == {"bucket_id": bucket_id, "object_name": name,
                             "gzip": "true" if compress else "false"}
    assert (rec["filename"], rec["text"]) == (name, text.decode())
    status, _, stored = get(s, bucket, name)
    assert status == 200
    assert (gzip.decompress(stored) if compress else stored) == text


def test_upload_busy_then_back(s):
    body, ctype = multipart([("bucket_id", "detail"), ("object_name", "a.txt"),
                             ("gzip", "false")], "a.txt", b"x")
    s.ctl.set_mode("upload", busy=True)
    assert upload(s, body, ctype) == (500, b"busy")
    s.ctl.set_mode("upload", busy=False)
    status, resp = upload(s, body, ctype)
    assert (status, json.loads(resp)["error_code"]) == (200, 0)
    assert [r["status"] for r in s.ctl.records("upload")] == [500, 200]


@pytest.mark.parametrize("fields,file_name,content_type", [
    ([("bucket_id", "detail"), ("object_name", "a.txt"), ("gzip", "false")], None, None),
    ([("bucket_id", "detail"), ("gzip", "false")], "a.txt", None),
    ([("bucket_id", "nosuch"), ("object_name", "a.txt"), ("gzip", "false")], "a.txt", None),
    ([("bucket_id", "detail"), ("object_name", "a.txt"), ("gzip", "maybe")], "a.txt", None),
    ([("bucket_id", "detail"), ("object_name", "a.txt"), ("gzip", "false")], "a.txt",
     "application/x-www-form-urlencoded"),
])
def test_upload_refuses_incomplete_forms(s, fields, file_name, content_type):
    body, ctype = multipart(fields, file_name, b"x")
    status, resp = upload(s, body, content_type or ctype)
    assert status == 400
    assert json.loads(resp)["error_code"] != 0
    assert s.ctl.objects() == []


# --- mail ------------------------------------------------------------------

def test_mail_request_recorded_decoded(s):
    title = "数据处理程序异常监控通知--app & co"
    body = "应用：app，ip-port：127.0.0.1:9000，监控通信未成功，检测异常时间09:05，请负责人检查程序并处理。"
    # + for spaces, as Go's query escaping writes them
    query = "to=%s&title=%s&body=%s" % tuple(
        urllib.parse.quote_plus(v) for v in ("a@x.com,b@x.com", title, body))
    url = f"http://127.0.0.1:{s.port('BO_MAIL_PORT')}/sendmail?{query}"
    with urllib.request.urlopen(url, timeout=10) as resp:
        assert resp.status == 200
    [rec] = s.ctl.records("mail")
    assert (rec["path"], rec["to"], rec["title"], rec["body"]) == \
        ("/sendmail", "a@x.com,b@x.com", title, body)


# --- node notifications ----------------------------------------------------

NOTICE = {"coll": "bidding", "query": {"_id": {"$gte": "5f0c8a7e9b1d2c3e4f5a6b7c",
                                               "$lte": "5f0c8a7e9b1d2c3e4f5a6b7c"}},
          "stype": "<a&b>"}
CANONICAL = ('{"coll":"bidding","query":{"_id":{"$gte":"5f0c8a7e9b1d2c3e4f5a6b7c",'
             '"$lte":"5f0c8a7e9b1d2c3e4f5a6b7c"}},"stype":"\\u003ca\\u0026b\\u003e"}')


@pytest.mark.parametrize("node", ["BO_INDEX_NODE_PORT", "BO_PROJECT_NODE_PORT"])
@pytest.mark.parametrize("datagram,want", [
    (standins.frame(CANONICAL),
     {"type": 4, "length": len(CANONICAL), "framed": True, "payload_kind": "json",
      "payload": NOTICE, "canonical": True}),
    (standins.frame(json.dumps(NOTICE)),  # spaces and raw <>& are not the sender's encoding
     {"type": 4, "payload_kind": "json", "payload": NOTICE, "canonical": False}),
    (standins.frame("é" * 510),  # 1020 bytes: cut to 1019, length field keeps 1020
     {"length": 1020, "truncated": True, "framed": True, "payload_kind": "hex"}),
    (standins.frame("x" * 1019),
     {"length": 1019, "truncated": False, "framed": True, "payload": "x" * 1019}),
    (standins.frame(""), {"length": 0, "framed": True, "payload_kind": "text", "payload": ""}),
    (b"\x04\x00\x00\x00\x02{}", {"size": 7, "framed": False, "payload": {}}),
    (b"\x04\xff\xff\xff\xff" + b"\0" * 1019, {"length": -1, "payload": ""}),
])
def test_node_records_datagram(s, node, datagram, want):
    name = {"BO_INDEX_NODE_PORT": "index_node", "BO_PROJECT_NODE_PORT": "project_node"}[node]
    standins.send_datagram(s.port(node), datagram, raw=True)
    [rec] = s.ctl.wait_records(name, 1)
    assert {k: rec.get(k) for k in want} == want


# --- monitored applications ------------------------------------------------

@pytest.fixture
def probe_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(5)
    yield sock
    sock.close()


def probe(s, sock, key):
    standins.send_datagram(s.port("BO_MONITOR_UDP_PORT"), {"key": key, "stype": "monitor"},
                           sock=sock)


def test_monitor_udp_acknowledges_with_key(s, probe_socket):
    key = "1765800000-数据处理-monitor"
    probe(s, probe_socket, key)
    data, _ = probe_socket.recvfrom(4096)
    assert len(data) == 1024
    assert standins.unframe(data) == (0, len(key.encode()), key.encode())
    assert not any(data[5 + len(key.encode()):])
    [rec] = s.ctl.records("monitor_udp")
    assert (rec["key"], rec["acked"]) == (key, True)


def test_monitor_udp_silence(s, probe_socket):
    s.ctl.set_mode("monitor_udp", silent=True)
    probe(s, probe_socket, "1-quiet-monitor")
    [rec] = s.ctl.wait_records("monitor_udp", 1)
    assert (rec["key"], rec["acked"]) == ("1-quiet-monitor", False)
    s.ctl.set_mode("monitor_udp", silent=False)
    probe(s, probe_socket, "2-loud-monitor")
    data, _ = probe_socket.recvfrom(4096)
    # the first datagram back answers the second probe: the silent one got none
    assert standins.unframe(data)[2] == b"2-loud-monitor"


def test_monitor_udp_ignores_other_datagrams(s, probe_socket):
    standins.send_datagram(s.port("BO_MONITOR_UDP_PORT"), {"infoid": "x", "stype": "updateInfo"},
                           sock=probe_socket)
    standins.send_datagram(s.port("BO_MONITOR_UDP_PORT"), "k", type_=0, sock=probe_socket)
    probe(s, probe_socket, "3-app-monitor")
    data, _ = probe_socket.recvfrom(4096)
    assert standins.unframe(data)[2] == b"3-app-monitor"
    assert [r["acked"] for r in s.ctl.wait_records("monitor_udp", 3)] == [False, False, True]


def connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except ConnectionRefusedError:
        return False


def can_bind(kind, port):
    """Whether another program could listen (TCP) or receive (UDP) on the port now."""
    with socket.socket(socket.AF_INET, kind) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # TIME_WAIT does not count
        try:
            sock.bind(("127.0.0.1", port))
            if kind == socket.SOCK_STREAM:
                sock.listen()
            return True
        except OSError:
            return False


def test_monitor_tcp_accepts_and_goes_silent(s):
    a, b = s.tcp_ports
    assert connects(a) and connects(b)
    s.ctl.set_mode("monitor_tcp", silent=[b])
    assert (connects(a), connects(b)) == (True, False)
    s.ctl.set_mode("monitor_tcp", silent=True)
    assert (connects(a), connects(b)) == (False, False)
    # a silent port stays the stand-in's: nobody else may take it meanwhile
    assert not can_bind(socket.SOCK_STREAM, a)
    s.ctl.reset()  # back to listening on every port
    assert connects(a) and connects(b)
    recs = s.ctl.wait_records("monitor_tcp", 2)
    assert sorted(r["port"] for r in recs) == sorted([a, b])


# --- bloom filter ----------------------------------------------------------

class Resp:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.file = self.sock.makefile("rb")

    def __call__(self, *args):
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = a.encode() if isinstance(a, str) else a
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        self.sock.sendall(out)
        return self.read()

    def read(self):
        line = self.file.readline().rstrip(b"\r\n")
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            return RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            return None if n < 0 else self.file.read(n + 2)[:-2]
        if kind == b"*":
            return [self.read() for _ in range(int(rest))]
        raise AssertionError(f"bad reply {line!r}")

    def close(self):
        self.file.close()
        self.sock.close()


@pytest.fixture
def resp(s):
    conns = []

    def connect():
        conns.append(Resp(s.port("BO_BLOOM_PORT")))
        return conns[-1]
    yield connect
    for c in conns:
        c.close()


def test_bloom_add_per_key_and_db(resp):
    r = resp()
    steps = [
        (("PING",), "PONG"),
        (("BF.ADD", "href", "http://a/1"), 1),
        (("BF.ADD", "href", "http://a/1"), 0),
        (("BF.ADD", "detail", "http://a/1"), 1),  # other filter
        (("BF.EXISTS", "href", "http://a/1"), 1),
        (("BF.EXISTS", "href", "http://a/2"), 0),
        (("SELECT", "1"), "OK"),
        (("BF.ADD", "href", "http://a/1"), 1),  # other database
        (("SELECT", "0"), "OK"),
        (("BF.ADD", "href", "正文".encode()), 1),
        (("BF.ADD", "href", "正文".encode()), 0),
    ]
    assert [r(*cmd) for cmd, _ in steps] == [want for _, want in steps]
    # filters are shared by every connection
    assert resp()("BF.ADD", "href", "http://a/1") == 0


def test_bloom_reset_forgets_items(s, resp):
    assert resp()("BF.ADD", "href", "k") == 1
    s.ctl.reset("bloom")
    assert resp()("BF.ADD", "href", "k") == 1
    [rec] = s.ctl.records("bloom")
    assert (rec["command"], rec["args"], rec["reply"]) == ("BF.ADD", ["href", "k"], 1)


@pytest.mark.parametrize("cmd,error", [
    (("SELECT", "16"), "ERR DB index is out of range"),
    (("SELECT", "x"), "ERR value is not an integer or out of range"),
    (("BF.ADD", "href"), "ERR wrong number of arguments for 'bf.add' command"),
    (("AUTH", "pw"), "ERR AUTH <password> called without any password"),
    (("SET", "k", "v"), "ERR unknown command 'SET'"),
])
def test_bloom_errors_as_redis_words_them(resp, cmd, error):
    r = resp()
    reply = r(*cmd)
    assert isinstance(reply, RuntimeError) and str(reply).startswith(error)
    assert r("PING") == "PONG"  # connection still usable


def test_bloom_inline_commands(s):
    with socket.create_connection(("127.0.0.1", s.port("BO_BLOOM_PORT")), timeout=5) as sock:
        sock.sendall(b"PING\r\nBF.ADD href x\r\nBF.ADD href x\r\n")
        f = sock.makefile("rb")
        assert [f.readline() for _ in range(3)] == [b"+PONG\r\n", b":1\r\n", b":0\r\n"]


# --- control endpoint and process ------------------------------------------

def test_reset_clears_records_modes_and_objects(s):
    s.ctl.set_mode("upload", busy=True)
    s.ctl.set_mode("monitor_udp", silent=True)
    assert put(s, "vt-datadetail", "k.txt", b"x")[0] == 200
    s.ctl.reset()
    assert s.ctl.modes() == {"oss": {"busy": False}, "upload": {"busy": False},
                             "mail": {"busy": False}, "monitor_udp": {"silent": False},
                             "monitor_tcp": {"silent": []}}
    assert s.ctl.records("oss") == [] and s.ctl.objects() == []
    assert get(s, "vt-datadetail", "k.txt")[0] == 404


@pytest.mark.parametrize("name,mode", [
    ("upload", {"bussy": True}),  # a typo must not pass silently
    ("upload", {"busy": "yes"}),
    ("monitor_tcp", {"silent": [1]}),
    ("index_node", {"silent": True}),
])
def test_control_refuses_bad_modes(s, name, mode):
    with pytest.raises(RuntimeError, match=r"(400|404)"):
        s.ctl.set_mode(name, **mode)


def test_records_since(s):
    for i in range(3):
        standins.send_datagram(s.port("BO_INDEX_NODE_PORT"), {"n": i})
    recs = s.ctl.wait_records("index_node", 3)
    later = s.ctl.records("index_node", since=recs[0]["seq"])
    assert [r["payload"]["n"] for r in later] == [1, 2]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_exits_cleanly_on_signal(sig):
    proc, ctl, env = start_standins()
    assert ctl.health()["services"]["oss"]["port"] == int(env["BO_OSS_PORT"])
    rc, out, err = stop(proc, sig)
    assert (rc, err) == (0, "")
    assert "ready" in out and "stopped" in out


@pytest.mark.parametrize("env,message", [
    ({"BO_OSS_KEY_SECRET": ""}, "BO_OSS_KEY_ID and BO_OSS_KEY_SECRET must be set"),
    ({"BO_MAIL_PORT": "http"}, "BO_MAIL_PORT is not a port number"),
])
def test_refuses_bad_configuration(env, message):
    full = {**os.environ, "BO_OSS_KEY_ID": "id", "BO_OSS_KEY_SECRET": "secret", **env}
    proc = subprocess.run([sys.executable, str(STANDINS / "run.py")], env=full,
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode != 0
    assert message in proc.stderr


def test_refuses_port_in_use():
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        ports = free_ports(tcp=7, udp=3)
        env = dict(os.environ, BO_OSS_KEY_ID="id", BO_OSS_KEY_SECRET="secret",
                   BO_MAIL_PORT=str(port), BO_OSS_PORT=str(ports["tcp"][0]),
                   BO_UPLOAD_PORT=str(ports["tcp"][1]), BO_BLOOM_PORT=str(ports["tcp"][2]),
                   BO_STANDINS_CTL_PORT=str(ports["tcp"][3]),
                   BO_MONITOR_TCP_PORTS=f"{ports['tcp'][4]},{ports['tcp'][5]}",
                   BO_INDEX_NODE_PORT=str(ports["udp"][0]),
                   BO_PROJECT_NODE_PORT=str(ports["udp"][1]),
                   BO_MONITOR_UDP_PORT=str(ports["udp"][2]))
        proc = subprocess.run([sys.executable, str(STANDINS / "run.py")], env=env,
                              capture_output=True, text=True, timeout=30)
    assert proc.returncode == 1
    assert f"cannot bind mail on {port}" in proc.stderr


@pytest.mark.parametrize("protocol", [2, 3])
def test_bloom_with_redis_py(s, protocol):
    redis = pytest.importorskip("redis")
    r = redis.Redis(host="127.0.0.1", port=s.port("BO_BLOOM_PORT"), db=2, protocol=protocol)
    try:
        assert r.ping()
        assert [r.execute_command("BF.ADD", "href", "u") for _ in range(2)] == [1, 0]
        assert r.execute_command("BF.EXISTS", "href", "u") == 1
    finally:
        r.close()
    assert {rec["db"] for rec in s.ctl.records("bloom") if rec["command"] == "BF.ADD"} == {2}


# --- namespaces ------------------------------------------------------------

def ns_ports(ns):
    """{(protocol, port)} of every listener of a namespace."""
    out = set()
    for name, service in ns.services.items():
        if name == "control":
            continue
        kind = "udp" if service["proto"] == "udp" else "tcp"
        out |= {(kind, p) for p in service.get("ports", [service.get("port")])}
    return out


def use_every_standin(s, ns):
    """One recorded request to each stand-in of the namespace, storing an object and a filter
    item; answers once every record is there."""
    port = {n: v.get("port") for n, v in ns.services.items()}
    assert standins.oss_request(port["oss"], "PUT", "vt-datadetail", "ns.txt", b"x",
                                key_id=s.key_id, secret=s.secret)[0] == 200
    body, ctype = multipart([("bucket_id", "detail"), ("object_name", "up.txt"),
                             ("gzip", "false")], "up.txt", b"y")
    req = urllib.request.Request(f"http://127.0.0.1:{port['upload']}/ossservice/upload",
                                 data=body, headers={"Content-Type": ctype})
    with urllib.request.urlopen(req, timeout=10) as resp:
        assert resp.status == 200
    with urllib.request.urlopen(f"http://127.0.0.1:{port['mail']}/m?to=a&title=t&body=b",
                                timeout=10) as resp:
        assert resp.status == 200
    for name in ("index_node", "project_node", "monitor_udp"):
        standins.send_datagram(port[name], {"stype": "monitor", "key": name})
    assert all(connects(p) for p in ns.services["monitor_tcp"]["ports"])
    bloom = Resp(port["bloom"])
    assert bloom("BF.ADD", "href", "seen") == 1
    bloom.close()
    for name in standins_run.NAMES:
        assert ns.wait_records(name, 1), name


@pytest.fixture
def namespaces(s):
    """open(label) -> a namespace's Control; those still open are closed after the test."""
    opened = []

    def open_(label=""):
        opened.append(s.ctl.open_namespace(label))
        return opened[-1]
    yield open_
    listed = {n["ns"] for n in ctl_call(s, "GET", "/ns")[1]}
    for ns in opened:
        if ns.ns in listed:
            ns.close()


def ctl_call(s, method, path, body=None):
    req = urllib.request.Request(s.ctl.base.split("/ns/")[0] + path, data=body, method=method)
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.status, json.loads(resp.read())
    except urllib.error.HTTPError as exc:
        return exc.code, json.loads(exc.read())


def test_namespaces_keep_records_objects_and_modes_apart(s, namespaces):
    a, b = namespaces("a"), namespaces("b")
    default = s.ctl.health()["services"]
    assert not ns_ports(a) & ns_ports(b)
    assert not (ns_ports(a) | ns_ports(b)) & ns_ports(standins.Control(services=default))
    use_every_standin(s, a)
    a.set_mode("upload", busy=True)
    a.set_mode("monitor_tcp", silent=True)
    b.set_mode("mail", busy=True)

    assert [(o["bucket"], o["object"]) for o in a.objects()] == [
        ("vt-datadetail", "ns.txt"), ("vt-datadetail", "up.txt")]
    assert (a.modes()["upload"], a.modes()["mail"]) == ({"busy": True}, {"busy": False})
    assert a.modes()["monitor_tcp"] == {"silent": a.services["monitor_tcp"]["ports"]}
    for other, busy_mail in ((b, True), (s.ctl, False)):
        assert other.records("oss") == [] and other.objects() == []
        assert all(other.records(n) == [] for n in standins_run.NAMES)
        assert other.modes()["upload"] == {"busy": False}
        assert other.modes()["mail"] == {"busy": busy_mail}
        assert other.modes()["monitor_tcp"] == {"silent": []}
    assert get(s, "vt-datadetail", "ns.txt")[0] == 404  # not in the default namespace
    bloom = Resp(b.services["bloom"]["port"])
    assert bloom("BF.ADD", "href", "seen") == 1  # b's filters have not seen a's item
    bloom.close()

    a.reset()  # clears a alone
    assert a.objects() == [] and a.records("mail") == []
    assert b.modes()["mail"] == {"busy": True}


def test_namespace_routes(s, namespaces):
    ns = namespaces("routes test")
    health = ns.health()
    assert health["services"] == ns.services
    assert health["services"]["control"] == {
        "proto": "http", "port": s.port("BO_STANDINS_CTL_PORT"), "path": f"/ns/{ns.ns}"}
    [listed] = [n for n in ctl_call(s, "GET", "/ns")[1] if n["ns"] == ns.ns]
    assert (listed["label"], listed["owner"], listed["services"]) == (
        "routes test", os.getpid(), ns.services)
    for i in range(3):
        standins.send_datagram(ns.services["index_node"]["port"], {"n": i})
    recs = ns.wait_records("index_node", 3)
    assert [r["payload"]["n"] for r in ns.records("index_node", since=recs[0]["seq"])] == [1, 2]
    assert ns.set_mode("oss", busy=True) == {"busy": True}
    ns.reset("oss")
    assert ns.modes()["oss"] == {"busy": False}


@pytest.mark.parametrize("method,path,body,status", [
    ("GET", "/ns/nosuch/records", None, 404),
    ("POST", "/ns/nosuch/reset", b"{}", 404),
    ("DELETE", "/ns/nosuch", None, 404),
    ("POST", "/ns", b'{"owner": "me"}', 400),
    ("POST", "/ns", b'{"label": 1}', 400),
    ("POST", "/ns", b"[]", 400),
    ("DELETE", "/ns", None, 405),
    ("DELETE", "/reset", None, 405),  # namespaces close; the default one does not
])
def test_namespace_refusals(s, method, path, body, status):
    code, reply = ctl_call(s, method, path, body)
    assert code == status and reply["error"]


def test_closing_a_namespace_frees_its_listeners(s, namespaces):
    ns = namespaces()
    use_every_standin(s, ns)
    ns.set_mode("monitor_tcp", silent=[ns.services["monitor_tcp"]["ports"][0]])
    held = ns_ports(ns)
    kinds = {"tcp": socket.SOCK_STREAM, "udp": socket.SOCK_DGRAM}
    assert not any(can_bind(kinds[k], p) for k, p in held)
    ns.close()
    assert [(k, p) for k, p in sorted(held) if not can_bind(kinds[k], p)] == []
    with pytest.raises(RuntimeError, match="404"):
        ns.records("oss")
    with pytest.raises(RuntimeError, match="404"):
        ns.close()
    assert ns.ns not in {n["ns"] for n in ctl_call(s, "GET", "/ns")[1]}


def test_namespaces_are_bounded_and_die_with_their_owner():
    proc, ctl, env = start_standins({"BO_STANDINS_MAX_NAMESPACES": "2"})
    try:
        ended = subprocess.Popen([sys.executable, "-c", "pass"])
        ended.wait()
        orphan = ctl.open_namespace("orphan", owner=ended.pid)
        kept = ctl.open_namespace("kept")
        # full, but the orphan's owner has ended: its place is taken back
        third = ctl.open_namespace("third")
        with pytest.raises(RuntimeError, match=r"503 .*2 namespaces are open"):
            ctl.open_namespace("one too many")
        with pytest.raises(RuntimeError, match="404"):
            orphan.health()
        assert kept.health() and third.health()
        kept.close()
        ctl.open_namespace("after a close")
    finally:
        rc, out, err = stop(proc)  # open namespaces do not hold the process up
    assert (rc, err) == (0, "")
    assert "its owner process is gone" in out
