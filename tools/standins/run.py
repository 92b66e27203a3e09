#!/usr/bin/env python3
"""Stand-ins for the outside services the Back office talks to, for local tests.

One process, one thread per listener, all on 127.0.0.1:

  oss           HTTP  object store (OSS V1 signatures, path and virtual-host style)
  upload        HTTP  in-house upload service (POST /ossservice/upload)
  mail          HTTP  mail service (GET ?to=&title=&body=)
  index_node    UDP   receiver of 1024-byte node notifications
  project_node  UDP   same, for project notices
  monitor_udp   UDP   monitored application that acknowledges probes
  monitor_tcp   TCP   monitored applications that accept and close
  bloom         TCP   RESP server with the bloom-filter commands
  control       HTTP  records, modes, reset, health (see README.md)

Standard library only: the stand-ins must run before any venv exists.
"""

import base64
import binascii
import email.utils
import fnmatch
import gzip
import hashlib
import hmac
import ipaddress
import itertools
import json
import os
import re
import signal
import socket
import socketserver
import sys
import threading
import time
import uuid
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit
from xml.sax.saxutils import escape as xml_escape

HOST = "127.0.0.1"

DATAGRAM_SIZE = 1024
HEADER_SIZE = 5  # type byte + signed 32-bit big-endian length
OP_NOOP = 0
OP_TYPE_DATA = 4

MAX_BODY = 64 << 20
MAX_RECORDS = 10000  # per stand-in; oldest dropped first
TEXT_LIMIT = 1 << 20  # bodies up to this size are also recorded as text
OSS_MAX_SKEW = 15 * 60

NAMES = ("oss", "upload", "mail", "index_node", "project_node",
         "monitor_udp", "monitor_tcp", "bloom")
MODE_DEFAULTS = {
    "oss": {"busy": False},
    "upload": {"busy": False},
    "mail": {"busy": False},
    "monitor_udp": {"silent": False},
    "monitor_tcp": {"silent": []},
}

DEFAULT_BUCKETS = ("vt-datafile", "vt-datadetail", "vt-datahtml")
UPLOAD_BUCKETS = {"detail": "vt-datadetail", "contenthtml": "vt-datahtml"}


# --------------------------------------------------------------------------
# logging: one line per request on stdout; never headers or bodies that may
# carry credentials

_log_lock = threading.Lock()


def log(service, message):
    line = f"{time.strftime('%Y-%m-%d %H:%M:%S')} {service} {message}\n"
    with _log_lock:
        try:
            sys.stdout.write(line)
            sys.stdout.flush()
        except (OSError, ValueError):
            pass  # reader of our stdout went away; keep serving


def short(text, limit=80):
    text = str(text)
    return text if len(text) <= limit else text[:limit] + "..."


# --------------------------------------------------------------------------
# shared state


class ModeError(ValueError):
    pass


class ObjectStore:
    """Objects of the OSS stand-in; the upload service writes here too."""

    def __init__(self):
        self._lock = threading.Lock()
        self._objects = {}

    def put(self, bucket, key, obj):
        with self._lock:
            self._objects[(bucket, key)] = obj

    def get(self, bucket, key):
        with self._lock:
            return self._objects.get((bucket, key))

    def listing(self):
        with self._lock:
            items = sorted(self._objects.items())
        return [{"bucket": b, "object": k, "size": len(o["data"]),
                 "content_type": o["content_type"], "etag": o["etag"]}
                for (b, k), o in items]

    def clear(self):
        with self._lock:
            self._objects.clear()


class Hub:
    """Records, modes and objects of one namespace, read and changed by the control endpoint."""

    def __init__(self, tcp_ports=(), name=""):
        self.name = name  # "" for the default namespace
        self._lock = threading.Lock()
        self._mode_lock = threading.Lock()  # serialises listener changes
        self._records = {n: deque(maxlen=MAX_RECORDS) for n in NAMES}
        self._seq = dict.fromkeys(NAMES, 0)
        self._modes = {n: dict(m) for n, m in MODE_DEFAULTS.items()}
        self.tcp_ports = tuple(tcp_ports)
        self.objects = ObjectStore()
        self.bloom = BloomStore()
        self.monitor_tcp = None

    def tag(self, service):
        """The service's name in log lines: namespaces other than the default say which."""
        return f"{self.name}/{service}" if self.name else service

    def record(self, name, **fields):
        with self._lock:
            # seq is never reset, so a reader's "since" stays valid across resets
            self._seq[name] += 1
            item = {"seq": self._seq[name], "time": round(time.time(), 6), **fields}
            self._records[name].append(item)
            return item

    def records(self, name, since=0):
        with self._lock:
            return [r for r in self._records[name] if r["seq"] > since]

    def mode(self, name):
        with self._lock:
            return json.loads(json.dumps(self._modes.get(name, {})))

    def modes(self):
        return {n: self.mode(n) for n in MODE_DEFAULTS}

    def set_mode(self, name, changes):
        if name not in MODE_DEFAULTS:
            raise ModeError(f"{name} has no modes")
        if not isinstance(changes, dict) or not changes:
            raise ModeError("body must be a non-empty JSON object")
        clean = {}
        for key, value in changes.items():
            if key not in MODE_DEFAULTS[name]:
                known = ", ".join(MODE_DEFAULTS[name])
                raise ModeError(f"unknown mode {key!r} for {name} (known: {known})")
            if name == "monitor_tcp" and key == "silent":
                clean[key] = self._silent_ports(value)
            elif isinstance(value, bool):
                clean[key] = value
            else:
                raise ModeError(f"mode {key!r} of {name} takes true or false")
        with self._mode_lock:
            if name == "monitor_tcp" and self.monitor_tcp is not None:
                self.monitor_tcp.apply(clean["silent"])
            with self._lock:
                self._modes[name].update(clean)
        return self.mode(name)

    def _silent_ports(self, value):
        if value is True:
            return list(self.tcp_ports)
        if value is False:
            return []
        if isinstance(value, list) and all(
                isinstance(p, int) and not isinstance(p, bool) for p in value):
            unknown = sorted(set(value) - set(self.tcp_ports))
            if unknown:
                raise ModeError(f"not a monitor TCP port: {unknown}")
            return sorted(set(value))
        raise ModeError("silent takes true, false or a list of monitor TCP ports")

    def reset(self, name=None):
        names = NAMES if name is None else (name,)
        with self._mode_lock:
            for n in names:
                with self._lock:
                    self._records[n].clear()
                    if n in MODE_DEFAULTS:
                        self._modes[n] = dict(MODE_DEFAULTS[n])
                if n == "oss":
                    self.objects.clear()
                elif n == "bloom":
                    self.bloom.clear()
                elif n == "monitor_tcp" and self.monitor_tcp is not None:
                    self.monitor_tcp.apply([])


# --------------------------------------------------------------------------
# datagram framing


def frame(type_, payload):
    """One datagram: type, uncut payload length, payload cut and zero-padded to 1024 bytes."""
    data = bytes([type_]) + len(payload).to_bytes(4, "big", signed=True) + payload
    return data[:DATAGRAM_SIZE].ljust(DATAGRAM_SIZE, b"\0")


