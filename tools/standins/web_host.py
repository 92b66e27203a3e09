"""A public web server as an attachment fetch sees it: files, redirects and error statuses.

Standard library only. Tests start it in-process (`WebHost().start()`) on a free port of any
loopback address (127.0.0.2 and so on are loopback too, so a test can place it on an address
that an allow list does not name); `python3 tools/standins/web_host.py` runs it in the
foreground on BO_WEB_PORT (default 19013).

Routes (GET only; every request is recorded in `requests` as {"path", "query"}):
  /file/<name>?body=<text>   200, the body text (default "contents of <name>") as UTF-8
  /status/<code>             that status, body "status <code>"
  /redirect?to=<url>&code=N  a redirect (default 302) to the URL
"""
import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit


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
