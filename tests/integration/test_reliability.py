"""The real binary under restarts, store outages and floods.

Redis and FerretDB are a private pair of this module (its own BO_STACK_DIR and ports), so that
they can be stopped and frozen without touching the shared stack; the search index and the
stand-ins are the shared ones. Every wait and every load is bounded in count and time; the
bounds are correctness limits (a reply must come at all, memory must not grow with the request
count), far above what a healthy server needs, not speed figures.
"""

import json
import os
import random
import secrets
import signal
import socket
import threading
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

import pymongo
import pytest
import redis
import requests
from bson import ObjectId

from accounts_support import operator
from conftest import add_operator, backoffice_config, random_key, start_backoffice
from private_stores import private_stores

pytestmark = pytest.mark.serial

# A request that needs a stopped or frozen store gets its failure reply within this bound: it
# makes a few store calls, each given up after the time limit below.
REPLY_BOUND = 10
# The store time limits of the servers here, low so that a hung store is given up quickly.
STORE_LIMIT_MS = 1500
# How long a store that is back may take to serve again (the pools reconnect on their own).
RECOVERY_BOUND = 30
# A flood may leave this much more resident memory than before it (allocator slack).
RSS_MARGIN_KB = 20 * 1024


# --- the private stores -----------------------------------------------------------


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    with private_stores(tmp_path_factory.mktemp("stores")) as private:
        yield private


@pytest.fixture(scope="module")
def pmongo(stores):
    client = pymongo.MongoClient(stores.mongo_uri, serverSelectionTimeoutMS=10000)
    yield client
    client.close()


@pytest.fixture
def predis(stores):
    client = redis.Redis(host="127.0.0.1", port=stores.redis_port, decode_responses=True,
                         socket_timeout=10)
    yield client
    client.close()


# --- servers ----------------------------------------------------------------------


@pytest.fixture
def start_server(stack, stores, names, tmp_path):
    """start(**config_changes) -> Backoffice on the private stores; stopped after the test."""
    servers = []

    def start(**changes):
        config = backoffice_config(stores.stack(stack), names, 0, 0)
        config.update(store_connect_timeout_ms=STORE_LIMIT_MS,
                      store_reply_timeout_ms=STORE_LIMIT_MS,
                      # Steps left waiting by an outage are tried again soon after it.
                      outbox_interval_ms=300, outbox_retry_first_ms=300,
                      outbox_retry_max_ms=1000)
        config.update(changes)
        server = start_backoffice(tmp_path / f"server{len(servers)}", config)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def read_reply(sock, buffer=b""):
    """One HTTP reply (status, headers text, body) from a socket; the rest of the buffer."""
    while b"\r\n\r\n" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed after {len(buffer)} bytes of a reply head")
        buffer += chunk
    head, _, rest = buffer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed after {len(rest)} of {length} body bytes")
        rest += chunk
    status = int(lines[0].split()[1])
    return (status, "\r\n".join(lines[1:]), rest[:length]), rest[length:]


def flood(port, targets, count, connections=4, batch=64):
    """Sends `count` GETs of the given paths (a function of the request number) over a few
    keep-alive connections, `batch` pipelined requests at a time; returns the statuses seen."""
    statuses = {}
    lock = threading.Lock()
    share = count // connections

    def one_connection(first):
        seen = {}
        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
            buffer = b""
            for start in range(first, first + share, batch):
                n = min(batch, first + share - start)
                sock.sendall(b"".join(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                      % targets(i).encode() for i in range(start, start + n)))
                for _ in range(n):
                    (status, _, _), buffer = read_reply(sock, buffer)
                    seen[status] = seen.get(status, 0) + 1
        with lock:
            for status, n in seen.items():
                statuses[status] = statuses.get(status, 0) + n

    with ThreadPoolExecutor(connections) as pool:
        list(pool.map(one_connection, [i * share for i in range(connections)]))
    return statuses


# --- restart and stop -------------------------------------------------------------


def test_sighup_under_steady_load_fails_no_request(start_server):
    server = start_server()
    old = server.process.pid
    # Replies that need no session, so that they do not change when the new process takes over.
    expected = {"/css/bo.css": 200, "/front/index": 302, "/no/such/page": 404}
    stop = threading.Event()
    failures, done = [], []

    def load(keep_alive):
        session = requests.Session()
        while not stop.is_set() and len(done) < 50_000:
            path = random.choice(list(expected))
            try:
                client = session if keep_alive else requests
                reply = client.get(server.url + path, allow_redirects=False, timeout=REPLY_BOUND)
                if reply.status_code != expected[path]:
                    failures.append(f"{path}: {reply.status_code}")
                done.append(path)
            except requests.RequestException as err:  # every failed request is a finding
                failures.append(f"{path}: {err!r}")
                session = requests.Session()
        session.close()

    clients = [threading.Thread(target=load, args=(k,)) for k in (True, True, False, False)]
    for t in clients:
        t.start()
    try:
        deadline = time.monotonic() + 60
        while len(done) < 200 and time.monotonic() < deadline:
            time.sleep(0.05)
        os.kill(old, signal.SIGHUP)
        # The successor tells the old process to stop; it ends once its requests are answered.
        assert server.process.wait(60) == 0, server.log_tail()
        after = len(done)
        while len(done) < after + 200 and time.monotonic() < deadline + 60:
            time.sleep(0.05)
    finally:
        stop.set()
        for t in clients:
            t.join(60)
    assert failures == []
    assert len(done) >= after + 200, "the new process did not carry the load"
    assert "Received SIGHUP. forking." in server.log()