def canonical_json(value):
    """The sender's encoding: compact, sorted keys, raw UTF-8, <, > and & escaped."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    # these characters cannot occur outside strings in JSON text
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def decode_datagram(data):
    """Reads a datagram the way the nodes' reader does and says how well it was framed."""
    size = len(data)
    buf = data[:DATAGRAM_SIZE].ljust(DATAGRAM_SIZE, b"\0")
    if size < HEADER_SIZE:
        return {"size": size, "framed": False, "type": data[0] if data else None,
                "length": None, "truncated": False, "payload_kind": "hex",
                "payload": data.hex()}
    length = int.from_bytes(buf[1:5], "big", signed=True)
    take = 0 if length <= 0 else min(length, DATAGRAM_SIZE - HEADER_SIZE)
    payload = buf[HEADER_SIZE:HEADER_SIZE + take]
    padding_ok = not any(buf[HEADER_SIZE + take:])
    item = {"size": size, "framed": size == DATAGRAM_SIZE and padding_ok,
            "type": buf[0], "length": length,
            "truncated": length > DATAGRAM_SIZE - HEADER_SIZE}
    try:
        text = payload.decode("utf-8")
    except UnicodeDecodeError:
        item.update(payload_kind="hex", payload=payload.hex())
        return item
    try:
        value = json.loads(text)
    except ValueError:
        value = None
    if isinstance(value, (dict, list)):
        item.update(payload_kind="json", payload=value,
                    canonical=canonical_json(value) == text)
    else:
        item.update(payload_kind="text", payload=text)
    return item


def describe(item):
    p = item["payload"]
    what = f"stype={p.get('stype')}" if isinstance(p, dict) else short(repr(p), 60)
    return (f"type={item['type']} length={item['length']} size={item['size']}"
            f"{'' if item['framed'] else ' UNFRAMED'} {what}")


# --------------------------------------------------------------------------
# HTTP plumbing


class BodyError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class QuietHTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, port, handler, hub, **extra):
        self.hub = hub
        self.__dict__.update(extra)
        super().__init__((HOST, port), handler)

    def server_bind(self):
        # skips HTTPServer's reverse lookup of the host name
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class HttpHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    service = "http"
    server_header = "standin"

    @property
    def hub(self):
        return self.server.hub

    def version_string(self):
        return self.server_header

    def log_request(self, code="-", size="-"):
        pass  # send() writes the request line itself

    def log_message(self, format, *args):
        log(self.hub.tag(self.service), format % args)

    def read_body(self):
        """The request body, or None when the request gives no length."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks, total = [], 0
            while True:
                line = self.rfile.readline(65537)
                try:
                    size = int(line.split(b";")[0].strip(), 16)
                except ValueError:
                    raise BodyError(400, "bad chunk size") from None
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                total += size
                if total > MAX_BODY:
                    raise BodyError(413, "body too large")
                chunks.append(self.rfile.read(size))
                self.rfile.readline(3)
        length = self.headers.get("Content-Length")
        if length is None:
            return None
        try:
            n = int(length)
        except ValueError:
            raise BodyError(400, "bad Content-Length") from None
        if n < 0:
            raise BodyError(400, "bad Content-Length")
        if n > MAX_BODY:
            raise BodyError(413, "body too large")
        return self.rfile.read(n)

    def read_body_or_reply(self):
        """(ok, body); on a framing error the reply is sent and the connection dropped."""
        try:
            return True, self.read_body()
        except BodyError as exc:
            self.close_connection = True
            self.send(exc.status, str(exc).encode(), "text/plain; charset=utf-8")
            return False, None

    def send(self, status, body=b"", content_type=None, headers=None, note=""):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)
        path = urlsplit(self.path).path  # query strings may carry signatures
        log(self.hub.tag(self.service),
            f"{self.command} {path} {status}" + (f" {note}" if note else ""))

    def send_json(self, status, value, note=""):
        body = json.dumps(value, ensure_ascii=False).encode()
        self.send(status, body, "application/json; charset=utf-8", note=note)


def body_text(data):
    if len(data) > TEXT_LIMIT:
        return None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return None


# --------------------------------------------------------------------------
# object store


BUCKET_RE = re.compile(r"[a-z0-9][a-z0-9-]{1,61}[a-z0-9]\Z")

# query parameters that take part in the canonicalized resource
SUBRESOURCES = frozenset("""
    acl uploads location cors logging website referer lifecycle delete append
    tagging objectMeta uploadId partNumber security-token position img style
    styleName replication replicationProgress replicationLocation cname
    bucketInfo comp qos live status vod startTime endTime symlink x-oss-process
    response-content-type response-content-language response-expires
    response-cache-control response-content-disposition
    response-content-encoding udf udfName udfImage udfId udfImageDesc
    udfApplication udfApplicationLog restore callback callback-var
    continuation-token versionId versioning versions
