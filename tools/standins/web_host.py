"""A public web server as an attachment fetch sees it: files, redirects and error statuses.

Standard library only. Tests start it in-process (`WebHost().start()`) on a free port of any
loopback address (127.0.0.2 and so on are loopback too, so a test can place it on an address
that an allow list does not name); `python3 tools/standins/web_host.py` runs it in the
foreground on BO_WEB_PORT (default 19013).

Routes (GET only; every request is recorded in `requests` as {"path", "query"}):
  /file/<name>?body=<text>   200, the body text (default "contents of <name>") as UTF-8
  /status/<code>             that status, body "status <code>"
  /redirect?to=<url>&code=N  a redirect (default 302) to the URL
  /big/<name>?size=N         200, N bytes of big_body(N), sent in pieces
  /slow/<name>?seconds=S     200, announces 10 bytes, sends 5 and the rest after S seconds
"""
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit


# A prime length: no shifted or truncated copy of a /big body matches it.
_BLOCK = bytes((i * 7919 >> 5) & 0xFF for i in range(65521))


def big_body(size):
    """The bytes /big serves."""
    whole, rest = divmod(size, len(_BLOCK))
    return _BLOCK * whole + _BLOCK[:rest]


class _Handler(BaseHTTPRequestHandler):
    server_version = "standin-web"

    def log_message(self, format, *args):
        pass

    def _send(self, status, body=b"", headers=None):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "application/octet-stream")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = urlsplit(self.path)
        query = parse_qs(parts.query)
        with self.server.lock:
            self.server.requests.append({"path": parts.path, "query": parts.query})
        if parts.path.startswith("/file/"):
            name = unquote(parts.path[len("/file/"):])
            body = query.get("body", ["contents of " + name])[0]
            return self._send(200, body.encode())
        if parts.path.startswith("/status/"):
            try:
                code = int(parts.path[len("/status/"):])
            except ValueError:
                return self._send(400, b"bad status")
            return self._send(code, f"status {code}".encode())
        if parts.path.startswith("/big/"):
            size = int(query.get("size", ["0"])[0])
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            sent = 0
            while sent < size:  # never the whole body in memory: benchmarks fetch 60 MB
                piece = _BLOCK[:size - sent]
                self.wfile.write(piece)
                sent += len(piece)
            return None
        if parts.path.startswith("/slow/"):
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"first")
            self.wfile.flush()
            time.sleep(float(query.get("seconds", ["5"])[0]))
            self.wfile.write(b"later")
            return None
        if parts.path == "/redirect":
            code = int(query.get("code", ["302"])[0])
            return self._send(code, b"", {"Location": query.get("to", ["/"])[0]})
        return self._send(404, b"not found")


class WebHost:
    def __init__(self, host="127.0.0.1", port=0):
        self.server = ThreadingHTTPServer((host, port), _Handler)
        self.server.daemon_threads = True
        self.server.lock = threading.Lock()
        self.server.requests = []
        self.thread = None

    @property
    def port(self):
        return self.server.server_address[1]

    @property
    def base(self):
        return "http://%s:%d" % self.server.server_address[:2]

    @property
    def requests(self):
        with self.server.lock:
            return list(self.server.requests)

    def start(self):
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


if __name__ == "__main__":
    host = WebHost("127.0.0.1", int(os.environ.get("BO_WEB_PORT", "19013")))
    print("web host on", host.base, flush=True)
    try:
        host.server.serve_forever()
    except KeyboardInterrupt:
        pass