def test_sigterm_finishes_the_request_in_flight_and_refuses_new_ones(start_server, pmongo,
                                                                      names):
    server = start_server()
    operator = add_operator(pmongo, names, server.config,
                            f"op-{secrets.token_hex(4)}@example.com", "Pw-" + random_key(8))
    body = urllib.parse.urlencode({"email": operator.email, "pwd": operator.password}).encode()
    in_flight = socket.create_connection(("127.0.0.1", server.port), timeout=REPLY_BOUND)
    # A login whose body is only half sent when the signal comes.
    in_flight.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      b"Content-Type: application/x-www-form-urlencoded\r\n"
                      b"Content-Length: %d\r\n\r\n" % (server.port, len(body)) + body[:10])
    time.sleep(0.3)
    os.kill(server.process.pid, signal.SIGTERM)

    # Until the listener closes, a new connection gets a whole reply; after that, a refusal.
    # A connection that the kernel completed just before the close and nobody accepted is
    # reset before a byte of reply: that is the close itself. A reply cut short is a fault.
    deadline = time.monotonic() + REPLY_BOUND
    while True:
        assert time.monotonic() < deadline, "the listener still accepts"
        try:
            probe = socket.create_connection(("127.0.0.1", server.port), timeout=REPLY_BOUND)
        except (ConnectionRefusedError, ConnectionResetError):
            # A reset while connecting is the kernel dropping a handshake the closed listener
            # had not finished: a refusal too.
            break
        with probe:
            # The reset may already come while the request is sent.
            try:
                probe.sendall(b"GET /css/bo.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                first = probe.recv(1)
            except ConnectionResetError:
                first = b""
            if first:
                (status, _, _), _ = read_reply(probe, first)  # a reset or a cut reply raises
                assert status == 200
        time.sleep(0.05)

    with in_flight:
        in_flight.sendall(body[10:])
        (status, headers, reply), _ = read_reply(in_flight)
    assert status == 200 and json.loads(reply)["checked"] is True
    assert "connection: close" in headers.lower()
    assert server.process.wait(REPLY_BOUND) == 0, server.log_tail()


# --- store outages ----------------------------------------------------------------

# What a request that needs the store answers while it is down, and once it is back: a lookup
# says the store failed, never that the record is not there.
LOOKUP_DOWN = {"msg": "数据库暂时不可用，请稍后再试", "rep": False}
SAVE_DOWN = {"msg": "读取失败，未做修改", "rep": False}


def add_record(pmongo, names, **fields):
    doc = {"title": "招标公告", "href": "https://src.example.org/notice/1.html", "area": "北京"}
    doc.update(fields)
    return str(pmongo[names.vt]["bidding"].insert_one(doc).inserted_id)


def save(client, record_id, data, timeout):
    reply = client.post("/service/vt/save", timeout=timeout, data={
        "id": record_id, "coll": "bidding", "reasons": "修正",
        "data": json.dumps(data, ensure_ascii=False),
        "modifyinfo": json.dumps({key: True for key in data}, ensure_ascii=False)})
    assert reply.status_code == 200, reply.text
    return reply.json()


def lookup(client, record_id, timeout):
    reply = client.post("/service/vt/searchID", data={"_id": record_id}, timeout=timeout)
    assert reply.status_code == 200, reply.text
    return reply.json()


class StoreRequests:
    """The requests of one test that need the store, and their expected replies.

    `down(n)` and `up(n)` issue request number n and check its reply while the store is away
    and once it is back; both return normally or raise AssertionError."""

    def __init__(self, service, client, pmongo, predis, names):
        self.service, self.client, self.pmongo = service, client, pmongo
        self.predis, self.names = predis, names
        self.record_id = add_record(pmongo, names)
        self.company = f"甲公司{secrets.token_hex(4)}"
        self.company_id = f"qy-{secrets.token_hex(4)}"
        pmongo[names.ent]["qyxy_std"].insert_one(
            {"_id": self.company_id, "company_name": self.company, "updatetime": 1})

    def stored(self):
        return self.pmongo[self.names.vt]["bidding"].find_one({"_id": ObjectId(self.record_id)})

    def down(self, n, timeout):
        if self.service == "ferretdb":
            if n % 2:
                assert lookup(self.client, self.record_id, timeout) == LOOKUP_DOWN
            else:
                # Stopped at its read, so one time limit is spent, not one per store call.
                assert save(self.client, self.record_id, {"title": f"t{n}"},
                            timeout) == SAVE_DOWN
        else:
            # The save is made and the purge it could not do is named; a save that comes while
            # the record's purge waits queues its own steps behind it, and names them too. The
            # winner's company id comes from the register instead of the cache.
            reply = save(self.client, self.record_id,
                         {"title": f"t{n}", "s_winner": self.company}, timeout)
            assert reply["rep"] is True and "cache" in reply["pending"], reply
            assert set(reply["pending"]) <= {"cache", "notice", "history"}, reply
            record = self.stored()
            assert record["entidlist"] == [self.company_id]

    def up(self, n, timeout):
        if self.service == "ferretdb":
            [found] = lookup(self.client, self.record_id, timeout)["data"]
            assert found["_id"] == self.record_id
            assert save(self.client, self.record_id, {"title": f"t{n}"}, timeout) == {"rep": True}
            assert self.stored()["title"] == f"t{n}"
        else:
            page_key = f"{self.names.prefix}_page_a_b_{self.record_id}"
            self.predis.set(page_key, "cached")
            assert save(self.client, self.record_id,
                        {"title": f"t{n}", "s_winner": self.company}, timeout) == {"rep": True}
            assert self.predis.get(page_key) is None  # purged before the reply
            assert self.stored()["title"] == f"t{n}"


def timed(call):
    """Runs call() and gives (seconds, error text or None)."""
    started = time.monotonic()
    try:
        call()
        error = None
    except (AssertionError, requests.RequestException, ValueError) as err:
        error = repr(err)
    return time.monotonic() - started, error


@pytest.mark.parametrize("outage", ["stopped", "frozen"])
@pytest.mark.parametrize("service", ["redis", "ferretdb"])
def test_store_outage_gives_failure_replies_in_time_and_recovers(
        start_server, stores, pmongo, predis, names, service, outage):
    # Few handler threads, so that requests held by a hung store would soon leave none.
    workers = 4
    server = start_server(http_workers=workers)
    client = operator(server, pmongo, names)
    store = StoreRequests(service, client, pmongo, predis, names)
    store.up(0, REPLY_BOUND)

    if outage == "stopped":
        stores.stop(service)
    else:
        stores.freeze(service)
    try:
        # As many requests at once as there are handler threads: each is answered in time,
        # and they hold no thread that other requests need.
        with ThreadPoolExecutor(workers) as pool:
            held = [pool.submit(timed, lambda n=n: store.down(n, REPLY_BOUND + 5))
                    for n in range(1, workers + 1)]
            time.sleep(0.5)
            # Meanwhile, what needs no store is answered.
            for path, status in (("/css/bo.css", 200), ("/front/index", 200)):
                elapsed, error = timed(lambda p=path, s=status: _expect(client, p, s))
                assert error is None and elapsed < REPLY_BOUND, (path, elapsed, error)
            results = [f.result() for f in held]
        slow = [(n, round(t, 1), e) for n, (t, e) in enumerate(results, 1)
                if e is not None or t >= REPLY_BOUND]
        assert slow == [], f"requests with the {service} {outage}: {slow}"
        assert server.alive(), server.log_tail()
    finally:
        if outage == "stopped":
            stores.start(service)
        else:
            stores.thaw(service)

    # Back without a restart of ours: the same requests succeed again within a while.
    deadline = time.monotonic() + RECOVERY_BOUND
    n = 100
    while True:
        n += 1
        elapsed, error = timed(lambda: store.up(n, REPLY_BOUND))
        if error is None:
            break
        assert time.monotonic() < deadline, f"no recovery after {RECOVERY_BOUND}s: {error}"
        time.sleep(0.5)
    assert server.alive(), server.log_tail()


def _expect(client, path, status):
    reply = client.get(path, timeout=REPLY_BOUND + 5)
    assert reply.status_code == status, (path, reply.status_code)


# --- floods -----------------------------------------------------------------------


@pytest.mark.parametrize("targets, status, count, first_round", [
    # Every cookie-less request to a gated page is handed a session cookie; the first round is
    # as large as the measured one, so that a bound on such sessions is reached before.
    pytest.param(lambda i: "/front/index", 302, 100_000, 100_000, id="cookie-less-gated"),
    pytest.param(lambda i: f"/no/such/{i:x}{secrets.token_hex(6)}", 404, 200_000, 50_000,
                 id="random-missing-paths"),
])
def test_a_flood_leaves_memory_flat(start_server, targets, status, count, first_round):
    server = start_server()
    pid = server.process.pid
    # A first round brings the allocator and every bounded table to their working size.
    assert flood(server.port, targets, first_round) == {status: first_round}
    before = rss_kb(pid)
    assert flood(server.port, targets, count) == {status: count}
    after = rss_kb(pid)
    assert after - before < RSS_MARGIN_KB, f"{count} requests: RSS {before} kB -> {after} kB"
    assert server.alive(), server.log_tail()