""".split())

_CRC64_TABLE = []
for _i in range(256):
    _c = _i
    for _ in range(8):
        _c = (_c >> 1) ^ 0xC96C5795D7870F42 if _c & 1 else _c >> 1
    _CRC64_TABLE.append(_c)


def crc64_ecma(data):
    """CRC-64/ECMA-182 as OSS reports it in x-oss-hash-crc64ecma."""
    mask = 0xFFFFFFFFFFFFFFFF
    crc = mask
    table = _CRC64_TABLE
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ mask


def valid_bucket_name(name):
    return bool(BUCKET_RE.match(name))


def canonical_resource(bucket, key, query):
    resource = f"/{bucket}/{key}" if bucket else "/"
    params = []
    for part in query.split("&") if query else ():
        name, eq, value = part.partition("=")
        name = unquote(name)
        if name in SUBRESOURCES:
            params.append((name, unquote(value) if eq else ""))
    if params:
        resource += "?" + "&".join(n if not v else f"{n}={v}" for n, v in sorted(params))
    return resource


def oss_string_to_sign(verb, headers, resource):
    """headers: lower-cased names to values."""
    oss = sorted((k, v.strip()) for k, v in headers.items() if k.startswith("x-oss-"))
    return "\n".join([verb, headers.get("content-md5", ""), headers.get("content-type", ""),
                      headers.get("date", "")]) + "\n" + "".join(
        f"{k}:{v}\n" for k, v in oss) + resource


def oss_signature(secret, string_to_sign):
    digest = hmac.new(secret.encode(), string_to_sign.encode(), hashlib.sha1).digest()
    return base64.b64encode(digest).decode()


def is_ip(host):
    try:
        ipaddress.ip_address(host.strip("[]"))
        return True
    except ValueError:
        return False


def locate(host_header, path):
    """(style, bucket, raw key) as OSS reads them from the Host header and path."""
    host = host_header
    if host.startswith("["):
        host = host.split("]")[0] + "]"
    elif ":" in host:
        host = host.rsplit(":", 1)[0]
    if host and not is_ip(host) and "." in host:
        return "virtual", host.split(".", 1)[0], path[1:]
    bucket, _, key = path[1:].partition("/")
    return "path", bucket, key


class OssError(Exception):
    def __init__(self, status, code, message, **extra):
        super().__init__(message)
        self.status, self.code, self.message, self.extra = status, code, message, extra


class OssHandler(HttpHandler):
    service = "oss"
    server_header = "AliyunOSS"

    def do_PUT(self):
        self.handle_oss()

    def do_GET(self):
        self.handle_oss()

    def do_HEAD(self):
        self.handle_oss()

    def handle_oss(self):
        request_id = uuid.uuid4().hex[:24].upper()
        ok, body = self.read_body_or_reply()
        if not ok:
            return
        split = urlsplit(self.path)
        style, bucket, raw_key = locate(self.headers.get("Host", ""), split.path)
        headers = {}
        for name in self.headers.keys():
            lname = name.lower()
            if lname not in headers:
                headers[lname] = ",".join(v.strip() for v in self.headers.get_all(name))
        rec = {"method": self.command, "style": style, "host": self.headers.get("Host", ""),
               "bucket": unquote(bucket), "object": None,
               "content_type": headers.get("content-type"),
               "content_md5": headers.get("content-md5"),
               "oss_headers": {k: v for k, v in headers.items()
                               if k.startswith("x-oss-") and k != "x-oss-security-token"},
               "request_id": request_id}
        try:
            reply = self.serve(style, bucket, raw_key, split.query, headers, body, rec)
        except OssError as err:
            extra = "".join(f"  <{k}>{xml_escape(str(v))}</{k}>\n" for k, v in err.extra.items())
            xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error>\n'
                   f"  <Code>{xml_escape(err.code)}</Code>\n"
                   f"  <Message>{xml_escape(err.message)}</Message>\n"
                   f"  <RequestId>{request_id}</RequestId>\n"
                   f"  <HostId>{xml_escape(rec['host'])}</HostId>\n{extra}</Error>\n").encode()
            self.hub.record("oss", **rec, status=err.status, code=err.code)
            self.send(err.status, xml, "application/xml",
                      {"x-oss-request-id": request_id}, note=err.code)
            return
        status, payload, content_type, extra_headers = reply
        self.hub.record("oss", **rec, status=status, code=None)
        self.send(status, payload, content_type,
                  {"x-oss-request-id": request_id, **extra_headers})

    def serve(self, style, bucket, raw_key, query, headers, body, rec):
        if self.hub.mode("oss")["busy"]:
            raise OssError(503, "ServiceUnavailable", "Please reduce your request rate.")
        try:
            bucket = unquote(bucket, errors="strict")
            key = unquote(raw_key, errors="strict")
        except UnicodeDecodeError:
            raise OssError(400, "InvalidObjectName", "The object name is not valid UTF-8.") from None
        rec["object"] = key
        if not bucket:
            raise OssError(501, "NotImplemented", "Service-level requests are not offered here.")
        if not valid_bucket_name(bucket):
            raise OssError(400, "InvalidBucketName", "The specified bucket is not valid.",
                           BucketName=bucket)
        if not key:
            raise OssError(501, "NotImplemented", "Bucket-level requests are not offered here.")
        if len(key.encode()) > 1023 or key[0] in "/\\":
            raise OssError(400, "InvalidObjectName", "The specified object is not valid.", Key=key)
        if self.command == "PUT" or "authorization" in headers:
            self.authenticate(bucket, key, query, headers)
        if not self.server.bucket_exists(bucket):
            raise OssError(404, "NoSuchBucket", "The specified bucket does not exist.",
                           BucketName=bucket)
        if self.command == "PUT":
            return self.put(bucket, key, headers, body, rec)
        return self.get(bucket, key)

    def authenticate(self, bucket, key, query, headers):
        auth = headers.get("authorization")
        if auth is None:
            raise OssError(403, "AccessDenied", "AnonymousUser has no right to access this object.")
        m = re.fullmatch(r"OSS ([^:\s]+):(\S+)", auth)
        if not m:
            raise OssError(400, "InvalidArgument", "Authorization header is invalid.")
        key_id, provided = m.groups()
        if not hmac.compare_digest(key_id.encode(), self.server.key_id.encode()):
            raise OssError(403, "InvalidAccessKeyId",
                           "The OSS Access Key Id you provided does not exist in our records.",
                           OSSAccessKeyId=key_id)
        if "date" not in headers:
            raise OssError(403, "AccessDenied", "OSS authentication requires a valid Date.")
        to_sign = oss_string_to_sign(self.command, headers, canonical_resource(bucket, key, query))
        expected = oss_signature(self.server.key_secret, to_sign)
        if not hmac.compare_digest(provided.encode(), expected.encode()):
            raise OssError(403, "SignatureDoesNotMatch",
                           "The request signature we calculated does not match the signature "
                           "you provided. Check your key and signing method.",
                           OSSAccessKeyId=key_id, SignatureProvided=provided,
                           StringToSign=to_sign,
                           StringToSignBytes=" ".join(f"{b:02x}" for b in to_sign.encode()))
        try:
            sent = email.utils.parsedate_to_datetime(headers["date"]).timestamp()
        except (TypeError, ValueError):
            raise OssError(403, "AccessDenied", "OSS authentication requires a valid Date.") from None
        if abs(time.time() - sent) > OSS_MAX_SKEW:
            raise OssError(403, "RequestTimeTooSkewed",
                           "The difference between the request time and the current time "
                           "is too large.", RequestTime=headers["date"],
                           ServerTime=email.utils.formatdate(usegmt=True))

    def put(self, bucket, key, headers, body, rec):
        if body is None:
            raise OssError(411, "MissingContentLength", "You must provide the Content-Length HTTP header.")
        digest = hashlib.md5(body).digest()
        if "content-md5" in headers:
            try:
                given = base64.b64decode(headers["content-md5"], validate=True)
            except binascii.Error:
                given = b""
            if given != digest:
                raise OssError(400, "InvalidDigest", "The Content-MD5 you specified was invalid.")
        etag = digest.hex().upper()
        crc = str(crc64_ecma(body))
        self.hub.objects.put(bucket, key, {
            "data": body, "etag": etag, "crc64": crc, "modified": time.time(),
            "content_type": headers.get("content-type") or "application/octet-stream",
            "meta": {k: v for k, v in headers.items() if k.startswith("x-oss-meta-")}})
        rec.update(size=len(body), md5=digest.hex(), text=body_text(body))
        return 200, b"", None, {"ETag": f'"{etag}"', "x-oss-hash-crc64ecma": crc,
                                "Content-MD5": base64.b64encode(digest).decode()}

    def get(self, bucket, key):
        obj = self.hub.objects.get(bucket, key)
        if obj is None:
            raise OssError(404, "NoSuchKey", "The specified key does not exist.", Key=key)
        return 200, obj["data"], obj["content_type"], {
            "ETag": f'"{obj["etag"]}"', "x-oss-hash-crc64ecma": obj["crc64"],
            "x-oss-object-type": "Normal",
            "Last-Modified": email.utils.formatdate(obj["modified"], usegmt=True),
            **obj["meta"]}


class OssServer(QuietHTTPServer):
    def bucket_exists(self, bucket):
        return self.buckets is None or bucket in self.buckets


# --------------------------------------------------------------------------
# upload service


def parse_multipart(content_type, body):
    """[(name, filename or None, part content type, data)] of a multipart/form-data body."""
    m = re.match(r"\s*multipart/form-data\s*;(.*)", content_type or "", re.I | re.S)
    b = re.search(r'boundary=(?:"([^"]+)"|([^;\s]+))', m.group(1), re.I) if m else None
    if not b:
        raise ValueError("Content-Type is not multipart/form-data with a boundary")
    delim = b"--" + (b.group(1) or b.group(2)).encode()
    segments = body.split(delim)
    if len(segments) < 2 or segments[0] not in (b"",):
        raise ValueError("body does not start with the boundary")
    if not segments[-1].startswith(b"--"):
        raise ValueError("body lacks the closing boundary")
    parts = []
    for seg in segments[1:-1]:
        if not seg.startswith(b"\r\n") or not seg.endswith(b"\r\n"):
            raise ValueError("part not delimited by CRLF")
        head, sep, data = seg[2:-2].partition(b"\r\n\r\n")
        if not sep:
            raise ValueError("part without header end")
        fields = {}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        disp = fields.get("content-disposition", "")
        if not disp.lower().startswith("form-data"):
            raise ValueError("part without Content-Disposition: form-data")
        params = {}
        for pm in re.finditer(r';\s*([\w*-]+)=(?:"((?:[^"\\]|\\.)*)"|([^;]*))', disp):
            value = pm.group(2)
            value = re.sub(r"\\(.)", r"\1", value) if value is not None else pm.group(3).strip()
            params[pm.group(1).lower()] = value
        if "name" not in params:
            raise ValueError("part without a name")
        parts.append((params["name"], params.get("filename"), fields.get("content-type"), data))
    return parts


def parse_bool(text):
    # the forms a Go service's strconv.ParseBool accepts
    if text in ("1", "t", "T", "TRUE", "true", "True"):
        return True
    if text in ("0", "f", "F", "FALSE", "false", "False"):
        return False
    raise ValueError(f"gzip is not a boolean: {text!r}")


class UploadHandler(HttpHandler):
    service = "upload"

    def do_POST(self):
        ok, body = self.read_body_or_reply()
        if not ok:
            return
        if urlsplit(self.path).path != "/ossservice/upload":
            self.send_json(404, {"error_code": 404, "error_msg": "not found"})
            return
        busy = self.hub.mode("upload")["busy"]
        rec = {"busy": busy, "content_type": self.headers.get("Content-Type")}
        if busy:
            self.hub.record("upload", **rec, status=500, error_code=None)
            self.send(500, b"busy", "text/plain; charset=utf-8", note="busy")
            return
        try:
            reply = self.accept(body or b"", rec)
        except ValueError as exc:
            self.hub.record("upload", **rec, status=400, error_code=1, error_msg=str(exc))
            self.send_json(400, {"error_code": 1, "error_msg": str(exc)}, note=short(exc))
            return
        self.hub.record("upload", **rec, status=200, error_code=0)
        self.send_json(200, reply, note=f"{reply['data']['bucket']}/{reply['data']['object_name']}")

    def accept(self, body, rec):
        parts = parse_multipart(self.headers.get("Content-Type"), body)
        rec["part_order"] = [p[0] for p in parts]
        fields = {name: data for name, filename, _, data in parts if filename is None}
        files = [(filename, ctype, data) for name, filename, ctype, data in parts
                 if name == "file" and filename is not None]
        try:
            rec["fields"] = {k: v.decode("utf-8") for k, v in fields.items()}
        except UnicodeDecodeError:
            raise ValueError("form field is not UTF-8") from None
        missing = [f for f in ("bucket_id", "object_name", "gzip") if f not in fields]
        if missing or not files:
            raise ValueError(f"missing form fields: {', '.join(missing + ([] if files else ['file']))}")
        filename, file_type, data = files[0]
        rec.update(filename=filename, file_content_type=file_type, size=len(data),
                   sha256=hashlib.sha256(data).hexdigest(), text=body_text(data))
        compress = parse_bool(rec["fields"]["gzip"])
        bucket_id, object_name = rec["fields"]["bucket_id"], rec["fields"]["object_name"]
        if bucket_id not in UPLOAD_BUCKETS:
            raise ValueError(f"unknown bucket_id {bucket_id!r}")
        if not object_name:
            raise ValueError("empty object_name")
        bucket = UPLOAD_BUCKETS[bucket_id]
        stored = gzip.compress(data, mtime=0) if compress else data
        digest = hashlib.md5(stored).hexdigest().upper()
        self.hub.objects.put(bucket, object_name, {
            "data": stored, "etag": digest, "crc64": str(crc64_ecma(stored)),
            "modified": time.time(), "content_type": file_type or "application/octet-stream",
            "meta": {}})
        return {"error_code": 0, "error_msg": "",
                "data": {"bucket": bucket, "object_name": object_name, "size": len(stored)}}


# --------------------------------------------------------------------------
# mail service


class MailHandler(HttpHandler):
    service = "mail"

    def do_GET(self):
        split = urlsplit(self.path)
        rec = {"path": split.path, "query": split.query}
        if self.hub.mode("mail")["busy"]:
            self.hub.record("mail", **rec, status=500)
            self.send(500, b"busy", "text/plain; charset=utf-8", note="busy")
            return
        try:
            query = parse_qs(split.query, keep_blank_values=True, errors="strict")
        except UnicodeDecodeError:
            self.hub.record("mail", **rec, status=400, error="query is not UTF-8")
            self.send(400, b"query is not UTF-8", "text/plain; charset=utf-8")
            return
        for name in ("to", "title", "body"):
            rec[name] = query[name][0] if name in query else None
        missing = [n for n in ("to", "title", "body") if rec[n] is None]
        if missing:
            msg = "missing " + ", ".join(missing)
            self.hub.record("mail", **rec, status=400, error=msg)
            self.send(400, msg.encode(), "text/plain; charset=utf-8", note=msg)
            return
        self.hub.record("mail", **rec, status=200)
        self.send(200, b"ok", "text/plain; charset=utf-8",
                  note=f"to={short(rec['to'], 60)} title={short(rec['title'], 60)}")


# --------------------------------------------------------------------------
# UDP: nodes and the monitored application


class UdpServer(socketserver.UDPServer):
    max_packet_size = 65535

    def __init__(self, port, handler, hub, name):
        self.hub, self.name = hub, name
        super().__init__((HOST, port), handler)


class NodeHandler(socketserver.BaseRequestHandler):
    def handle(self):
        data, _ = self.request
        item = decode_datagram(data)
        sender = f"{self.client_address[0]}:{self.client_address[1]}"
        self.server.hub.record(self.server.name, sender=sender, **item)
        log(self.server.hub.tag(self.server.name), f"datagram from {sender} {describe(item)}")


class MonitorUdpHandler(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        hub = self.server.hub
        item = decode_datagram(data)
        sender = f"{self.client_address[0]}:{self.client_address[1]}"
        p = item["payload"]
        key = p.get("key") if isinstance(p, dict) and p.get("stype") == "monitor" else None
        if item["type"] != OP_TYPE_DATA or not isinstance(key, str):
            acked, note = False, "not a monitor probe"
        elif hub.mode("monitor_udp")["silent"]:
            acked, note = False, "silent"
        else:
            acked, note = True, "acked"
        # recorded before answering, so whoever got the answer also finds the record
        hub.record("monitor_udp", sender=sender, key=key, acked=acked, **item)
        if acked:
            sock.sendto(frame(OP_NOOP, key.encode()), self.client_address)
        log(hub.tag("monitor_udp"), f"datagram from {sender} {describe(item)} {note}"
            + (f" key={key}" if key is not None else ""))


# --------------------------------------------------------------------------
# monitored TCP applications


class TcpListener:
    """A port that accepts and closes.

    A placeholder socket, bound but never listening, keeps the port for the listener's
    lifetime: while silent the listener is closed, so connecting is refused at once, yet no
    other program (nor an outgoing connection's local port) can take the port meanwhile. Both
    sockets share it through SO_REUSEPORT; the placeholder leaves out SO_REUSEADDR, with which
    others could bind beside a socket that does not listen."""

    def __init__(self, port, hub):
        self.port, self.hub = port, hub
        self._lock = threading.Lock()
        self._hold = None
        self._sock = None
        self._released = False  # for good: a late mode change must not listen again

    def _bound_socket(self, listener):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            if listener:  # its connections' TIME_WAIT then keeps nobody from the port
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((HOST, self.port))
        except OSError:
            s.close()
            raise
        return s

    def hold(self):
        """Binds the placeholder; port 0 picks a free port."""
        with self._lock:
            if self._hold is None:
                self._hold = self._bound_socket(False)
                self.port = self._hold.getsockname()[1]

    def open(self):
        with self._lock:
            if self._sock is not None or self._released:
                return
            s = self._bound_socket(True)
            try:
                s.listen(64)
            except OSError:
                s.close()
                raise
            s.settimeout(0.5)
            self._sock = s
        threading.Thread(target=self._accept_loop, args=(s,), daemon=True,
                         name=f"monitor_tcp:{self.port}").start()

    def close(self):
        with self._lock:
            s, self._sock = self._sock, None
        if s is not None:
            try:
                s.shutdown(socket.SHUT_RDWR)  # wakes a blocked accept on Linux
            except OSError:
                pass
            s.close()

    def release(self):
        with self._lock:
            self._released = True
        self.close()
        with self._lock:
            hold, self._hold = self._hold, None
        if hold is not None:
            hold.close()

    def _accept_loop(self, s):
        while True:
            try:
                conn, peer = s.accept()
            except socket.timeout:
                if self._sock is s:
                    continue
                return
            except OSError:
                return
            sender = f"{peer[0]}:{peer[1]}"
            self.hub.record("monitor_tcp", port=self.port, sender=sender)
            conn.close()
            log(self.hub.tag("monitor_tcp"), f"port {self.port} accepted {sender}")


class MonitorTcp:
    def __init__(self, hub, ports):
        self.hub = hub
        self.listeners = [TcpListener(p, hub) for p in ports]

    @property
    def ports(self):
        return [listener.port for listener in self.listeners]

    def bind_all(self):
        for listener in self.listeners:
            listener.hold()
            listener.open()

    def apply(self, silent_ports):
        for listener in self.listeners:
            if listener.port in silent_ports:
                listener.close()
            else:
                listener.open()
        log(self.hub.tag("monitor_tcp"), f"silent ports: {sorted(silent_ports) or 'none'}")

    def close_all(self):
        for listener in self.listeners:
            listener.release()


# --------------------------------------------------------------------------
# bloom filter (RESP)


class Status(str):
    pass


class Err(str):
    pass


class RespError(Exception):
    pass


MAX_BULK = 64 << 20


def read_command(rfile):
    """Arguments of one command (multibulk or inline), [] for a blank line, None at EOF."""
    line = rfile.readline(65536)
    if not line:
        return None
    if not line.endswith(b"\n"):
        raise RespError("too big inline request")
    if line[:1] != b"*":
        return line.split()
    try:
        count = int(line[1:].strip())
    except ValueError:
        raise RespError("invalid multibulk length") from None
    if count > 1024 * 1024:
        raise RespError("invalid multibulk length")
    args = []
    for _ in range(max(count, 0)):
        head = rfile.readline(65536)
        if not head:
            return None
        if head[:1] != b"$":
            raise RespError(f"expected '$', got '{head[:1].decode('latin-1')}'")
        try:
            size = int(head[1:].strip())
        except ValueError:
            raise RespError("invalid bulk length") from None
        if not 0 <= size <= MAX_BULK:
            raise RespError("invalid bulk length")
        data = rfile.read(size + 2)
        if len(data) < size + 2:
            return None
        if data[-2:] != b"\r\n":
            raise RespError("bulk not terminated by CRLF")
        args.append(data[:-2])
    return args


def encode_reply(value, proto=2):
    """RESP2, or RESP3 after HELLO 3 (maps, booleans and null differ)."""
    if isinstance(value, Status):
        return b"+" + value.encode() + b"\r\n"
    if isinstance(value, Err):
        return b"-" + value.encode() + b"\r\n"
    if value is None:
        return b"_\r\n" if proto == 3 else b"$-1\r\n"
    if isinstance(value, bool):
        return (b"#t\r\n" if value else b"#f\r\n") if proto == 3 else b":%d\r\n" % value
    if isinstance(value, int):
        return b":%d\r\n" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"$%d\r\n%s\r\n" % (len(value), value)
    if isinstance(value, dict):
        pairs = b"".join(encode_reply(k, proto) + encode_reply(v, proto) for k, v in value.items())
        return (b"%%%d\r\n" % len(value) if proto == 3 else b"*%d\r\n" % (2 * len(value))) + pairs
    return b"*%d\r\n" % len(value) + b"".join(encode_reply(v, proto) for v in value)


def reply_json(value):
    if isinstance(value, Err):
        return {"error": str(value)}
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, list):
        return [reply_json(v) for v in value]
    if isinstance(value, dict):
        return {str(k): reply_json(v) for k, v in value.items()}
    return value


def _arity(lo, hi=None):
    def mark(fn):
        fn.arity = (lo, hi)
        return fn
    return mark


class BloomStore:
    """Exact sets standing in for bloom filters: no false positives, per database.

    Commands take the connection's state {"db", "proto", "close"} and return the reply.
    """

    DATABASES = 16

    def __init__(self):
        self._lock = threading.Lock()
        self._dbs = [{} for _ in range(self.DATABASES)]

    def clear(self):
        with self._lock:
            for db in self._dbs:
                db.clear()

    def execute(self, conn, args):
        orig = args[0].decode("utf-8", "replace")
        cmd, rest = orig.lower(), args[1:]
        handler = getattr(self, "cmd_" + cmd.replace(".", "_").replace("-", "_"), None)
        if handler is None:
            begin = " ".join(f"'{a.decode('utf-8', 'replace')}'" for a in rest[:8])
            return Err(f"ERR unknown command '{orig}', with args beginning with: {begin}")
        lo, hi = handler.arity
        if len(rest) < lo or (hi is not None and len(rest) > hi):
            return Err(f"ERR wrong number of arguments for '{cmd}' command")
        with self._lock:
            return handler(conn, rest)

    def _db(self, conn):
        return self._dbs[conn["db"]]

    @_arity(0, 1)
    def cmd_ping(self, conn, rest):
        return rest[0] if rest else Status("PONG")

    @_arity(1, 1)
    def cmd_echo(self, conn, rest):
        return rest[0]

    @_arity(0)
    def cmd_quit(self, conn, rest):
        conn["close"] = True
        return Status("OK")

    @_arity(1, 1)
    def cmd_select(self, conn, rest):
        try:
            index = int(rest[0])
        except ValueError:
            return Err("ERR value is not an integer or out of range")
        if not 0 <= index < self.DATABASES:
            return Err("ERR DB index is out of range")
        conn["db"] = index
        return Status("OK")

    @_arity(1)
    def cmd_auth(self, conn, rest):
        return Err("ERR AUTH <password> called without any password configured for the "
                   "default user. Are you sure your configuration is correct?")

    @_arity(1)
    def cmd_client(self, conn, rest):
        sub = rest[0].lower()
        if sub == b"getname":
            return None
        if sub == b"id":
            return conn["id"]
        if sub in (b"info", b"list"):
            return f"id={conn['id']} db={conn['db']} resp={conn['proto']}\n"
        return Status("OK")

    @_arity(0)
    def cmd_hello(self, conn, rest):
        if rest:
            if rest[0] not in (b"2", b"3"):
                return Err("NOPROTO unsupported protocol version")
            conn["proto"] = int(rest[0])
        return {"server": "redis", "version": "7.0.0", "proto": conn["proto"],
                "id": conn["id"], "mode": "standalone", "role": "master",
                "modules": [{"name": "bf", "ver": 20612, "path": "", "args": []}]}

    @_arity(0)
    def cmd_command(self, conn, rest):
        return []

    @_arity(0)
    def cmd_info(self, conn, rest):
        keys = "".join(f"db{i}:keys={len(d)},expires=0,avg_ttl=0\r\n"
                       for i, d in enumerate(self._dbs) if d)
        return ("# Server\r\nredis_version:7.0.0\r\nredis_mode:standalone\r\n"
                f"\r\n# Modules\r\nmodule:name=bf,ver=20612\r\n\r\n# Keyspace\r\n{keys}")

    @_arity(0, 0)
    def cmd_dbsize(self, conn, rest):
        return len(self._db(conn))

    @_arity(0, 1)
    def cmd_flushdb(self, conn, rest):
        self._db(conn).clear()
        return Status("OK")

    @_arity(0, 1)
    def cmd_flushall(self, conn, rest):
        for d in self._dbs:
            d.clear()
        return Status("OK")

    @_arity(1)
    def cmd_exists(self, conn, rest):
        return sum(k in self._db(conn) for k in rest)

    @_arity(1)
    def cmd_del(self, conn, rest):
        return sum(self._db(conn).pop(k, None) is not None for k in rest)

    @_arity(1, 1)
    def cmd_type(self, conn, rest):
        return Status("MBbloom--" if rest[0] in self._db(conn) else "none")

    @_arity(1, 1)
    def cmd_keys(self, conn, rest):
        pattern = rest[0].decode("latin-1")
        return [k for k in self._db(conn) if fnmatch.fnmatchcase(k.decode("latin-1"), pattern)]

    # RESP2 answers 1/0, RESP3 true/false, as the bloom module does
    @_arity(2, 2)
    def cmd_bf_add(self, conn, rest):
        items = self._db(conn).setdefault(rest[0], set())
        new = rest[1] not in items
        items.add(rest[1])
        return new

    @_arity(2)
    def cmd_bf_madd(self, conn, rest):
        items = self._db(conn).setdefault(rest[0], set())
        out = []
        for item in rest[1:]:
            out.append(item not in items)
            items.add(item)
        return out

    @_arity(2, 2)
    def cmd_bf_exists(self, conn, rest):
        return rest[1] in self._db(conn).get(rest[0], ())

    @_arity(2)
    def cmd_bf_mexists(self, conn, rest):
        items = self._db(conn).get(rest[0], ())
        return [i in items for i in rest[1:]]

    @_arity(3)
    def cmd_bf_reserve(self, conn, rest):
        try:
            rate, capacity = float(rest[1]), int(rest[2])
        except ValueError:
            return Err("ERR bad error rate or capacity")
        if not 0 < rate < 1:
            return Err("ERR (0 < error rate range < 1)")
        if capacity <= 0:
            return Err("ERR (capacity should be larger than 0)")
        if rest[0] in self._db(conn):
            return Err("ERR item exists")
        self._db(conn)[rest[0]] = set()
        return Status("OK")


class BloomServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    block_on_close = False

    def __init__(self, port, hub):
        self.hub = hub
        self.conn_ids = itertools.count(1)
        super().__init__((HOST, port), BloomHandler)


class BloomHandler(socketserver.StreamRequestHandler):
    def handle(self):
        hub = self.server.hub
        conn = {"id": next(self.server.conn_ids), "db": 0, "proto": 2, "close": False}
        while not conn["close"]:
            try:
                args = read_command(self.rfile)
            except RespError as exc:
                self.wfile.write(encode_reply(Err(f"ERR Protocol error: {exc}")))
                return
            except OSError:
                return
            if args is None:
                return
            if not args:
                continue
            db = conn["db"]
            reply = hub.bloom.execute(conn, args)
            command = args[0].decode("utf-8", "replace").upper()
            shown = [a.decode("utf-8", "replace") for a in args[1:]]
            if command in ("AUTH", "HELLO"):  # HELLO may carry AUTH user password
                shown = shown[:1 if command == "HELLO" else 0] + ["***"] * (
                    len(shown) - (1 if command == "HELLO" else 0))
            hub.record("bloom", conn=conn["id"], db=db, command=command, args=shown,
                       reply=reply_json(reply))
            log(hub.tag("bloom"), f"conn={conn['id']} db={db} {command} "
                f"{short(' '.join(shown), 100)} -> {short(reply_json(reply), 60)}")
            try:
                self.wfile.write(encode_reply(reply, conn["proto"]))
                self.wfile.flush()
            except OSError:
                return


# --------------------------------------------------------------------------
# namespaces: one set of listeners each


class BindError(OSError):
    pass


class Namespace:
    """Every stand-in's listeners, with a Hub of their own: records, modes, objects, filters.

    The default namespace listens on the configured ports; the others on free ports, so that
    tests running side by side neither see nor change each other's state."""

    def __init__(self, cfg, ports, name=""):
        self.cfg, self.name = cfg, name
        self.ports = ports  # requested; 0 picks a free port
        self.hub = Hub(name=name)
        self.monitor_tcp = MonitorTcp(self.hub, ports["monitor_tcp"])
        self.servers = {}  # name -> socketserver instance, each served on a thread of its own
        self.services = {}
        self._serving = []

    def bind(self):
        """Binds every listener; on failure closes those bound and raises BindError naming which."""
        ports, hub, cfg = self.ports, self.hub, self.cfg
        what = ""
        try:
            what = f"oss on {ports['oss']}"
            self.servers["oss"] = OssServer(ports["oss"], OssHandler, hub, key_id=cfg["key_id"],
                                            key_secret=cfg["key_secret"], buckets=cfg["buckets"])
            what = f"upload on {ports['upload']}"
            self.servers["upload"] = QuietHTTPServer(ports["upload"], UploadHandler, hub)
            what = f"mail on {ports['mail']}"
            self.servers["mail"] = QuietHTTPServer(ports["mail"], MailHandler, hub)
            for name in ("index_node", "project_node"):
                what = f"{name} on udp {ports[name]}"
                self.servers[name] = UdpServer(ports[name], NodeHandler, hub, name)
            what = f"monitor_udp on udp {ports['monitor_udp']}"
            self.servers["monitor_udp"] = UdpServer(ports["monitor_udp"], MonitorUdpHandler, hub,
                                                    "monitor_udp")
            what = f"monitor_tcp on {ports['monitor_tcp']}"
            self.monitor_tcp.bind_all()
            hub.tcp_ports = tuple(self.monitor_tcp.ports)
            hub.monitor_tcp = self.monitor_tcp
            what = f"bloom on {ports['bloom']}"
            self.servers["bloom"] = BloomServer(ports["bloom"], hub)
        except OSError as exc:
            self.close()
            raise BindError(f"cannot bind {what}: {exc}") from None
        bound = {n: s.server_address[1] for n, s in self.servers.items()}
        self.services = {
            **{n: {"proto": "http", "port": bound[n]} for n in ("oss", "upload", "mail")},
            **{n: {"proto": "udp", "port": bound[n]}
               for n in ("index_node", "project_node", "monitor_udp")},
            "monitor_tcp": {"proto": "tcp", "ports": self.monitor_tcp.ports},
            "bloom": {"proto": "resp", "port": bound["bloom"]},
        }

    def serve(self):
        for name, server in self.servers.items():
            threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.25},
                             daemon=True, name=f"{self.hub.tag(name)}").start()
            self._serving.append(server)

    def close(self):
        # shutdown() waits for the serving loop's next poll: all at once
        stoppers = [threading.Thread(target=s.shutdown) for s in self._serving]
        for t in stoppers:
            t.start()
        for t in stoppers:
            t.join()
        self._serving = []
        for server in self.servers.values():
            server.server_close()
        self.monitor_tcp.close_all()


class NamespaceLimit(Exception):
    pass


class Namespaces:
    """The namespaces opened through the control endpoint (the default one is not among them)."""

    def __init__(self, cfg, limit):
        self.cfg, self.limit = cfg, limit
        self.control_port = None
        self._lock = threading.Lock()
        self._open = {}  # id -> (Namespace, {"label", "owner", "opened"})
        self._serial = itertools.count(1)

    def open(self, label="", owner=None):
        ports = {n: 0 for n in ("oss", "upload", "mail", "bloom", "index_node", "project_node",
                                "monitor_udp")}
        ports["monitor_tcp"] = [0] * len(self.cfg["monitor_tcp"])
        with self._lock:
            gone = self._take_orphans()
        for old_id, old in gone:
            old.close()
            log("standins", f"closed namespace {old_id}: its owner process is gone")
        with self._lock:
            if len(self._open) >= self.limit:
                raise NamespaceLimit(
                    f"{len(self._open)} namespaces are open, the most this instance keeps "
                    f"(BO_STANDINS_MAX_NAMESPACES); close one with DELETE /ns/<id>")
            # ids are never reused, and a random part keeps a client's stale id from an
            # earlier run of the stand-ins from reaching someone else's namespace
            ns_id = f"{next(self._serial)}-{uuid.uuid4().hex[:4]}"
            ns = Namespace(self.cfg, ports, name=ns_id)
            ns.bind()
            ns.services["control"] = {"proto": "http", "port": self.control_port,
                                      "path": f"/ns/{ns_id}"}
            ns.serve()
            self._open[ns_id] = (ns, {"label": label, "owner": owner,
                                      "opened": round(time.time(), 3)})
        log("standins", f"opened namespace {ns_id}" + (f" ({short(label, 60)})" if label else "")
            + " " + " ".join(f"{n}={v.get('port', v.get('ports'))}"
                             for n, v in ns.services.items() if n != "control"))
        return ns_id, ns

    def _take_orphans(self):
        """Namespaces whose owner process has ended, taken out of the table (lock held)."""
        gone = []
        for ns_id, (ns, info) in list(self._open.items()):
            if info["owner"] is not None and not pid_alive(info["owner"]):
                del self._open[ns_id]
                gone.append((ns_id, ns))
        return gone

    def get(self, ns_id):
        with self._lock:
            entry = self._open.get(ns_id)
        return entry[0] if entry else None

    def close(self, ns_id):
        with self._lock:
            entry = self._open.pop(ns_id, None)
        if entry is None:
            return False
        entry[0].close()
        log("standins", f"closed namespace {ns_id}")
        return True

    def close_all(self):
        with self._lock:
            entries, self._open = list(self._open.values()), {}
        for ns, _ in entries:
            ns.close()

    def listing(self):
        with self._lock:
            return [{"ns": i, **info, "services": ns.services}
                    for i, (ns, info) in self._open.items()]


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True  # someone else's process: alive
    return True


# --------------------------------------------------------------------------
# control endpoint


class ControlHandler(HttpHandler):
    """Routes act on the default namespace, or under /ns/<id>/ on that namespace."""

    service = "control"

    def do_GET(self):
        split = urlsplit(self.path)
        self.send_json(*self.route("GET", split.path, split.query, None))

    def do_POST(self):
        self.with_body("POST")

    def do_DELETE(self):
        self.with_body("DELETE")

    def with_body(self, method):
        ok, body = self.read_body_or_reply()
        if ok:
            self.send_json(*self.route(method, urlsplit(self.path).path, "", body))

    def route(self, method, path, query, body):
        parts = [p for p in path.split("/") if p]
        if parts[:1] != ["ns"]:
            return self.route_in(self.server.default, method, parts, query, body)
        namespaces = self.server.namespaces
        if len(parts) == 1:
            if method == "POST":
                return self.open_namespace(body)
            if method == "GET":
                return 200, namespaces.listing()
            return 405, {"error": f"{method} /ns: use GET or POST"}
        ns_id, rest = parts[1], parts[2:]
        if (method, rest) in (("DELETE", []), ("POST", ["close"])):
            if not namespaces.close(ns_id):
                return self.no_namespace(ns_id)
            return 200, {"ok": True}
        ns = namespaces.get(ns_id)
        if ns is None:
            return self.no_namespace(ns_id)
        return self.route_in(ns, method, rest, query, body)

    def open_namespace(self, body):
        try:
            req = json.loads(body or b"{}")
        except ValueError:
            req = None
        owner = req.get("owner") if isinstance(req, dict) else None
        label = req.get("label", "") if isinstance(req, dict) else None
        if (not isinstance(req, dict) or not isinstance(label, str)
                or not (owner is None or isinstance(owner, int) and not isinstance(owner, bool)
                        and owner > 0)):
            return 400, {"error": 'body must be {"label": text, "owner": pid}, both optional'}
        try:
            ns_id, ns = self.server.namespaces.open(label, owner)
        except NamespaceLimit as exc:
            return 503, {"error": str(exc)}
        except BindError as exc:
            return 503, {"error": f"cannot open a namespace: {exc}"}
        return 200, {"ns": ns_id, "services": ns.services}

    def route_in(self, ns, method, parts, query, body):
        if method == "GET":
            return self.route_get(ns, parts, query)
        if method == "POST":
            return self.route_post(ns, parts, body)
        return 405, {"error": f"{method} is for closing a namespace: DELETE /ns/<id>"}

    def route_get(self, ns, parts, query):
        hub = ns.hub
        if parts == ["health"]:
            return 200, {"ok": True, "services": ns.services}
        if parts == ["records"]:
            return 200, {n: hub.records(n) for n in NAMES}
        if parts == ["modes"]:
            return 200, hub.modes()
        if parts == ["objects"]:
            return 200, hub.objects.listing()
        if len(parts) == 2 and parts[0] == "records":
            if parts[1] not in NAMES:
                return self.unknown(parts[1])
            try:
                since = int(parse_qs(query).get("since", ["0"])[0])
            except ValueError:
                return 400, {"error": "since must be an integer"}
            return 200, hub.records(parts[1], since)
        if len(parts) == 2 and parts[0] == "mode":
            if parts[1] not in MODE_DEFAULTS:
                return self.unknown(parts[1], modes=True)
            return 200, hub.mode(parts[1])
        return 404, {"error": "no such resource: /" + "/".join(parts)}

    def route_post(self, ns, parts, body):
        hub = ns.hub
        if parts == ["reset"]:
            hub.reset()
            return 200, {"ok": True}
        if len(parts) == 2 and parts[0] == "reset":
            if parts[1] not in NAMES:
                return self.unknown(parts[1])
            hub.reset(parts[1])
            return 200, {"ok": True}
        if len(parts) == 2 and parts[0] == "mode":
            if parts[1] not in MODE_DEFAULTS:
                return self.unknown(parts[1], modes=True)
            try:
                return 200, hub.set_mode(parts[1], json.loads(body or b"null"))
            except (ValueError, ModeError) as exc:
                return 400, {"error": str(exc)}
            except OSError as exc:
                return 500, {"error": f"listener change failed: {exc}"}
        return 404, {"error": "no such resource: /" + "/".join(parts)}

    @staticmethod
    def unknown(name, modes=False):
        known = ", ".join(MODE_DEFAULTS if modes else NAMES)
        return 404, {"error": f"no stand-in {'with modes ' if modes else ''}named {name!r} (known: {known})"}

    @staticmethod
    def no_namespace(ns_id):
        return 404, {"error": f"no open namespace {ns_id!r}"}


class ControlServer(QuietHTTPServer):
    pass


# --------------------------------------------------------------------------
# configuration and start-up


class ConfigError(ValueError):
    pass


def load_config(env):
    def number(name, default, low, high, what):
        raw = env.get(name, "").strip() or str(default)
        try:
            value = int(raw)
        except ValueError:
            raise ConfigError(f"{name} is not {what}: {raw!r}") from None
        if not low <= value <= high:
            raise ConfigError(f"{name} is not {what}: {raw!r}")
        return value

    def port(name, default):
        return number(name, default, 1, 65535, "a port number")

    key_id = env.get("BO_OSS_KEY_ID", "")
    key_secret = env.get("BO_OSS_KEY_SECRET", "")
    if not key_id or not key_secret:
        raise ConfigError("BO_OSS_KEY_ID and BO_OSS_KEY_SECRET must be set")
    raw_tcp = env.get("BO_MONITOR_TCP_PORTS", "19024,19025")
    tcp_ports = []
    for i, item in enumerate(p.strip() for p in raw_tcp.split(",")):
        if item:
            tcp_ports.append(port(f"BO_MONITOR_TCP_PORTS[{i}]", item))
    raw_buckets = env.get("BO_OSS_BUCKETS", "").strip()
    if raw_buckets == "*":
        buckets = None
    else:
        buckets = [b.strip() for b in raw_buckets.split(",") if b.strip()] or list(DEFAULT_BUCKETS)
        bad = [b for b in buckets if not valid_bucket_name(b)]
        if bad:
            raise ConfigError(f"BO_OSS_BUCKETS holds invalid bucket names: {bad}")
    cfg = {
        "key_id": key_id, "key_secret": key_secret, "buckets": buckets,
        "tcp": {
            "oss": port("BO_OSS_PORT", 19010),
            "upload": port("BO_UPLOAD_PORT", 19011),
            "mail": port("BO_MAIL_PORT", 19012),
            "bloom": port("BO_BLOOM_PORT", 16390),
            "control": port("BO_STANDINS_CTL_PORT", 19030),
        },
        "udp": {
            "index_node": port("BO_INDEX_NODE_PORT", 19021),
            "project_node": port("BO_PROJECT_NODE_PORT", 19022),
            "monitor_udp": port("BO_MONITOR_UDP_PORT", 19023),
        },
        "monitor_tcp": tcp_ports,
        "max_namespaces": number("BO_STANDINS_MAX_NAMESPACES", 64, 0, 1000,
                                 "a count from 0 to 1000"),
    }
    tcp_all = list(cfg["tcp"].values()) + tcp_ports
    for proto, ports in (("TCP", tcp_all), ("UDP", list(cfg["udp"].values()))):
        dup = sorted({p for p in ports if ports.count(p) > 1})
        if dup:
            raise ConfigError(f"{proto} port used twice: {dup}")
    return cfg


def main():
    try:
        cfg = load_config(os.environ)
    except ConfigError as exc:
        print(f"standins: {exc}", file=sys.stderr)
        return 2

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    started = time.monotonic()
    tcp = cfg["tcp"]
    default = Namespace(cfg, {**{n: p for n, p in tcp.items() if n != "control"}, **cfg["udp"],
                              "monitor_tcp": cfg["monitor_tcp"]})
    try:
        default.bind()
    except BindError as exc:
        print(f"standins: {exc}", file=sys.stderr)
        return 1
    namespaces = Namespaces(cfg, cfg["max_namespaces"])
    default.services["control"] = {"proto": "http", "port": tcp["control"]}
    try:
        # bound last: /health answering means every other listener is bound
        control = ControlServer(tcp["control"], ControlHandler, default.hub, default=default,
                                namespaces=namespaces)
    except OSError as exc:
        print(f"standins: cannot bind control on {tcp['control']}: {exc}", file=sys.stderr)
        default.close()
        return 1
    namespaces.control_port = tcp["control"]

    default.serve()
    threading.Thread(target=control.serve_forever, kwargs={"poll_interval": 0.25},
                     daemon=True, name="control").start()
    log("standins", "ready in %.0f ms: %s" % (
        (time.monotonic() - started) * 1000,
        " ".join(f"{n}={v.get('port', v.get('ports'))}" for n, v in default.services.items())))

    while not stop.wait(0.5):
        pass
    control.shutdown()
    control.server_close()
    namespaces.close_all()
    default.close()
    log("standins", "stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
